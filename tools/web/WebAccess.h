// Who may use velstra-web: the holder of the access token printed at start.
// The token travels once in the address; the answer sets it as a cookie
// that the browser sends with every later request.
#ifndef TOOLS_WEB_WEBACCESS_H
#define TOOLS_WEB_WEBACCESS_H

#include <set>
#include <string>
#include <vector>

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

// The names the page answers to and the origin its own requests come from.
// A site that resolves a name of its own to this machine (DNS rebinding)
// sends that name as Host; another page of the same host, on another port,
// sends its own Origin with the cookie.
class WebOrigin {
 public:
  // listenHost as --listen gave it; allowed: the names of --allow-host.
  WebOrigin(const std::string& listenHost, int port, bool secure,
            const std::vector<std::string>& allowed);

  // Whether a request's Host names this velstra-web: its listening address,
  // localhost or an allowed name (any address, and the machine's name, when
  // it listens on every address), with its port.
  bool HostAllowed(const std::string& host) const;
  // Whether a request that changes something comes from the page itself:
  // its Origin, or else its Referer, is this scheme and Host. A request with
  // neither is refused too: every browser sends Origin with a POST.
  bool SameOrigin(const std::string& host, const std::string& origin,
                  const std::string& referer) const;

 private:
  std::set<std::string> names;
  bool anyAddress = false;
  int port;
  bool secure;
};

// A random name (TokenBytes in hex) for what must not be guessed, such as a
// tab's stream; empty when the kernel gave no randomness.
std::string RandomName();

#endif  // TOOLS_WEB_WEBACCESS_H
