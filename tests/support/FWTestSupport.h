// Helpers for the object-model and configuration tests: the text of the
// exception a call raises, and a capture of what the global log stream
// writes.
#ifndef TESTS_SUPPORT_FWTESTSUPPORT_H
#define TESTS_SUPPORT_FWTESTSUPPORT_H

#include <string>

#include "FWException.h"
#include "FWLogStream.h"
#include "TestSupport.h"

namespace testsupport {

// GetText of the E that f raises; a marker text when it raises nothing or
// something else.
template <class E, class F>
std::string ThrownText(F f) {
  try {
    f();
  } catch (const E& e) {
    return e.GetText();
  } catch (...) {
    return "<another exception>";
  }
  return "<nothing thrown>";
}

// Sends LogStream into a scratch file for the object's life.
class LogCapture {
 public:
  LogCapture() { LogStream.OpenFile(directory.Path("capture.log"), false); }
  ~LogCapture() { LogStream.Close(); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::string Text() const { return ReadFile(directory.Path("capture.log")); }

 private:
  TempDirectory directory;
};

}  // namespace testsupport

#endif  // TESTS_SUPPORT_FWTESTSUPPORT_H
