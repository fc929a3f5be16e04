# cmake -DINPUT=file -DOUTPUT=file.cpp -DNAME=symbol -P embed.cmake
# Writes a C++ source that holds INPUT's bytes as quillotone::ui::embedded::NAME and NAME_size.
file(READ ${INPUT} hex HEX)
string(LENGTH "${hex}" digits)
if(digits EQUAL 0)
  message(FATAL_ERROR "${INPUT} is empty")
endif()
math(EXPR size "${digits} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
# Twenty bytes a line keeps the file readable and each line short.
string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){20})" "\\1\n" bytes "${bytes}")
file(WRITE ${OUTPUT}.new
"// Generated from ${INPUT} at build time. Do not edit.
#include <cstddef>

namespace quillotone::ui::embedded {

extern const unsigned char ${NAME}[];
extern const std::size_t ${NAME}_size;

const unsigned char ${NAME}[] = {
${bytes}
};
const std::size_t ${NAME}_size = ${size};

}  // namespace quillotone::ui::embedded
")
# Rename so that an interrupted run never leaves a half-written source behind.
file(RENAME ${OUTPUT}.new ${OUTPUT})
