# pelmo_add_cuda_library: a shared library named and shaped like one of NVIDIA's six libraries.
#
#   pelmo_add_cuda_library(<target>
#       LIBRARY <driver|runtime|cublas|cublaslt|curand|nvrtc>
#       OUTPUT_NAME <stem>            # file lib<stem>.so, e.g. "cuda" -> libcuda.so
#       [OUTPUT_DIRECTORY <dir>]      # where the file goes (default: CMake's usual place)
#       [SONAME <name>]               # DT_SONAME (default: the file name, lib<stem>.so)
#       [SOURCES <files>...]          # strong definitions of entry points, and anything else
#       [LIBS <libs>...]              # linked privately; their symbols are not re-exported
#       [OMIT <entry names>...]       # entry points left out of the export table
#       [NO_BOUNDARY])                # export SOURCES' definitions as they are (see below)
#
# Every entry point of the library's list (src/gpu/<lib>/sys/entry_points.inc) is exported under
# its C name as a weak definition that returns the library's "not supported" status (its
# Library::kNotSupported, src/gpu/<lib>/sys/library.h). Entry points that return a value instead
# of a status return zero, or "" for text. A definition in SOURCES replaces the stub: write it as
#   extern "C" CUresult cuInit(unsigned int Flags) { ... }
# with the prototype from the list (the types are in namespace pelmo::gpu::<lib>::sys).
#
# No C++ exception crosses the C interface. Every source of SOURCES is compiled with a generated
# header included first that gives the definitions of entry points the link name
# pelmo_impl_<name> (#pragma redefine_extname: __func__ and every source-level use keep the
# entry point's name) and hidden visibility. The exported <name> is a generated boundary function
# that calls it and answers an exception that escapes with a status, after a line on standard
# error: the library's out-of-memory status for std::bad_alloc, its internal-error status for
# anything else (Library::kOutOfMemory and Library::kInternalError of the same header); a
# value-returning entry point answers zero or "".
# NO_BOUNDARY leaves that out: the stubs are weak definitions under the entry points' own names and
# SOURCES' definitions replace them in the export table (for stubs that test the system loader's
# view of a symbol, such as an indirect function resolving to null).
# The boundary functions are the only entry points this function exports; SOURCES export what
# else they give default visibility (compile them with -fvisibility=hidden to export only what
# you mark).
#
# Example (the simulated driver):
#   pelmo_add_cuda_library(simdev_cuda LIBRARY driver OUTPUT_NAME cuda
#                          OUTPUT_DIRECTORY "${PELMO_SIMDEV_LIB_DIR}" SOURCES driver.cc)

# The libraries: each has its folder src/gpu/<lib>/sys with the entry-point list and library.h.
set(_PELMO_CUDA_LIBRARIES driver runtime cublas cublaslt curand nvrtc)

# The version script of every such library, the same for all: the implementations behind the
# boundary functions (pelmo_impl_<name>) stay out of the export table. Local too: the bounds of
# AddressSanitizer's per-library globals section, which the linker defines in a sanitizer build
# and would otherwise export (patterns, so that a build without them names no missing symbol).
set(_PELMO_CUDA_LIBRARY_MAP "${CMAKE_BINARY_DIR}/pelmo_cuda_library_implementations.map")
file(CONFIGURE OUTPUT "${_PELMO_CUDA_LIBRARY_MAP}"
     CONTENT "{ local: pelmo_impl_*; __start_asan_globals*; __stop_asan_globals*; };\n")

# The entry-point names of LIBRARY, in list order, into OUT_VAR.
function(pelmo_cuda_library_entry_names library out_var)
  set(list_file "${PROJECT_SOURCE_DIR}/src/gpu/${library}/sys/entry_points.inc")
  file(STRINGS "${list_file}" lines REGEX "^PELMO_ENTRY\\(")
  set(names "")
  foreach(line IN LISTS lines)
    string(REGEX MATCH "^PELMO_ENTRY\\([^,]+, ([A-Za-z0-9_]+)," _ "${line}")
    list(APPEND names "${CMAKE_MATCH_1}")
  endforeach()
  set(${out_var} "${names}" PARENT_SCOPE)
endfunction()

