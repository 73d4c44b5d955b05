#include "WebAccess.h"

#include <arpa/inet.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>

#include "FWStringUtils.h"

std::string MakeToken(std::string& token) {
  unsigned char bytes[TokenBytes];
  size_t got = 0;
  while (got < sizeof bytes) {
    // May deliver fewer bytes than asked for or be interrupted by a signal, hence the loop.
    const ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return "cannot make an access token: " + GetErrorMessage(errno);
    got += static_cast<size_t>(n);
  }
  static const char Hex[] = "0123456789abcdef";
  token.clear();
  for (const unsigned char byte : bytes) {
    // High half first: the byte 0xA7 becomes "a7", so the token has twice TokenBytes characters.
    token += Hex[byte >> 4];
    token += Hex[byte & 0xF];
  }
  return std::string();
}

std::string CheckToken(const std::string& token) {
  if (token.size() < MinTokenLength)
    return "the access token must be at least " + std::to_string(MinTokenLength) +
           " characters long";
  if (token.size() > MaxTokenLength)
    return "the access token must be at most " + std::to_string(MaxTokenLength) +
           " characters long";
  // These characters need no escaping in a URL, and without ';', '=' or spaces the token passes
  // whole through CookieMatches.
  for (const char c : token) {
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                            (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~';
    if (!unreserved) return "the access token may hold only letters, digits and - . _ ~";
  }
  return std::string();
}

// Browsers do not keep cookies apart by port, so the port in the name stops two instances on one
// host from overwriting each other's.
WebAccess::WebAccess(const std::string& token, int port, bool secure)
    : token(token), cookieName("velstra_web_" + std::to_string(port)), secure(secure) {}

bool WebAccess::Matches(const std::string& value) const {
  // Every byte compared, so the time says nothing about where they differ.
  unsigned char difference = value.size() == token.size() ? 0 : 1;
  for (size_t i = 0; i < token.size(); ++i)
    difference |= static_cast<unsigned char>(token[i] ^ (i < value.size() ? value[i] : 0));
  return difference == 0;
}

bool WebAccess::CookieMatches(const std::string& header) const {
  // "a=1; velstra_web_8080=TOKEN; b=2": any pair of that name may match.
  size_t position = 0;
  bool found = false;
  // An empty header gets one pass and finds no '='; position then lies past the end and the loop
  // stops.
  while (position <= header.size()) {
    size_t end = header.find(';', position);
    if (end == std::string::npos) end = header.size();
    std::string pair = header.substr(position, end - position);
    const size_t first = pair.find_first_not_of(' ');
    pair.erase(0, first == std::string::npos ? pair.size() : first);
    const size_t equals = pair.find('=');
    // The whole name must be equal: "velstra_web_80" does not match "velstra_web_8080".
    if (equals != std::string::npos && pair.compare(0, equals, cookieName) == 0 &&
        Matches(pair.substr(equals + 1)))
      found = true;
    position = end + 1;
  }
  return found;
}

// HttpOnly hides the cookie from the page's scripts. Secure is conditional, since browsers do not
// return such a cookie over plain HTTP.
std::string WebAccess::SetCookie() const {
  return cookieName + "=" + token + "; Path=/; HttpOnly; SameSite=Strict" +
         (secure ? "; Secure" : "");
}

namespace {

std::string Lower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

bool IsAddress(const std::string& name) {
  unsigned char bytes[16];
  return inet_pton(AF_INET, name.c_str(), bytes) == 1 ||
         inet_pton(AF_INET6, name.c_str(), bytes) == 1;
}

}  // namespace

std::string RandomName() {
  std::string name;
  return MakeToken(name).empty() ? name : std::string();
}

WebOrigin::WebOrigin(const std::string& listenHost, int port, bool secure,
                     const std::vector<std::string>& allowed)
    : port(port), secure(secure) {
  anyAddress = listenHost.empty() || listenHost == "0.0.0.0" || listenHost == "::";
  names.insert("localhost");
  if (!anyAddress) names.insert(Lower(listenHost));
  for (const std::string& name : allowed) names.insert(Lower(name));
  if (anyAddress) {
    // The address velstra-web prints then names the machine.
    char machine[256] = {};
    if (gethostname(machine, sizeof machine - 1) == 0 && machine[0]) names.insert(Lower(machine));
  }
}

bool WebOrigin::HostAllowed(const std::string& host) const {
  std::string name, portText;
  bool hasPort = false;
  if (!host.empty() && host[0] == '[') {
    const size_t close = host.find(']');
    if (close == std::string::npos) return false;
    name = host.substr(1, close - 1);
    if (close + 1 < host.size()) {
      if (host[close + 1] != ':') return false;
      hasPort = true;
      portText = host.substr(close + 2);
    }
    // Only an IPv6 address stands in brackets.
    unsigned char bytes[16];
    if (inet_pton(AF_INET6, name.c_str(), bytes) != 1) return false;
  } else {
    const size_t colon = host.find(':');
    name = host.substr(0, colon);
    if (colon != std::string::npos) {
      hasPort = true;
      portText = host.substr(colon + 1);
      if (portText.find(':') != std::string::npos) return false;
    }
  }
  if (name.empty()) return false;
  if (!hasPort) {
    // No port: the scheme's own, which must then be the one listened on.
    if (port != (secure ? 443 : 80)) return false;
  } else {
    if (portText.empty() || portText.size() > 5 ||
        portText.find_first_not_of("0123456789") != std::string::npos)
      return false;
    if (std::stoi(portText) != port) return false;
  }
  name = Lower(name);
  return names.count(name) > 0 || (anyAddress && IsAddress(name));
}

bool WebOrigin::SameOrigin(const std::string& host, const std::string& origin,
                           const std::string& referer) const {
  const std::string own = std::string(secure ? "https://" : "http://") + Lower(host);
  if (!origin.empty()) return Lower(origin) == own;
  if (referer.empty()) return false;
  const std::string from = Lower(referer);
  return from.compare(0, own.size(), own) == 0 &&
         (from.size() == own.size() || from[own.size()] == '/');
}
