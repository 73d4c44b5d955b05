#include "FWStringUtils.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "FWException.h"

namespace {

// These three test plain ASCII ranges, so the result depends on no locale and a negative char,
// such as a UTF-8 byte, is simply in no class.
bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}
bool IsAlpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Lower case because Str2Time compares them with lowered input; the index is the tm_mon value, 0
// for January.
const char* const MonthNames[12] = {"jan", "feb", "mar", "apr", "may", "jun",
                                    "jul", "aug", "sep", "oct", "nov", "dec"};

// strftime's own limit; longer results are formatted in a larger buffer.
constexpr size_t TimeTextBufferSize = 80;
// Upper bound for a formatted time text, so a runaway format cannot grow memory.
constexpr size_t MaxTimeTextSize = 4000;

// LoadFromFile reads in chunks of this size.
constexpr size_t LoadChunkSize = 100000;

}  // namespace

FWStringUtils::FWStringUtils() {
  Init(std::locale::classic());
}

FWStringUtils::FWStringUtils(const std::locale& locale) {
  Init(locale);
}

// Built on the first call and shared by all callers from then on.
FWStringUtils& FWStringUtils::GetDefaultInstance() {
  static FWStringUtils instance;
  return instance;
}

void FWStringUtils::Init(const std::locale& locale) {
  for (int i = 0; i < 256; ++i) {
    // Entry i stands for the char value i - 128, so that signed chars can index the tables: 'A'
    // (65) sits at 193. The facet then converts both tables in place.
    lowerTable[i] = static_cast<char>(i - 128);
    upperTable[i] = static_cast<char>(i - 128);
  }
  const auto& facet = std::use_facet<std::ctype<char>>(locale);
  facet.tolower(lowerTable, lowerTable + 256);
  facet.toupper(upperTable, upperTable + 256);
  // The two defaults fit together: a text such as "mar 15, 2024, 14:05:09" has its fields in the
  // order month, day, year that Str2Time expects under "mdy".
  timeFormat = "%b %d, %Y, %H:%M:%S";
  dateOrder = "mdy";
  // Sets the global timezone, which the time methods read directly; localtime_r alone is not
  // required to set it.
  tzset();
}

std::string FWStringUtils::Int2Str(int value) const {
  return Printf("%d", value);
}

// Out-of-range values saturate, as strtol itself does, instead of wrapping
// into an unrelated int (a port of 4294967376 must not become 80).
int FWStringUtils::Str2Int(const std::string& text) const {
  // Parsing stops at the first character that does not belong to the number, and a text without
  // one gives 0. FWSocketManager::AddressCreate relies on that 0 to treat a port such as "http" as
  // a service name.
  const long value = std::strtol(text.c_str(), nullptr, 10);
  if (value > INT_MAX) return INT_MAX;
  if (value < INT_MIN) return INT_MIN;
  return static_cast<int>(value);
}

std::string FWStringUtils::Int642Str(long long value) const {
  return Printf("%lld", value);
}

long long FWStringUtils::Str2Int64(const std::string& text) const {
  return std::strtoll(text.c_str(), nullptr, 10);
}

// Six decimals are kept, so 0.1234567 becomes "0.123457" and reading it back does not restore the
// exact value.
std::string FWStringUtils::Double2Str(double value) const {
  return Printf("%f", value);
}

double FWStringUtils::Str2Double(const std::string& text) const {
  return std::strtod(text.c_str(), nullptr);
}

std::string FWStringUtils::Bool2Str(bool value) const {
  return value ? "true" : "false";
}

bool FWStringUtils::Str2Bool(const std::string& text) const {
  // Only the first character counts: "yes", "True" and "1" are true, " true" is not. The last test
  // is needed because strchr also finds the terminating NUL, which would make a text starting with
  // a NUL byte true.
  return !text.empty() && std::strchr("tTyY1", text[0]) != nullptr && text[0] != '\0';
}

std::string FWStringUtils::Lower(const std::string& text) const {
  std::string result = text;
  for (char& c : result) c = LowerChar(c);
  return result;
}

std::string FWStringUtils::Upper(const std::string& text) const {
  std::string result = text;
  for (char& c : result) c = UpperChar(c);
  return result;
}

