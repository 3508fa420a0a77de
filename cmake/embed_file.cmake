# Writes a C++ source that holds the bytes of one file:
#   cmake -DIN=file -DOUT=file.cpp -DNAME=function -P embed_file.cmake
# The function returns the bytes as a std::string_view.
file(READ "${IN}" hex HEX)
string(LENGTH "${hex}" hexlen)
math(EXPR size "${hexlen} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
file(WRITE "${OUT}.tmp"
"// Generated from ${IN}; do not edit.\n#include <string_view>\n\nnamespace pelvu {\nnamespace {\nconst char kBytes[] = {\n${bytes}0};\n}  // namespace\n\nstd::string_view ${NAME}() { return std::string_view(kBytes, ${size}); }\n\n}  // namespace pelvu\n")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
