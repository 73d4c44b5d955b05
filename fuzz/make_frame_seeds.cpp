// Writes seed inputs for the frames target into the directory given: whole
// conversations framed under the fuzz key, with the piece count byte first.
#include <cstdio>
#include <string>
#include <vector>

#include "SessionBench.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const std::vector<std::vector<std::string>> conversations = {
      {"user monitor\r\n", "pass secret\r\n", "list\r\n", "start a.log\r\n", "stop\r\n",
       "quit\r\n"},
      {"USER monitor\r\npass secret\r\n", "start www/b.log\r\n"},
      {"user x\r\n", "pass y\r\n", "quit\r\n"},
      {"", "us", "er monitor\r", "\n"},
  };
  int n = 0;
  for (const auto& messages : conversations) {
    Blowfish cipher;
    cipher.Init(testsupport::SessionBench::Key);
    std::string bytes(1, static_cast<char>(n));
    for (const std::string& message : messages) FrameCodec::AppendFrame(cipher, message, bytes);
    const std::string path = std::string(argv[1]) + "/seed-" + std::to_string(n++);
    FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) return 1;
    std::fwrite(bytes.data(), 1, bytes.size(), file);
    std::fclose(file);
  }
  return 0;
}
