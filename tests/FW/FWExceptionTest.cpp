/*
 * Checks the framework's notifications and exceptions: the code and text that the maker functions
 * give, the capitalised form for display, the full text with file and line, and what the throwing
 * and asserting macros record. A notification keeps its raw text unchanged and GetText derives the
 * display form from it. An exception wraps a notification and returns the display form, so
 * expected strings differ in their first letter depending on which getter is asked.
 */
#include <gtest/gtest.h>

#include <functional>

#include "FWException.h"

namespace {

// One row of the table below; text is the raw form, before the first letter is capitalised.
struct MakerCase {
  FWNotification message;
  int code;
  const char* text;
};

TEST(FWExceptionTest, MakersGiveTheirTextAndCode) {
  // Codes run without a gap from 10000 to 10021, a different one in each row. Arguments go into
  // the text as given, even at its start, as in "read after last record"; FWMUnhandledException is
  // the exception, as its argument does not appear.
  const MakerCase cases[] = {
      {FWMInternal(), 10000, "internal consistency error"},
      {FWMCastFromNull(), 10001, "Illegal cast from null value"},
      {FWMBadCast("ProxyPort"), 10002, "Cannot cast to ProxyPort"},
      {FWMBadMember("Foo", "Bar"), 10003, "Foo is not a member of Bar"},
      {FWMIllegalOperationInState("op", -3), 10004, "Operation op not available while in state -3"},
      {FWMIllegalOperationInContext("op"), 10005, "Context does not support op"},
      {FWMAccessAtEnd("read"), 10006, "read after last record"},
      {FWMOperationNotAvailable("op"), 10007, "Operation op not available"},
      {FWMCantPost("why"), 10008, "Cannot save invalid object (why)"},
      {FWMXMLParserError("bad"), 10009, "XML parser error: bad"},
      {FWMCantControlService("start", "x"), 10010, "Cannot start service (x)"},
      {FWMSocketError("accept", "Bad file descriptor"), 10011, "(accept) Bad file descriptor"},
      {FWMProtocolError("bad frame"), 10012, "protocol error: bad frame"},
      {FWMCantOpen("/tmp/a", "read", "No such file or directory"), 10013,
       "Cannot open file /tmp/a mode=read (No such file or directory)"},
      {FWMOperationFailed("write", "No space left on device"), 10014,
       "write operation failed (No space left on device)"},
      {FWMSizeExceeded("/etc/x"), 10015, "Size exceeded (/etc/x)"},
      {FWMAssertionFailed("Subscriber && this"), 10016, "Assertion Failed (Subscriber && this)"},
      {FWMUnhandledException("ignored"), 10017, "Unhandled Exception"},
      {FWMSystemException("Not a directory"), 10018,
       "Not a directory, please report this error to the software vendor"},
      {FWMObjectRequired("Port"), 10019, "Port required"},
      {FWMTooManyObjects("Port"), 10020, "at most one Port allowed"},
      {FWMValueRequired("Port"), 10021, "Port must not be empty"},
  };
  for (const MakerCase& c : cases) {
    EXPECT_EQ(c.message.GetRawText(), c.text);
    EXPECT_EQ(c.message.GetCode(), c.code) << c.text;
    EXPECT_EQ(c.message.GetType(), FWNMessage) << c.text;
  }
}

TEST(FWExceptionTest, GetTextCapitalisesOnlyTheFirstLetter) {
  FWNotification n("cannot read file", 0, FWNMessage);
  EXPECT_EQ(n.GetText(), "Cannot read file");
  EXPECT_EQ(n.GetRawText(), "cannot read file");
  // An empty text has no first letter to change and must stay empty.
  EXPECT_EQ(FWNotification("", 0, FWNMessage).GetText(), "");

  FWNotificationList list{n, n};
  // Each text is capitalised before joining, and the separator stands between texts, not after the
  // last one.
  EXPECT_EQ(FWNotification::GetText(list, "; "), "Cannot read file; Cannot read file");
  EXPECT_EQ(FWNotification::GetText(FWNotificationList(), "; "), "");
}

TEST(FWExceptionTest, FullTextNamesFileAndLine) {
  FWEInternal e("x", 7);
  EXPECT_EQ(e.GetMessage().GetRawText(), "internal consistency error");
  EXPECT_EQ(e.GetText(), "Internal consistency error");
  // File and line are passed in by hand here, so the result is the display text followed by
  // exactly those two values.
  EXPECT_EQ(e.GetFullText(), "Internal consistency error (x: 7)");

  FWEOperationFailed w("y", 1, "write", "No space left on device");
  // The message starts with the operation argument, so the caller's "write" comes out as "Write".
  EXPECT_EQ(w.GetText().substr(0, 5), "Write");
}

TEST(FWExceptionTest, RaisedExceptionsRecordTheRepositoryRelativeModule) {
  try {
    FW_THROW(ProtocolError, "bad frame");
    FAIL() << "nothing thrown";
  } catch (const FWException& e) {
    // The path starts at the repository root, so moving this file means changing the expected
    // string.
    EXPECT_EQ(e.GetFile(), "tests/FW/FWExceptionTest.cpp");
    EXPECT_EQ(e.GetText(), "Protocol error: bad frame");
  }
}

TEST(FWExceptionTest, AssertionCarriesTheConditionText) {
  // The names matter: the macro puts the condition into the message as it is written in the
  // source, so renaming a variable changes the expected text. Subscriber is null to make the
  // condition false.
  const void* Subscriber = nullptr;
  const void* Owner = &Subscriber;
  try {
    FW_ASSERT(Subscriber && Owner);
    FAIL() << "nothing thrown";
  } catch (const FWEAssertionFailed& e) {
    EXPECT_EQ(e.GetText(), "Assertion Failed (Subscriber && Owner)");
    EXPECT_EQ(e.GetMessage().GetCode(), 10016);
  }
}

}  // namespace
