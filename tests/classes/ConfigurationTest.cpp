// Reading and writing the daemon's configuration file through the settings
// schema.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "FWIniParser.h"
#include "FWStringUtils.h"
#include "FWTestSupport.h"
#include "MonitoringPort.h"
#include "SessionManager.h"

namespace {

using testsupport::LogCapture;

// The new port is left to the manager's list. Callers use the returned pointer to set values and
// do not delete it.
MonitoringPort* AddPort(SessionManager& manager) {
  MonitoringPort* port = new MonitoringPort;
  manager.GetPorts().push_back(port);
  return port;
}

// The full text of a manager, secrets included, for failure messages.
std::string Show(const SessionManager& manager) {
  FWIniParser parser("1.0");
  // Masking is on by default for text. Left on, passwords would come out as asterisks, and text
  // from here could not be read back into an equal manager.
  parser.SetMaskSecrets(false);
  std::string text;
  parser.GenerateFromObject(manager, text, false);
  return text;
}

// The last argument, false, says that the string is the configuration itself; with true it would
// be the name of a file.
SessionManager Parsed(const std::string& text) {
  SessionManager manager;
  FWIniParser parser("1.0");
  parser.ParseToObject(manager, text, false);
  return manager;
}

// The example of a written configuration: the manager keeps its logs a week
// and has one port serving access logs.
void BuildExample(SessionManager& manager) {
  // Both values set on the port and this one differ from the defaults, so each of them gets a line
  // in ExampleText.
  manager.SetMaxLogFileDays(7);
  MonitoringPort* port = AddPort(manager);
  port->SetDocumentRoot("/var/log/www");
  port->SetSearchPattern("access*.log");
}

// The exact output expected for BuildExample, and also the first input of ReadCases. A change of
// blank lines, quoting or setting order in the writer shows up against this text.
const char* const ExampleText =
    "FileVersion=1.0\n"
    "\n"
    "[SessionManager]\n"
    "\n"
    "MaxLogFileDays=\"7\"\n"
    "\n"
    "[SessionManager\\Ports\\MonitoringPort]\n"
    "\n"
    "DocumentRoot=\"/var/log/www\"\n"
    "SearchPattern=\"access*.log\"\n";

// One input text and a function that builds, with setters on a default manager, the tree it should
// yield. The what text names the case in a failure message.
struct ReadCase {
  const char* what;
  const char* text;
  std::function<void(SessionManager&)> expected;
};

const std::vector<ReadCase>& ReadCases() {
  // Static, so the table is built once and the returned reference stays valid after the function
  // ends.
  static const std::vector<ReadCase> cases = {
      {"the written example", ExampleText, BuildExample},
      {"empty text", "", [](SessionManager&) {}},
      {"only comments and blank lines", "; a\n\n   # b\n\t\n", [](SessionManager&) {}},
      {"only the version line", "FileVersion=1.0\n", [](SessionManager&) {}},
      {"quoted version", "FileVersion=\"1.0\"\n[SessionManager]\nMaxLogFileDays=2\n",
       [](SessionManager& m) { m.SetMaxLogFileDays(2); }},
      {"hand-written: comments, CR LF, letter case, blanks around =, no quotes",
       "; feeds\r\nFileVersion=1.0\r\n# logs\r\n[sessionmanager]\r\n  MAXLOGFILEDAYS = 3 \r\n"
       "[sessionmanager\\PORTS\\monitoringPort]\r\ndocumentroot = /var/log/www\r\n"
       "incomingport=9081\r\n",
       [](SessionManager& m) {
         // The port is found because its header starts with "sessionmanager" in the same letters
         // as the top header. The rest of the path, and the setting names, match in any letter
         // case.
         m.SetMaxLogFileDays(3);
         MonitoringPort* p = AddPort(m);
         p->SetDocumentRoot("/var/log/www");
         p->SetIncomingPort("9081");
       }},
      {"a child header must repeat the parent's header byte for byte",
       "FileVersion=1.0\n[sessionmanager]\n[SessionManager\\Ports\\MonitoringPort]\nUser=x\n",
       [](SessionManager&) {}},
      {"quotes inside a value stay; comment signs inside a line are text",
       "FileVersion=1.0\n[SessionManager]\n[SessionManager\\Ports\\MonitoringPort]\n"
       "Name=\"a \"b\" c\"\nUser=x ; y\nPassword=\" pad \"\nCipherKey=\"\nSearchPattern=\"\"\n",
       [](SessionManager& m) {
         // Just one pair of outer quotes is removed, so "a "b" c" keeps the inner pair and " pad "
         // keeps its blanks. The single quote given for CipherKey has no partner and stays as the
         // value.
         MonitoringPort* p = AddPort(m);
         p->SetName("a \"b\" c");
         p->SetUser("x ; y");
         p->SetPassword(" pad ");
         p->SetCipherKey("\"");
         p->SetSearchPattern("");
       }},
      {"null and strtol integers",
       "FileVersion=1.0\n[SessionManager]\nMaxLogFileDays=abc\nMaxLogFileSize=\n"
       "[SessionManager\\Ports\\MonitoringPort]\nMonitoringInterval=\"\"\n"
       "IncomingTimeout=\" 7\"\nKeepAliveTimeout=12abc\nOutgoingConnectionCount=-3\n",
       [](SessionManager& m) {
         // Text without digits gives 0, not null; only an empty value gives null. MaxLogFileSize=
         // is read as null too, but needs no setter here because null is its default.
         m.SetMaxLogFileDays(0);
         MonitoringPort* p = AddPort(m);
         p->SetMonitoringInterval(FWVariable<int>());
         p->SetIncomingTimeout(7);
         // Conversion stops at the first character that is not a digit, so 12abc gives 12.
         p->SetKeepAliveTimeout(12);
         p->SetOutgoingConnectionCount(-3);
       }},
      {"two identical port headers give two ports in file order",
       "FileVersion=1.0\n[SessionManager]\n"
       "[SessionManager\\Ports\\MonitoringPort]\nName=first\nIncomingPort=1\n"
       "[SessionManager\\Ports\\MonitoringPort]\nName=second\n",
       [](SessionManager& m) {
         // Only the first port gets an IncomingPort, so a value carried over from one section to
         // the next would make the trees differ.
         MonitoringPort* first = AddPort(m);
         first->SetName("first");
         first->SetIncomingPort("1");
         AddPort(m)->SetName("second");
       }},
      {"a second top-level header ends reading",
       "FileVersion=1.0\n[SessionManager]\nMaxLogFileDays=5\n[SessionManager]\nMaxLogFileDays=6\n"
       "[SessionManager\\Ports\\MonitoringPort]\n",
       [](SessionManager& m) { m.SetMaxLogFileDays(5); }},
      {"text after the closing bracket is ignored",
       "FileVersion=1.0\n[SessionManager] trailing\n[SessionManager\\Ports\\MonitoringPort]]x\n"
       "Name=n\n",
       [](SessionManager& m) { AddPort(m)->SetName("n"); }},
      {"settings given their default values are kept as given",
       "FileVersion=1.0\n[SessionManager]\n[SessionManager\\Ports\\MonitoringPort]\nName=\n"
       "IncomingConnectionCount=\n",
       [](SessionManager& m) {
         // An empty value is stored according to the type of the setting: empty text for Name,
         // null for the integer.
         MonitoringPort* p = AddPort(m);
         p->SetName("");
         p->SetIncomingConnectionCount(FWVariable<int>());
       }},
  };
  return cases;
}

TEST(ConfigurationTest, TextsAndTheTreesTheyYield) {
  for (const ReadCase& c : ReadCases()) {
    // Starts with the defaults, so whatever a case does not set must have its default after
    // reading.
    SessionManager expected;
    c.expected(expected);
    // Every case starts from a configured target: reading replaces it all.
    SessionManager target;
    BuildExample(target);
    // A second port with a password makes the target differ even from the first case, whose
    // expected tree is BuildExample itself. A read that merely added to the target would fail
    // there as well.
    AddPort(target)->SetPassword("old");
    FWIniParser parser("1.0");
    parser.ParseToObject(target, c.text, false);
    EXPECT_TRUE(target.IsEqual(&expected)) << c.what << "\nread:\n"
                                           << Show(target) << "expected:\n"
                                           << Show(expected);
  }
}

// "Kind: text" of what parsing the text into a session manager raises.
std::string ParseOutcome(const std::string& text) {
  // A fresh manager for each text, so no outcome depends on the texts tried before.
  SessionManager manager;
  FWIniParser parser("1.0");
  try {
    parser.ParseToObject(manager, text, false);
  } catch (const FWEOperationFailed& e) {
    return "OperationFailed: " + e.GetText();
  } catch (const FWEBadCast& e) {
    return "BadCast: " + e.GetText();
  } catch (const FWEInternal& e) {
    return "Internal: " + e.GetText();
  } catch (const FWException& e) {
    return "other: " + e.GetText();
  }
  return "no error";
}

TEST(ConfigurationTest, BadTextsRaiseTheirErrors) {
  // The two prefixes take a text past the version check, and past the top header as well, so that
  // the line added to them is the one that fails.
  const std::string v = "FileVersion=1.0\n";
  const std::string m = v + "[SessionManager]\n";
  struct Case {
    std::string text;
    std::string outcome;
  };
  const std::string unsupported = "OperationFailed: Parse operation failed (version not supported)";
  // The version line is matched strictly, without the freedom in blanks and letter case that
  // settings have. On a bad line that begins with a secret's name, everything after the name is
  // masked, in any letter case and even before the first header: "CIPHERKEY:abc" is reported as
  // "CIPHERKEY ********". The last cases tell three failures apart: [Foo] is a parse error,
  // [ProxyPort] raises Internal, and [MonitoringPort] is created but is no SessionManager.
  const Case cases[] = {
      {"FileVersion = 1.0\n[SessionManager]\n", unsupported},
      {"fileversion=1.0\n[SessionManager]\n", unsupported},
      {"FileVersion=1.1\n[SessionManager]\n", unsupported},
      {"[SessionManager]\nFileVersion=1.0\n", unsupported},
      {"; comment\nMaxLogFileDays=1\n", unsupported},
      {v + "[SessionManager\n",
       "OperationFailed: Parse operation failed (parse error: [SessionManager)"},
      {m + "[SessionManager\\Ports\\MonitoringPort\n",
       "OperationFailed: Parse operation failed (parse error: "
       "[SessionManager\\Ports\\MonitoringPort)"},
      {m + "MaxLogFileDays 3\n",
       "OperationFailed: Parse operation failed (parse error: MaxLogFileDays 3)"},
      {v + "[Foo]\n", "OperationFailed: Parse operation failed (parse error: [Foo])"},
      {m + "[SessionManager\\Ports\\Nope]\n",
       "OperationFailed: Parse operation failed (parse error: [SessionManager\\Ports\\Nope])"},
      {m + "[SessionManager\\Sockets\\MonitoringPort]\n",
       "OperationFailed: Parse operation failed (parse error: "
       "[SessionManager\\Sockets\\MonitoringPort])"},
      {m + "[SessionManager\\MonitoringPort]\n",
       "OperationFailed: Parse operation failed (parse error: [SessionManager\\MonitoringPort])"},
      {m + "[SessionManagerX]\n",
       "OperationFailed: Parse operation failed (parse error: [SessionManagerX])"},
      {m + "[SessionManager\\Ports\\MonitoringPort]\n"
           "[SessionManager\\Ports\\MonitoringPort\\Ports\\MonitoringPort]\n",
       "OperationFailed: Parse operation failed (parse error: "
       "[SessionManager\\Ports\\MonitoringPort\\Ports\\MonitoringPort])"},
      {m + "[SessionManager\\Ports\\MonitoringPort]\nPassword hunter2\n",
       "OperationFailed: Parse operation failed (parse error: Password ********)"},
      {m + "[SessionManager\\Ports\\MonitoringPort]\nCIPHERKEY:abc\n",
       "OperationFailed: Parse operation failed (parse error: CIPHERKEY ********)"},
      {m + "Password hunter2\n",
       "OperationFailed: Parse operation failed (parse error: Password ********)"},
      {v + "CipherKey 0123456789abcdef\n[SessionManager]\n",
       "OperationFailed: Parse operation failed (parse error: CipherKey ********)"},
      {v + "password hunter2\n",
       "OperationFailed: Parse operation failed (parse error: password ********)"},
      {v + "MaxLogFileDays=3\n[SessionManager]\n", "no error"},
      {m + "[SessionManager\\Ports\\ProxyPort]\n", "Internal: Internal consistency error"},
      {m + "[SessionManager\\Ports\\SessionManager]\n",
       "BadCast: Cannot cast to container member class"},
      {v + "[MonitoringPort]\n", "BadCast: Cannot cast to SessionManager"},
      {v + "[SessionManager\\Ports\\MonitoringPort]\n", "BadCast: Cannot cast to SessionManager"},
      {v + "[ProxyPort]\n", "Internal: Internal consistency error"},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseOutcome(c.text), c.outcome) << c.text;
}

TEST(ConfigurationTest, AFailedReadKeepsTheTarget) {
  SessionManager target;
  BuildExample(target);
  // A deep copy taken before the first failure. Comparing the target with itself later would prove
  // nothing.
  const std::unique_ptr<SessionManager> before(target.Clone());
  FWIniParser parser("1.0");
  // The first text fails only after a changed MaxLogFileDays and a whole port have been read, so
  // values must not reach the target before the full text has been accepted. The same target and
  // parser serve all three texts, so each round also depends on the one before having left no
  // trace.
  for (const char* text : {
           "FileVersion=1.0\n[SessionManager]\nMaxLogFileDays=1\n"
           "[SessionManager\\Ports\\MonitoringPort]\nUser=u\n"
           "[SessionManager\\Ports\\MonitoringPort]\nno equals sign\n",
           "FileVersion=1.0\n[SessionManager]\n[SessionManager\\Ports\\MonitoringPort]\n"
           "[SessionManager\\Ports\\SessionManager]\n",
           "FileVersion=1.0\n[MonitoringPort]\n",
       }) {
    EXPECT_THROW(parser.ParseToObject(target, text, false), FWException) << text;
    EXPECT_TRUE(target.IsEqual(before.get())) << text;
  }
}

// The first header fixes what is read, and here it is a port without a manager around it. The
// second, identical header then counts as another top-level header and ends the reading, so
// "ignored" never appears.
TEST(ConfigurationTest, APortFirstTextYieldsOnePort) {
  FWIniParser parser("1.0");
  FWObjectList list;
  parser.ParseToList(list,
                     "FileVersion=1.0\n[SessionManager\\Ports\\MonitoringPort]\nName=alone\n"
                     "[SessionManager\\Ports\\MonitoringPort]\nName=ignored\n",
                     false);
  // Has to stop the test on failure, because front() of an empty list is undefined.
  ASSERT_EQ(list.size(), 1u);
  const MonitoringPort* port = dynamic_cast<const MonitoringPort*>(list.front());
  ASSERT_NE(port, nullptr);
  EXPECT_EQ(port->GetName(), "alone");
  EXPECT_EQ(parser.GetReadVersion(), "1.0");
  // ParseToList hands its objects over to the caller, who deletes them.
  delete list.front();
}

TEST(ConfigurationTest, UnknownKeysAreLoggedAndReadingGoesOn) {
  std::string log;
  SessionManager manager;
  {
    // Lives in a block of its own, and its text is copied to log before the block ends, so the
    // checks below need no capture.
    LogCapture capture;
    FWIniParser parser("1.0");
    parser.ParseToObject(manager,
                         "FileVersion=1.0\n[SessionManager]\nFoo=1\n  mAxLogFileDays = 4\n"
                         "[SessionManager\\Ports\\MonitoringPort]\n Pasword = hunter2\nUser=u\n",
                         false);
    log = capture.Text();
  }
  // The valid setting stands right after the unknown Foo, so a 4 here shows that the bad line was
  // skipped and not the rest of the section.
  EXPECT_EQ(manager.GetMaxLogFileDays(), FWVariable<int>(4));
  ASSERT_EQ(manager.GetPorts().size(), 1u);
  EXPECT_EQ(static_cast<MonitoringPort*>(manager.GetPorts().front())->GetUser(), "u");
  EXPECT_NE(log.find(" ERROR: Invalid configuration option (Foo)\n"), std::string::npos) << log;
  EXPECT_NE(log.find(" ERROR: Invalid configuration option (Pasword)\n"), std::string::npos);
  // A misspelt name such as Pasword cannot be recognised as a secret, so the value must stay out
  // of the log for every unknown key.
  EXPECT_EQ(log.find("hunter2"), std::string::npos) << "only the key is logged";
}

TEST(ConfigurationTest, GeneratesTheExampleByteForByte) {
  SessionManager manager;
  BuildExample(manager);
  FWIniParser parser("1.0");
  std::string text;
  parser.GenerateFromObject(manager, text, false);
  EXPECT_EQ(text, ExampleText);
  // The parser has only written so far, and still reports the version it was created with.
  EXPECT_EQ(parser.GetReadVersion(), "1.0");

  SessionManager defaults;
  // The same string is passed again while it still holds the example. The exact comparison below
  // shows that its content is replaced, not added to.
  parser.GenerateFromObject(defaults, text, false);
  EXPECT_EQ(text, "FileVersion=1.0\n\n[SessionManager]\n\n");

  // Null differs from the default of MaxLogFileDays and is written as an empty value. For
  // MaxLogFileSize null is the default, so it gets no line.
  defaults.SetMaxLogFileDays(FWVariable<int>());
  defaults.SetMaxLogFileSize(FWVariable<int>());
  parser.GenerateFromObject(defaults, text, false);
  EXPECT_EQ(text, "FileVersion=1.0\n\n[SessionManager]\n\nMaxLogFileDays=\"\"\n");

  // The list only points to the two local managers, so nothing here is deleted through it. Each
  // object gets a complete text with its own version line, one after the other.
  FWObjectList two{&manager, &defaults};
  parser.GenerateFromList(two, text, false);
  EXPECT_EQ(text, std::string(ExampleText) +
                      "FileVersion=1.0\n\n[SessionManager]\n\nMaxLogFileDays=\"\"\n");
}

TEST(ConfigurationTest, ValuesAreWrittenOnOneLine) {
  SessionManager manager;
  MonitoringPort* port = AddPort(manager);
  // A line break together with the blanks around it becomes one blank, and so does a run of plain
  // blanks: the second value, "x\r\ny    z", is written as "x y z". The original spacing is lost
  // when the text is read back.
  port->SetDocumentRoot("a\n  b");
  port->SetName("x\r\ny    z");
  FWIniParser parser("1.0");
  std::string text;
  parser.GenerateFromObject(manager, text, false);
  EXPECT_NE(text.find("DocumentRoot=\"a b\"\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Name=\"x y z\"\n"), std::string::npos) << text;

  const SessionManager read = Parsed(text);
  ASSERT_EQ(read.GetPorts().size(), 1u);
  const MonitoringPort* readPort = static_cast<const MonitoringPort*>(read.GetPorts().front());
  EXPECT_EQ(readPort->GetDocumentRoot(), "a b");
  EXPECT_EQ(readPort->GetName(), "x y z");
}

// A manager whose every setting differs from its default.
void BuildEverything(SessionManager& manager) {
  // Null is the value that differs from the default here, and it must survive the round trip as an
  // empty value.
  manager.SetMaxLogFileDays(FWVariable<int>());
  manager.SetMaxLogFileSize(1 << 20);
  for (int i = 0; i < 2; ++i) {
    MonitoringPort* p = AddPort(manager);
    p->SetIncomingConnectionCount(FWVariable<int>());
    // The port setting is text, so a service name is kept as well as a number.
    p->SetIncomingPort(i == 0 ? "9081" : "pop3");
    p->SetIncomingServer("127.0.0.1");
    p->SetIncomingTimeout(30);
    p->SetKeepAliveTimeout(0);
    p->SetName(i == 0 ? "first \"one\"" : "second");
    p->SetOutgoingConnectionCount(-1);
    p->SetOutgoingPort("80");
    p->SetOutgoingServer("localhost");
    // The largest 32-bit int, which must be read back without overflow.
    p->SetOutgoingTimeout(2147483647);
    p->SetMonitoringInterval(FWVariable<int>());
    // Single blanks at the ends survive: the writer shortens runs of blanks but does not trim, and
    // the quotes protect the ends when reading.
    p->SetDocumentRoot(" /srv/logs ");
    p->SetSearchPattern("*.log;*.txt");
    p->SetUser("");
    // An equals sign and quotes inside the value check that a line is split at its first = and
    // loses only the outer quotes.
    p->SetPassword("pa=ss \"word\"");
    p->SetCipherKey("0123456789abcdef0123456789abcdef0123456789abcdef");
  }
}

TEST(ConfigurationTest, FilesHaveCrLfLinesAndRoundTrip) {
  testsupport::TempDirectory directory;
  SessionManager manager;
  BuildEverything(manager);
  FWIniParser parser("1.0");
  // Not const, because GenerateFromObject takes this argument by modifiable reference: for text it
  // is the output, for a file it is the name.
  std::string file = directory.Path("Velstra.cf");
  parser.GenerateFromObject(manager, file, true);

  const std::string written = testsupport::ReadFile(file);
  // Masking was not turned off for this parser, yet the file equals the unmasked text with its
  // line ends converted. Secrets must be written in full to a file, or they could not be read
  // back.
  EXPECT_EQ(written, FWStringUtils::Convert2Dos(Show(manager)));
  size_t lineFeeds = 0;
  for (size_t i = 0; i < written.size(); ++i) {
    // Checks the line ends directly, without relying on Convert2Dos, which the comparison above
    // uses. The test of i > 0 keeps the index valid if the file begins with a line feed.
    if (written[i] != '\n') continue;
    ++lineFeeds;
    EXPECT_TRUE(i > 0 && written[i - 1] == '\r') << "LF without CR at " << i;
  }
  // Guards against a loop that passes because it found nothing. Two ports with 16 settings each
  // already give 32 lines.
  EXPECT_GT(lineFeeds, 30u);
  EXPECT_NE(written.find("Password=\"pa=ss \"word\"\"\r\n"), std::string::npos);

  SessionManager read;
  parser.ParseToObject(read, file, true);
  EXPECT_TRUE(read.IsEqual(&manager)) << Show(read);

  // An existing file is replaced.
  SessionManager small;
  // The new content is much shorter than the old, so any remainder of the old file would show in
  // the comparison.
  parser.GenerateFromObject(small, file, true);
  EXPECT_EQ(testsupport::ReadFile(file), "FileVersion=1.0\r\n\r\n[SessionManager]\r\n\r\n");

  // Unmasked text round-trips as well.
  EXPECT_TRUE(Parsed(Show(manager)).IsEqual(&manager));
}

TEST(ConfigurationTest, TheDumpMasksSecrets) {
  SessionManager manager;
  BuildEverything(manager);
  FWIniParser parser("1.0");
  std::string dump;
  parser.GenerateFromObject(manager, dump, false);
  EXPECT_EQ(dump.find("pa=ss"), std::string::npos);
  EXPECT_EQ(dump.find("0123456789abcdef"), std::string::npos);

  // The expected dump is made from the unmasked text by replacing the two secrets in both ports.
  // Any other difference between the dump and the full text fails the test.
  std::string expected = Show(manager);
  FWStringUtils::ReplaceAll(expected, "Password=\"pa=ss \"word\"\"", "Password=\"********\"");
  FWStringUtils::ReplaceAll(expected,
                            "CipherKey=\"0123456789abcdef0123456789abcdef0123456789abcdef\"",
                            "CipherKey=\"********\"");
  EXPECT_EQ(dump, expected);

  // Unset secrets give no line at all.
  SessionManager plain;
  // A port without secrets must not show a masked line, which would suggest that a password is
  // set.
  AddPort(plain)->SetDocumentRoot("/d");
  parser.GenerateFromObject(plain, dump, false);
  EXPECT_EQ(dump.find("Password"), std::string::npos);
  EXPECT_EQ(dump.find("CipherKey"), std::string::npos);
}

TEST(ConfigurationTest, UnloadableFilesResetTheTarget) {
  testsupport::TempDirectory directory;
  const std::string big = directory.Path("big.cf");
  std::string text = ExampleText;
  // The example is padded with empty lines to one byte over the limit. It would be valid
  // otherwise, so its size is the only reason to refuse it.
  text.resize(FWIniParser::MaxFileSize + 1, '\n');
  testsupport::WriteFile(big, text);

  const SessionManager defaults;
  for (const std::string& file : {directory.Path("missing.cf"), big, directory.Path("")}) {
    SessionManager target;
    // The target is configured first, so being equal to the defaults afterwards proves a reset.
    // This differs from a text that fails to parse, which leaves the target as it was.
    BuildExample(target);
    FWIniParser parser("1.0");
    parser.ParseToObject(target, file, true);
    EXPECT_TRUE(target.IsEqual(&defaults)) << file;
  }

  // With false as second argument the parser throws when a file cannot be loaded, with a separate
  // exception type for a file that is too large and for one that cannot be opened.
  FWIniParser strict("1.0", false);
  SessionManager target;
  EXPECT_THROW(strict.ParseToObject(target, big, true), FWESizeExceeded);
  EXPECT_THROW(strict.ParseToObject(target, directory.Path("missing.cf"), true), FWECantOpen);
}

}  // namespace
