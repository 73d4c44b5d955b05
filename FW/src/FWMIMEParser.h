// MIME message support; the daemon uses only the RFC 822 date of MIMETime.
#ifndef FW_FWMIMEPARSER_H
#define FW_FWMIMEPARSER_H

#include <string>

class FWMIMEParser {
 public:
  // The current local time as an RFC 822 date with a numeric zone.
  static std::string MIMETime();
};

#endif  // FW_FWMIMEPARSER_H
