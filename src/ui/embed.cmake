# cmake -DDIR=page -DFILES=index.html,app.js -DOUT=page.cc -P embed.cmake
# Writes OUT defining korvane::ui::PageFiles(): each of FILES (names
# relative to DIR, separated by commas) with its bytes, so that the page is
# compiled into the program.
string(REPLACE "," ";" files "${FILES}")
set(arrays "")
set(table "")
set(index 0)
foreach(name IN LISTS files)
  file(READ "${DIR}/${name}" hex HEX)
  string(LENGTH "${hex}" hex_length)
  math(EXPR size "${hex_length} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
  string(REGEX REPLACE "(('\\\\x[0-9a-f][0-9a-f]',){16})" "\\1\n" bytes
                       "${bytes}")
  string(APPEND arrays "const char kFile${index}[] = {\n${bytes}'\\0'};\n")
  string(APPEND table
         "    {\"${name}\", std::string_view(kFile${index}, ${size})},\n")
  math(EXPR index "${index} + 1")
endforeach()
file(WRITE "${OUT}.tmp"
"// Generated from the files of ${DIR}; do not edit.
#include \"ui/http.h\"

namespace korvane::ui {
namespace {
${arrays}
const PageFile kFiles[] = {
${table}};
}  // namespace

std::span<const PageFile> PageFiles() { return kFiles; }

}  // namespace korvane::ui
")
file(RENAME "${OUT}.tmp" "${OUT}")
