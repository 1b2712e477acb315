# Precompiled headers for the heavy, stable third-party headers.
#
# Two header sets: the network set (the standard library, Boost.System,
# Boost.Filesystem's path, Boost.Format and the Asio socket and timer
# headers), which nearly every source of the network library and the folders
# above it includes anyway, and the test set (the network set where a test
# program links a library of that family, else only the standard library,
# plus GoogleTest). Asio's headers define service identifiers and error
# categories in every translation unit that includes them, so the network set
# is never forced on the folders below the network library.
#
# Each set is compiled once per kind of object (-fPIC for libraries, -fPIE for
# programs: GCC refuses a header compiled with the other) by a small object
# library that owns it, and every other target reuses that one. An owner
# links the third-party libraries its users link, so that it sees the same
# macros (Boost's link macros, TBB's debug macro, GoogleTest's thread macro):
# GCC also refuses a header compiled without a macro that its headers test.
#
# GCC only: clang refuses a precompiled header when a target adds macros of
# its own, and the fuzz build has no need of them.

option(KEL_PCH "Precompile the common third-party headers (GCC)" ON)
if(KEL_FUZZ OR NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  set(KEL_PCH OFF)
endif()

if(KEL_PCH AND CMAKE_CXX_COMPILER_LAUNCHER MATCHES "ccache")
  # ccache caches a compilation that uses a precompiled header only with
  # these two allowances.
  set(kel_ccache_sloppiness "pch_defines,time_macros")
  if(DEFINED ENV{CCACHE_SLOPPINESS})
    string(PREPEND kel_ccache_sloppiness "$ENV{CCACHE_SLOPPINESS},")
  endif()
  set(CMAKE_C_COMPILER_LAUNCHER env CCACHE_SLOPPINESS=${kel_ccache_sloppiness} ${CCACHE_PROGRAM})
  set(CMAKE_CXX_COMPILER_LAUNCHER env CCACHE_SLOPPINESS=${kel_ccache_sloppiness} ${CCACHE_PROGRAM})
endif()

set(kel_pch_standard_headers
  <algorithm> <array> <atomic> <chrono> <cstddef> <cstdint> <cstring> <functional> <map> <memory>
  <mutex> <optional> <sstream> <string> <thread> <utility> <vector>)
set(kel_pch_network_headers
  ${kel_pch_standard_headers}
  <boost/system/error_code.hpp> <boost/filesystem/path.hpp> <boost/format.hpp>
  <boost/asio/io_context.hpp> <boost/asio/ip/tcp.hpp> <boost/asio/steady_timer.hpp>)

# The network libraries and those built on them: those that compile sources,
# and the family that test programs link.
set(kel_pch_network_compiled
  kel_network_protocol kel_network_server kel_network_client kel_network_handle
  kel_chord kel_kernel kel_daemon kel_api_objects kel_httpd_lib)
set(kel_pch_network_family ${kel_pch_network_compiled} kel_api kel_api_static)
# The third-party libraries that the network library links.
set(kel_pch_network_libraries
  Boost::system Boost::filesystem Boost::date_time Boost::program_options TBB::tbb)

# kel_pch_owner(NAME library|program LIBS lib ... HEADERS header ...)
# The owner of one header set for one kind of object.
function(kel_pch_owner name kind)
  cmake_parse_arguments(ARG "" "" "LIBS;HEADERS" ${ARGN})
  set(source ${CMAKE_CURRENT_BINARY_DIR}/${name}.cpp)
  if(NOT EXISTS ${source})
    file(WRITE ${source} "// Compiles the precompiled headers of ${name}.\n")
  endif()
  add_library(${name} OBJECT ${source})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS})
  target_precompile_headers(${name} PRIVATE ${ARG_HEADERS})
  if(kind STREQUAL "program")
    set_target_properties(${name} PROPERTIES POSITION_INDEPENDENT_CODE OFF)
    target_compile_options(${name} PRIVATE -fPIE)
  endif()
endfunction()

if(KEL_PCH)
  kel_pch_owner(kel_pch_network_library library LIBS ${kel_pch_network_libraries} HEADERS ${kel_pch_network_headers})
  if(KEL_BUILD_TESTS)
    kel_pch_owner(kel_pch_network_tests program
                  LIBS ${kel_pch_network_libraries} GTest::gtest HEADERS ${kel_pch_network_headers} <gtest/gtest.h>)
    kel_pch_owner(kel_pch_plain_tests program LIBS GTest::gtest HEADERS ${kel_pch_standard_headers} <gtest/gtest.h>)
  endif()
endif()

# kel_precompiled_headers(TARGET library|network_tests|plain_tests)
function(kel_precompiled_headers target set)
  if(KEL_PCH)
    if(set STREQUAL "library")
      set(set network_library)
    endif()
    target_precompile_headers(${target} REUSE_FROM kel_pch_${set})
  endif()
endfunction()
