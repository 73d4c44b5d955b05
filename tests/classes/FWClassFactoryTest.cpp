// The settings schema at work: the classes a configuration names are made
// by their names, every key reaches the setting it names and no other,
// every setting is copied and compared with its object, and secrets are
// masked wherever the configuration is shown.
#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "FWApplication.h"
#include "FWClass.h"
#include "FWIniParser.h"
#include "FWMember.h"
#include "FWTestSupport.h"
#include "MonitoringPort.h"
#include "SessionManager.h"

namespace {

using testsupport::ThrownText;

const FWClass* Registered(const char* name) {
  return FWApplication::GetInstance().GetClass(name);
}

// The classes a configuration file can name, and the class that cannot be
// made because it is only a base.
const char* const Concrete[] = {"MonitoringPort", "SessionManager"};

// A value of the setting's type that no default has, different for every key.
std::string Distinct(const FWMember& member, int index) {
  return member.GetTypeName() == "FWInteger" ? std::to_string(4711 + index)
                                             : "value of " + member.GetName();
}

std::map<std::string, std::string> Values(const FWClass& c, const FWObject* object) {
  std::map<std::string, std::string> values;
  for (const FWMember* member : c.GetMembers())
    values[member->GetName()] = member->GetForString(object);
  return values;
}

TEST(FWClassFactoryTest, AConfigurationNamesItsClassesInAnyCase) {
  for (const char* name : Concrete) {
    SCOPED_TRACE(name);
    const FWClass* c = Registered(name);
    ASSERT_NE(c, nullptr);
    std::string lower = name;
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    EXPECT_EQ(Registered(lower.c_str()), c);
    std::unique_ptr<FWObject> object(c->NewInstance());
    ASSERT_NE(object, nullptr);
    EXPECT_EQ(object->GetClass(), c);
  }
  // A new instance carries the class's defaults.
  std::unique_ptr<FWObject> port(Registered("MonitoringPort")->NewInstance());
  EXPECT_TRUE(port->IsEqual(std::make_unique<MonitoringPort>().get()));
  for (const char* unknown : {"FWObject", "", "Monitoring", "FWClass", "FWMember"})
    EXPECT_EQ(Registered(unknown), nullptr) << unknown;
  // The base of the ports is no class of its own in a file.
  EXPECT_EQ(ThrownText<FWEInternal>([] { Registered("ProxyPort")->NewInstance(); }),
            "Internal consistency error");
  EXPECT_TRUE(Registered("ProxyPort")->IsBaseOf(Registered("MonitoringPort")));
  // Filled once, at the first use.
  EXPECT_EQ(ThrownText<FWEInternal>([] { FWApplication::GetInstance().Init(); }),
            "Internal consistency error");
}

// Each key set through its descriptor, on an object of its own: the key
// reads back, no other setting moved, the object now differs from one with
// the defaults, and its copy carries the value.
TEST(FWClassFactoryTest, EveryKeyReachesItsOwnSettingAndIsCopied) {
  for (const char* name : Concrete) {
    const FWClass* c = Registered(name);
    ASSERT_NE(c, nullptr);
    const std::unique_ptr<FWObject> defaults(c->NewInstance());
    int index = 0;
    for (const FWMember* member : c->GetMembers()) {
      SCOPED_TRACE(std::string(name) + "." + member->GetName());
      std::unique_ptr<FWObject> object(c->NewInstance());
      const std::string value = Distinct(*member, index++);
      member->SetForString(object.get(), value);
      std::map<std::string, std::string> expected = Values(*c, defaults.get());
      expected[member->GetName()] = value;
      EXPECT_EQ(Values(*c, object.get()), expected);
      EXPECT_FALSE(object->IsEqual(defaults.get()));
      const std::unique_ptr<FWObject> copy(object->Clone());
      EXPECT_TRUE(copy->IsEqual(object.get()));
      EXPECT_EQ(member->GetForString(copy.get()), value);
      // A key is found by its name in any case, here or in a base class.
      EXPECT_EQ(c->GetMember(member->GetName()), member);
      std::string upper = member->GetName();
      for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      EXPECT_EQ(c->GetMember(upper), member);
    }
  }
}

// Every key of both classes written to a file and read back; the display
// form hides exactly the secrets.
TEST(FWClassFactoryTest, EveryKeyRoundTripsThroughTheFileAndOnlySecretsAreMasked) {
  SessionManager manager;
  auto* port = new MonitoringPort;
  manager.GetPorts().push_back(port);
  const std::pair<const FWClass*, FWObject*> objects[] = {{Registered("SessionManager"), &manager},
                                                          {Registered("MonitoringPort"), port}};
  int index = 0;
  std::vector<std::string> secrets, shown;
  for (const auto& [c, object] : objects)
    for (const FWMember* member : c->GetMembers()) {
      const std::string value = Distinct(*member, index++);
      member->SetForString(object, value);
      (member->IsSecret() ? secrets : shown).push_back(member->GetName() + "=\"" + value + "\"");
    }
  // A password and a key are what a monitoring port keeps secret.
  EXPECT_EQ(secrets.size(), 2u);

  FWIniParser parser("1.0");
  parser.SetMaskSecrets(false);
  std::string text;
  parser.GenerateFromObject(manager, text, false);
  SessionManager read;
  parser.ParseToObject(read, text, false);
  EXPECT_TRUE(read.IsEqual(&manager)) << text;

  FWIniParser display("1.0");
  std::string dump;
  display.GenerateFromObject(manager, dump, false);
  for (const std::string& line : shown) EXPECT_NE(dump.find(line), std::string::npos) << line;
  for (const std::string& line : secrets) {
    EXPECT_EQ(dump.find(line), std::string::npos) << line;
    const std::string key = line.substr(0, line.find('='));
    EXPECT_NE(dump.find(key + "=\"********\""), std::string::npos) << key;
  }
}

}  // namespace
