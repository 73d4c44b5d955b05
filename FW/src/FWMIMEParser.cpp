/*
 * Formats the present time through the default FWStringUtils, whose %O supplies the numeric zone.
 */
#include "FWMIMEParser.h"

#include <ctime>

#include "FWStringUtils.h"

std::string FWMIMEParser::MIMETime() {
  return FWStringUtils::GetDefaultInstance().Time2Str(static_cast<long>(time(nullptr)),
                                                      "%a, %d %b %Y %H:%M:%S %O", false);
}
