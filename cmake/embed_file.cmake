# Script mode: turns INPUT into a C++ source that defines nimbrel::assets::NAME().
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" hex_len)
math(EXPR size "${hex_len} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
file(WRITE "${OUTPUT}" "// Generated from ${INPUT}.\n#include <string_view>\n\nnamespace nimbrel::assets {\n\nstatic char const ${NAME}_data[] = {${bytes} 0};\n\nstd::string_view ${NAME}()\n{\n    return { ${NAME}_data, ${size} };\n}\n\n}\n")
