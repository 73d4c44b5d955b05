#include "TestLabels.h"

#include <string>
#include <utility>
#include <vector>

namespace testsupport {

namespace {

struct Label {
  std::string file;
  std::string suite;
  std::string name;
  std::string label;
};

// Filled during static initialisation, from every file's labels.
std::vector<Label>& Labels() {
  static std::vector<Label> labels;
  return labels;
}

bool StartsWith(const std::string& text, const std::string& head) {
  return text.compare(0, head.size(), head) == 0;
}

bool EndsWith(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() &&
         text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// A suite as written, in its instantiations: "Prefix/Suite", "Suite/0".
bool IsSuite(const std::string& listed, const std::string& suite) {
  return listed == suite || EndsWith(listed, "/" + suite) || StartsWith(listed, suite + "/") ||
         listed.find("/" + suite + "/") != std::string::npos;
}

// A name as written, in its instantiations: "Name/Param".
bool IsName(const std::string& listed, const std::string& name) {
  return listed == name || StartsWith(listed, name + "/");
}

bool Matches(const Label& label, const ::testing::TestInfo& test) {
  if (!label.file.empty()) return label.file == test.file();
  return IsSuite(test.test_suite_name(), label.suite) && IsName(test.name(), label.name);
}

}  // namespace

bool LabelFile(const char* file, const char* label) {
  Labels().push_back({file, "", "", label});
  return true;
}

bool LabelTest(const char* suite, const char* name, const char* label, size_t) {
  Labels().push_back({"", suite, name, label});
  return true;
}

void PrintLabels(std::ostream& out) {
  const ::testing::UnitTest& unit = *::testing::UnitTest::GetInstance();
  for (int i = 0; i < unit.total_test_suite_count(); ++i) {
    const ::testing::TestSuite& suite = *unit.GetTestSuite(i);
    for (int j = 0; j < suite.total_test_count(); ++j) {
      const ::testing::TestInfo& test = *suite.GetTestInfo(j);
      for (const Label& label : Labels())
        if (Matches(label, test))
          out << label.label << ' ' << test.test_suite_name() << '.' << test.name() << '\n';
    }
  }
}

}  // namespace testsupport
