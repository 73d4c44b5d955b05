#include "EventText.h"

#include "FWStringUtils.h"

namespace {

const char Replacement[] = "\xEF\xBF\xBD";

// The length of the UTF-8 sequence that lead starts; 0 for a byte that
// cannot start one.
size_t SequenceLength(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

// Whether the byte at position i of a sequence led by lead is allowed; the
// ranges exclude overlong forms, surrogates and values past U+10FFFF.
bool ContinuationFits(unsigned char lead, size_t i, unsigned char byte) {
  if (byte < 0x80 || byte > 0xBF) return false;
  if (i != 1) return true;
  if (lead == 0xE0) return byte >= 0xA0;
  if (lead == 0xED) return byte <= 0x9F;
  if (lead == 0xF0) return byte >= 0x90;
  if (lead == 0xF4) return byte <= 0x8F;
  return true;
}

}  // namespace

std::string AppendUtf8(const std::string& bytes, std::string& out, bool complete) {
  const size_t size = bytes.size();
  size_t i = 0;
  while (i < size) {
    const unsigned char lead = static_cast<unsigned char>(bytes[i]);
    if (lead != 0 && lead < 0x80) {
      // Runs of ASCII, the bulk of any log, are copied in one piece.
      size_t end = i + 1;
      while (end < size && bytes[end] != 0 && static_cast<unsigned char>(bytes[end]) < 0x80) ++end;
      out.append(bytes, i, end - i);
      i = end;
      continue;
    }
    const size_t length = lead == 0 ? 0 : SequenceLength(lead);
    if (length == 0) {
      out += Replacement;
      ++i;
      continue;
    }
    size_t good = 1;
    while (good < length && i + good < size &&
           ContinuationFits(lead, good, static_cast<unsigned char>(bytes[i + good])))
      ++good;
    if (good == length) {
      out.append(bytes, i, length);
      i += length;
      continue;
    }
    if (i + good == size && !complete) return bytes.substr(i);
    // A sequence cut short is one replacement; the byte that cut it starts
    // afresh.
    out += Replacement;
    i += good;
  }
  return std::string();
}

std::string FeedText::Convert(const std::string& bytes) {
  std::string data = FWStringUtils::Convert2Unix(held + bytes);
  held.clear();
  const bool crAtEnd = !data.empty() && data.back() == '\r';
  if (crAtEnd) data.pop_back();
  std::string text;
  text.reserve(data.size());
  // Before a CR, an unfinished character will not be finished.
  held = AppendUtf8(data, text, crAtEnd);
  if (crAtEnd) held = "\r";
  return text;
}

std::string FeedText::Flush() {
  std::string text;
  AppendUtf8(held, text, true);
  held.clear();
  return text;
}

std::string JsonString(const std::string& text) {
  std::string out;
  out.reserve(text.size() + text.size() / 16 + 2);
  AppendJsonString(out, text.data(), text.size());
  return out;
}

void AppendJsonString(std::string& out, const char* text, size_t size) {
  static const char Hex[] = "0123456789abcdef";
  out += '"';
  size_t i = 0;
  while (i < size) {
    // Runs that need no escape, the bulk of any log, are copied in one piece.
    size_t end = i;
    while (end < size && static_cast<unsigned char>(text[end]) >= 0x20 && text[end] != '"' &&
           text[end] != '\\')
      ++end;
    out.append(text + i, end - i);
    if (end == size) break;
    const char c = text[end];
    const unsigned char byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += "\\u00";
        out += Hex[byte >> 4];
        out += Hex[byte & 0xF];
    }
    i = end + 1;
  }
  out += '"';
}

std::string SseEvent(const std::string& type, const std::string& data) {
  return "event: " + type + "\ndata: " + data + "\n\n";
}
