# Writes a C++ source holding the page's files, so that velstra-web serves
# them from memory. Run as: cmake -DOUTPUT=... -DPAGE_DIR=... -P EmbedPage.cmake
set(assets
  "/|index.html|text/html\; charset=utf-8"
  "/app.js|app.js|text/javascript\; charset=utf-8"
  "/style.css|style.css|text/css\; charset=utf-8"
  "/favicon.svg|favicon.svg|image/svg+xml")
set(delimiter "velstra_page")
set(source "// Generated from tools/web/page/ by EmbedPage.cmake; edit those files.\n#include \"WebPage.h\"\n\n#include <cstring>\n\nnamespace {\n\n")
set(table "")
set(index 0)
foreach(asset ${assets})
  string(REPLACE "|" ";" fields "${asset}")
  list(GET fields 0 path)
  list(GET fields 1 file)
  list(GET fields 2 type)
  file(READ "${PAGE_DIR}/${file}" content)
  string(FIND "${content}" ")${delimiter}\"" clash)
  if(NOT clash EQUAL -1)
    message(FATAL_ERROR "${file} holds the raw-string delimiter ${delimiter}")
  endif()
  string(APPEND source "const char Asset${index}[] = R\"${delimiter}(${content})${delimiter}\";\n")
  string(APPEND table "    {\"${path}\", \"${type}\", Asset${index}, sizeof Asset${index} - 1},\n")
  math(EXPR index "${index} + 1")
endforeach()
string(APPEND source "\nconst WebAsset Assets[] = {\n${table}};\n\n}  // namespace\n\n")
string(APPEND source "const WebAsset* FindWebAsset(const std::string& path) {\n  for (const WebAsset& asset : Assets)\n    if (path == asset.path) return &asset;\n  return nullptr;\n}\n")
file(WRITE "${OUTPUT}.new" "${source}")
file(COPY_FILE "${OUTPUT}.new" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.new")
