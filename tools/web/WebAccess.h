// Who may use velstra-web: the holder of the access token printed at start.
// The token travels once in the address; the answer sets it as a cookie
// that the browser sends with every later request.
#ifndef TOOLS_WEB_WEBACCESS_H
#define TOOLS_WEB_WEBACCESS_H

#include <string>

// 128 bits of randomness: beyond guessing at any rate of requests.
constexpr size_t TokenBytes = 16;
// A token read from a file must be at least this long to be as hard to guess.
constexpr size_t MinTokenLength = 16;
constexpr size_t MaxTokenLength = 256;

// A fresh token: TokenBytes from the kernel's random source, in hex.
// Returns an error text, empty on success.
std::string MakeToken(std::string& token);

// Whether a token read from a file can be used: long enough and made of
// characters that travel unchanged in an address and a cookie. Returns an
// error text, empty when it can.
std::string CheckToken(const std::string& token);

class WebAccess {
 public:
  // port names the cookie: cookies do not tell ports apart, and two
  // velstra-web on one host must not overwrite each other's.
  WebAccess(const std::string& token, int port, bool secure);

  // Whether the value equals the token; takes as long whatever it holds.
  bool Matches(const std::string& value) const;
  // Whether the Cookie header of a request carries the token.
  bool CookieMatches(const std::string& cookieHeader) const;
  // The Set-Cookie value that hands the token to the browser.
  std::string SetCookie() const;
  const std::string& CookieName() const { return cookieName; }

 private:
  std::string token;
  std::string cookieName;
  bool secure;
};

#endif  // TOOLS_WEB_WEBACCESS_H
