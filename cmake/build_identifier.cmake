# The build identifier: the short source revision, the build date and time and
# its UTC offset, fixed when the tree is configured.
execute_process(COMMAND git rev-parse --short=7 HEAD
                WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
                OUTPUT_VARIABLE KEL_SOURCE_REVISION
                OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
if(NOT KEL_SOURCE_REVISION)
  set(KEL_SOURCE_REVISION "0000000")
endif()
string(TIMESTAMP KEL_BUILD_TIME "%Y-%m-%d %H:%M:%S +0000" UTC)
set(KEL_BUILD_IDENTIFIER "${KEL_SOURCE_REVISION} ${KEL_BUILD_TIME}")