std::string FWStringUtils::Time2Str(long time, const std::string& format, bool utc) const {
  time_t t = static_cast<time_t>(time);
  struct tm broken;
  if ((utc ? gmtime_r(&t, &broken) : localtime_r(&t, &broken)) == nullptr) return std::string();

  std::string fmt = format;
  // %O is our own addition and must be replaced before strftime sees it, where O is a modifier of
  // other conversions.
  if (fmt.find("%O") != std::string::npos) {
    long offset = 0;
    // timezone counts seconds west of UTC, hence the minus. With 12600 and no daylight saving the
    // offset is -210 minutes, which prints as "-0330".
    if (!utc) offset = -timezone / 60 + (broken.tm_isdst > 0 ? 60 : 0);
    // The sign comes from the whole offset, so a zone less than an hour
    // west of UTC reads -00mm, not +00mm.
    const long minutes = std::labs(offset);
    std::string zone = Printf("%c%02ld%02ld", offset < 0 ? '-' : '+', minutes / 60, minutes % 60);
    ReplaceAll(fmt, "%O", zone);
  }
  // strftime returns 0 for an empty result as well as for a full buffer, so an empty format would
  // run through all the buffer sizes below for nothing.
  if (fmt.empty()) return std::string();

  // A result that does not fit the usual 80 bytes is formatted in a larger
  // buffer, up to a bound; beyond it the result is empty.
  for (size_t size = TimeTextBufferSize;; size = std::min(size * 2, MaxTimeTextSize)) {
    std::vector<char> buffer(size);
    size_t n = strftime(buffer.data(), buffer.size(), fmt.c_str(), &broken);
    if (n > 0) return std::string(buffer.data(), n);
    if (size == MaxTimeTextSize) return std::string();
  }
}

// Walks the input once, giving each run of digits to the next field in the order string and then
// to hour, minute and second. Other characters merely separate. Fields that are not given stay
// zero; a day of 0 is normalised by mktime to the last day of the month before.
long FWStringUtils::Str2Time(const std::string& input, const std::string& order, bool utc) const {
  struct tm broken;
  std::memset(&broken, 0, sizeof broken);
  // Lowering the order keeps its 'm' for month apart from the appended 'M' for minute.
  const std::string fields = Lower(order) + "HMSp";
  const std::string text = Lower(input);
  size_t field = 0;

  size_t pos = 0;
  while (pos < text.size()) {
    const char c = text[pos];
    const char expected = field < fields.size() ? fields[field] : '\0';
    if (IsDigit(c)) {
      size_t n = 0;
      while (pos + n < text.size() && IsDigit(text[pos + n])) ++n;
      if (expected == '\0') {
        pos += n;
        continue;
      }
      // A long run holds several fields without separators, and the digit count of the whole text
      // tells the width of its year. With order "ymd", "20240315" has 8 digits and gives 2024,
      // then 03 and 15; "240315" has 6 and gives 24 first.
      if (expected == 'y' && n > 4) {
        size_t digits = 0;
        for (char d : text) digits += IsDigit(d) ? 1 : 0;
        if (digits == 6 || digits == 12)
          n = 2;
        else if (digits == 8 || digits == 14)
          n = 4;
      } else if (expected != 'y' && n > 2) {
        n = 2;
      }
      const int v = Str2Int(text.substr(pos, n));
      switch (expected) {
        case 'H':
          broken.tm_hour = v;
          break;
        case 'M':
          broken.tm_min = v;
          break;
        case 'S':
          broken.tm_sec = v;
          break;
        case 'd':
          broken.tm_mday = v;
          break;
        case 'm':
          broken.tm_mon = v - 1;
          break;
        case 'y': {
          int year = v;
          // Short years fall between 1938 and 2037: 37 becomes 2037 and 38 becomes 1938.
          if (n <= 2) year = v <= 37 ? 2000 + v : 1900 + v;
          broken.tm_year = year - 1900;
          break;
        }
        default:
          break;
      }
      ++field;
      pos += n;
    } else if (IsAlpha(c)) {
      size_t n = 0;
      while (pos + n < text.size() && IsAlpha(text[pos + n])) ++n;
      const std::string run = text.substr(pos, n);
      // Three letters decide, so "march" works like "mar". A word that is no month, such as a
      // weekday, is skipped and the month is still expected.
      if (expected == 'm' && n > 2) {
        for (int month = 0; month < 12; ++month) {
          if (run.compare(0, 3, MonthNames[month]) == 0) {
            broken.tm_mon = month;
            ++field;
            break;
          }
        }
      } else if (expected == 'M' || expected == 'S' || expected == 'p') {
        // Reached once the hour is read, so "5 pm" works without minutes and gives 17. The limit
        // of 11 leaves 12 pm at 12 and keeps a second such word from adding again.
        if (broken.tm_hour <= 11 && run.find('p') != std::string::npos) broken.tm_hour += 12;
      }
      pos += n;
    } else {
      ++pos;
    }
  }

  if (utc) {
    broken.tm_isdst = 0;
    // mktime takes the fields as local standard time, and subtracting timezone undoes that. One
    // hour east of UTC, timezone is -3600: 12:00 first becomes 11:00 UTC, then 12:00 UTC again.
    return static_cast<long>(mktime(&broken)) - timezone;
  }
  // -1 lets mktime find out whether daylight saving applied at that time.
  broken.tm_isdst = -1;
  return static_cast<long>(mktime(&broken));
}

