# Metering of targets: pelmo_metered(<target>).
#
# pelmo_metered(<target>) makes every C and C++ source of <target> metered code:
#   * its sources are compiled with clang's -fpass-plugin=<the fuel pass> (tools/fuel_pass), which
#     inserts block metering and commits, gives inline/template copies their own identity and sends
#     the allocation interface to the accounted front; objects are rebuilt when the pass changes;
#   * metered code inlines more (-inline-threshold=${PELMO_METERED_INLINE_THRESHOLD} instead of
#     225 at -O2): every call that stays a call ends in a commit with two atomic operations, while
#     an inlined body carries its blocks' metering into the caller and commits nothing;
#   * it links the metering runtime `pelmo_metering` (exported counters, __commit_tls,
#     __check_fuel, accounted allocation front), whose own code is not metered;
#   * the binary that ends up holding the code is linked with -z now: the host's allocation
#     primitives are resolved when it is loaded, so a host that lacks one fails to load it, even
#     with lazy binding, instead of ending at the first allocation.
# For a SHARED or MODULE library or an executable, the runtime is linked into it. For a STATIC
# library the runtime becomes a link-only dependency of its users, so it lands in the shared
# library (or executable) that the static library ends up in; being an archive, it is linked into
# that final binary once however many metered libraries it holds. A shared library that exports the
# counters must keep those that metering owns (PELMO_PLUGIN_COUNTERS_OF_metering, from
# src/abi/exports.inc) in its export list.
#
# Block constants are derived from each source's path relative to the project root that the pass
# was built for. SOURCE_ROOT <dir> names another root, so that code kept outside this project (a
# solver plug-in built against the installed package) gets the same constants wherever its source
# tree lies.
#
# Call it after the target's sources are listed, in the directory that defines the target. It
# uses no keyword form of target_link_libraries, so it mixes with either form on the same target.
#
# What counts as metered code follows from what the compiler instantiates in the target's own
# translation units: inline functions and templates they use are metered there (the pass gives
# those copies their own names, so they never merge with unmetered copies elsewhere). Templates that
# libstdc++ declares `extern template` are not instantiated here and run unmetered in
# libstdc++.so; src/metering/runtime/cxx_library.h, included first in every metered C++ source,
# takes std::string (in any C++ version) and the string streams out of those declarations. The
# extern declarations of the locale facets and of other per-process template state stay: a copy
# of a facet's id here, made local by a version script, would break std::locale lookups.

set(PELMO_FUEL_SEED "0x70656c6d6f5f6b62" CACHE STRING
    "Build seed of the metering constants (block constants and the initial runtime signature)")
set(PELMO_METERED_INLINE_THRESHOLD 700 CACHE STRING "Inlining threshold of metered code")
# An installed package (PelmoConfig.cmake) sets the pass and the runtime to its own files before
# it includes this file; a build of the project uses what it builds.
if(NOT DEFINED PELMO_FUEL_PASS)
  set(PELMO_FUEL_PASS_DIR "${CMAKE_BINARY_DIR}/tools/fuel_pass")
  set(PELMO_FUEL_PASS "${PELMO_FUEL_PASS_DIR}/fuel_pass.so")
endif()
if(NOT DEFINED PELMO_METERING_RUNTIME)
  set(PELMO_METERING_RUNTIME pelmo_metering)
endif()
if(NOT DEFINED PELMO_METERED_CXX_PRELUDE)
  set(PELMO_METERED_CXX_PRELUDE "${CMAKE_CURRENT_LIST_DIR}/../src/metering/runtime/cxx_library.h")
endif()

