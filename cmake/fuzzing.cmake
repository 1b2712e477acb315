# libFuzzer targets, built with clang only: with KEL_FUZZ every library is
# compiled with the fuzzer's coverage hooks, and
# kel_add_fuzzer(NAME name SOURCES a_fuzz_main.cpp LIBS lib ...)
# builds one fuzzing program over them.
option(KEL_FUZZ "Build the libFuzzer targets (needs clang)" OFF)

if(KEL_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "KEL_FUZZ needs clang (-DCMAKE_CXX_COMPILER=clang++)")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

function(kel_add_fuzzer)
  if(NOT KEL_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "" "NAME" "SOURCES;LIBS" ${ARGN})
  add_executable(${ARG_NAME} ${ARG_SOURCES})
  target_link_options(${ARG_NAME} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${ARG_NAME} PRIVATE ${ARG_LIBS})
endfunction()
