# Warning flags for the project's own targets, in one place.
add_library(qel_warnings INTERFACE)
target_compile_options(qel_warnings INTERFACE
  -Wall -Wextra -Wshadow -Wnon-virtual-dtor -Wold-style-cast
  -Woverloaded-virtual -Wnull-dereference -Wformat=2
  $<$<CXX_COMPILER_ID:Clang>:-Wthread-safety>)
# A compiler newer than CI's may warn where CI's does not: only builds that
# ask for it stop there.
if(QEL_WERROR)
  target_compile_options(qel_warnings INTERFACE -Werror
    # GCC 12 at -O3 reports overlapping copies inside std::string that
    # cannot happen (its bugs 105329 and 105651): seen, but not fatal.
    $<$<AND:$<CXX_COMPILER_ID:GNU>,$<VERSION_LESS:$<CXX_COMPILER_VERSION>,13>>:-Wno-error=restrict>)
endif()

# A shared library must resolve every symbol it uses (sanitizer runtimes
# resolve some only in the executable, so not in those builds).
if(QEL_SANITIZE STREQUAL "")
  target_link_options(qel_warnings INTERFACE -Wl,--no-undefined)
endif()