long FWStringUtils::LocalDayNumber(long time) {
  time_t t = static_cast<time_t>(time);
  struct tm broken;
  // Moves the time by the local offset so that the division splits days at local midnight: one
  // hour east of UTC, 82800 (23:00 UTC) becomes 86400, which is day 1.
  long shifted = time - timezone;
  if (localtime_r(&t, &broken) != nullptr && broken.tm_isdst > 0) shifted += 3600;
  return shifted / 86400;
}

std::string FWStringUtils::Printf(const char* format, ...) {
  char buffer[PrintfBufferSize];
  va_list args;
  va_start(args, format);
  int n = vsnprintf(buffer, MaxPrintfLength + 1, format, args);
  va_end(args);
  if (n < 0) return std::string();
  // vsnprintf returns the length the full text would have had, so a longer result is cut to what
  // the buffer really holds.
  return std::string(buffer, n > MaxPrintfLength ? MaxPrintfLength : n);
}

// Returns the number of fields stored, or EOF when the text ends before the first one. The targets
// must be large enough for what the format lets through.
int FWStringUtils::Scanf(const std::string& text, const char* format, ...) {
  va_list args;
  va_start(args, format);
  int n = vsscanf(text.c_str(), format, args);
  va_end(args);
  return n;
}

// Removes white space from the end of the text and leaves its start alone; TrimRight does the
// opposite end.
std::string FWStringUtils::TrimLeft(const std::string& text) {
  size_t end = text.size();
  while (end > 0 && IsSpace(text[end - 1])) --end;
  return text.substr(0, end);
}

std::string FWStringUtils::TrimRight(const std::string& text) {
  size_t start = 0;
  while (start < text.size() && IsSpace(text[start])) ++start;
  return text.substr(start);
}

std::string FWStringUtils::Quote(const std::string& text) {
  // A leading quote alone counts as already quoted, so quoting twice adds nothing.
  if (!text.empty() && text[0] == '"') return text;
  return "\"" + text + "\"";
}

std::string FWStringUtils::Unquote(const std::string& text) {
  // The size test keeps a lone quote, which is both front and back, from being taken for a pair.
  if (text.size() >= 2 && text.front() == '"' && text.back() == '"')
    return text.substr(1, text.size() - 2);
  return text;
}

std::string FWStringUtils::Convert2Dos(const std::string& text) {
  std::string result;
  result.reserve(text.size() + text.size() / 16);
  for (size_t i = 0; i < text.size(); ++i) {
    // An LF that already follows a CR is left alone, so converting twice changes nothing.
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) result += '\r';
    result += text[i];
  }
  return result;
}

std::string FWStringUtils::Convert2Unix(const std::string& text) {
  std::string result;
  result.reserve(text.size());
  // From CR LF to CR LF: the text between is copied in one piece.
  size_t from = 0;
  for (size_t cr = text.find('\r'); cr != std::string::npos; cr = text.find('\r', cr + 1)) {
    if (cr + 1 >= text.size() || text[cr + 1] != '\n') continue;
    result.append(text, from, cr - from);
    from = cr + 1;
  }
  result.append(text, from, std::string::npos);
  return result;
}

// Scans the input only, so a prefix that itself holds an LF is inserted as
// it is and the call still ends.
std::string FWStringUtils::LinePrefix(const std::string& text, const std::string& prefix) {
  std::string result = prefix;
  for (char c : text) {
    result += c;
    // A final LF is followed by the prefix too: "a\n" with "> " becomes "> a\n> ".
    if (c == '\n') result += prefix;
  }
  return result;
}

void FWStringUtils::Str2Lines(const std::string& text, std::vector<std::string>& lines) {
  lines.clear();
  const std::string unix = Convert2Unix(text);
  size_t start = 0;
  for (;;) {
    size_t lf = unix.find('\n', start);
    if (lf == std::string::npos) break;
    lines.push_back(unix.substr(start, lf - start));
    start = lf + 1;
  }
  // Only an unfinished last line is added here, so "a\n" gives one line, not a second empty one,
  // and an empty text gives none.
  if (start < unix.size()) lines.push_back(unix.substr(start));
}

