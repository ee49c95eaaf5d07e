# Shared helpers for the build. Component-specific helpers live in their own cmake/*.cmake files,
# which are included from here so that every directory sees them.

# Adds every CMakeLists.txt one level below DIR as a subdirectory, in name order. Used by tests/,
# bench/ and fuzz/ so that each component can add its own folder without touching a shared list.
function(pelmo_add_child_directories dir)
  file(GLOB children LIST_DIRECTORIES true "${dir}/*")
  list(SORT children)
  foreach(child IN LISTS children)
    if(IS_DIRECTORY "${child}" AND EXISTS "${child}/CMakeLists.txt")
      add_subdirectory("${child}")
    endif()
  endforeach()
endfunction()

# Adds one GoogleTest executable per source named NAME and registers its tests with CTest.
#   pelmo_add_gtest(NAME SOURCES a_test.cc [LIBS ...] [ENVIRONMENT K=V ...] [LABELS ...])
function(pelmo_add_gtest name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;ENVIRONMENT;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main Threads::Threads)
  target_include_directories(${name} PRIVATE "${PROJECT_SOURCE_DIR}/src")
  set(props "")
  if(T_ENVIRONMENT)
    list(APPEND props ENVIRONMENT "${T_ENVIRONMENT}")
  endif()
  if(T_LABELS)
    list(APPEND props LABELS "${T_LABELS}")
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       PROPERTIES ${props})
endfunction()

file(GLOB _pelmo_cmake_modules "${CMAKE_CURRENT_LIST_DIR}/Pelmo*.cmake")
foreach(_m IN LISTS _pelmo_cmake_modules)
  if(NOT _m STREQUAL CMAKE_CURRENT_LIST_FILE)
    include("${_m}")
  endif()
endforeach()