function(pelmo_metered target)
  cmake_parse_arguments(M "" "SOURCE_ROOT" "" ${ARGN})
  if(M_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "pelmo_metered(<target> [SOURCE_ROOT <dir>])")
  endif()
  if(NOT TARGET ${target})
    message(FATAL_ERROR "pelmo_metered: ${target} is not a target")
  endif()
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY" OR type STREQUAL "OBJECT_LIBRARY")
    message(FATAL_ERROR "pelmo_metered: ${target} is a ${type}; meter the library that holds code")
  endif()

  target_compile_options(${target} PRIVATE
    "$<$<COMPILE_LANGUAGE:C,CXX>:-fpass-plugin=${PELMO_FUEL_PASS}>"
    "$<$<COMPILE_LANGUAGE:C,CXX>:SHELL:-mllvm -inline-threshold=${PELMO_METERED_INLINE_THRESHOLD}>"
    # UBSan's vptr check (in a sanitizer build) adds blocks before the pass runs, one of them taken
    # only on a miss of the check's per-process cache: fuel would depend on the process's history.
    "$<$<COMPILE_LANGUAGE:C,CXX>:-fno-sanitize=vptr>"
    # Which of the C++ library's templates metered code instantiates itself (see the header).
    "$<$<COMPILE_LANGUAGE:CXX>:SHELL:-include ${PELMO_METERED_CXX_PRELUDE}>"
    # Source locations for the pass's refusals without debug information: asking for remarks
    # makes clang track locations in the IR only (a pattern that no pass matches: none printed).
    "$<$<COMPILE_LANGUAGE:C,CXX>:-Rpass=^pelmo-locations$>")
  if(M_SOURCE_ROOT)
    # Block constants depend on each source's path relative to this root. -fplugin loads the pass
    # early enough for clang to accept its option.
    get_filename_component(root "${M_SOURCE_ROOT}" ABSOLUTE)
    target_compile_options(${target} PRIVATE
      "$<$<COMPILE_LANGUAGE:C,CXX>:-fplugin=${PELMO_FUEL_PASS}>"
      "$<$<COMPILE_LANGUAGE:C,CXX>:SHELL:-mllvm -fuel-source-root=${root}>")
  endif()
  if(TARGET fuel_pass)
    add_dependencies(${target} fuel_pass)
  endif()
  get_target_property(sources ${target} SOURCES)
  list(FILTER sources EXCLUDE REGEX "^\\$<")
  if(sources)
    set_source_files_properties(${sources} TARGET_DIRECTORY ${target}
                                PROPERTIES OBJECT_DEPENDS "${PELMO_FUEL_PASS}")
    # OBJECT_DEPENDS belongs to the source file of this directory, so every target here that
    # compiles the same file (an unmetered twin) waits for the pass file too. The Makefile
    # generator has no rule for that file outside the pass's own target: each such target needs
    # the target-level dependency, added once the directory has defined all its targets.
    get_directory_property(deferred _PELMO_PASS_USERS_DEFERRED)
    if(NOT deferred)
      set_directory_properties(PROPERTIES _PELMO_PASS_USERS_DEFERRED ON)
      cmake_language(DEFER CALL _pelmo_pass_users_depend_on_pass)
    endif()
  endif()

  if(type STREQUAL "STATIC_LIBRARY")
    set_property(TARGET ${target} APPEND PROPERTY INTERFACE_LINK_LIBRARIES
                 "$<LINK_ONLY:${PELMO_METERING_RUNTIME}>")
    set_property(TARGET ${target} APPEND PROPERTY INTERFACE_LINK_OPTIONS "LINKER:-z,now")
  else()
    set_property(TARGET ${target} APPEND PROPERTY LINK_LIBRARIES ${PELMO_METERING_RUNTIME})
    set_property(TARGET ${target} APPEND PROPERTY LINK_OPTIONS "LINKER:-z,now")
  endif()
endfunction()

# Adds the dependency on the pass's target to every target of the current directory that compiles
# a source file whose objects depend on the pass file.
function(_pelmo_pass_users_depend_on_pass)
  if(NOT TARGET fuel_pass)
    return()  # an installed package: the pass is a file, not a target of this build
  endif()
  get_directory_property(targets BUILDSYSTEM_TARGETS)
  foreach(t IN LISTS targets)
    get_target_property(sources ${t} SOURCES)
    if(NOT sources)
      continue()
    endif()
    list(FILTER sources EXCLUDE REGEX "^\\$<")
    foreach(source IN LISTS sources)
      get_source_file_property(depends "${source}" OBJECT_DEPENDS)
      if(depends AND "${PELMO_FUEL_PASS}" IN_LIST depends)
        add_dependencies(${t} fuel_pass)
        break()
      endif()
    endforeach()
  endforeach()
endfunction()
