# Writes the simple lower-case mapping of UnicodeData.txt as a C++ table:
#   cmake -DIN=UnicodeData.txt -DOUT=lower_table.inc -P lower_table.cmake
# One line per code point that has a lower-case form, "{from, to},", in code
# point order (the order of the data file). Field 13 (counting from 0) of a
# line is its simple lower-case mapping.
set(field "[^;]*;")
string(REPEAT "${field}" 12 skip)
file(STRINGS "${IN}" lines REGEX "^[0-9A-F]+;${skip}[0-9A-F]+;")
# The list escapes the semicolons inside each line as "\;": those become "|",
# and each line turns into its table entry.
string(REPLACE "\\;" "|" text "${lines}")
string(REPEAT "[^|;]*\\|" 12 skip)
string(REGEX REPLACE "([0-9A-F]+)\\|${skip}([0-9A-F]+)\\|[^|;]*;?" "{0x\\1, 0x\\2},\n" body "${text}")
string(REGEX MATCHALL "\n" newlines "${body}")
list(LENGTH newlines count)
if(count LESS 1000)
  message(FATAL_ERROR "${IN}: only ${count} lower-case mappings found")
endif()
file(WRITE "${OUT}.tmp" "// Generated from ${IN} (${count} mappings); do not edit.\n${body}")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
