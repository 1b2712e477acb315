# kel_add_test(NAME name SOURCES a_test.cpp ... LIBS lib ... [TIMEOUT seconds] [LABELS label ...]
#              [RESOURCE_LOCK name] [DISABLED])
# Builds one GoogleTest program and registers each of its tests with CTest,
# each allowed 300 seconds unless TIMEOUT says otherwise; tests that name one
# RESOURCE_LOCK run one at a time, beside any others; DISABLED registers them
# without running them (the program still runs them by hand).
if(KEL_BUILD_TESTS)
  enable_testing()
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()

function(kel_add_test)
  if(NOT KEL_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "DISABLED" "NAME;TIMEOUT;RESOURCE_LOCK" "SOURCES;LIBS;LABELS" ${ARGN})
  set(properties TIMEOUT 300)
  if(ARG_TIMEOUT)
    set(properties TIMEOUT ${ARG_TIMEOUT})
  endif()
  if(ARG_LABELS)
    list(APPEND properties LABELS "${ARG_LABELS}")
  endif()
  if(ARG_RESOURCE_LOCK)
    list(APPEND properties RESOURCE_LOCK ${ARG_RESOURCE_LOCK})
  endif()
  if(ARG_DISABLED)
    list(APPEND properties DISABLED TRUE)
  endif()
  add_executable(${ARG_NAME} ${ARG_SOURCES})
  target_link_libraries(${ARG_NAME} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  # Programs on the network library get its header set, the others only
  # the standard library's (cmake/precompiled_headers.cmake).
  set(header_set plain_tests)
  foreach(library IN LISTS ARG_LIBS)
    if(library IN_LIST kel_pch_network_family)
      set(header_set network_tests)
    endif()
  endforeach()
  kel_precompiled_headers(${ARG_NAME} ${header_set})
  gtest_discover_tests(${ARG_NAME} DISCOVERY_TIMEOUT 60 PROPERTIES ${properties})
endfunction()

# kel_folder_sources(VAR) collects a folder's non-test sources (and those of
# its sub-folders, except the test helpers under testing/);
# kel_folder_tests(VAR) its *_test.cpp files.
function(kel_folder_sources out)
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(FILTER sources EXCLUDE REGEX "_test\\.cpp$|/testing/|_main\\.cpp$")
  set(${out} ${sources} PARENT_SCOPE)
endfunction()

function(kel_folder_tests out)
  file(GLOB_RECURSE tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  set(${out} ${tests} PARENT_SCOPE)
endfunction()
