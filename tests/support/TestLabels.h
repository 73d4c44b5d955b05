// CTest labels, written beside the tests they mark: the test command picks
// the ThreadSanitizer build's tests and the measuring scenarios by label. A
// label names its test's file or its test's own class, so it follows a
// renamed suite, and one naming a test that does not exist does not build.
#ifndef TESTS_SUPPORT_TESTLABELS_H
#define TESTS_SUPPORT_TESTLABELS_H

#include <gtest/gtest.h>

#include <cstddef>
#include <ostream>

namespace testsupport {

bool LabelFile(const char* file, const char* label);
// The size of the test's class only proves that the test exists.
bool LabelTest(const char* suite, const char* name, const char* label, size_t classSize);
// "LABEL TEST" for every label of every test of the program, each test
// named as CTest names it (instantiations of a parameterised test too).
void PrintLabels(std::ostream& out);

}  // namespace testsupport

// Labels every test of the file it stands in.
#define VELSTRA_TEST_FILE_LABEL(label) \
  [[maybe_unused]] static const bool velstraFileLabel = ::testsupport::LabelFile(__FILE__, label)
// Labels one test, by the suite and name of its TEST, TEST_F or TEST_P.
#define VELSTRA_TEST_LABEL(suite, name, label)                       \
  [[maybe_unused]] static const bool velstraLabel_##suite##_##name = \
      ::testsupport::LabelTest(#suite, #name, label, sizeof(GTEST_TEST_CLASS_NAME_(suite, name)))

#endif  // TESTS_SUPPORT_TESTLABELS_H
