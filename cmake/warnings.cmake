# Warnings of our own code. Every target of ours is compiled with these
# directory-wide options; third-party code comes only as system headers of
# installed packages, whose warnings the compiler does not report.
option(KEL_WERROR "Treat warnings in our own code as errors (GCC)" ON)

add_compile_options(-Wall -Wextra -Wpedantic)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  add_compile_options(-Wshadow=local)
  # GCC only: the clang fuzz build sees another set of warnings and is not
  # held to this one.
  if(KEL_WERROR)
    add_compile_options(-Werror)
  endif()
endif()

# kel_without_warning(warning source ...): the sources are compiled without
# one GCC warning (-Wno-<warning>), for a false report from inside a
# third-party header that they cannot avoid; each call says why. A source
# with options of its own leaves its unity batch and is compiled alone.
function(kel_without_warning warning)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    set_property(SOURCE ${ARGN} APPEND PROPERTY COMPILE_OPTIONS -Wno-${warning})
  endif()
endfunction()

# kel_uses_std_regex(source ...): GCC 12 reports maybe-uninitialized inside
# libstdc++'s <regex> (the std::function moves of its automaton) when it
# optimises, though nothing is read uninitialized; these sources, which use
# std::regex, are compiled without that one warning.
function(kel_uses_std_regex)
  kel_without_warning(maybe-uninitialized ${ARGN})
endfunction()
