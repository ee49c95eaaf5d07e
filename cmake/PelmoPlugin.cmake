# Solver plug-ins: pelmo_add_plugin(<name> SOURCES <files>... [LIBS <libs>...]).
#
# Makes lib<name>.so, a plug-in that a host loads like libvector_search.so:
#   * every source is metered code (pelmo_metered, cmake/PelmoMetering.cmake; block constants
#     follow the sources' paths relative to the calling directory), and so are the
#     challenge library and the entry support (hyperparameter reader) it links;
#   * it links the GPU access layer (Pelmo::gpu), whose cuBLAS wrappers charge __gravik_fuel_used;
#   * hidden visibility and the plug-in's version script leave exactly entry_point, help and the
#     nine counters in its dynamic symbol table; the counters live in archives that nothing need
#     reference, so they are pulled in by name;
#   * the host's allocation primitives stay undefined and are bound when the host loads it.
# The sources define entry_point and help (extern "C", default visibility; help noexcept), for
# instance through pelmo::plugin::call_solver (plugin/boundary.h). LIBS are linked privately.
#
# The same function serves a build of this project and a project that uses the installed package
# (find_package(Pelmo CONFIG)); both name the libraries Pelmo::<name>. Metered code must be
# compiled by clang 19, whose optimiser loads the metering pass.

if(NOT DEFINED PELMO_PLUGIN_EXPORTS_MAP)
  get_filename_component(PELMO_PLUGIN_EXPORTS_MAP
                         "${CMAKE_CURRENT_LIST_DIR}/../src/plugin/exports.map" ABSOLUTE)
endif()

# The counters of the version script: every `__name;` line.
file(STRINGS "${PELMO_PLUGIN_EXPORTS_MAP}" _pelmo_counter_lines REGEX "^ *__[a-z_]+;")
set(PELMO_PLUGIN_COUNTERS "")
foreach(_line IN LISTS _pelmo_counter_lines)
  string(REGEX MATCH "__[a-z_]+" _word "${_line}")
  list(APPEND PELMO_PLUGIN_COUNTERS "${_word}")
endforeach()

function(pelmo_add_plugin name)
  cmake_parse_arguments(P "" "" "SOURCES;LIBS" ${ARGN})
  if(P_UNPARSED_ARGUMENTS OR NOT P_SOURCES)
    message(FATAL_ERROR "pelmo_add_plugin(<name> SOURCES <files>... [LIBS <libs>...])")
  endif()
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang" OR NOT CMAKE_CXX_COMPILER_VERSION MATCHES "^19\\.")
    message(FATAL_ERROR "pelmo_add_plugin(${name}): the metering pass is a clang 19 plugin, but "
                        "the C++ compiler is ${CMAKE_CXX_COMPILER_ID} ${CMAKE_CXX_COMPILER_VERSION}; "
                        "configure with -DCMAKE_CXX_COMPILER=clang++-19")
  endif()
  add_library(${name} SHARED ${P_SOURCES})
  target_link_libraries(${name} PRIVATE Pelmo::plugin_support Pelmo::challenges_metered
                        Pelmo::gpu Pelmo::abi ${P_LIBS})
  set_target_properties(${name} PROPERTIES
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON
    LINK_DEPENDS "${PELMO_PLUGIN_EXPORTS_MAP}")
  target_link_options(${name} PRIVATE "LINKER:--version-script=${PELMO_PLUGIN_EXPORTS_MAP}")
  foreach(word IN LISTS PELMO_PLUGIN_COUNTERS)
    target_link_options(${name} PRIVATE "LINKER:--undefined=${word}")
  endforeach()
  # The plug-in's block constants follow its paths relative to the directory that defines it, so
  # the same sources give the same signature in this project and in a project of their own.
  pelmo_metered(${name} SOURCE_ROOT "${CMAKE_CURRENT_SOURCE_DIR}")
endfunction()
