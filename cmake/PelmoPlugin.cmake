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

# What a plug-in is compiled with, whatever its project's build type: the package's pinned flags,
# placed after the build type's flags (the last -O wins). Fuel counts the instructions of the code
# as compiled, so these make it a property of the source. An override (a per-source or per-target
# option, or C++ flags that change code generation) is refused when the project is configured.
set(PELMO_PLUGIN_PINNED_FLAGS -O2 -g -DNDEBUG)
if(NOT DEFINED PELMO_PACKAGE_VERSION)
  set(PELMO_PACKAGE_VERSION "${PROJECT_VERSION}")
endif()
# Paths that must not reach a plug-in's bytes: the package's installation (or this project's
# source tree) and the project's build tree. The plug-in's own source root is the third.
if(NOT DEFINED PELMO_PACKAGE_PREFIX)
  get_filename_component(PELMO_PACKAGE_PREFIX "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)
endif()

# Flags of the project's own C++ flags (CMAKE_CXX_FLAGS and those of the build type) that leave a
# plug-in's code as the pinned flags make it: optimisation levels and NDEBUG (overridden by the
# pinned flags), debug information, and the sanitizers of a sanitizer build.
set(_pelmo_harmless_flags_regex
    "^(-O[0-3sz]?|-g[0-3]?|-DNDEBUG|-fsanitize=.*|-fno-sanitize[=-].*|-fsanitize-.*|-fno-omit-frame-pointer|-fdiagnostics-.*|-fcolor-diagnostics|-W.*|-pipe)$")

function(_pelmo_check_plugin_flags target)
  set(refused "")
  string(TOUPPER "${CMAKE_BUILD_TYPE}" config)
  separate_arguments(flags UNIX_COMMAND "${CMAKE_CXX_FLAGS} ${CMAKE_CXX_FLAGS_${config}}")
  foreach(flag IN LISTS flags)
    if(NOT flag MATCHES "${_pelmo_harmless_flags_regex}")
      list(APPEND refused "CMAKE_CXX_FLAGS: ${flag}")
    endif()
  endforeach()
  get_target_property(options ${target} COMPILE_OPTIONS)
  get_target_property(pinned ${target} _PELMO_PINNED_OPTIONS)
  # Options added after the pinned ones may only be those that leave the code as it is (debug
  # information, warnings, sanitizers).
  if(options AND NOT options STREQUAL pinned)
    list(LENGTH pinned pinned_count)
    list(SUBLIST options 0 ${pinned_count} head)
    set(extra_refused FALSE)
    if(NOT head STREQUAL pinned)
      set(extra_refused TRUE)
    else()
      list(SUBLIST options ${pinned_count} -1 extra)
      foreach(flag IN LISTS extra)
        if(NOT flag MATCHES "${_pelmo_harmless_flags_regex}" OR flag MATCHES "^-O")
          set(extra_refused TRUE)
        endif()
      endforeach()
    endif()
    if(extra_refused)
      list(APPEND refused "target_compile_options(${target} ...)")
    endif()
  endif()
  foreach(property COMPILE_DEFINITIONS COMPILE_FEATURES)
    get_target_property(value ${target} ${property})
    if(value)
      list(APPEND refused "${property} of ${target}")
    endif()
  endforeach()
  get_target_property(sources ${target} SOURCES)
  foreach(source IN LISTS sources)
    foreach(property COMPILE_OPTIONS COMPILE_FLAGS COMPILE_DEFINITIONS)
      get_source_file_property(value "${source}" TARGET_DIRECTORY ${target} ${property})
      if(value)
        list(APPEND refused "${property} of ${source}")
      endif()
    endforeach()
  endforeach()
  if(refused)
    list(JOIN refused "\n  " refused)
    message(FATAL_ERROR "pelmo_add_plugin(${target}): a plug-in is compiled with the package's "
                        "pinned flags (${PELMO_PLUGIN_PINNED_FLAGS}) so that its fuel is a property "
                        "of its source; these would change its code and are refused:\n  ${refused}")
  endif()
endfunction()

# pelmo_plugin_build_note(<target> [FLAGS <flags>...]): the build note of a plug-in, an ELF note
# section `.note.pelmo.build`, note name "Pelmo", type 1, whose descriptor is UTF-8 text of
# key=value lines: package_version, compiler, flags, fuel_seed. FLAGS are the flags its sources
# are compiled with, by default the pinned flags of pelmo_add_plugin.
function(pelmo_plugin_build_note target)
  cmake_parse_arguments(N "" "" "FLAGS" ${ARGN})
  if(NOT N_FLAGS)
    set(N_FLAGS ${PELMO_PLUGIN_PINNED_FLAGS})
  endif()
  list(JOIN N_FLAGS " " flags)
  string(APPEND flags " -mllvm -inline-threshold=${PELMO_METERED_INLINE_THRESHOLD}")
  set(lines "package_version=${PELMO_PACKAGE_VERSION}"
            "compiler=${CMAKE_CXX_COMPILER_ID} ${CMAKE_CXX_COMPILER_VERSION}"
            "flags=${flags}" "fuel_seed=${PELMO_FUEL_SEED}")
  set(text "")
  set(length 0)
  foreach(line IN LISTS lines)
    string(FIND "${line}" "\"" quote)
    string(FIND "${line}" "\\" backslash)
    if(NOT quote EQUAL -1 OR NOT backslash EQUAL -1)
      message(FATAL_ERROR "pelmo_add_plugin(${target}): the build note cannot hold `${line}`")
    endif()
    string(APPEND text "${line}\\n")
    string(LENGTH "${line}" n)
    math(EXPR length "${length} + ${n} + 1")
  endforeach()
  # The array below holds the text and its terminating zero in whole 4-byte words, and the note's
  # padding must be exactly that: a text of a multiple of 4 bytes gets one more line feed.
  math(EXPR remainder "${length} % 4")
  if(remainder EQUAL 0)
    string(APPEND text "\\n")
    math(EXPR length "${length} + 1")
  endif()
  set(note "${CMAKE_CURRENT_BINARY_DIR}/${target}_build_note.cc")
  file(CONFIGURE OUTPUT "${note}" @ONLY CONTENT [=[
// The build note of @target@, made by pelmo_add_plugin.
namespace {
struct BuildNote {
  unsigned name_size, descriptor_size, type;
  char name[8];
  char descriptor[(@length@ + 4) / 4 * 4];  // the text, then zeros to a multiple of 4
};
[[gnu::section(".note.pelmo.build"), gnu::used, gnu::aligned(4)]]
const BuildNote build_note = {6, @length@, 1, "Pelmo", "@text@"};
}  // namespace
]=])
  # Data of the package's, not of the plug-in's source: compiled apart, without the metering (which
  # refuses a note section in metered code), without debug information (no build paths) and
  # without a sanitizer (whose red zones around a global would break the note's layout).
  add_library(${target}_build_note OBJECT "${note}")
  set_target_properties(${target}_build_note PROPERTIES POSITION_INDEPENDENT_CODE ON)
  target_compile_options(${target}_build_note PRIVATE -g0 -fno-sanitize=all)
  target_sources(${target} PRIVATE $<TARGET_OBJECTS:${target}_build_note>)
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
  # The same bytes from any checkout, build folder and package prefix: the three paths are mapped
  # to fixed names in debug information, __FILE__ and source locations; the build id is a hash of
  # the contents.
  target_compile_options(${name} PRIVATE ${PELMO_PLUGIN_PINNED_FLAGS}
    "-ffile-prefix-map=${PELMO_PACKAGE_PREFIX}=/pelmo"
    "-ffile-prefix-map=${CMAKE_BINARY_DIR}=/build"
    "-ffile-prefix-map=${CMAKE_CURRENT_SOURCE_DIR}=/plugin")
  target_link_options(${name} PRIVATE "LINKER:--build-id=sha1")
  get_target_property(pinned ${name} COMPILE_OPTIONS)
  set_target_properties(${name} PROPERTIES _PELMO_PINNED_OPTIONS "${pinned}")
  pelmo_plugin_build_note(${name})
  cmake_language(EVAL CODE "cmake_language(DEFER CALL _pelmo_check_plugin_flags [[${name}]])")
  # Every linked plug-in is audited (cmake/PelmoAudit.cmake); a refused one fails the build.
  pelmo_audit_after_link(${name})
endfunction()
