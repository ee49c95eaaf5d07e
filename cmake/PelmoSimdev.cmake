# ThreadSanitizer builds against the simulated platform.
#
# Where the compiler can build with -fsanitize=thread (and the build is not already sanitized or
# cross-compiled), the normal build also makes TSan-instrumented variants of the simulated
# libraries (libpelmo_simdev_core.so, libcuda.so, libcudart.so, ...) in
#   ${PELMO_SIMDEV_TSAN_LIB_DIR}        (= <build>/simdev/lib-tsan)
# with the same file names, plus the target `simdev::control_tsan` (control header + TSan core)
# and `simdev_all_tsan` (all variants). PELMO_SIMDEV_TSAN tells whether they exist.
#
#   pelmo_add_tsan_gtest(<name> SOURCES <files>... [LIBS <libs>...] [LABELS ...])
#
# adds a GoogleTest binary compiled and linked with -fsanitize=thread, linked with
# simdev::control_tsan and LIBS, run by CTest with LD_LIBRARY_PATH=${PELMO_SIMDEV_TSAN_LIB_DIR} and
# halt_on_error, so any race report fails the test. Code under test that should be checked too
# (for instance GPU-layer sources) goes into SOURCES so that it is instrumented; LIBS are linked
# as they are. Without TSan support the function adds nothing and says so once.

set(PELMO_SIMDEV_TSAN_LIB_DIR "${CMAKE_BINARY_DIR}/simdev/lib-tsan")

set(PELMO_SIMDEV_TSAN OFF)
if(PELMO_BUILD_TESTS AND NOT CMAKE_CROSSCOMPILING AND NOT CMAKE_CXX_FLAGS MATCHES "-fsanitize")
  include(CheckCXXSourceCompiles)
  set(CMAKE_REQUIRED_FLAGS "-fsanitize=thread")
  set(CMAKE_REQUIRED_LINK_OPTIONS "-fsanitize=thread")
  check_cxx_source_compiles("int main() { return 0; }" PELMO_COMPILER_HAS_TSAN)
  unset(CMAKE_REQUIRED_FLAGS)
  unset(CMAKE_REQUIRED_LINK_OPTIONS)
  if(PELMO_COMPILER_HAS_TSAN)
    set(PELMO_SIMDEV_TSAN ON)
  endif()
endif()

set(PELMO_TSAN_COMPILE_OPTIONS -fsanitize=thread -fno-omit-frame-pointer -g -O1)

function(pelmo_add_tsan_gtest name)
  if(NOT PELMO_SIMDEV_TSAN)
    message(STATUS "ThreadSanitizer is not available: ${name} is not built")
    return()
  endif()
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_compile_options(${name} PRIVATE ${PELMO_TSAN_COMPILE_OPTIONS})
  target_link_options(${name} PRIVATE -fsanitize=thread)
  target_link_libraries(${name} PRIVATE simdev::control_tsan ${T_LIBS}
                        GTest::gtest GTest::gtest_main Threads::Threads)
  target_include_directories(${name} PRIVATE "${PROJECT_SOURCE_DIR}/src")
  add_dependencies(${name} simdev_all_tsan)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       PROPERTIES
                         ENVIRONMENT "LD_LIBRARY_PATH=${PELMO_SIMDEV_TSAN_LIB_DIR};TSAN_OPTIONS=halt_on_error=1 second_deadlock_stack=1"
                         LABELS "tsan;${T_LABELS}")
endfunction()
