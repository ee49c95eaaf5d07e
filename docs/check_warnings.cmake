# Reports Doxygen's warnings (undocumented public items, for the most part); with STRICT, fails the
# `docs` target when there are any.
file(READ "${WARNINGS}" text)
string(REGEX MATCHALL "warning:" found "${text}")
list(LENGTH found count)
if(count GREATER 0 AND STRICT)
  message(FATAL_ERROR "docs: ${count} warnings (${WARNINGS}):\n${text}")
endif()
message(STATUS "docs: ${count} warnings, listed in ${WARNINGS}")
