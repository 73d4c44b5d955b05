/*
 * Converts scalar setting values to and from text through the application's string utilities. The
 * C++ type alone picks the conversion, so a long is treated as a time, never as a plain number.
 */
#include "FWType.h"

#include "FWApplication.h"

namespace {

const FWStringUtils& Utils() {
  return FWApplication::GetInstance().GetStringUtils();
}

}  // namespace

std::string FWVariableAsString(bool value) {
  return Utils().Bool2Str(value);
}

std::string FWVariableAsString(double value) {
  return Utils().Double2Str(value);
}

std::string FWVariableAsString(int value) {
  return Utils().Int2Str(value);
}

std::string FWVariableAsString(long value) {
  return Utils().Time2Str(value, Utils().GetTimeFormat(), false);
}

void FWVariableFromString(bool& value, const std::string& text) {
  value = Utils().Str2Bool(text);
}

void FWVariableFromString(double& value, const std::string& text) {
  value = Utils().Str2Double(text);
}

void FWVariableFromString(int& value, const std::string& text) {
  value = Utils().Str2Int(text);
}

// Parses by date order, whereas writing uses the time format; both pass false for utc, so the text
// means local time in either direction.
void FWVariableFromString(long& value, const std::string& text) {
  value = Utils().Str2Time(text, Utils().GetDateOrder(), false);
}
