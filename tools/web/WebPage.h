// The page's files, embedded in velstra-web at build time (WebPage.cpp is
// generated from tools/web/page/), so nothing is fetched at run time.
#ifndef TOOLS_WEB_WEBPAGE_H
#define TOOLS_WEB_WEBPAGE_H

#include <cstddef>
#include <string>

struct WebAsset {
  const char* path;  // "/app.js"; the page itself is "/"
  const char* type;  // Content-Type
  const char* body;
  size_t size;
};

// The asset served at path; null when there is none.
const WebAsset* FindWebAsset(const std::string& path);

#endif  // TOOLS_WEB_WEBPAGE_H
