# Turns the "@LAYOUT name value" lines of the compiled layout source into a header of constants.
file(STRINGS ${IN} lines REGEX "@LAYOUT ")
set(out "// Generated from layout.cpp by the target compiler; do not edit.\n#pragma once\n#include <cstdint>\n\nnamespace sdhost_layout {\n")
foreach(line IN LISTS lines)
  string(REGEX MATCH "@LAYOUT ([A-Za-z0-9_]+) #?([0-9]+)" m "${line}")
  string(APPEND out "inline constexpr std::uint32_t k${CMAKE_MATCH_1} = ${CMAKE_MATCH_2};\n")
endforeach()
string(APPEND out "}  // namespace sdhost_layout\n")
file(WRITE ${OUT} "${out}")
