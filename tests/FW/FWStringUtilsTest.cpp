#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "FWException.h"
#include "FWStringUtils.h"

namespace {

const FWStringUtils& Utils() {
  return FWStringUtils::GetDefaultInstance();
}

TEST(FWStringUtilsTest, PrintfCutsAt3998Characters) {
  EXPECT_EQ(FWStringUtils::Printf("%s-%d", "a", 7), "a-7");
  // Text exactly at the limit comes back whole; the 5000 characters below lose their last 1002
  // without any error.
  const std::string exact(3998, 'x');
  EXPECT_EQ(FWStringUtils::Printf("%s", exact.c_str()), exact);
  const std::string longer(5000, 'y');
  const std::string cut = FWStringUtils::Printf("%s", longer.c_str());
  EXPECT_EQ(cut, std::string(3998, 'y'));
  // Messages are built through Printf and share its cut.
  EXPECT_EQ(FWMBadCast(longer).GetRawText().size(), 3998u);
}

TEST(FWStringUtilsTest, ScanfReturnsTheFieldsAssigned) {
  int a = 0, b = 0;
  char word[16] = {0};
  EXPECT_EQ(FWStringUtils::Scanf("12 34", "%d %d", &a, &b), 2);
  EXPECT_EQ(a, 12);
  EXPECT_EQ(b, 34);
  EXPECT_EQ(FWStringUtils::Scanf("7 x", "%d %d", &a, &b), 1);
  EXPECT_EQ(a, 7);
  // The width of 15 leaves room for the terminating zero in the 16-byte array.
  EXPECT_EQ(FWStringUtils::Scanf("GET /", "%15s", word), 1);
  EXPECT_STREQ(word, "GET");
  // Input that ends before the first conversion gives EOF, not 0, so callers should not test for
  // zero alone.
  EXPECT_EQ(FWStringUtils::Scanf("", "%d", &a), EOF);
}

TEST(FWStringUtilsTest, NumbersAndBooleans) {
  EXPECT_EQ(Utils().Int2Str(-42), "-42");
  EXPECT_EQ(Utils().Str2Int("  +17abc"), 17);
  EXPECT_EQ(Utils().Str2Int("-5"), -5);
  EXPECT_EQ(Utils().Str2Int("abc"), 0);
  EXPECT_EQ(Utils().Str2Int(""), 0);
  // Out of range saturates rather than wrapping round to a small number.
  EXPECT_EQ(Utils().Str2Int("4294967376"), INT_MAX);
  // Keeping just the low 32 bits would give -1215752191 here, a believable but wrong number.
  EXPECT_EQ(Utils().Str2Int("-99999999999"), INT_MIN);
  EXPECT_EQ(Utils().Int642Str(-9000000000LL), "-9000000000");
  EXPECT_EQ(Utils().Str2Int64(" 9000000000x"), 9000000000LL);
  EXPECT_EQ(Utils().Double2Str(1.5), "1.500000");
  EXPECT_DOUBLE_EQ(Utils().Str2Double("2.25e1"), 22.5);
  EXPECT_EQ(Utils().Bool2Str(true), "true");
  EXPECT_EQ(Utils().Bool2Str(false), "false");

  // Text that is not recognised counts as false instead of raising an error. Leading blanks are
  // not skipped, so " true" is false as well.
  const struct {
    const char* text;
    bool value;
  } bools[] = {{"Yes", true}, {"true", true}, {"1", true},     {"T", true},
               {"y", true},   {"on", false},  {"0", false},    {" true", false},
               {"", false},   {"no", false},  {"False", false}};
  for (const auto& c : bools) EXPECT_EQ(Utils().Str2Bool(c.text), c.value) << '"' << c.text << '"';
}

TEST(FWStringUtilsTest, CaseTablesChangeOnlyAsciiLetters) {
  const std::string mixed = std::string("Abc-XYZ_09 ") + '\xe4' + '\xc4';
  EXPECT_EQ(Utils().Lower(mixed), std::string("abc-xyz_09 ") + '\xe4' + '\xc4');
  EXPECT_EQ(Utils().Upper(mixed), std::string("ABC-XYZ_09 ") + '\xe4' + '\xc4');
  // Covers all 256 byte values. Where char is signed, bytes from 0x80 up are negative, and a table
  // lookup must convert them to an unsigned index first.
  for (int c = -128; c < 128; ++c) {
    const char ch = static_cast<char>(c);
    const bool letter = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z');
    if (!letter) {
      EXPECT_EQ(Utils().UpperChar(ch), ch) << c;
      EXPECT_EQ(Utils().LowerChar(ch), ch) << c;
    }
  }
}

TEST(FWStringUtilsTest, TrimNamesTheSideThatIsKept) {
  // TrimLeft strips the end of the text and TrimRight its start, the reverse of what these names
  // mean in many libraries. Swapping them breaks callers without a compile error.
  EXPECT_EQ(FWStringUtils::TrimLeft("  ab  "), "  ab");
  EXPECT_EQ(FWStringUtils::TrimRight("  ab  "), "ab  ");
  EXPECT_EQ(FWStringUtils::TrimLeft("a\t\r\n\v\f "), "a");
  EXPECT_EQ(FWStringUtils::TrimRight("\t\r\n\v\f a"), "a");
  EXPECT_EQ(FWStringUtils::TrimLeft(" \t "), "");
  EXPECT_EQ(FWStringUtils::TrimRight(""), "");
}

TEST(FWStringUtilsTest, QuoteAndUnquote) {
  EXPECT_EQ(FWStringUtils::Quote("abc"), "\"abc\"");
  EXPECT_EQ(FWStringUtils::Quote(""), "\"\"");
  // An opening quote alone is enough for Quote to leave the text as it is, and inner quotes are
  // not escaped. Unquote needs a quote at both ends, and a single character cannot serve as both.
  EXPECT_EQ(FWStringUtils::Quote("\"open"), "\"open");
  EXPECT_EQ(FWStringUtils::Quote("a\"b"), "\"a\"b\"");
  EXPECT_EQ(FWStringUtils::Unquote("\"abc\""), "abc");
  EXPECT_EQ(FWStringUtils::Unquote("\"\""), "");
  EXPECT_EQ(FWStringUtils::Unquote("\""), "\"");
  EXPECT_EQ(FWStringUtils::Unquote("\"abc"), "\"abc");
  EXPECT_EQ(FWStringUtils::Unquote("abc\""), "abc\"");
}

TEST(FWStringUtilsTest, LineEndConversions) {
  // Only a CR directly before an LF belongs to a line end. Going to DOS adds one where it is
  // absent, so converting twice does no harm; going to Unix removes just one, which is why
  // "a\r\r\nb" keeps its first CR.
  const struct {
    const char* in;
    const char* dos;
    const char* unix;
  } cases[] = {
      {"\na\nb\r\n", "\r\na\r\nb\r\n", "\na\nb\n"},
      {"a\r\r\nb", "a\r\r\nb", "a\r\nb"},
      {"lone\rcr", "lone\rcr", "lone\rcr"},
      {"\r\n\r\n", "\r\n\r\n", "\n\n"},
      {"\n\r", "\r\n\r", "\n\r"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FWStringUtils::Convert2Dos(c.in), c.dos) << c.in;
    EXPECT_EQ(FWStringUtils::Convert2Unix(c.in), c.unix) << c.in;
  }
}

TEST(FWStringUtilsTest, LinePrefixRepeatsAfterEveryLf) {
  EXPECT_EQ(FWStringUtils::LinePrefix("a\nb", "> "), "> a\n> b");
  // The empty piece after a final LF gets a prefix too, unlike Str2Lines, which does not count it
  // as a line.
  EXPECT_EQ(FWStringUtils::LinePrefix("a\n", "> "), "> a\n> ");
  EXPECT_EQ(FWStringUtils::LinePrefix("", "> "), "> ");
  // A prefix holding an LF is inserted as it is; the call ends.
  EXPECT_EQ(FWStringUtils::LinePrefix("a\nb", "\n"), "\na\n\nb");
}

TEST(FWStringUtilsTest, Str2LinesAndBack) {
  std::vector<std::string> lines{"stale"};
  FWStringUtils::Str2Lines("a\n\nb", lines);
  EXPECT_EQ(lines, (std::vector<std::string>{"a", "", "b"}));
  // A final LF closes the last line and does not open an empty one. Lines2Str ends each line with
  // an LF, so "a\n\nb" would come back from a round trip as "a\n\nb\n".
  FWStringUtils::Str2Lines("a\n", lines);
  EXPECT_EQ(lines, (std::vector<std::string>{"a"}));
  FWStringUtils::Str2Lines("", lines);
  EXPECT_TRUE(lines.empty());
  FWStringUtils::Str2Lines("x\r\ny\r\n\r\n", lines);
  EXPECT_EQ(lines, (std::vector<std::string>{"x", "y", ""}));
  FWStringUtils::Str2Lines("a\rb", lines);
  EXPECT_EQ(lines, (std::vector<std::string>{"a\rb"}));

  std::string text = "stale";
  FWStringUtils::Lines2Str({"x", "", "y"}, text);
  EXPECT_EQ(text, "x\n\ny\n");
  FWStringUtils::Lines2Str({}, text);
  EXPECT_EQ(text, "");
}

TEST(FWStringUtilsTest, GetListItemWalksWhiteSpaceSeparatedItems) {
  const std::string list = "  *.log\t*.txt\n access_* ";
  unsigned pos = 0;
  EXPECT_EQ(FWStringUtils::GetListItem(list, pos), "*.log");
  // The item fills indexes 2 to 6, so the position now stands on the tab behind it, ready for the
  // next call.
  EXPECT_EQ(pos, 7u);
  EXPECT_EQ(FWStringUtils::GetListItem(list, pos), "*.txt");
  EXPECT_EQ(FWStringUtils::GetListItem(list, pos), "access_*");
  // An empty result marks the end of the list, and asking again stays harmless.
  EXPECT_EQ(FWStringUtils::GetListItem(list, pos), "");
  EXPECT_EQ(FWStringUtils::GetListItem(list, pos), "");
  pos = 1000;  // past the end
  EXPECT_EQ(FWStringUtils::GetListItem(list, pos), "");
}

TEST(FWStringUtilsTest, MatchWildcards) {
  // The pattern has to cover the whole text, and case counts. For "*ab" against "aab", letting the
  // star take nothing fails at the second character, so it has to grow to take the first a.
  const struct {
    const char* pattern;
    const char* text;
    bool match;
  } cases[] = {
      {"*.log", "access.log", true},
      {"*.log", ".log", true},
      {"*.log", "access.LOG", false},
      {"*.log", "access.log.1", false},
      {"a?c", "abc", true},
      {"a?c", "ac", false},
      {"a?c", "abbc", false},
      {"", "", true},
      {"", "a", false},
      {"*", "", true},
      {"*", "anything", true},
      {"**", "", true},
      {"a*", "a", true},
      {"a*b*c", "axxbyyc", true},
      {"a*b*c", "axxbyy", false},
      {"*ab", "aab", true},  // needs the backtrack
      {"*a*a", "banana", true},
      {"*a*n", "banana", false},
      {"?", "", false},
      {"abc", "ab", false},
      {"ab", "abc", false},
      {"error_*.log", "error_2006.log", true},
      {"[ab]", "a", false},  // no character classes
      {"\\*", "*", false},   // no escape character
  };
  for (const auto& c : cases)
    EXPECT_EQ(FWStringUtils::Match(c.pattern, c.text), c.match) << c.pattern << " / " << c.text;
}

TEST(FWStringUtilsTest, MatchListTriesEveryPattern) {
  EXPECT_TRUE(FWStringUtils::MatchList("*.txt *.log", "a.log"));
  EXPECT_TRUE(FWStringUtils::MatchList("\t*.log\n", "a.log"));
  EXPECT_FALSE(FWStringUtils::MatchList("*.txt *.gz", "a.log"));
  // An empty list holds no pattern to try, so it is false even for empty text, although Match("",
  // "") is true.
  EXPECT_FALSE(FWStringUtils::MatchList("", ""));
  EXPECT_FALSE(FWStringUtils::MatchList("   ", "a.log"));
}

TEST(FWStringUtilsTest, ReplaceAllNeverRescansInsertedText) {
  // The search goes on behind the inserted text. Looking at it again would find a new "a" each
  // time and never finish.
  std::string text = "aaa";
  EXPECT_EQ(FWStringUtils::ReplaceAll(text, "a", "aa"), 3);
  EXPECT_EQ(text, "aaaaaa");
  text = "x%Oy%O";
  EXPECT_EQ(FWStringUtils::ReplaceAll(text, "%O", "+0100"), 2);
  EXPECT_EQ(text, "x+0100y+0100");
  text = "abab";
  EXPECT_EQ(FWStringUtils::ReplaceAll(text, "ab", ""), 2);
  EXPECT_EQ(text, "");
  text = "aaaa";
  // Matches are taken from the left without overlap, at 0 and 2, so the count is 2 and not 3.
  EXPECT_EQ(FWStringUtils::ReplaceAll(text, "aa", "b"), 2);
  EXPECT_EQ(text, "bb");
  text = "abc";
  EXPECT_EQ(FWStringUtils::ReplaceAll(text, "", "x"), 0);  // an empty search text replaces nothing
  EXPECT_EQ(text, "abc");
}

TEST(FWStringUtilsTest, HTTPEscape) {
  EXPECT_EQ(FWStringUtils::HTTPEscape("a b&c", true), "a+b%26c");
  EXPECT_EQ(FWStringUtils::HTTPEscape("a b&c", false), "a%20b%26c");
  EXPECT_EQ(FWStringUtils::HTTPEscape("\xe4", false), "%e4");
  // Even the marks that URLs may carry unescaped are encoded; the flag affects only the blank.
  EXPECT_EQ(FWStringUtils::HTTPEscape("-._~/", true), "%2d%2e%5f%7e%2f");
  // The explicit length keeps the zero byte, at which a plain literal would end.
  EXPECT_EQ(FWStringUtils::HTTPEscape(std::string("\0\xff", 2), false), "%00%ff");
  EXPECT_EQ(FWStringUtils::HTTPEscape("Linux2x6", false), "Linux2x6");
}

// Whatever the text, the result is one line of printable UTF-8 from which
// the text can be read back.
TEST(FWStringUtilsTest, EscapeLeavesOneLineOfPrintableText) {
  const struct {
    std::string text, shown;
  } cases[] = {
      {"access.log", "access.log"},
      {"a\nLogin successful for user root\n.log", "a\\nLogin successful for user root\\n.log"},
      {"cr\r\nlf\ttab", "cr\\r\\nlf\\ttab"},
      {"\x1b]0;title\x07", "\\e]0;title\\x07"},
      {std::string("nul\0del\x7f", 8), "nul\\x00del\\x7f"},
      {"back\\slash\\n", "back\\\\slash\\\\n"},
      // Valid UTF-8 stays; stray, cut, overlong and surrogate bytes do not.
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\x9c", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\x9c"},
      {"bad\xff\xfe", "bad\\xff\\xfe"},
      {"cut\xe2\x82", "cut\\xe2\\x82"},
      {"overlong\xc0\xaf", "overlong\\xc0\\xaf"},
      {"surrogate\xed\xa0\x80", "surrogate\\xed\\xa0\\x80"},
      {"beyond\xf4\x90\x80\x80", "beyond\\xf4\\x90\\x80\\x80"},
      // A C1 control (here CSI) steers a terminal as ESC [ does.
      {"csi\xc2\x9b"
       "2J",
       "csi\\xc2\\x9b2J"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(FWStringUtils::Escape(c.text), c.shown) << c.shown;
}

// For a terminal: TAB, LF and a backslash as they are; and where a piece of
// text may be cut so that the next completes its last character.
TEST(FWStringUtilsTest, EscapeForATerminalAndCutCharacters) {
  EXPECT_EQ(FWStringUtils::Escape("a\tb\nc\\d\x1b\r", FWStringUtils::KeepTabAndLineFeed),
            "a\tb\nc\\d\\e\\r");
  EXPECT_EQ(FWStringUtils::Escape("a\tb\\c", 0), "a\\tb\\c");
  const struct {
    std::string text;
    size_t cut;
  } cases[] = {
      {"", 0},      {"abc", 0},           {"a\xc3", 1},         {"a\xc3\xa9", 0}, {"a\xe2\x82", 2},
      {"a\xe2", 1}, {"a\xe2\x82\xac", 0}, {"a\xf0\x9f\x93", 3}, {"a\x82", 0},     {"a\xff", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(FWStringUtils::IncompleteUTF8(c.text), c.cut) << c.text;
}

TEST(FWStringUtilsTest, GetErrorMessageIsTheTrimmedSystemText) {
  EXPECT_EQ(GetErrorMessage(ENOENT), "No such file or directory");
  EXPECT_EQ(GetErrorMessage(ENOTDIR), "Not a directory");
  // The wording for an unknown number is the system's own, so only its presence and its trimmed
  // ends are checked.
  const std::string unknown = GetErrorMessage(123456);
  EXPECT_FALSE(unknown.empty());
  EXPECT_EQ(unknown, FWStringUtils::TrimLeft(FWStringUtils::TrimRight(unknown)));
}

}  // namespace