void FWStringUtils::Lines2Str(const std::vector<std::string>& lines, std::string& text) {
  text.clear();
  for (const std::string& line : lines) {
    text += line;
    text += '\n';
  }
}

// Returns the next blank-separated word from position on and moves position just behind it. Start
// at 0 and repeat; an empty result marks the end, since a word is never empty.
std::string FWStringUtils::GetListItem(const std::string& text, unsigned& position) {
  size_t pos = position;
  while (pos < text.size() && IsSpace(text[pos])) ++pos;
  size_t start = pos;
  while (pos < text.size() && !IsSpace(text[pos])) ++pos;
  position = static_cast<unsigned>(pos);
  return start < text.size() ? text.substr(start, pos - start) : std::string();
}

// The whole text must match, with case: '?' stands for one character, '*' for any number,
// including none. The first loop handles the part before the first star, where a mismatch is
// final.
bool FWStringUtils::Match(const std::string& pattern, const std::string& text) {
  const size_t np = pattern.size();
  const size_t nt = text.size();
  size_t p = 0;
  size_t t = 0;
  while (t < nt && (p >= np || pattern[p] != '*')) {
    if (p >= np || (pattern[p] != text[t] && pattern[p] != '?')) return false;
    ++p;
    ++t;
  }
  size_t markPattern = 0;
  size_t markText = 0;
  while (t < nt) {
    if (p < np && pattern[p] == '*') {
      if (++p >= np) return true;
      // Remembers where to resume: the pattern just behind the latest star, and the next text
      // position to try if this attempt fails.
      markPattern = p;
      markText = t + 1;
    } else if (p < np && (pattern[p] == text[t] || pattern[p] == '?')) {
      ++p;
      ++t;
    } else {
      // Lets the latest star swallow one more character. For "a*bc" on "abbc", the first try at
      // index 1 fails on 'c', and the retry at index 2 succeeds. Earlier stars need no second
      // look.
      p = markPattern;
      t = markText++;
    }
  }
  while (p < np && pattern[p] == '*') ++p;
  return p >= np;
}

bool FWStringUtils::MatchList(const std::string& patterns, const std::string& text) {
  unsigned position = 0;
  for (;;) {
    std::string item = GetListItem(patterns, position);
    if (item.empty()) return false;
    if (Match(item, text)) return true;
  }
}

// An empty search text matches nowhere: nothing is replaced and 0 is returned.
int FWStringUtils::ReplaceAll(std::string& text, const std::string& search,
                              const std::string& replacement) {
  if (search.empty()) return 0;
  int count = 0;
  size_t pos = 0;
  while ((pos = text.find(search, pos)) != std::string::npos) {
    text.replace(pos, search.size(), replacement);
    // Continues behind the inserted text, so replacing "a" with "aa" ends.
    pos += replacement.size();
    ++count;
  }
  return count;
}

std::string FWStringUtils::HTTPEscape(const std::string& text, bool blankAsPlus) {
  static const char hex[] = "0123456789abcdef";
  std::string result;
  result.reserve(text.size() * 3);
  for (char c : text) {
    if (IsAlpha(c) || IsDigit(c)) {
      result += c;
    } else if (c == ' ' && blankAsPlus) {
      result += '+';
    } else {
      // Needed for bytes above 127: as a negative char the shift would index before the table.
      const unsigned char byte = static_cast<unsigned char>(c);
      result += '%';
      result += hex[byte >> 4];
      result += hex[byte & 0x0F];
    }
  }
  return result;
}

namespace {

// The length of the valid UTF-8 sequence at text[at] that is no control
// character, or 0.
size_t PrintableSequence(const std::string& text, size_t at) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  if (lead >= 0x20 && lead < 0x7F) return 1;
  size_t length;
  unsigned char low = 0x80, high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;   // overlong
    if (lead == 0xED) high = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;   // overlong
    if (lead == 0xF4) high = 0x8F;  // beyond U+10FFFF
  } else {
    return 0;
  }
  if (text.size() - at < length) return 0;
  if (byte(at + 1) < low || byte(at + 1) > high) return 0;
  for (size_t i = 2; i < length; ++i)
    if (byte(at + i) < 0x80 || byte(at + i) > 0xBF) return 0;
  // The C1 controls, U+0080 to U+009F, steer terminals as C0 ones do.
  if (lead == 0xC2 && byte(at + 1) <= 0x9F) return 0;
  return length;
}

}  // namespace

