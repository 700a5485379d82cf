# Writes OUTPUT, a C++ source that defines one byte array per file of
# PICTURES (paths joined by "|"), named after the file: presets/vault-office.jpg becomes
# helmwise::appearance::pictures::vault_office_jpg (and _size).
set(body "// Generated from the preset pictures; do not edit.\n#include <cstddef>\n\nnamespace helmwise::appearance::pictures {\n")
string(REPLACE "|" ";" pictures "${PICTURES}")
foreach(picture IN LISTS pictures)
  get_filename_component(name ${picture} NAME)
  string(MAKE_C_IDENTIFIER ${name} symbol)
  file(READ ${picture} hex HEX)
  string(LENGTH "${hex}" hex_length)
  math(EXPR size "${hex_length} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  # Sixteen bytes a line (CMake's regular expressions have no {n}).
  string(REPEAT "0x..," 16 line)
  string(REGEX REPLACE "(${line})" "\\1\n" bytes "${bytes}")
  string(APPEND body "extern const unsigned char ${symbol}[] = {\n${bytes}\n};\n")
  string(APPEND body "extern const std::size_t ${symbol}_size = ${size};\n")
endforeach()
string(APPEND body "}  // namespace helmwise::appearance::pictures\n")
file(WRITE ${OUTPUT}.tmp "${body}")
file(COPY_FILE ${OUTPUT}.tmp ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.tmp)
