// Exceptions and message records of the framework.
//
// Every failure is thrown as an FWException subclass FWE<Name> whose message
// comes from the maker FWM<Name> of the same name. FWNotification is the one
// message record: exception messages, validation lists, log input and
// publisher events.
#ifndef FW_FWEXCEPTION_H
#define FW_FWEXCEPTION_H

#include <list>
#include <string>

// Notification types.
enum FWNotificationType {
  // FWNotification stores and returns these values as plain int, so code that keeps the bare
  // numbers depends on them.
  FWNFatalError = 0,
  FWNError = 1,
  FWNWarning = 2,
  // Also the type of a default-built notification and of every message the FWM makers build.
  FWNMessage = 3,
  FWNDebug = 4,
  FWNTrace = 5,
  FWNThreadEvent = 6,
};

class FWNotification {
 public:
  FWNotification() = default;
  // Code and type are both int, so swapping them compiles without an error; the code comes first.
  // The type is not checked against FWNotificationType.
  FWNotification(const std::string& text, int code, int type)
      : text(text), code(code), type(type) {}
  virtual ~FWNotification() = default;
  // With the copy operations and the destructor declared, the class has no move operations of its
  // own: std::move on a notification still copies the text.
  FWNotification(const FWNotification&) = default;
  FWNotification& operator=(const FWNotification&) = default;

  // The text with its first character upper-cased (C locale).
  std::string GetText() const;
  // GetText of every notification, separator between neighbours.
  static std::string GetText(const std::list<FWNotification>& list, const std::string& separator);

  // The text as it was built, without capitalisation.
  const std::string& GetRawText() const { return text; }
  int GetCode() const { return code; }
  int GetType() const { return type; }

 private:
  std::string text;
  int code = 0;
  int type = FWNMessage;
};

// FWClass::Validate passes one such list by reference to each own member's Validate, so a single
// list can gather the messages of a whole object.
typedef std::list<FWNotification> FWNotificationList;

// Does not derive from std::exception, so a handler for that type misses it; catch FWException by
// reference. The FWE classes below add no data, only a type to select by, so a handler for the
// base gets the whole message.
class FWException {
 public:
  FWException(const std::string& file, unsigned line, const FWNotification& message)
      : file(file), line(line), message(message) {}

  // The message text with its first letter upper-cased; what catch sites log.
  std::string GetText() const;
  // GetText followed by " (file: line)".
  std::string GetFullText() const;

  // The references returned here and by GetMessage last only as long as the exception; copy
  // whatever must outlive the catch block.
  const std::string& GetFile() const { return file; }
  unsigned GetLine() const { return line; }
  const FWNotification& GetMessage() const { return message; }

 private:
  std::string file;
  unsigned line;
  FWNotification message;
};

// The message makers, codes 10000 to 10021, and their exception classes.
FWNotification FWMInternal();
FWNotification FWMCastFromNull();
FWNotification FWMBadCast(std::string type);
// The member comes first and the class second; both are strings, so a swap compiles and yields a
// misleading text.
FWNotification FWMBadMember(std::string member, std::string className);
FWNotification FWMIllegalOperationInState(std::string operation, int state);
FWNotification FWMIllegalOperationInContext(std::string operation);
FWNotification FWMAccessAtEnd(std::string operation);
FWNotification FWMOperationNotAvailable(std::string operation);
FWNotification FWMCantPost(std::string reason);
FWNotification FWMXMLParserError(std::string detail);
FWNotification FWMCantControlService(std::string action, std::string detail);
FWNotification FWMSocketError(std::string operation, std::string reason);
FWNotification FWMProtocolError(std::string detail);
FWNotification FWMCantOpen(std::string path, std::string mode, std::string reason);
FWNotification FWMOperationFailed(std::string operation, std::string reason);
FWNotification FWMSizeExceeded(std::string what);
FWNotification FWMAssertionFailed(std::string condition);
FWNotification FWMUnhandledException(std::string detail);
FWNotification FWMSystemException(std::string reason);
FWNotification FWMObjectRequired(std::string what);
FWNotification FWMTooManyObjects(std::string what);
FWNotification FWMValueRequired(std::string setting);

// Pastes Name onto two prefixes: Internal gives the class FWEInternal, whose constructor calls
// FWMInternal(). The maker must therefore be declared above the use. File and line lead every
// constructor because FW_THROW passes __FILE__ and __LINE__ before the message arguments.
#define FW_DECLARE_EXCEPTION0(Name)                                                             \
  class FWE##Name : public FWException {                                                        \
   public:                                                                                      \
    FWE##Name(const std::string& file, unsigned line) : FWException(file, line, FWM##Name()) {} \
  };
