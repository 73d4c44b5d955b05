/*
 * Checks the session manager as a value object: defaults, copying and equality, validation, and
 * the queries over its list of ports, with no worker thread started. The tests fill the list
 * directly through GetPorts with raw heap pointers, which are then the manager's to delete. A port
 * taken out of the list must therefore be deleted by the test, and one that stays outside is held
 * by a unique_ptr.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "FWApplication.h"
#include "FWTestSupport.h"
#include "MonitoringPort.h"
#include "SessionManager.h"

namespace {

using testsupport::ThrownText;

// The caller owns the result until it goes into a manager's list or a smart pointer. The port
// number is passed as text, so an empty one or one with a leading zero can be tested.
MonitoringPort* NewPort(const char* name, const char* server, const char* port) {
  MonitoringPort* p = new MonitoringPort;
  p->SetName(name);
  p->SetIncomingServer(server);
  p->SetIncomingPort(port);
  return p;
}

TEST(SessionManagerTest, Defaults) {
  SessionManager manager;
  EXPECT_EQ(manager.GetMaxLogFileDays(), FWVariable<int>(1));
  EXPECT_TRUE(manager.GetMaxLogFileSize().IsNull());
  EXPECT_TRUE(manager.GetPorts().empty());
  EXPECT_FALSE(manager.IsRunning());
  EXPECT_EQ(manager.GetClass(), FWApplication::GetInstance().GetClass("SessionManager"));
  std::unique_ptr<SessionManager> fresh(manager.New());
  // The source holds only defaults here, so equality means that New yields the same defaults.
  EXPECT_TRUE(fresh->IsEqual(&manager));
}

TEST(SessionManagerTest, CopiesAreDeepAndEqualityFollowsPortOrder) {
  SessionManager manager;
  manager.SetMaxLogFileSize(1000);
  manager.GetPorts().push_back(NewPort("A", "", "9080"));
  manager.GetPorts().push_back(NewPort("B", "10.0.0.1", "9081"));

  std::unique_ptr<SessionManager> copy(manager.Clone());
  EXPECT_TRUE(copy->IsEqual(&manager));
  ASSERT_EQ(copy->GetPorts().size(), 2u);
  // Equal contents at different addresses: comparing the pointers tells a clone from a shared
  // port, which IsEqual alone could not.
  EXPECT_NE(copy->GetPorts().front(), manager.GetPorts().front()) << "ports are cloned";
  EXPECT_NE(dynamic_cast<MonitoringPort*>(copy->GetPorts().front()), nullptr);

  copy->GetPorts().front()->SetName("changed");
  EXPECT_FALSE(copy->IsEqual(&manager));
  EXPECT_EQ(manager.GetPorts().front()->GetName(), "A");

  // Assignment replaces the receiver's ports with clones.
  *copy = manager;
  EXPECT_TRUE(*copy == manager);
  copy->GetPorts().reverse();
  EXPECT_FALSE(*copy == manager) << "the same ports in another order";
  // The second reversal restores the order A, B, so that the missing port is the only difference
  // in the next check.
  copy->GetPorts().reverse();
  // The list holds raw pointers and pop_back drops only the pointer, so the port is deleted first,
  // while it can still be reached.
  delete copy->GetPorts().back();
  copy->GetPorts().pop_back();
  EXPECT_FALSE(*copy == manager) << "fewer ports";

  SessionManager other(manager);
  other.SetMaxLogFileSize(FWVariable<int>());
  EXPECT_FALSE(other == manager);
  // Assignment brings the size back to 1000, which leaves the days as the only difference below.
  other = manager;
  other.SetMaxLogFileDays(FWVariable<int>());
  EXPECT_FALSE(other == manager);

  // Clear deletes the ports and keeps the settings.
  other.Clear();
  EXPECT_TRUE(other.GetPorts().empty());
  // The null set above survives; a return to the defaults would give 1.
  EXPECT_TRUE(other.GetMaxLogFileDays().IsNull());
  EXPECT_EQ(other.GetMaxLogFileSize(), FWVariable<int>(1000));

  EXPECT_EQ(ThrownText<FWEBadCast>([&] { other.Assign(manager.GetPorts().front()); }),
            "Cannot cast to SessionManager");
  EXPECT_EQ(manager.Cast(static_cast<FWObject*>(manager.GetPorts().front())), nullptr);
}

TEST(SessionManagerTest, ValidateCollectsThePortsInOrder) {
  SessionManager manager;
  // Lacks only its port number and so gives the first text; B has a number but lacks the other
  // three settings, which gives the remaining texts.
  MonitoringPort* complete = NewPort("A", "", "");
  complete->SetDocumentRoot("/d");
  complete->SetPassword("p");
  complete->SetCipherKey("k");
  manager.GetPorts().push_back(complete);
  manager.GetPorts().push_back(NewPort("B", "", "9080"));
  FWNotificationList problems;
  manager.Validate(problems);
  std::vector<std::string> texts;
  for (const FWNotification& n : problems) texts.push_back(n.GetText());
  EXPECT_EQ(texts, (std::vector<std::string>{
                       "Port must not be empty", "Log File Path must not be empty",
                       "Password must not be empty", "Cipher Key must not be empty"}));
}

TEST(SessionManagerTest, AddressInUse) {
  struct Case {
    const char* server1;
    const char* port1;
    const char* server2;
    const char* port2;
    bool clash;
  };
  const Case cases[] = {
      {"", "9080", "10.0.0.1", "9080", true}, {"10.0.0.1", "9080", "", "9080", true},
      {"", "9080", "", "9080", true},         {"10.0.0.1", "9080", "10.0.0.1", "9080", true},
      {"", "9080", "10.0.0.1", "110", false}, {"10.0.0.1", "9080", "10.0.0.2", "9080", false},
      {"", "9080", "", "09080", false},
  };
  for (const Case& c : cases) {
    SessionManager manager;
    manager.GetPorts().push_back(NewPort("A", c.server1, c.port1));
    manager.GetPorts().push_back(NewPort("B", c.server2, c.port2));
    EXPECT_EQ(manager.IsAddressInUse(manager.GetPorts().front()), c.clash)
        << c.server1 << ":" << c.port1 << " / " << c.server2 << ":" << c.port2;
    EXPECT_EQ(manager.IsAddressInUse(manager.GetPorts().back()), c.clash);
  }
  SessionManager alone;
  alone.GetPorts().push_back(NewPort("A", "", "9080"));
  EXPECT_FALSE(alone.IsAddressInUse(alone.GetPorts().front()))
      << "a port never clashes with itself";
  EXPECT_FALSE(alone.IsAddressInUse(nullptr));
  // Same address as the listed port but another object: only the very port passed in is left out
  // of the comparison.
  const std::unique_ptr<MonitoringPort> outside(NewPort("X", "", "9080"));
  EXPECT_TRUE(alone.IsAddressInUse(outside.get()));
}

TEST(SessionManagerTest, PortNameUnique) {
  SessionManager manager;
  manager.GetPorts().push_back(NewPort("A", "", "1"));
  manager.GetPorts().push_back(NewPort("B", "", "2"));
  manager.GetPorts().push_back(NewPort("B", "", "3"));
  // The result is true when exactly one listed port has the name: A occurs once, B twice, C not at
  // all. The argument itself is not left out, so an unlisted namesake of A also yields true.
  EXPECT_TRUE(manager.IsPortNameUnique(manager.GetPorts().front()));
  EXPECT_FALSE(manager.IsPortNameUnique(manager.GetPorts().back()));
  const std::unique_ptr<MonitoringPort> outsider(NewPort("C", "", "4"));
  EXPECT_FALSE(manager.IsPortNameUnique(outsider.get()));
  const std::unique_ptr<MonitoringPort> namesake(NewPort("A", "", "5"));
  EXPECT_TRUE(manager.IsPortNameUnique(namesake.get()));
  EXPECT_FALSE(manager.IsPortNameUnique(nullptr));
}

TEST(SessionManagerTest, ObjectBySpecifier) {
  SessionManager manager;
  manager.GetPorts().push_back(NewPort("A", "", "1"));
  manager.GetPorts().push_back(NewPort("B", "", "2"));
  const FWObject* first = manager.GetPorts().front();
  const FWObject* second = manager.GetPorts().back();
  struct Case {
    const char* specifier;
    const FWObject* expected;
  };
  // Indexes start at 0, and a missing index means the first port. An index past the end or an
  // unknown name yields null, an empty text or a lone dot the manager itself. A leading dot and
  // the case of the name do not matter.
  const Case cases[] = {
      {"Ports:1", second}, {"Ports:2", nullptr}, {"", &manager},
      {".", &manager},     {"Ports", first},     {".Ports", first},
      {"ports:0", first},  {"Nope", nullptr},    {"Ports:0.Ports", nullptr},
  };
  for (const Case& c : cases)
    EXPECT_EQ(manager.GetObjectBySpecifier(c.specifier), c.expected) << c.specifier;
}

}  // namespace
