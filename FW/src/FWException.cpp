/*
 * Builds the message record for each kind of failure and formats it for display. Each maker puts
 * its arguments into a fixed text and hands it to Make with its own code, and the exception
 * constructors store the result. The stored text stays as built; capitalisation is done on a copy
 * whenever GetText is called. A text may therefore start with a caller's word, such as an
 * operation name, and still read as a sentence.
 */
#include "FWException.h"

#include "FWStringUtils.h"

namespace {

std::string Capitalise(const std::string& text) {
  if (text.empty()) return text;
  std::string result = text;
  result[0] = FWStringUtils::GetDefaultInstance().UpperChar(result[0]);
  return result;
}

// Gives every maker's record the type FWNMessage, even for failures; a handler that wants another
// type must build a new FWNotification, as there are no setters.
FWNotification Make(int code, const std::string& text) {
  return FWNotification(text, code, FWNMessage);
}

}  // namespace

std::string FWNotification::GetText() const {
  return Capitalise(text);
}

std::string FWNotification::GetText(const std::list<FWNotification>& list,
                                    const std::string& separator) {
  std::string result;
  for (auto it = list.begin(); it != list.end(); ++it) {
    // A separator goes before each item but the first, so "a" and "b" with ", " give "A, B", and
    // an empty list gives an empty string.
    if (it != list.begin()) result += separator;
    result += it->GetText();
  }
  return result;
}

std::string FWException::GetText() const {
  return message.GetText();
}

std::string FWException::GetFullText() const {
  // The pointer into the temporary from GetText stays valid until the full expression ends, after
  // Printf has returned. The line is cast to int to match %d.
  return FWStringUtils::Printf("%s (%s: %d)", GetText().c_str(), file.c_str(),
                               static_cast<int>(line));
}

FWNotification FWMInternal() {
  return Make(10000, "internal consistency error");
}

FWNotification FWMCastFromNull() {
  return Make(10001, "Illegal cast from null value");
}

FWNotification FWMBadCast(std::string type) {
  return Make(10002, FWStringUtils::Printf("Cannot cast to %s", type.c_str()));
}

FWNotification FWMBadMember(std::string member, std::string className) {
  return Make(10003,
              FWStringUtils::Printf("%s is not a member of %s", member.c_str(), className.c_str()));
}

FWNotification FWMIllegalOperationInState(std::string operation, int state) {
  return Make(10004, FWStringUtils::Printf("Operation %s not available while in state %d",
                                           operation.c_str(), state));
}

FWNotification FWMIllegalOperationInContext(std::string operation) {
  return Make(10005, FWStringUtils::Printf("Context does not support %s", operation.c_str()));
}

FWNotification FWMAccessAtEnd(std::string operation) {
  return Make(10006, FWStringUtils::Printf("%s after last record", operation.c_str()));
}

FWNotification FWMOperationNotAvailable(std::string operation) {
  return Make(10007, FWStringUtils::Printf("Operation %s not available", operation.c_str()));
}

FWNotification FWMCantPost(std::string reason) {
  return Make(10008, FWStringUtils::Printf("Cannot save invalid object (%s)", reason.c_str()));
}

FWNotification FWMXMLParserError(std::string detail) {
  return Make(10009, FWStringUtils::Printf("XML parser error: %s", detail.c_str()));
}

FWNotification FWMCantControlService(std::string action, std::string detail) {
  return Make(10010,
              FWStringUtils::Printf("Cannot %s service (%s)", action.c_str(), detail.c_str()));
}

// The operation goes in brackets before the reason: "connect" and "refused" give "(connect)
// refused", which capitalising leaves unchanged because it starts with a bracket.
FWNotification FWMSocketError(std::string operation, std::string reason) {
  return Make(10011, FWStringUtils::Printf("(%s) %s", operation.c_str(), reason.c_str()));
}

FWNotification FWMProtocolError(std::string detail) {
  return Make(10012, FWStringUtils::Printf("protocol error: %s", detail.c_str()));
}

FWNotification FWMCantOpen(std::string path, std::string mode, std::string reason) {
  return Make(10013, FWStringUtils::Printf("Cannot open file %s mode=%s (%s)", path.c_str(),
                                           mode.c_str(), reason.c_str()));
}

// "read" and "timeout" are stored as "read operation failed (timeout)" and shown as "Read
// operation failed (timeout)".
FWNotification FWMOperationFailed(std::string operation, std::string reason) {
  return Make(10014,
              FWStringUtils::Printf("%s operation failed (%s)", operation.c_str(), reason.c_str()));
}

FWNotification FWMSizeExceeded(std::string what) {
  return Make(10015, FWStringUtils::Printf("Size exceeded (%s)", what.c_str()));
}

// The condition is source text when it comes from FW_ASSERT: FW_ASSERT(Class) yields "Assertion
// Failed (Class)".
FWNotification FWMAssertionFailed(std::string condition) {
  return Make(10016, FWStringUtils::Printf("Assertion Failed (%s)", condition.c_str()));
}

// The argument is unnamed and dropped, so the detail reaches neither GetText nor GetRawText; a
// caller that needs it has to log it separately.
FWNotification FWMUnhandledException(std::string) {
  return Make(10017, "Unhandled Exception");
}

FWNotification FWMSystemException(std::string reason) {
  return Make(10018, FWStringUtils::Printf("%s, please report this error to the software vendor",
                                           reason.c_str()));
}

FWNotification FWMObjectRequired(std::string what) {
  return Make(10019, FWStringUtils::Printf("%s required", what.c_str()));
}

FWNotification FWMTooManyObjects(std::string what) {
  return Make(10020, FWStringUtils::Printf("at most one %s allowed", what.c_str()));
}

FWNotification FWMValueRequired(std::string setting) {
  return Make(10021, FWStringUtils::Printf("%s must not be empty", setting.c_str()));
}