// T1 and a1 are the type and name of the one message argument: BadCast with std::string and type
// gives FWEBadCast(file, line, std::string type), which passes type to FWMBadCast.
#define FW_DECLARE_EXCEPTION1(Name, T1, a1)                  \
  class FWE##Name : public FWException {                     \
   public:                                                   \
    FWE##Name(const std::string& file, unsigned line, T1 a1) \
        : FWException(file, line, FWM##Name(a1)) {}          \
  };
// Each argument has its own type, so IllegalOperationInState can take a string and an int.
#define FW_DECLARE_EXCEPTION2(Name, T1, a1, T2, a2)                 \
  class FWE##Name : public FWException {                            \
   public:                                                          \
    FWE##Name(const std::string& file, unsigned line, T1 a1, T2 a2) \
        : FWException(file, line, FWM##Name(a1, a2)) {}             \
  };
// Arguments are forwarded in the order given, which must match the maker's. For CantOpen that is
// path, mode, reason; all are strings, so the compiler would not notice a swap.
#define FW_DECLARE_EXCEPTION3(Name, T1, a1, T2, a2, T3, a3)                \
  class FWE##Name : public FWException {                                   \
   public:                                                                 \
    FWE##Name(const std::string& file, unsigned line, T1 a1, T2 a2, T3 a3) \
        : FWException(file, line, FWM##Name(a1, a2, a3)) {}                \
  };

// A new failure needs a maker declared above, its definition with an unused code, and a line here;
// FW_THROW then finds the class by name. FW_THROW(Internal) passes no message argument, and the ##
// before __VA_ARGS__ removes the comma that would be left over.
FW_DECLARE_EXCEPTION0(Internal)
FW_DECLARE_EXCEPTION0(CastFromNull)
FW_DECLARE_EXCEPTION1(BadCast, std::string, type)
FW_DECLARE_EXCEPTION2(BadMember, std::string, member, std::string, className)
FW_DECLARE_EXCEPTION2(IllegalOperationInState, std::string, operation, int, state)
FW_DECLARE_EXCEPTION1(IllegalOperationInContext, std::string, operation)
FW_DECLARE_EXCEPTION1(AccessAtEnd, std::string, operation)
FW_DECLARE_EXCEPTION1(OperationNotAvailable, std::string, operation)
FW_DECLARE_EXCEPTION1(CantPost, std::string, reason)
FW_DECLARE_EXCEPTION1(XMLParserError, std::string, detail)
FW_DECLARE_EXCEPTION2(CantControlService, std::string, action, std::string, detail)
FW_DECLARE_EXCEPTION2(SocketError, std::string, operation, std::string, reason)
FW_DECLARE_EXCEPTION1(ProtocolError, std::string, detail)
FW_DECLARE_EXCEPTION3(CantOpen, std::string, path, std::string, mode, std::string, reason)
FW_DECLARE_EXCEPTION2(OperationFailed, std::string, operation, std::string, reason)
FW_DECLARE_EXCEPTION1(SizeExceeded, std::string, what)
FW_DECLARE_EXCEPTION1(AssertionFailed, std::string, condition)
FW_DECLARE_EXCEPTION1(UnhandledException, std::string, detail)
FW_DECLARE_EXCEPTION1(SystemException, std::string, reason)
FW_DECLARE_EXCEPTION1(ObjectRequired, std::string, what)
FW_DECLARE_EXCEPTION1(TooManyObjects, std::string, what)
FW_DECLARE_EXCEPTION1(ValueRequired, std::string, setting)

#undef FW_DECLARE_EXCEPTION0
#undef FW_DECLARE_EXCEPTION1
#undef FW_DECLARE_EXCEPTION2
#undef FW_DECLARE_EXCEPTION3

// Raises FWE<Name> with the raising module and line.
#define FW_THROW(Name, ...) throw FWE##Name(__FILE__, __LINE__, ##__VA_ARGS__)

// Raises FWEAssertionFailed with the condition's source text.
#define FW_ASSERT(condition)                                                    \
  do {                                                                          \
    if (!(condition)) throw FWEAssertionFailed(__FILE__, __LINE__, #condition); \
  } while (0)

#endif  // FW_FWEXCEPTION_H
