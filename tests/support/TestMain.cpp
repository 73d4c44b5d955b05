#include <gtest/gtest.h>

#include "Processes.h"

int main(int argc, char** argv) {
  // Before any test starts a thread or a process.
  testsupport::ProcessGuard::Start();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