function(pelmo_add_cuda_library target)
  cmake_parse_arguments(A "NO_BOUNDARY" "LIBRARY;OUTPUT_NAME;OUTPUT_DIRECTORY;SONAME" "SOURCES;LIBS;OMIT"
                        ${ARGN})
  if(A_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "pelmo_add_cuda_library(${target}): unknown arguments ${A_UNPARSED_ARGUMENTS}")
  endif()
  if(NOT A_LIBRARY IN_LIST _PELMO_CUDA_LIBRARIES)
    message(FATAL_ERROR "pelmo_add_cuda_library(${target}): LIBRARY must be one of driver, "
                        "runtime, cublas, cublaslt, curand, nvrtc (got '${A_LIBRARY}')")
  endif()
  if(NOT A_OUTPUT_NAME)
    message(FATAL_ERROR "pelmo_add_cuda_library(${target}): OUTPUT_NAME is required")
  endif()

  pelmo_cuda_library_entry_names(${A_LIBRARY} entry_names)
  set(omit_lines "")
  foreach(name IN LISTS A_OMIT)
    if(NOT name IN_LIST entry_names)
      message(FATAL_ERROR "pelmo_add_cuda_library(${target}): OMIT names '${name}', which is not "
                          "an entry point of ${A_LIBRARY}")
    endif()
    string(APPEND omit_lines "#define PELMO_OMIT_${name} ~, \"hidden\"\n")
  endforeach()
  set(rename_lines "")
  foreach(name IN LISTS entry_names)
    string(APPEND rename_lines "#pragma redefine_extname ${name} pelmo_impl_${name}\n")
  endforeach()

  set(implementation_names "${CMAKE_CURRENT_BINARY_DIR}/${target}_implementation_names.h")
  file(CONFIGURE OUTPUT "${implementation_names}" CONTENT [=[
// Generated by pelmo_add_cuda_library for @target@ (@A_LIBRARY@); do not edit. Included first in
// every source of the library: its definitions of entry points are linked as pelmo_impl_<name>
// (kept out of the export table by the library's version script) and called by the exported
// boundary functions of @target@_entry_points.cc.
#pragma once
@rename_lines@]=] @ONLY)
  set(generated "${CMAKE_CURRENT_BINARY_DIR}/${target}_entry_points.cc")
  file(CONFIGURE OUTPUT "${generated}" CONTENT [=[
// Generated by pelmo_add_cuda_library for @target@ (@A_LIBRARY@); do not edit.
#include "gpu/@A_LIBRARY@/sys/library.h"
#include "gpu/@A_LIBRARY@/sys/types.h"
#include "gpu/loader/stub_library.h"

@omit_lines@
using namespace pelmo::gpu::@A_LIBRARY@::sys;

#pragma clang diagnostic ignored "-Wunused-parameter"
#pragma GCC diagnostic ignored "-Wunused-parameter"

#if PELMO_NO_BOUNDARY
#define PELMO_ENTRY(ret, name, params, args)                                          \
  extern "C" [[gnu::weak, gnu::visibility(PELMO_STUB_VISIBILITY(name))]] ret name params { \
    return ::pelmo::gpu::loader::stub::result<ret, Library::Status, Library::kNotSupported>();       \
  }
#else
// The library's own definition, when SOURCES have one, replaces the weak one.
#define PELMO_ENTRY(ret, name, params, args)                                                \
  extern "C" [[gnu::weak, gnu::visibility("hidden")]] ret pelmo_impl_##name params {          \
    return ::pelmo::gpu::loader::stub::result<ret, Library::Status, Library::kNotSupported>();         \
  }                                                                                           \
  extern "C" [[gnu::visibility(PELMO_STUB_VISIBILITY(name))]] ret name params {               \
    try {                                                                                     \
      return pelmo_impl_##name args;                                                          \
    } catch (...) {                                                                           \
      return ::pelmo::gpu::loader::stub::escaped<ret, Library::Status, Library::kOutOfMemory, \
                                                 Library::kInternalError>(#name);             \
    }                                                                                         \
  }
#endif
#include "gpu/@A_LIBRARY@/sys/entry_points.inc"
#undef PELMO_ENTRY
]=] @ONLY)

  add_library(${target} SHARED "${generated}" ${A_SOURCES})
  target_link_libraries(${target} PRIVATE pelmo_abi)
  set_source_files_properties("${generated}" PROPERTIES COMPILE_OPTIONS "-fvisibility=hidden")
  if(A_NO_BOUNDARY)
    target_compile_definitions(${target} PRIVATE PELMO_NO_BOUNDARY=1)
  elseif(A_SOURCES)
    set_property(SOURCE ${A_SOURCES} APPEND PROPERTY COMPILE_OPTIONS
                 -include "${implementation_names}")
    set_property(SOURCE ${A_SOURCES} APPEND PROPERTY OBJECT_DEPENDS "${implementation_names}")
  endif()
  if(A_LIBS)
    target_link_libraries(${target} PRIVATE ${A_LIBS})
  endif()

  set(file_name "lib${A_OUTPUT_NAME}.so")
  set(soname "${file_name}")
  if(A_SONAME)
    set(soname "${A_SONAME}")
  endif()
  set_target_properties(${target} PROPERTIES
    PREFIX "lib" OUTPUT_NAME "${A_OUTPUT_NAME}" SUFFIX ".so" NO_SONAME ON)
  target_link_options(${target} PRIVATE "LINKER:-soname,${soname}" "LINKER:--exclude-libs,ALL"
                      "LINKER:--version-script=${_PELMO_CUDA_LIBRARY_MAP}")
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS "${_PELMO_CUDA_LIBRARY_MAP}")
  if(A_OUTPUT_DIRECTORY)
    set_target_properties(${target} PROPERTIES LIBRARY_OUTPUT_DIRECTORY "${A_OUTPUT_DIRECTORY}")
    pelmo_cuda_library_link_versioned_name("${A_OUTPUT_DIRECTORY}" "${file_name}")
  endif()
endfunction()

# The loader opens a library's versioned file names first (src/gpu/loader/loader.h). A library
# file named like NVIDIA's (libcudart.so, ...) in FOLDER gets the versioned name of its release
# generation (libcudart.so.12) beside it, a symbolic link, so that the folder first on
# LD_LIBRARY_PATH still wins over a release of that name elsewhere on the system. Other file names
# get none.
set(_PELMO_CUDA_VERSIONED_NAMES
    libcuda.so=libcuda.so.1 libcudart.so=libcudart.so.12 libcublas.so=libcublas.so.12
    libcublasLt.so=libcublasLt.so.12 libcurand.so=libcurand.so.10 libnvrtc.so=libnvrtc.so.12)
function(pelmo_cuda_library_link_versioned_name folder file_name)
  foreach(pair IN LISTS _PELMO_CUDA_VERSIONED_NAMES)
    string(REPLACE "=" ";" pair "${pair}")
    list(GET pair 0 file)
    list(GET pair 1 versioned)
    if(file STREQUAL file_name)
      file(MAKE_DIRECTORY "${folder}")
      file(CREATE_LINK "${file_name}" "${folder}/${versioned}" SYMBOLIC)
      set_property(GLOBAL APPEND PROPERTY PELMO_CUDA_VERSIONED_LINKS "${folder}/${versioned}")
    endif()
  endforeach()
endfunction()
