# cmake -DINPUT=<file> -DOUTPUT=<file.cpp> -DNAMESPACE=<ns> -DNAME=<name> -P embed_text.cmake
# Writes a C++ source defining `std::string_view <ns>::<name>()`, the file's bytes.
file(READ ${INPUT} hex HEX)
string(LENGTH "${hex}" digits)
math(EXPR size "${digits} / 2")
# Rows of 24 bytes keep the generated source readable (CMake's regex has no {n}).
string(REPEAT "[0-9a-f][0-9a-f]" 24 row)
string(REGEX REPLACE "(${row})" "\\1\n" hex "${hex}")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
set(content "// Generated from ${INPUT} by cmake/embed_text.cmake: do not edit.
#include <string_view>

namespace ${NAMESPACE} {
namespace {
constexpr unsigned char bytes[] = {
${bytes}0};
}  // namespace

std::string_view ${NAME}() {
    return {reinterpret_cast<const char*>(bytes), ${size}};
}

}  // namespace ${NAMESPACE}
")
file(WRITE ${OUTPUT} "${content}")
