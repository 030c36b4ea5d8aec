# Warnings are errors on both compilers.
add_library(korvex_warnings INTERFACE)
target_compile_options(korvex_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Werror
  -Wshadow -Wnon-virtual-dtor -Wcast-align -Woverloaded-virtual
  -Wnull-dereference -Wimplicit-fallthrough -Wformat=2
)
