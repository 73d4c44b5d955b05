#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <iostream>

#include "Processes.h"
#include "TestLabels.h"

int main(int argc, char** argv) {
  // Before any test starts a thread or a process.
  testsupport::ProcessGuard::Start();
  ::testing::InitGoogleTest(&argc, argv);
  // CTest asks for the tests' labels as it reads the list of tests.
  if (argc == 2 && std::strcmp(argv[1], "--velstra_list_labels") == 0) {
    testsupport::PrintLabels(std::cout);
    return 0;
  }
  const testsupport::MeasuringLock measuring;
  if (!measuring.Held()) {
    std::fprintf(stderr, "another program measured for longer than %lld s\n",
                 static_cast<long long>(testsupport::MeasuringLock::Limit.count()));
    return 1;
  }
  return RUN_ALL_TESTS();
}
