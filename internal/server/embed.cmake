# Writes a C++ source holding files as byte arrays: cmake -DOUT=x.cpp -DNAMES=a,b
# -DFILES=a.png,b.png -P embed.cmake. Each becomes `extern const std::string_view NAME`
# in namespace server::images; with it `NAMEStamp`, the build's time (SOURCE_DATE_EPOCH when
# set, so that a reproducible build gives the same bytes).
string(TIMESTAMP stamp "%s" UTC)
string(REPLACE "," ";" NAMES "${NAMES}")
string(REPLACE "," ";" FILES "${FILES}")
set(src "// Made at build time by internal/server/embed.cmake; do not edit.\n#include <cstdint>\n#include <string_view>\n\nnamespace server::images {\n")
list(LENGTH NAMES count)
math(EXPR last "${count} - 1")
foreach(i RANGE ${last})
  list(GET NAMES ${i} name)
  list(GET FILES ${i} file)
  file(READ "${file}" hex HEX)
  string(LENGTH "${hex}" len)
  math(EXPR bytes "${len} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," body "${hex}")
  string(APPEND src "namespace {\nconstexpr char ${name}Bytes[${bytes}] = {${body}};\n}  // namespace\n")
  string(APPEND src "extern const std::string_view ${name}(${name}Bytes, ${bytes});\n")
  string(APPEND src "extern const std::int64_t ${name}Stamp = ${stamp};\n")
endforeach()
string(APPEND src "}  // namespace server::images\n")
file(WRITE "${OUT}.tmp" "${src}")
file(RENAME "${OUT}.tmp" "${OUT}")
