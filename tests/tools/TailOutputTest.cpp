#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "TailClient.h"
#include "TestSupport.h"

namespace {

using testsupport::ReadFile;
using testsupport::TempDirectory;

// The bytes TailOutput writes for pieces of data, all of session 0 unless
// a piece starts with "1:".
std::string Written(const std::vector<std::string>& names, bool raw,
                    const std::vector<std::string>& pieces) {
  TempDirectory dir;
  const std::string path = dir.Path("out");
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  {
    TailOutput output(fd, raw, names);
    for (const std::string& piece : pieces) {
      if (piece.compare(0, 2, "1:") == 0)
        EXPECT_TRUE(output.Data(1, piece.substr(2)));
      else
        EXPECT_TRUE(output.Data(0, piece));
    }
    EXPECT_TRUE(output.Finish());
  }
  close(fd);
  return ReadFile(path);
}

TEST(TailOutput, TurnsCrLfBackIntoLfAcrossPieces) {
  struct Case {
    std::vector<std::string> pieces;
    std::string expected;
  } cases[] = {
      {{"a\r\nb\r\n"}, "a\nb\n"},
      {{"a\r", "\nb"}, "a\nb"},  // CR LF split between two frames
      {{"a\r", "b"}, "a\rb"},    // a lone CR stays
      {{"a\rb\r\n"}, "a\rb\n"},
      {{"partial", " line\r\n"}, "partial line\n"},
      {{"ends in CR\r"}, "ends in CR\r"},  // held back, then written at the end
      {{"a\r", "\r\n"}, "a\r\n"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Written({"a.log"}, false, c.pieces), c.expected)
        << ::testing::PrintToString(c.pieces);
  EXPECT_EQ(Written({"a.log"}, true, {"a\r", "\nb\r\n"}), "a\r\nb\r\n");
}

TEST(TailOutput, HeadersWhenFollowingSeveralFiles) {
  EXPECT_EQ(Written({"a.log", "b.log"}, false, {"x\r\n", "y\r\n", "1:z\r\n", "w\r\n"}),
            "==> a.log <==\nx\ny\n\n==> b.log <==\nz\n\n==> a.log <==\nw\n");
  // A CR held back at a switch of files completes its line under the next header.
  EXPECT_EQ(Written({"a.log", "b.log"}, false, {"x\r", "1:z\r\n", "\ny\r\n"}),
            "==> a.log <==\nx\n==> b.log <==\nz\n\n==> a.log <==\n\ny\n");
  EXPECT_EQ(Written({"a.log"}, false, {"x\r\n"}), "x\n");
}

}  // namespace
