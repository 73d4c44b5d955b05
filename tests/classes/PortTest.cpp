/*
 * Checks ports as objects that hold settings: their defaults, validation, copying, comparison and
 * casts, and who closes a listening socket. BarePort exposes what ProxyPort does by itself, while
 * MonitoringPort shows what a concrete port adds. The socket tests hand pipe descriptors to ports
 * and then ask the system whether they are still open. Validation results are reduced to their
 * texts, and a table of single changes drives the comparison and copy checks.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "FWApplication.h"
#include "FWTestSupport.h"
#include "MonitoringPort.h"
#include "ProxyPort.h"
#include "SessionManager.h"

namespace {

using testsupport::ThrownText;

// A port of no concrete kind of its own, so that ProxyPort's own operations
// are reached; it can be handed a descriptor to own as its listening socket.
class BarePort : public ProxyPort {
 public:
  // No test here asks for a session, so the null is never used.
  ProxySession* SessionCreate(int) override { return nullptr; }
  // The port owns the descriptor from here on and closes it when destroyed or assigned to. The
  // previous number is overwritten without being closed, so passing 0 gives a descriptor up.
  void AdoptListenSocket(int socket) { listenSocket = socket; }
};

// F_GETFD only reads the descriptor's flags and fails once it is closed. The system reuses
// numbers, so the check has to come before anything that opens a new descriptor.
bool IsOpenDescriptor(int fd) {
  return fcntl(fd, F_GETFD) != -1;
}

// Keeps the order of the list, so comparing the result also checks the order of the messages.
std::vector<std::string> Texts(const FWNotificationList& list) {
  std::vector<std::string> texts;
  for (const FWNotification& n : list) texts.push_back(n.GetText());
  return texts;
}

TEST(ProxyPortTest, DefaultsAndAbstractCreation) {
  BarePort port;
  EXPECT_EQ(port.GetIncomingConnectionCount(), FWVariable<int>(20));
  EXPECT_EQ(port.GetKeepAliveTimeout(), FWVariable<int>(40));
  EXPECT_EQ(port.GetOutgoingConnectionCount(), FWVariable<int>(1000));
  // An unset timeout is null, which is not the same as 0.
  EXPECT_TRUE(port.GetIncomingTimeout().IsNull());
  EXPECT_TRUE(port.GetOutgoingTimeout().IsNull());
  for (const FWString& text : {port.GetIncomingPort(), port.GetIncomingServer(), port.GetName(),
                               port.GetOutgoingPort(), port.GetOutgoingServer()})
    EXPECT_TRUE(text.empty());
  EXPECT_EQ(port.GetListenSocket(), 0);
  EXPECT_TRUE(port.GetSessions().empty());

  // BarePort overrides neither New nor Clone, so the versions of ProxyPort run, and these throw. A
  // concrete port has to supply both.
  EXPECT_EQ(ThrownText<FWEInternal>([&] { port.New(); }), "Internal consistency error");
  EXPECT_EQ(ThrownText<FWEInternal>([&] { port.Clone(); }), "Internal consistency error");
  EXPECT_EQ(port.GetClass(), FWApplication::GetInstance().GetClass("ProxyPort"));

  FWNotificationList problems;
  port.Validate(problems);
  EXPECT_EQ(Texts(problems), (std::vector<std::string>{"Port must not be empty"}));
  EXPECT_EQ(problems.front().GetCode(), 10021);
}

TEST(ProxyPortTest, CopiesStartClosedAndAssignmentClosesTheReceiver) {
  int fds[2];
  // The ends of a pipe are enough here: the test only looks at whether they get closed, and
  // nothing listens on them.
  ASSERT_EQ(pipe(fds), 0);
  BarePort open;
  open.SetIncomingPort("110");
  open.AdoptListenSocket(fds[0]);

  // The settings are copied but not the socket; with the number copied too, both destructors would
  // close the same descriptor. Equality ignores the socket, so the two still compare equal.
  BarePort copy(open);
  EXPECT_EQ(copy.GetListenSocket(), 0);
  EXPECT_TRUE(copy == open);
  EXPECT_TRUE(IsOpenDescriptor(fds[0]));

  // The receiver's socket is closed, not forgotten.
  BarePort receiver;
  receiver.AdoptListenSocket(fds[1]);
  // The source has no socket, so the receiver ends with 0 after closing its own.
  receiver = copy;
  EXPECT_EQ(receiver.GetListenSocket(), 0);
  EXPECT_FALSE(IsOpenDescriptor(fds[1]));
  EXPECT_EQ(receiver.GetIncomingPort(), "110");

  {
    // Ownership moves from one port to the other. Without the 0 set below, open would close the
    // same number again at the end of the test, when it might belong to something else.
    BarePort closing;
    closing.AdoptListenSocket(open.GetListenSocket());
    open.AdoptListenSocket(0);
  }
  EXPECT_FALSE(IsOpenDescriptor(fds[0])) << "the destructor closes the listening socket";
}

TEST(MonitoringPortTest, Defaults) {
  MonitoringPort port;
  EXPECT_EQ(port.GetName(), "Monitoring");
  EXPECT_EQ(port.GetIncomingPort(), "9080");
  EXPECT_EQ(port.GetSearchPattern(), "*.log");
  EXPECT_EQ(port.GetUser(), "logwatcher");
  EXPECT_EQ(port.GetMonitoringInterval(), FWVariable<int>(1));
  EXPECT_TRUE(port.GetDocumentRoot().empty());
  EXPECT_TRUE(port.GetPassword().empty());
  EXPECT_TRUE(port.GetCipherKey().empty());
  EXPECT_EQ(port.GetIncomingConnectionCount(), FWVariable<int>(20)) << "inherited default";
  EXPECT_EQ(port.GetStatusString(), "");
  EXPECT_EQ(port.GetClass(), FWApplication::GetInstance().GetClass("MonitoringPort"));
  // New gives an object with the defaults rather than a copy of port, and the caller owns it. The
  // two are equal only because port is unchanged.
  std::unique_ptr<MonitoringPort> fresh(port.New());
  EXPECT_TRUE(fresh->IsEqual(&port));
}

TEST(MonitoringPortTest, ValidateReportsInOrder) {
  MonitoringPort port;
  FWNotificationList problems;
  port.Validate(problems);
  // The default port number and search pattern already satisfy their checks, so just the three
  // settings without a default are reported.
  EXPECT_EQ(Texts(problems), (std::vector<std::string>{"Log File Path must not be empty",
                                                       "Password must not be empty",
                                                       "Cipher Key must not be empty"}));

  port.SetIncomingPort("");
  port.SetSearchPattern("");
  // Validate appends to the list and keeps what is there. The notification capitalises its first
  // letter, so "earlier" reads back as "Earlier". The port's message comes before those about the
  // log files.
  problems.assign(1, FWNotification("earlier", 0, FWNMessage));
  port.Validate(problems);
  EXPECT_EQ(Texts(problems),
            (std::vector<std::string>{
                "Earlier", "Port must not be empty", "Log File Path must not be empty",
                "Log File Search Pattern must not be empty", "Password must not be empty",
                "Cipher Key must not be empty"}));

  port.SetIncomingPort("9080");
  port.SetSearchPattern("*.log");
  port.SetDocumentRoot("/var/log");
  port.SetPassword("p");
  port.SetCipherKey("k");
  // An empty user and a null interval are accepted; neither is a required setting.
  port.SetUser("");
  port.SetMonitoringInterval(FWVariable<int>());
  // Needed because Validate does not empty the list itself.
  problems.clear();
  port.Validate(problems);
  EXPECT_TRUE(problems.empty());
}

// Every setting of a monitoring port, each changed away from its default.
const std::vector<std::pair<const char*, std::function<void(MonitoringPort&)>>>& Changes() {
  // Each value must differ from the default, or the inequality checks fail. Several differ only
  // slightly: "monitoring" in case, "logwatcher " by a trailing space, and the incoming timeout by
  // 0 instead of null. A new setting is covered only once it has an entry here.
  static const std::vector<std::pair<const char*, std::function<void(MonitoringPort&)>>> changes = {
      {"IncomingConnectionCount",
       [](MonitoringPort& p) { p.SetIncomingConnectionCount(FWVariable<int>()); }},
      {"IncomingPort", [](MonitoringPort& p) { p.SetIncomingPort("9081"); }},
      {"IncomingServer", [](MonitoringPort& p) { p.SetIncomingServer("127.0.0.1"); }},
      {"IncomingTimeout", [](MonitoringPort& p) { p.SetIncomingTimeout(0); }},
      {"KeepAliveTimeout", [](MonitoringPort& p) { p.SetKeepAliveTimeout(41); }},
      {"Name", [](MonitoringPort& p) { p.SetName("monitoring"); }},
      {"OutgoingConnectionCount", [](MonitoringPort& p) { p.SetOutgoingConnectionCount(999); }},
      {"OutgoingPort", [](MonitoringPort& p) { p.SetOutgoingPort("80"); }},
      {"OutgoingServer", [](MonitoringPort& p) { p.SetOutgoingServer("localhost"); }},
      {"OutgoingTimeout", [](MonitoringPort& p) { p.SetOutgoingTimeout(5); }},
      {"MonitoringInterval", [](MonitoringPort& p) { p.SetMonitoringInterval(FWVariable<int>()); }},
      {"DocumentRoot", [](MonitoringPort& p) { p.SetDocumentRoot("/var/log"); }},
      {"SearchPattern", [](MonitoringPort& p) { p.SetSearchPattern("*.txt"); }},
      {"User", [](MonitoringPort& p) { p.SetUser("logwatcher "); }},
      {"Password", [](MonitoringPort& p) { p.SetPassword("secret"); }},
      {"CipherKey", [](MonitoringPort& p) { p.SetCipherKey("key"); }},
  };
  return changes;
}

TEST(MonitoringPortTest, EqualityAndCopiesCoverEverySetting) {
  const MonitoringPort defaults;
  // One setting changes per round, so a comparison or copy that leaves it out fails under that
  // setting's name. The copy constructor, Clone and Assign are each tried.
  for (const auto& change : Changes()) {
    MonitoringPort changed;
    change.second(changed);
    EXPECT_FALSE(changed == defaults) << change.first;
    EXPECT_FALSE(defaults.IsEqual(&changed)) << change.first;

    const MonitoringPort copied(changed);
    EXPECT_TRUE(copied == changed) << change.first;
    std::unique_ptr<MonitoringPort> cloned(changed.Clone());
    EXPECT_TRUE(cloned->IsEqual(&changed)) << change.first;
    MonitoringPort assigned;
    assigned.Assign(&changed);
    EXPECT_TRUE(assigned == changed) << change.first;
  }

  MonitoringPort a;
  MonitoringPort b;
  a.SetMonitoringInterval(FWVariable<int>());
  EXPECT_FALSE(a == b) << "null differs from 1";
  b.SetMonitoringInterval(FWVariable<int>());
  EXPECT_TRUE(a == b) << "two nulls are equal";
}

TEST(MonitoringPortTest, CastsAndForeignObjects) {
  MonitoringPort port;
  SessionManager manager;
  BarePort bare;
  const ProxyPort& asProxy = bare;
  // The class that Cast is called on decides the outcome: a MonitoringPort passes as a ProxyPort,
  // but a bare port is no MonitoringPort and gives null. The static_casts choose between the const
  // and non-const overloads.
  EXPECT_EQ(asProxy.Cast(static_cast<FWObject*>(&port)), &port);
  EXPECT_EQ(port.Cast(static_cast<FWObject*>(&bare)), nullptr);
  EXPECT_EQ(manager.Cast(static_cast<const FWObject*>(&port)), nullptr);
  EXPECT_EQ(port.Cast(static_cast<const FWObject*>(nullptr)), nullptr);

  // Comparing with a foreign object or null is simply false, whereas assigning from one throws,
  // with the receiver's class named in the text.
  EXPECT_FALSE(port.IsEqual(&manager));
  EXPECT_FALSE(port.IsEqual(nullptr));
  EXPECT_EQ(ThrownText<FWEBadCast>([&] { port.Assign(&manager); }),
            "Cannot cast to MonitoringPort");
  EXPECT_EQ(ThrownText<FWEBadCast>([&] { port.Assign(nullptr); }), "Cannot cast to MonitoringPort");
  EXPECT_EQ(ThrownText<FWEBadCast>([&] { bare.Assign(&manager); }), "Cannot cast to ProxyPort");

  // A port assigned through its ProxyPort part takes the ProxyPort settings.
  port.SetIncomingPort("1");
  // The name arrives along with the port number, replacing the empty default.
  bare.Assign(&port);
  EXPECT_EQ(bare.GetIncomingPort(), "1");
  EXPECT_EQ(bare.GetName(), "Monitoring");
}

}  // namespace
