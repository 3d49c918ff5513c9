# cmake -DIN=page.html -DOUT=page.cc -DNAME=Symbol -P embed.cmake
# Writes OUT defining std::string_view korvane::ui::NAME() with the bytes
# of IN, so that the page is compiled into the program.
file(READ "${IN}" hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR size "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
string(REGEX REPLACE "(('\\\\x[0-9a-f][0-9a-f]',){16})" "\\1\n" bytes "${bytes}")
file(WRITE "${OUT}.tmp"
"// Generated from ${IN}; do not edit.
#include <string_view>

namespace korvane::ui {
namespace {
const char kBytes[] = {
${bytes}'\\0'};
}  // namespace

std::string_view ${NAME}() { return std::string_view(kBytes, ${size}); }

}  // namespace korvane::ui
")
file(RENAME "${OUT}.tmp" "${OUT}")
