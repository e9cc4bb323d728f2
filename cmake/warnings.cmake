# Warnings are errors on both targets.
add_compile_options(
  -Wall -Wextra -Werror -Wshadow -Wundef -Wcast-align -Wpointer-arith
  "$<$<COMPILE_LANGUAGE:CXX>:-Wnon-virtual-dtor;-Wold-style-cast>"
)
