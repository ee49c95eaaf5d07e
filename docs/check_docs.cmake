# The test docs.no_warnings: runs Doxygen with DOXYFILE (whose output folder is OUTPUT), then fails
# when it warned about anything.
file(REMOVE_RECURSE "${OUTPUT}")
file(MAKE_DIRECTORY "${OUTPUT}")
execute_process(COMMAND "${DOXYGEN}" "${DOXYFILE}" RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "docs: doxygen failed (${status})")
endif()
set(WARNINGS "${OUTPUT}/warnings.txt")
set(STRICT ON)
include("${CMAKE_CURRENT_LIST_DIR}/check_warnings.cmake")
