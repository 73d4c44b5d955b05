// Text toolbox: number and boolean conversion, case tables, trimming,
// quoting, line ends, wildcard matching, URL escaping, message formatting,
// time conversion and whole-file reading and writing.
//
// Most operations are static. Those that depend on a locale or on the
// formatting settings are const members of an instance; the program shares
// GetDefaultInstance(), built with the C locale.
#ifndef FW_FWSTRINGUTILS_H
#define FW_FWSTRINGUTILS_H

#include <locale>
#include <string>
#include <vector>

class FWStringUtils {
 public:
  FWStringUtils();
  explicit FWStringUtils(const std::locale& locale);
  virtual ~FWStringUtils() = default;

  static FWStringUtils& GetDefaultInstance();

  void Init(const std::locale& locale);

  // Numbers and booleans.
  std::string Int2Str(int value) const;
  int Str2Int(const std::string& text) const;
  std::string Int642Str(long long value) const;
  long long Str2Int64(const std::string& text) const;
  std::string Double2Str(double value) const;
  double Str2Double(const std::string& text) const;
  std::string Bool2Str(bool value) const;
  bool Str2Bool(const std::string& text) const;

  // Case, through the instance's tables.
  std::string Lower(const std::string& text) const;
  std::string Upper(const std::string& text) const;
  char LowerChar(char c) const { return lowerTable[static_cast<signed char>(c) + 128]; }
  char UpperChar(char c) const { return upperTable[static_cast<signed char>(c) + 128]; }

  // Time conversion; utc selects UTC instead of local time.
  std::string Time2Str(long time, const std::string& format, bool utc) const;
  long Str2Time(const std::string& text, const std::string& order, bool utc) const;
  const std::string& GetTimeFormat() const { return timeFormat; }
  const std::string& GetDateOrder() const { return dateOrder; }

  // Local day number of a time: days since the epoch in local time.
  static long LocalDayNumber(long time);

  // Formats at most MaxPrintfLength characters; longer output is cut.
  static std::string Printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
  static int Scanf(const std::string& text, const char* format, ...)
      __attribute__((format(scanf, 2, 3)));

  // TrimLeft keeps the left part (drops trailing white space); TrimRight
  // keeps the right part (drops leading white space).
  static std::string TrimLeft(const std::string& text);
  static std::string TrimRight(const std::string& text);
  static std::string Trim(const std::string& text) { return TrimLeft(TrimRight(text)); }
  static std::string Quote(const std::string& text);
  static std::string Unquote(const std::string& text);
  static std::string Convert2Dos(const std::string& text);
  static std::string Convert2Unix(const std::string& text);
  static std::string LinePrefix(const std::string& text, const std::string& prefix);
  static void Str2Lines(const std::string& text, std::vector<std::string>& lines);
  static void Lines2Str(const std::vector<std::string>& lines, std::string& text);
  static std::string GetListItem(const std::string& text, unsigned& position);
  static bool Match(const std::string& pattern, const std::string& text);
  static bool MatchList(const std::string& patterns, const std::string& text);
  static int ReplaceAll(std::string& text, const std::string& search,
                        const std::string& replacement);
  static std::string HTTPEscape(const std::string& text, bool blankAsPlus);
  // Text from outside (a path, a name, a reason) as it may stand in one
  // line: control characters and bytes that are not UTF-8 become escapes
  // (\n, \r, \t, \e, \xNN) and a backslash is doubled, so no text can end a
  // line, forge another or pass for an escape. The flags choose otherwise
  // for text shown on a terminal: a backslash as it is, TAB and LF kept.
  enum EscapeFlags : unsigned { EscapeBackslash = 1, KeepTabAndLineFeed = 2 };
  static std::string Escape(const std::string& text, unsigned flags = EscapeBackslash);
  // The bytes at the end of text that begin a UTF-8 sequence and end before
  // it does: a piece of text cut there is completed by the next.
  static size_t IncompleteUTF8(const std::string& text);

  // Whole files.
  static void LoadFromFile(std::string& out, const std::string& path, int maxSize);
  static void SaveToFile(const std::string& text, const std::string& path);

  // Printf's buffer and its limit: the result holds at most 3998 characters.
  static constexpr int PrintfBufferSize = 4000;
  static constexpr int MaxPrintfLength = 3998;

 private:
  char lowerTable[256];
  char upperTable[256];
  std::string timeFormat;
  std::string dateOrder;
};

// The system's text for an error number, trimmed at both ends.
std::string GetErrorMessage(int error);

#endif  // FW_FWSTRINGUTILS_H