size_t FWStringUtils::IncompleteUTF8(const std::string& text) {
  const size_t size = text.size();
  for (size_t back = 1; back <= 3 && back <= size; ++back) {
    const unsigned char byte = static_cast<unsigned char>(text[size - back]);
    if ((byte & 0xC0) == 0x80) continue;
    if (byte < 0xC2 || byte > 0xF4) return 0;  // no lead byte: nothing to wait for
    const size_t length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : 2;
    return length > back ? back : 0;
  }
  return 0;
}

std::string FWStringUtils::Escape(const std::string& text, unsigned flags) {
  static const char hex[] = "0123456789abcdef";
  std::string result;
  result.reserve(text.size());
  for (size_t at = 0; at < text.size();) {
    const char c = text[at];
    if (c == '\\' && (flags & EscapeBackslash) != 0) {
      result += "\\\\";
      ++at;
      continue;
    }
    if ((c == '\t' || c == '\n') && (flags & KeepTabAndLineFeed) != 0) {
      result += c;
      ++at;
      continue;
    }
    const size_t length = PrintableSequence(text, at);
    if (length > 0) {
      result.append(text, at, length);
      at += length;
      continue;
    }
    ++at;
    switch (c) {
      case '\n':
        result += "\\n";
        break;
      case '\r':
        result += "\\r";
        break;
      case '\t':
        result += "\\t";
        break;
      case '\x1b':
        result += "\\e";
        break;
      default: {
        const unsigned char byte = static_cast<unsigned char>(c);
        result += "\\x";
        result += hex[byte >> 4];
        result += hex[byte & 0x0F];
      }
    }
  }
  return result;
}

void FWStringUtils::LoadFromFile(std::string& out, const std::string& path, int maxSize) {
  out.clear();
  // Opened without waiting, so that a FIFO without a writer cannot hold the
  // caller; only a regular file is read.
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) FW_THROW(CantOpen, path, "read", GetErrorMessage(errno));
  struct stat status;
  const bool known = fstat(fd, &status) == 0;
  if (!known || !S_ISREG(status.st_mode)) {
    // Worked out before close, which may change errno.
    const std::string reason = !known                    ? GetErrorMessage(errno)
                               : S_ISDIR(status.st_mode) ? GetErrorMessage(EISDIR)
                                                         : std::string("not a regular file");
    close(fd);
    FW_THROW(CantOpen, path, "read", reason);
  }
  // From here on fclose also closes the descriptor; if fdopen fails, it is still ours to close.
  FILE* file = fdopen(fd, "rb");
  if (file == nullptr) {
    const int openError = errno;
    close(fd);
    FW_THROW(CantOpen, path, "read", GetErrorMessage(openError));
  }
  std::vector<char> chunk(LoadChunkSize);
  for (;;) {
    size_t n = std::fread(chunk.data(), 1, chunk.size(), file);
    // A read error must not pass for an empty or short file.
    if (std::ferror(file)) {
      const int readError = errno;
      std::fclose(file);
      out.clear();
      FW_THROW(CantOpen, path, "read", GetErrorMessage(readError));
    }
    out.append(chunk.data(), n);
    // Checked after each chunk, so an oversized file costs at most one chunk beyond the limit.
    // Exactly maxSize bytes are accepted, and a negative limit counts as 0.
    if (out.size() > static_cast<size_t>(maxSize < 0 ? 0 : maxSize)) {
      std::fclose(file);
      out.clear();
      FW_THROW(SizeExceeded, path);
    }
    if (n < chunk.size()) break;
  }
  std::fclose(file);
}

void FWStringUtils::SaveToFile(const std::string& text, const std::string& path) {
  // The new text goes into a fresh file, so a symbolic link at the path is replaced, not followed.
  // The old content is gone even if writing then fails.
  std::remove(path.c_str());
  FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) FW_THROW(CantOpen, path, "write", GetErrorMessage(errno));
  size_t written = text.empty() ? 0 : std::fwrite(text.data(), 1, text.size(), file);
  // Saved now because fclose may overwrite it.
  int writeError = errno;
  // A failing close loses buffered bytes, so it counts as a failed write.
  if (std::fclose(file) != 0 && written == text.size()) {
    writeError = errno;
    written = 0;
    // With an empty text the final comparison is 0 < 0 and would miss the failed close.
    if (text.empty()) FW_THROW(OperationFailed, "write", GetErrorMessage(writeError));
  }
  if (written < text.size()) FW_THROW(OperationFailed, "write", GetErrorMessage(writeError));
}

std::string GetErrorMessage(int error) {
  char buffer[256];
  // This form of strerror_r returns the text, which need not be in buffer, so only the returned
  // pointer may be used.
  const char* text = strerror_r(error, buffer, sizeof buffer);
  return FWStringUtils::TrimLeft(FWStringUtils::TrimRight(text));
}
