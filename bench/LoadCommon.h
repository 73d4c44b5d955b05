// What the load tools of the end-to-end benchmarks (FeedLoad.cpp,
// AttackLoad.cpp) share: the clock, failing, the environment, the command
// line, a process's CPU from /proc, and loopback addresses.
#ifndef BENCH_LOADCOMMON_H
#define BENCH_LOADCOMMON_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

namespace bench {

// Monotonic seconds.
inline double Now() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// The tool cannot go on: says why, under its own name, and exits with 2.
[[noreturn]] inline void Fail(const std::string& what) {
  std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, what.c_str());
  std::exit(2);
}

inline std::string Environment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) Fail(std::string("missing ") + name + " in the environment");
  return value;
}

// Where an option's value goes: a number, a text, or true for an option
// that takes no value.
using Setting = std::variant<int*, double*, std::string*, bool*>;

// Sets the options of argv[first] on ("--name value", or "--name" for a
// flag); fails on one not among them or without its value.
inline void ParseOptions(int argc, char** argv, int first,
                         const std::map<std::string, Setting>& options) {
  for (int i = first; i < argc; ++i) {
    const auto found = options.find(argv[i]);
    if (found == options.end()) Fail(std::string("unknown argument ") + argv[i]);
    if (bool* const* flag = std::get_if<bool*>(&found->second)) {
      **flag = true;
      continue;
    }
    if (i + 1 >= argc) Fail(std::string("missing value for ") + argv[i]);
    const char* value = argv[++i];
    std::visit(
        [value](auto* target) {
          using T = std::remove_pointer_t<decltype(target)>;
          if constexpr (std::is_same_v<T, int>)
            *target = std::atoi(value);
          else if constexpr (std::is_same_v<T, double>)
            *target = std::atof(value);
          else if constexpr (std::is_same_v<T, std::string>)
            *target = value;
        },
        found->second);
  }
}

// User and system CPU seconds of a process; zero for one that is gone.
struct Cpu {
  double user = 0, system = 0;
  bool found = false;
};

inline Cpu CpuOf(int pid) {
  Cpu cpu;
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return cpu;
  // The name, in parentheses, may hold spaces: the fields start after it.
  const size_t close = line.rfind(')');
  if (close == std::string::npos) return cpu;
  std::istringstream rest(line.substr(close + 2));
  std::vector<std::string> fields;
  for (std::string field; rest >> field;) fields.push_back(field);
  // After the name: state is field 3 of the line, utime 14, stime 15.
  if (fields.size() < 13) return cpu;
  const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  cpu.user = std::atof(fields[11].c_str()) / tick;
  cpu.system = std::atof(fields[12].c_str()) / tick;
  cpu.found = true;
  return cpu;
}

inline double CpuSeconds(int pid) {
  const Cpu cpu = CpuOf(pid);
  return cpu.user + cpu.system;
}

// 127.0.0.1 + offset (127.0.0.2 and up name sources of their own), at port.
inline sockaddr_in Loopback(int port, uint32_t offset = 0) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK + offset);
  a.sin_port = htons(static_cast<uint16_t>(port));
  return a;
}

}  // namespace bench

#endif  // BENCH_LOADCOMMON_H
