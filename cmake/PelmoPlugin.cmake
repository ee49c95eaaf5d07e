# Solver plug-ins: pelmo_add_plugin(<name> SOURCES <files>... [LIBS <libs>...]).
#
# Makes lib<name>.so, a plug-in that a host loads like libvector_search.so:
#   * every source is metered code (pelmo_metered, cmake/PelmoMetering.cmake; block constants
#     follow the sources' paths relative to the calling directory), and so are the
#     challenge library and the entry support (hyperparameter reader) it links;
#   * it links the GPU access layer (Pelmo::gpu), whose cuBLAS wrappers charge __gravik_fuel_used;
#   * hidden visibility and the plug-in's version script leave exactly the interface of
#     src/abi/exports.inc (entry_point, help and the nine counters) in its dynamic symbol table;
#   * the host's allocation primitives stay undefined and are bound when the host loads it.
# The sources define entry_point and help (extern "C", default visibility; help noexcept), for
# instance through pelmo::plugin::call_solver (plugin/boundary.h). LIBS are linked privately.
#
# The same function serves a build of this project and a project that uses the installed package
# (find_package(Pelmo CONFIG)); both name the libraries Pelmo::<name>. Metered code must be
# compiled by clang 19, whose optimiser loads the metering pass.

# The plug-in's exported interface is one list, src/abi/exports.inc (an installed package reads
# its installed copy). From it come
#   PELMO_PLUGIN_FUNCTIONS                the exported functions
#   PELMO_PLUGIN_COUNTERS                 the exported counters (`__<name>`)
#   PELMO_PLUGIN_COUNTERS_OF_<owner>      those that <owner> (metering, gpu) defines
#   PELMO_PLUGIN_EXPORTS_MAP              the version script that exports exactly these
# and pelmo_plugin_exports(<target>), which links a shared library with that interface.
include("${CMAKE_CURRENT_LIST_DIR}/PelmoAudit.cmake")

if(NOT DEFINED PELMO_EXPORTS_LIST)
  get_filename_component(PELMO_EXPORTS_LIST "${CMAKE_CURRENT_LIST_DIR}/../src/abi/exports.inc"
                         ABSOLUTE)
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${PELMO_EXPORTS_LIST}")
file(STRINGS "${PELMO_EXPORTS_LIST}" _pelmo_export_lines REGEX "^PELMO_EXPORTED_[A-Z]+\\(")
set(PELMO_PLUGIN_FUNCTIONS "")
set(PELMO_PLUGIN_COUNTERS "")
set(_pelmo_owners "")
foreach(_line IN LISTS _pelmo_export_lines)
  if(_line MATCHES "^PELMO_EXPORTED_FUNCTION\\(([A-Za-z_0-9]+)\\)")
    list(APPEND PELMO_PLUGIN_FUNCTIONS "${CMAKE_MATCH_1}")
  elseif(_line MATCHES "^PELMO_EXPORTED_COUNTER\\([^,]+, *([A-Za-z_0-9]+), *([a-z]+),")
    set(_word "__${CMAKE_MATCH_1}")
    set(_owner "${CMAKE_MATCH_2}")
    list(APPEND PELMO_PLUGIN_COUNTERS "${_word}")
    if(NOT _owner IN_LIST _pelmo_owners)
      list(APPEND _pelmo_owners "${_owner}")
      set(PELMO_PLUGIN_COUNTERS_OF_${_owner} "")
    endif()
    list(APPEND PELMO_PLUGIN_COUNTERS_OF_${_owner} "${_word}")
  else()
    message(FATAL_ERROR "${PELMO_EXPORTS_LIST}: cannot read the entry `${_line}`")
  endif()
endforeach()

set(PELMO_PLUGIN_EXPORTS_MAP "${CMAKE_BINARY_DIR}/pelmo_plugin_exports.map")
list(JOIN PELMO_PLUGIN_FUNCTIONS ";\n    " _pelmo_functions)
list(JOIN PELMO_PLUGIN_COUNTERS ";\n    " _pelmo_counters)
file(CONFIGURE OUTPUT "${PELMO_PLUGIN_EXPORTS_MAP}" @ONLY CONTENT [[
/* The plug-in's whole dynamic interface, made from @PELMO_EXPORTS_LIST@. */
{
  global:
    @_pelmo_functions@;
    @_pelmo_counters@;
  local:
    *;
};
]])

# Links <target> (a shared library whose sources define the exported functions) so that its
# dynamic symbol table holds exactly the plug-in's interface. The counters live in archives that
# nothing in the library need reference, so they are pulled in by name.
function(pelmo_plugin_exports target)
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS "${PELMO_PLUGIN_EXPORTS_MAP}")
  target_link_options(${target} PRIVATE "LINKER:--version-script=${PELMO_PLUGIN_EXPORTS_MAP}")
  foreach(word IN LISTS PELMO_PLUGIN_COUNTERS)
    target_link_options(${target} PRIVATE "LINKER:--undefined=${word}")
  endforeach()
endfunction()

function(pelmo_add_plugin name)
  cmake_parse_arguments(P "" "" "SOURCES;LIBS" ${ARGN})
  if(P_UNPARSED_ARGUMENTS OR NOT P_SOURCES)
    message(FATAL_ERROR "pelmo_add_plugin(<name> SOURCES <files>... [LIBS <libs>...])")
  endif()
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang" OR NOT CMAKE_CXX_COMPILER_VERSION MATCHES "^19\\.")
    message(FATAL_ERROR "pelmo_add_plugin(${name}): the metering pass is a clang 19 plugin, but "
                        "the C++ compiler is ${CMAKE_CXX_COMPILER_ID} ${CMAKE_CXX_COMPILER_VERSION}; "
                        "configure a new build folder with -DCMAKE_CXX_COMPILER=clang++-19 "
                        "(a folder keeps the compiler it was first configured with)")
  endif()
  add_library(${name} SHARED ${P_SOURCES})
  target_link_libraries(${name} PRIVATE Pelmo::plugin_support Pelmo::challenges_metered
                        Pelmo::gpu Pelmo::abi ${P_LIBS})
  set_target_properties(${name} PROPERTIES
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
  pelmo_plugin_exports(${name})
  # The plug-in's block constants follow its paths relative to the directory that defines it, so
  # the same sources give the same signature in this project and in a project of their own.
  pelmo_metered(${name} SOURCE_ROOT "${CMAKE_CURRENT_SOURCE_DIR}")
  # Every linked plug-in is audited (cmake/PelmoAudit.cmake); a refused one fails the build.
  pelmo_audit_after_link(${name})
endfunction()
