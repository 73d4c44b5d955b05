/*
 * Takes small TestNode trees through FWIniParser in both directions and checks the text, the
 * objects, the log and the exceptions that come out. The last argument of GenerateFromObject,
 * ParseToObject and ParseToList decides what the string is: false means the text itself, true the
 * path of a file. A section header spells the path of classes from the root, so nesting comes from
 * the headers alone. Targets and parsers are reused within a test, so later checks also rely on a
 * call replacing what an earlier one left.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "FWHelper.h"
#include "FWIniParser.h"
#include "FWStringUtils.h"
#include "FWTestSupport.h"
#include "TestSchema.h"

namespace {

using testsupport::LogCapture;
using testsupport::ThrownText;

// Hands back a raw pointer. The callers put it straight into a child list or an object list and do
// not delete it themselves.
TestNode* NewNode(const char* label) {
  TestNode* node = new TestNode;
  node->SetLabel(label);
  return node;
}

// root -> a -> a1 (a leaf), root -> b (a leaf).
void BuildTree(TestNode& root) {
  root.SetLabel("root");
  TestNode* a = NewNode("a");
  TestLeaf* a1 = new TestLeaf;
  a1->SetLabel("a1");
  a1->SetColor("blue");
  a->GetChildren().push_back(a1);
  // This leaf gets no color, so its section in TreeText has a Label line but no Color line.
  TestLeaf* b = new TestLeaf;
  b->SetLabel("b");
  root.GetChildren().push_back(a);
  root.GetChildren().push_back(b);
}

// Headers name classes, not labels: "b" belongs to the root because its path has one Children
// step, while "a1" has two and so goes into the last TestNode opened. Color stands before Label
// although BuildTree sets the label first, so the order of calls does not show in the text.
const char* const TreeText =
    "FileVersion=1.0\n"
    "\n[TestNode]\n\n"
    "Label=\"root\"\n"
    "\n[TestNode\\Children\\TestNode]\n\n"
    "Label=\"a\"\n"
    "\n[TestNode\\Children\\TestNode\\Children\\TestLeaf]\n\n"
    "Color=\"blue\"\n"
    "Label=\"a1\"\n"
    "\n[TestNode\\Children\\TestLeaf]\n\n"
    "Label=\"b\"\n";

TEST(FWIniParserTest, TreesAreWrittenDepthFirstAndReadBack) {
  TestNode root;
  BuildTree(root);
  FWIniParser parser("1.0");
  std::string text;
  parser.GenerateFromObject(root, text, false);
  EXPECT_EQ(text, TreeText);
  // The version is already available after writing, before this parser has read anything.
  EXPECT_EQ(parser.GetReadVersion(), "1.0");

  TestNode read;
  parser.ParseToObject(read, text, false);
  EXPECT_TRUE(read.IsEqual(&root));
  ASSERT_EQ(read.GetChildren().size(), 2u);
  // The list holds TestNode pointers, so only the cast shows that the class named in the header
  // was created and not its base.
  EXPECT_NE(dynamic_cast<TestLeaf*>(read.GetChildren().back()), nullptr);
}

TEST(FWIniParserTest, HeadersDifferingOnlyInBlanks) {
  FWIniParser parser("1.0");
  TestNode read;
  // A sibling header with a trailing blank opens the next sibling.
  parser.ParseToObject(read,
                       "FileVersion=1.0\n[TestNode]\n"
                       "[TestNode\\Children\\TestNode]\nLabel=a\n"
                       "[TestNode\\Children\\TestNode ]\nLabel=b\n",
                       false);
  std::vector<std::string> labels;
  for (const TestNode* child : read.GetChildren()) labels.push_back(child->GetLabel());
  EXPECT_EQ(labels, (std::vector<std::string>{"a", "b"}));

  // A second top-level header, however written, ends reading.
  parser.ParseToObject(read, "FileVersion=1.0\n[TestNode]\nLabel=x\n[ TestNode ]\nLabel=y\n",
                       false);
  EXPECT_EQ(read.GetLabel(), "x");
  // The same object held "a" and "b" from the first parse. An empty list shows that reading
  // replaces the children and does not add to them.
  EXPECT_TRUE(read.GetChildren().empty());
}

TEST(FWIniParserTest, SecretValuesStayOutOfMessages) {
  FWIniParser parser("1.0");
  TestNode read;
  std::string log;
  {
    // The inner block ends the capture before the expectations run. The text is copied out first
    // because the capture is gone by then.
    LogCapture capture;
    // A setting before the first section is reported by its key only.
    parser.ParseToObject(read, "FileVersion=1.0\nToken=s3cret\n[TestNode]\nLabel=x\n", false);
    log = capture.Text();
  }
  // The misplaced setting is reported but does not stop the parse: the section after it is still
  // applied, and the token stays empty.
  EXPECT_EQ(read.GetLabel(), "x");
  EXPECT_TRUE(read.GetToken().empty());
  EXPECT_NE(log.find(" ERROR: Invalid configuration option (Token)\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("s3cret"), std::string::npos);

  // A secret line missing its "=" is shown masked in the parse error,
  // wherever it stands: before the first section, or in the section of a
  // class that has no such setting.
  const struct {
    // The secret's name is matched in either case and may be followed by a blank or a colon; the
    // message shows the name as typed, then a blank and the mask. The last row is the counterpart:
    // an ordinary setting is quoted in full.
    const char* text;
    const char* message;
  } errors[] = {
      {"[TestNode]\ntoken s3cret\n", "Parse operation failed (parse error: token ********)"},
      {"TOKEN s3cret\n[TestNode]\n", "Parse operation failed (parse error: TOKEN ********)"},
      {"[TestOther]\nToken:s3cret\n", "Parse operation failed (parse error: Token ********)"},
      {"[TestNode]\nLabel x\n", "Parse operation failed (parse error: Label x)"},
  };
  for (const auto& e : errors) {
    EXPECT_EQ(ThrownText<FWEOperationFailed>([&] {
                parser.ParseToObject(read, std::string("FileVersion=1.0\n") + e.text, false);
              }),
              e.message)
        << e.text;
  }

  // A key that starts with a secret's name shows no more of itself.
  {
    LogCapture capture;
    FWObjectList list;
    parser.ParseToList(list, "FileVersion=1.0\nToken s3cret=x\n[TestOther]\ntoken s3cret==\n",
                       false);
    log = capture.Text();
    EXPECT_EQ(list.size(), 1u);
    // The objects read into the list belong to the caller, who has to delete them before the list
    // goes away.
    std::for_each(list.begin(), list.end(), Deleter());
  }
  EXPECT_EQ(log.find("s3cret"), std::string::npos) << log;
  EXPECT_NE(log.find(" ERROR: Invalid configuration option (Token ********)\n"), std::string::npos)
      << log;
  EXPECT_NE(log.find(" ERROR: Invalid configuration option (token ********)\n"), std::string::npos)
      << log;
}

TEST(FWIniParserTest, ErrorInADeepSectionKeepsTheTarget) {
  TestNode target;
  BuildTree(target);
  // A deep copy is needed for the comparison, because the target itself is what the failing parse
  // might have changed.
  const std::unique_ptr<TestNode> before(target.Clone());
  FWIniParser parser("1.0");
  EXPECT_EQ(ThrownText<FWEOperationFailed>([&] {
              parser.ParseToObject(target,
                                   "FileVersion=1.0\n[TestNode]\n"
                                   "[TestNode\\Children\\TestNode]\n"
                                   "[TestNode\\Children\\TestNode\\Children\\TestLeaf]\n"
                                   "Color=green\nbroken line\n",
                                   false);
            }),
            "Parse operation failed (parse error: broken line)");
  // The bad line comes after three accepted sections and a valid Color, yet none of that has
  // reached the target. Reading must therefore finish before the old tree is given up.
  EXPECT_TRUE(target.IsEqual(before.get()));

  // An unrelated class in a list.
  EXPECT_EQ(ThrownText<FWEBadCast>([&] {
              parser.ParseToObject(
                  target, "FileVersion=1.0\n[TestNode]\n[TestNode\\Children\\TestOther]\n", false);
            }),
            "Cannot cast to container member class");
  EXPECT_TRUE(target.IsEqual(before.get()));
}

TEST(FWIniParserTest, SecretsAreMaskedForDisplayOnly) {
  testsupport::TempDirectory directory;
  TestNode root;
  // The inner quotes test the file format: the value is written between quotes without escaping,
  // and reading must take off the outer pair only.
  root.SetToken("s3cret \"x\"");
  TestNode* child = NewNode("c");
  child->SetToken("t0p");
  root.GetChildren().push_back(child);

  FWIniParser parser("1.0");
  std::string shown;
  parser.GenerateFromObject(root, shown, false);
  // The two tokens differ in length but give the same eight asterisks, so the mask does not reveal
  // how long a value is.
  EXPECT_EQ(shown,
            "FileVersion=1.0\n\n[TestNode]\n\nToken=\"********\"\n"
            "\n[TestNode\\Children\\TestNode]\n\nLabel=\"c\"\nToken=\"********\"\n");
  EXPECT_EQ(parser.Serialize(&root).find("s3cret"), std::string::npos);

  // An unset secret writes no line at all.
  TestNode plain;
  // The string still holds the masked tokens of the previous call, so this check also needs
  // GenerateFromObject to replace its contents.
  parser.GenerateFromObject(plain, shown, false);
  EXPECT_EQ(shown.find("Token"), std::string::npos);

  std::string file = directory.Path("tree.cf");
  parser.GenerateFromObject(root, file, true);
  const std::string written = testsupport::ReadFile(file);
  // A file gets the real value, since the mask would otherwise be read back as the token. Its
  // lines end in CR LF, while generated text uses LF.
  EXPECT_NE(written.find("Token=\"s3cret \"x\"\"\r\n"), std::string::npos);
  TestNode read;
  parser.ParseToObject(read, file, true);
  EXPECT_TRUE(read.IsEqual(&root));

  parser.SetMaskSecrets(false);
  parser.GenerateFromObject(root, shown, false);
  EXPECT_NE(shown.find("Token=\"t0p\""), std::string::npos);
}

TEST(FWIniParserTest, LoadFailures) {
  testsupport::TempDirectory directory;
  const std::string missing = directory.Path("missing.cf");
  const std::string big = directory.Path("big.cf");
  const std::string limit = directory.Path("limit.cf");

  const std::string head = "FileVersion=1.0\n[TestNode]\nLabel=x\n";
  std::string text = head;
  // Fills the text up to the limit with one long line of semicolons, which the parser must skip.
  // The last byte becomes the line end, so the size stays exact, and the other file is one byte
  // longer.
  text.resize(FWIniParser::MaxFileSize, ';');
  text.back() = '\n';
  testsupport::WriteFile(limit, text);
  testsupport::WriteFile(big, text + "\n");

  FWIniParser parser("1.0");
  TestNode read;
  parser.ParseToObject(read, limit, true);
  EXPECT_EQ(read.GetLabel(), "x") << "a file of exactly the limit is read";

  for (const std::string& file : {missing, big}) {
    read.SetLabel("kept?");
    // Gives the object a label and a child to lose. By default a failed load throws nothing, but
    // it leaves the object equal to a new TestNode and not as it was.
    read.GetChildren().push_back(NewNode("child"));
    parser.ParseToObject(read, file, true);
    EXPECT_TRUE(read.IsEqual(std::unique_ptr<TestNode>(new TestNode).get())) << file;
  }

  FWObjectList list;
  list.push_back(NewNode("old"));
  // From here on the same two files raise exceptions, each with its own type and the path in the
  // message.
  parser.SetIgnoreLoadErrors(false);
  EXPECT_EQ(ThrownText<FWECantOpen>([&] { parser.ParseToList(list, missing, true); }),
            "Cannot open file " + missing + " mode=read (No such file or directory)");
  EXPECT_TRUE(list.empty()) << "the list's old objects are deleted first";
  EXPECT_EQ(ThrownText<FWESizeExceeded>([&] { parser.ParseToList(list, big, true); }),
            "Size exceeded (" + big + ")");
}

}  // namespace
