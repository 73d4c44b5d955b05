/*
 * Starts the process guard, then holds the measuring lock until all tests have run; without the
 * lock it exits with 1 and runs none.
 */
#include <gtest/gtest.h>

#include <cstdio>

#include "Processes.h"

int main(int argc, char** argv) {
  // Before any test starts a thread or a process.
  testsupport::ProcessGuard::Start();
  ::testing::InitGoogleTest(&argc, argv);
  const testsupport::MeasuringLock measuring;
  if (!measuring.Held()) {
    std::fprintf(stderr, "another program measured for longer than %lld s\n",
                 static_cast<long long>(testsupport::MeasuringLock::Limit.count()));
    return 1;
  }
  return RUN_ALL_TESTS();
}
