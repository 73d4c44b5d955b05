#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "FWApplication.h"
#include "FWClass.h"
#include "FWMember.h"
#include "FWMemberObject.h"
#include "FWTestSupport.h"
#include "MonitoringPort.h"
#include "SessionManager.h"

namespace {

using testsupport::ThrownText;

const FWClass* Registered(const char* name) {
  return FWApplication::GetInstance().GetClass(name);
}

struct MemberRow {
  const char* name;
  const char* typeName;
  int size;
  int required;
  const char* caption;
  const char* description;
};

void ExpectOwnMembers(const char* className, const std::vector<MemberRow>& rows) {
  const FWClass* c = Registered(className);
  ASSERT_NE(c, nullptr) << className;
  ASSERT_EQ(c->GetOwnMembers().size(), rows.size()) << className;
  auto member = c->GetOwnMembers().begin();
  for (const MemberRow& row : rows) {
    const FWMember* m = *member++;
    EXPECT_EQ(m->GetName(), row.name) << className;
    EXPECT_EQ(m->GetTypeName(), row.typeName) << row.name;
    EXPECT_FALSE(m->GetSize().IsNull()) << row.name;
    EXPECT_EQ(m->GetSize().GetValue(), row.size) << row.name;
    EXPECT_FALSE(m->GetRequired().IsNull()) << row.name;
    EXPECT_EQ(m->GetRequired().GetValue(), row.required) << row.name;
    EXPECT_EQ(m->GetCaption(), row.caption) << row.name;
    if (row.description != nullptr) {
      EXPECT_EQ(m->GetDescription(), row.description) << row.name;
    }
    EXPECT_EQ(m->GetOwnerClass(), c) << row.name;
    const std::string name = row.name;
    EXPECT_EQ(m->IsSecret(), name == "Password" || name == "CipherKey") << row.name;
  }
}

TEST(FWClassFactoryTest, RegistersTheThreeClassesSortedByName) {
  struct ClassRow {
    const char* name;
    const char* baseName;
    const char* caption;
  };
  const ClassRow rows[] = {
      {"MonitoringPort", "ProxyPort", "Velstra Settings"},
      {"ProxyPort", "FWObject", ""},
      {"SessionManager", "FWObject", ""},
  };
  const FWClassVector& classes = FWApplication::GetInstance().GetClasses();
  ASSERT_EQ(classes.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(classes[i]->GetName(), rows[i].name);
    EXPECT_EQ(classes[i]->GetBaseName(), rows[i].baseName);
    EXPECT_EQ(classes[i]->GetCaption(), rows[i].caption);
  }
  EXPECT_EQ(Registered("ProxyPort")->GetBaseClass(), nullptr);
  EXPECT_EQ(Registered("SessionManager")->GetBaseClass(), nullptr);
  EXPECT_EQ(Registered("MonitoringPort")->GetBaseClass(), Registered("ProxyPort"));
  EXPECT_EQ(ThrownText<FWEInternal>([] { FWApplication::GetInstance().Init(); }),
            "Internal consistency error");
}

TEST(FWClassFactoryTest, RegistryLookups) {
  EXPECT_EQ(Registered("monitoringport"), Registered("MonitoringPort"));
  EXPECT_EQ(Registered("SESSIONMANAGER"), Registered("SessionManager"));
  for (const char* unknown : {"FWObject", "", "Monitoring", "FWClass", "FWMember"})
    EXPECT_EQ(Registered(unknown), nullptr) << unknown;
  EXPECT_EQ(FWApplication::GetInstance().GetEnum("MonitoringPort"), nullptr);
}

TEST(FWClassFactoryTest, MembersOfEveryClassInRegistrationOrder) {
  ExpectOwnMembers("MonitoringPort",
                   {
                       {"DocumentRoot", "FWString", 0, 1, "Log File Path",
                        "The file system path were to look for log files."},
                       {"MonitoringInterval", "FWInteger", 0, 0, "Velstra Settings", ""},
                       {"Password", "FWString", 0, 1, "Password",
                        "The password a client must submit to connect log feeds."},
                       {"SearchPattern", "FWString", 0, 1, "Log File Search Pattern",
                        "The search pattern used to find log files."},
                       {"User", "FWString", 0, 0, "Velstra Settings", ""},
                       {"CipherKey", "FWString", 0, 1, "Cipher Key", nullptr},
                   });
  ExpectOwnMembers(
      "ProxyPort",
      {
          {"IncomingConnectionCount", "FWInteger", 0, 0, "", ""},
          {"IncomingPort", "FWString", 0, 1, "Port",
           "The port used by Velstra to listen for incoming client connections."},
          {"IncomingServer", "FWString", 0, 0, "Interface IP",
           "The IP address of the interface used by Velstra to listen for incoming client "
           "connections."},
          {"IncomingTimeout", "FWInteger", 0, 0, "", ""},
          {"KeepAliveTimeout", "FWInteger", 0, 0, "", ""},
          {"Name", "FWString", 30, 0, "", ""},
          {"OutgoingConnectionCount", "FWInteger", 0, 0, "", ""},
          {"OutgoingPort", "FWString", 0, 0, "", ""},
          {"OutgoingServer", "FWString", 0, 0, "", ""},
          {"OutgoingTimeout", "FWInteger", 0, 0, "", ""},
      });
  ExpectOwnMembers("SessionManager", {
                                         {"MaxLogFileDays", "FWInteger", 0, 0, "", ""},
                                         {"MaxLogFileSize", "FWInteger", 0, 0, "", ""},
                                     });

  const FWClass* manager = Registered("SessionManager");
  ASSERT_EQ(manager->GetOwnMemberObjects().size(), 1u);
  const FWMemberObject* ports = manager->GetOwnMemberObjects().front();
  EXPECT_EQ(ports->GetName(), "Ports");
  EXPECT_EQ(ports->GetTypeName(), "ProxyPort");
  EXPECT_EQ(ports->GetRequired(), FWVariable<int>(0));
  EXPECT_EQ(ports->GetCaption(), "");
  EXPECT_EQ(ports->GetDescription(), "");
  EXPECT_EQ(ports->GetMultiplicity(), "n");
  EXPECT_EQ(ports->GetOwnerClass(), manager);
  EXPECT_TRUE(Registered("MonitoringPort")->GetOwnMemberObjects().empty());
  EXPECT_TRUE(Registered("ProxyPort")->GetOwnMemberObjects().empty());
}

TEST(FWClassFactoryTest, MonitoringPortSeesItsOwnAndInheritedMembersSorted) {
  const FWClass* port = Registered("MonitoringPort");
  std::vector<std::string> names;
  for (const FWMember* m : port->GetMembers()) names.push_back(m->GetName());
  EXPECT_EQ(names, (std::vector<std::string>{
                       "CipherKey", "DocumentRoot", "IncomingConnectionCount", "IncomingPort",
                       "IncomingServer", "IncomingTimeout", "KeepAliveTimeout",
                       "MonitoringInterval", "Name", "OutgoingConnectionCount", "OutgoingPort",
                       "OutgoingServer", "OutgoingTimeout", "Password", "SearchPattern", "User"}));

  ASSERT_NE(port->GetMember("documentroot"), nullptr);
  EXPECT_EQ(port->GetMember("documentroot")->GetOwnerClass(), port);
  ASSERT_NE(port->GetMember("NAME"), nullptr);
  EXPECT_EQ(port->GetMember("NAME")->GetOwnerClass(), Registered("ProxyPort"));
  EXPECT_EQ(port->GetMember("incomingport")->GetOwnerClass(), Registered("ProxyPort"));
  EXPECT_EQ(port->GetMember("Nope"), nullptr);
  EXPECT_EQ(port->GetMemberObject("Ports"), nullptr);
  EXPECT_NE(Registered("SessionManager")->GetMemberObject("ports"), nullptr);

  EXPECT_TRUE(Registered("ProxyPort")->IsBaseOf(port));
  EXPECT_FALSE(port->IsBaseOf(Registered("ProxyPort")));
  EXPECT_FALSE(Registered("SessionManager")->IsBaseOf(port));
}

TEST(FWClassFactoryTest, NewInstanceByClass) {
  std::unique_ptr<FWObject> object(Registered("MonitoringPort")->NewInstance());
  const MonitoringPort* port = dynamic_cast<const MonitoringPort*>(object.get());
  ASSERT_NE(port, nullptr);
  EXPECT_EQ(port->GetName(), "Monitoring");
  EXPECT_EQ(port->GetIncomingPort(), "9080");

  object.reset(Registered("SessionManager")->NewInstance());
  const SessionManager* manager = dynamic_cast<const SessionManager*>(object.get());
  ASSERT_NE(manager, nullptr);
  EXPECT_TRUE(manager->GetPorts().empty());
  EXPECT_EQ(manager->GetMaxLogFileDays(), FWVariable<int>(1));

  EXPECT_EQ(ThrownText<FWEInternal>([] { Registered("ProxyPort")->NewInstance(); }),
            "Internal consistency error");
}

}  // namespace
