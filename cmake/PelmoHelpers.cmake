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

# Registers the GoogleTest cases of TARGET with CTest (discovered when the tests run), with list
# properties applied to every case:
#   pelmo_discover_gtests(TARGET [TEST_PREFIX p] [ENVIRONMENT K=V ...] [LABELS ...])
# The properties are set by a script that runs after discovery, because list values given to
# gtest_discover_tests(PROPERTIES ...) reach set_tests_properties split into separate arguments.
function(pelmo_discover_gtests target)
  cmake_parse_arguments(T "" "TEST_PREFIX" "ENVIRONMENT;LABELS" ${ARGN})
  set(list_var "${target}_TESTS")
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       TEST_PREFIX "${T_TEST_PREFIX}" TEST_LIST ${list_var})
  set(properties "")
  if(T_ENVIRONMENT)
    string(APPEND properties " ENVIRONMENT \"${T_ENVIRONMENT}\"")
  endif()
  if(T_LABELS)
    string(APPEND properties " LABELS \"${T_LABELS}\"")
  endif()
  if(properties)
    set(script "${CMAKE_CURRENT_BINARY_DIR}/${target}_test_properties.cmake")
    file(WRITE "${script}"
         "if(${list_var})\n  set_tests_properties(\${${list_var}} PROPERTIES${properties})\nendif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${script}")
  endif()
endfunction()

# Adds one GoogleTest executable with the build's test main (tests/support: in a cross build it
# starts death-test children through the emulator) and registers its tests with CTest.
#   pelmo_add_gtest(NAME SOURCES a_test.cc [LIBS ...] [ENVIRONMENT K=V ...] [LABELS ...])
function(pelmo_add_gtest name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;ENVIRONMENT;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} pelmo_abi pelmo_gtest_main GTest::gtest
                        Threads::Threads)
  pelmo_discover_gtests(${name} ENVIRONMENT ${T_ENVIRONMENT} LABELS ${T_LABELS})
endfunction()

include(PelmoCudaLibrary)
include(PelmoInstall)
include(PelmoKernels)
include(PelmoMetering)
include(PelmoPlugin)
include(PelmoSimdev)
