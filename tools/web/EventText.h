// Text for the page: log data as the daemon sends it turned into valid
// UTF-8 with LF line ends, JSON strings, and Server-Sent Events.
#ifndef TOOLS_WEB_EVENTTEXT_H
#define TOOLS_WEB_EVENTTEXT_H

#include <string>

// Turns the data frames of one feed into text: CR LF becomes LF, bytes that
// are not UTF-8 become U+FFFD, and a character split between two frames is
// held back until its end arrives, so that it is not replaced. A CR that
// ends a frame is held too: the next frame tells whether it starts a CR LF.
class FeedText {
 public:
  // The text of one frame; may be empty when everything was held back.
  std::string Convert(const std::string& bytes);
  // What is still held back, as text (a lone CR, an unfinished character).
  std::string Flush();

 private:
  std::string held;
};

// Appends bytes to out with every byte sequence that is not UTF-8 (stray
// continuation bytes, overlong forms, surrogates, values past U+10FFFF)
// replaced by U+FFFD; NUL becomes U+FFFD too. When complete is false, an
// unfinished sequence at the end is not replaced but returned.
std::string AppendUtf8(const std::string& bytes, std::string& out, bool complete);

// text as a JSON string literal, quotes included; text is valid UTF-8.
std::string JsonString(const std::string& text);
// The same literal appended to out, from size bytes at text.
void AppendJsonString(std::string& out, const char* text, size_t size);

// One Server-Sent Event: its type and its data (one line of JSON).
std::string SseEvent(const std::string& type, const std::string& data);

#endif  // TOOLS_WEB_EVENTTEXT_H
