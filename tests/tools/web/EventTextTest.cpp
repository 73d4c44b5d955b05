/*
 * These tests cover the way from raw log bytes to what a page receives: bytes become valid UTF-8,
 * line ends are normalised, and the text is quoted as JSON and wrapped in a server-sent event.
 * AppendUtf8 is tested on whole strings, while FeedText is fed frame by frame because it carries
 * unfinished characters and a trailing CR from one Convert to the next. Flush yields what is left
 * at the end.
 */
#include <gtest/gtest.h>

#include <vector>

#include "EventText.h"

namespace {

const std::string R = "\xEF\xBF\xBD";  // U+FFFD

// A sequence that starts validly and is cut short gives one replacement: E2 82 before x becomes
// one. Bytes that cannot start or continue a character are replaced singly, so the surrogate ED A0
// 80 gives three.
TEST(EventText, InvalidUtf8IsReplacedValidKept) {
  struct Case {
    const char* title;
    std::string bytes;
    std::string text;
  } const cases[] = {
      {"ascii", "GET / 200", "GET / 200"},
      {"two, three and four bytes", "\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
       "\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"stray continuation", "a\x80z", "a" + R + "z"},
      {"latin-1 byte", "caf\xE9!", "caf" + R + "!"},
      {"overlong slash", "\xC0\xAF", R + R},
      {"overlong three bytes", "\xE0\x80\xAF", R + R + R},
      {"surrogate", "\xED\xA0\x80", R + R + R},
      {"past U+10FFFF", "\xF4\x90\x80\x80", R + R + R + R},
      {"lead cut by ascii", "\xE2\x82x", R + "x"},
      {"NUL", std::string("a\0b", 3), "a" + R + "b"},
      {"0xFF", "\xFF", R},
  };
  for (const Case& c : cases) {
    std::string out;
    EXPECT_EQ(AppendUtf8(c.bytes, out, true), "") << c.title;
    EXPECT_EQ(out, c.text) << c.title;
  }
}

TEST(EventText, FramesJoinSplitCharactersAndLineEnds) {
  struct Case {
    const char* title;
    std::vector<std::string> frames;
    std::vector<std::string> texts;
    std::string flushed;
  } const cases[] = {
      {"CR LF becomes LF", {"a\r\nb\r\n"}, {"a\nb\n"}, ""},
      {"euro sign split over three frames",
       {"x \xE2", "\x82", "\xAC y\r\n"},
       {"x ", "", "\xE2\x82\xAC y\n"},
       ""},
      {"CR LF split between frames", {"one\r", "\ntwo\r\n"}, {"one", "\ntwo\n"}, ""},
      {"a lone CR at the end is kept at the flush", {"end\r"}, {"end"}, "\r"},
      {"a lone CR inside stays", {"a\rb\r\n"}, {"a\rb\n"}, ""},
      {"an unfinished character at the flush", {"ab\xE2\x82"}, {"ab"}, R},
      {"an unfinished character cut by the next frame", {"\xE2\x82", "z\r\n"}, {"", R + "z\n"}, ""},
      {"a partial line goes out as it is", {"GET /in", "dex\r\n"}, {"GET /in", "dex\n"}, ""},
  };
  for (const Case& c : cases) {
    // A new converter for each case, since bytes held from one case would leak into the next.
    FeedText text;
    for (size_t i = 0; i < c.frames.size(); ++i)
      EXPECT_EQ(text.Convert(c.frames[i]), c.texts[i]) << c.title << ", frame " << i;
    // A held CR comes out unchanged, while the held bytes E2 82 become a single replacement
    // character.
    EXPECT_EQ(text.Flush(), c.flushed) << c.title;
  }
}

TEST(EventText, JsonStringsEscapeWhatJsonRequires) {
  EXPECT_EQ(JsonString("plain"), "\"plain\"");
  // The slash stays as it is; only the quote and the backslash gain a backslash.
  EXPECT_EQ(JsonString("q\"b\\s/"), "\"q\\\"b\\\\s/\"");
  EXPECT_EQ(JsonString("a\nb\tc\rd"), "\"a\\nb\\tc\\rd\"");
  EXPECT_EQ(JsonString(std::string("\x01\x1f", 2)), "\"\\u0001\\u001f\"");
  EXPECT_EQ(JsonString("\xE2\x82\xAC"), "\"\xE2\x82\xAC\"");
  // The empty line at the end is what makes a browser dispatch the event.
  EXPECT_EQ(SseEvent("lines", "{}"), "event: lines\ndata: {}\n\n");
}

}  // namespace
