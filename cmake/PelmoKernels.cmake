# Kernel modules: one CUDA C++ source, built as a host module for the simulated platform and, where
# nvcc is installed, as PTX for real GPUs.
#
#   pelmo_add_kernel_module(<target> SOURCES <file.cu>... [UNMETERED] [OUTPUT_DIRECTORY <dir>])
#
# <target>       a MODULE library: the host shared object that the simulated driver loads with
#                cuModuleLoad (by path) or cuModuleLoadData (its bytes). Its file is
#                <dir>/<name>.so, where <name> is the first source's file name without ".cu"; use
#                $<TARGET_FILE:<target>> for its path. The sources include "simdev/kernel.h" and
#                export their kernels and globals with SIMDEV_EXPORT_KERNEL / SIMDEV_EXPORT_GLOBAL.
#                They are compiled as one translation unit, in the order given (SOURCE <file.cu>
#                is accepted for a single source).
# Metering       unless UNMETERED: the module holds the device metering of
#                simdev/device_metering.h (its device counters, finalize_kernel) and its sources'
#                code is metered by the fuel pass, so the sources must not define finalize_kernel
#                or the finalize_* globals themselves. UNMETERED is for test doubles of a module.
# <target>_checked  with the tests (PELMO_BUILD_TESTS): the module with every load and store
#                checked by the simulator, <dir>/checked/<name>.so
# <target>_tsan  where the simulator has a ThreadSanitizer build (PELMO_SIMDEV_TSAN): the same
#                module compiled with -fsanitize=thread, <dir>/tsan/<name>.so
# <target>_ptx   where nvcc exists (PELMO_NVCC is found): a custom target, built by `all`, that
#                compiles the same sources for sm_90 into <dir>/<name>.ptx: a metered module
#                with clang's CUDA device compilation and the metering pass (the test
#                <target>.device_cost_tables checks that both builds meter the same blocks at
#                the same costs), an UNMETERED one with nvcc. Its path is the target property
#                PELMO_PTX_FILE of <target> (unset without nvcc).
# <dir>          defaults to the current binary directory.
#
# PELMO_CHALLENGE_KERNEL_SOURCE is the challenge's kernel source (generate_clusters,
# generate_vectors, evaluate_total_distance): list it first in SOURCES for a module that pelmo-run
# can load with --kernels and that holds a solver's own kernels too (examples/device_search).
#
# PELMO_KERNEL_HOST_ARCH is the -march of the host modules: by default `native` where the compiler
# takes it and the build is not a cross build, so that a kernel's loops use the vector
# instructions of the machine that builds and runs the simulator (on an older CPU a module so
# built may stop at an illegal instruction); empty for the compiler's default target. It changes
# no count: the device metering chooses its blocks and costs before any optimisation. The
# checking and ThreadSanitizer twins keep the default target: their instrumentation sees no
# masked or gathered vector access.
#
# PELMO_NVCC is the nvcc found (empty when none); PELMO_HAVE_NVCC is TRUE when it was found. nvcc
# is looked up on PATH and in /usr/local/cuda/bin; it is never required.

find_program(PELMO_NVCC nvcc HINTS ENV CUDA_PATH PATH_SUFFIXES bin
             PATHS /usr/local/cuda/bin /usr/local/cuda)
if(PELMO_NVCC)
  set(PELMO_HAVE_NVCC TRUE)
else()
  set(PELMO_HAVE_NVCC FALSE)
endif()

if(NOT DEFINED PELMO_KERNEL_HOST_ARCH)
  set(pelmo_kernel_host_arch_default "")
  if(NOT CMAKE_CROSSCOMPILING)
    include(CheckCXXCompilerFlag)
    check_cxx_compiler_flag(-march=native PELMO_COMPILER_TAKES_MARCH_NATIVE)
    if(PELMO_COMPILER_TAKES_MARCH_NATIVE)
      set(pelmo_kernel_host_arch_default native)
    endif()
  endif()
  set(PELMO_KERNEL_HOST_ARCH "${pelmo_kernel_host_arch_default}" CACHE STRING
      "-march of the simulated platform's kernel modules (empty: the compiler's default)")
endif()

# The compiler options of a host module's target, one space-separated string (empty for the
# compiler's default target): the -march, and, since with the machine's vectors a kernel's loop of
# a few hundred iterations runs 32 at a time and leaves up to 31 to a scalar tail, a vectorized
# tail (8 at a time). The simulated NVRTC builds its modules with the same string.
function(pelmo_kernel_host_target_flags out)
  set(flags "")
  if(PELMO_KERNEL_HOST_ARCH)
    set(flags "-march=${PELMO_KERNEL_HOST_ARCH} -mllvm -epilogue-vectorization-minimum-VF=8")
  endif()
  set(${out} "${flags}" PARENT_SCOPE)
endfunction()

# The kernel headers (simdev/kernel.h, simdev/device_metering.h, ...) and the challenge's kernel
# source, which a solver's module includes to hold the challenge's kernels beside its own. An
# installed package sets both before including this file.
if(NOT PELMO_KERNEL_INCLUDE_DIR)
  set(PELMO_KERNEL_INCLUDE_DIR "${CMAKE_CURRENT_LIST_DIR}/../simdev/include")
  get_filename_component(PELMO_KERNEL_INCLUDE_DIR "${PELMO_KERNEL_INCLUDE_DIR}" ABSOLUTE)
endif()
# Lowers the PTX ISA that a compiler declares to what the CUDA 12 generation's drivers accept;
# installed beside this file.
set(PELMO_PTX_ISA_SCRIPT "${CMAKE_CURRENT_LIST_DIR}/PelmoPtxIsa.cmake")
# Counts what device metering adds to a module's PTX, per block (in the source tree only).
set(PELMO_DEVICE_INSTRUCTIONS_SCRIPT
    "${CMAKE_CURRENT_LIST_DIR}/../bench/device_metering/instructions.sh")
if(NOT PELMO_CHALLENGE_KERNEL_SOURCE)
  get_filename_component(PELMO_CHALLENGE_KERNEL_SOURCE
                         "${CMAKE_CURRENT_LIST_DIR}/../kernels/vector_search.cu" ABSOLUTE)
endif()

function(pelmo_add_kernel_module target)
  cmake_parse_arguments(K "UNMETERED" "SOURCE;OUTPUT_DIRECTORY" "SOURCES" ${ARGN})
  set(sources ${K_SOURCE} ${K_SOURCES})
  if(K_UNPARSED_ARGUMENTS OR NOT sources)
    message(FATAL_ERROR "pelmo_add_kernel_module(${target} SOURCES <file.cu>... [UNMETERED] "
                        "[OUTPUT_DIRECTORY dir])")
  endif()
  pelmo_kernel_host_target_flags(host_target_flags)
  set(pelmo_kernel_host_arch_options "")
  if(host_target_flags)
    set(pelmo_kernel_host_arch_options "SHELL:${host_target_flags}")
  endif()
  set(absolute_sources "")
  foreach(file IN LISTS sources)
    get_filename_component(file "${file}" ABSOLUTE)
    list(APPEND absolute_sources "${file}")
  endforeach()
  list(GET absolute_sources 0 source)
  get_filename_component(name "${source}" NAME_WE)
  set(out_dir "${CMAKE_CURRENT_BINARY_DIR}")
  if(K_OUTPUT_DIRECTORY)
    set(out_dir "${K_OUTPUT_DIRECTORY}")
  endif()

  # One translation unit holds the whole module: the device metering (its counters, the commit and
  # finalize_kernel) first, then every source, which the annotation marks as the module's own code
  # for the metering pass. The host build compiles it as C++; relative includes of the sources keep
  # working and the compiler's dependency scan sees the real files.
  set(content "// Generated by pelmo_add_kernel_module; do not edit.\n")
  if(NOT K_UNMETERED)
    string(APPEND content "#include \"simdev/device_metering.h\"\n"
           "#pragma clang attribute push(__attribute__((annotate(\"pelmo.device_code\"))), "
           "apply_to = function)\n")
  endif()
  foreach(file IN LISTS absolute_sources)
    string(APPEND content "#include \"${file}\"\n")
  endforeach()
  if(NOT K_UNMETERED)
    string(APPEND content "#pragma clang attribute pop\n")
  endif()
  set(wrapper "${CMAKE_CURRENT_BINARY_DIR}/${target}_host_module.cc")
  file(CONFIGURE OUTPUT "${wrapper}" CONTENT "${content}")
  # The metered host module reads the built-in variables through getters and keeps complete and
  # base constructors apart, as clang's device compilation does: both builds then hand the pass
  # the same blocks at the same costs (the build's check compares their tables).
  set(metering_options "")
  set(metering_depends "")
  if(NOT K_UNMETERED)
    set(metering_options "-fpass-plugin=${PELMO_FUEL_PASS}" -fdeclspec
        -DPELMO_SIMDEV_BUILTIN_PROPERTIES "SHELL:-Xclang -mno-constructor-aliases")
    set(metering_depends "${PELMO_FUEL_PASS}")
  endif()
  add_library(${target} MODULE "${wrapper}")
  target_include_directories(${target} PRIVATE "${PELMO_KERNEL_INCLUDE_DIR}")
  # simdev/kernel.h needs C++20 (std::atomic_ref), whatever the project including this sets.
  target_compile_features(${target} PRIVATE cxx_std_20)
  # Kernels run per thread in a loop: optimise them even in debug builds, keep them private.
  target_compile_options(${target} PRIVATE -O2 ${pelmo_kernel_host_arch_options} -fvisibility=hidden
                         ${metering_options})
  set(host_costs "${CMAKE_CURRENT_BINARY_DIR}/${target}.host.costs")
  if(metering_depends)
    # The pass's table of the module's blocks, written as the module compiles; -fplugin loads
    # the pass early enough for clang to accept its option.
    target_compile_options(${target} PRIVATE "-fplugin=${PELMO_FUEL_PASS}"
                           "SHELL:-mllvm -fuel-device-cost-table=${host_costs}")
  endif()
  if(metering_depends)
    set_source_files_properties("${wrapper}" TARGET_DIRECTORY ${target} PROPERTIES
                                OBJECT_DEPENDS "${metering_depends}")
    if(TARGET fuel_pass)
      add_dependencies(${target} fuel_pass)
    endif()
  endif()
  # A module needs nothing but the C library; a sanitizer build leaves its runtime's symbols to
  # the executable that loads the module.
  if(NOT CMAKE_CXX_FLAGS MATCHES "-fsanitize")
    target_link_options(${target} PRIVATE "LINKER:--no-undefined")
  endif()
  set_target_properties(${target} PROPERTIES
    PREFIX "" OUTPUT_NAME "${name}" SUFFIX ".so"
    LIBRARY_OUTPUT_DIRECTORY "${out_dir}")

  # The checking twin, for tests: every load and store of the module's code goes through the
  # simulated driver's checker (simdev/kernel.h, "access checking"), which records accesses
  # outside live allocations, after a free or before a stream-ordered allocation as violations
  # and makes the context's error sticky. Its path is the target property
  # PELMO_CHECKED_MODULE_FILE.
  if(PELMO_BUILD_TESTS)
    # The twin's source depends on the pass. A metered module's wrapper does already; a module
    # without metering gets a copy of its own, since its other builds do not load the pass (and
    # Make cannot order a dependency on the pass for them).
    set(checked_wrapper "${wrapper}")
    if(K_UNMETERED)
      set(checked_wrapper "${CMAKE_CURRENT_BINARY_DIR}/${target}_checked_module.cc")
      file(CONFIGURE OUTPUT "${checked_wrapper}" CONTENT "${content}")
      set_source_files_properties("${checked_wrapper}" TARGET_DIRECTORY ${target}
                                  PROPERTIES OBJECT_DEPENDS "${PELMO_FUEL_PASS}")
    endif()
    add_library(${target}_checked MODULE "${checked_wrapper}")
    target_include_directories(${target}_checked PRIVATE "${PELMO_KERNEL_INCLUDE_DIR}")
    target_compile_features(${target}_checked PRIVATE cxx_std_20)
    target_compile_definitions(${target}_checked PRIVATE PELMO_SIMDEV_CHECKED=1)
    # The metering pass checks what the tracing leaves out (memory intrinsics, atomics, odd
    # sizes); a module built without metering loads it for those checks alone.
    set(checking_options "-fplugin=${PELMO_FUEL_PASS}" "SHELL:-mllvm -fuel-kernel-access-checks")
    if(K_UNMETERED)
      list(APPEND checking_options "-fpass-plugin=${PELMO_FUEL_PASS}"
           "SHELL:-mllvm -fuel-checks-only")
    endif()
    target_compile_options(${target}_checked PRIVATE -O2 -fvisibility=hidden ${metering_options}
        ${checking_options} -fsanitize-coverage=inline-8bit-counters,trace-loads,trace-stores)
    if(TARGET fuel_pass)
      add_dependencies(${target}_checked fuel_pass)
    endif()
    if(NOT CMAKE_CXX_FLAGS MATCHES "-fsanitize")
      target_link_options(${target}_checked PRIVATE "LINKER:--no-undefined")
    endif()
    set_target_properties(${target}_checked PROPERTIES
      PREFIX "" OUTPUT_NAME "${name}" SUFFIX ".so"
      LIBRARY_OUTPUT_DIRECTORY "${out_dir}/checked")
    set_target_properties(${target} PROPERTIES
      PELMO_CHECKED_MODULE_FILE "${out_dir}/checked/${name}.so")
  endif()

  # The ThreadSanitizer twin, for tests run against the simulator's TSan build: the kernels'
  # accesses are instrumented too, so unordered kernels on one buffer are reported like any other
  # race. Its path is the target property PELMO_TSAN_MODULE_FILE.
  if(PELMO_SIMDEV_TSAN)
    add_library(${target}_tsan MODULE "${wrapper}")
    target_include_directories(${target}_tsan PRIVATE "${PELMO_KERNEL_INCLUDE_DIR}")
    target_compile_features(${target}_tsan PRIVATE cxx_std_20)
    target_compile_options(${target}_tsan PRIVATE ${PELMO_TSAN_COMPILE_OPTIONS} -fvisibility=hidden
                           ${metering_options})
    if(metering_depends AND TARGET fuel_pass)
      add_dependencies(${target}_tsan fuel_pass)
    endif()
    set_target_properties(${target}_tsan PROPERTIES
      PREFIX "" OUTPUT_NAME "${name}" SUFFIX ".so"
      LIBRARY_OUTPUT_DIRECTORY "${out_dir}/tsan")
    set_target_properties(${target} PROPERTIES PELMO_TSAN_MODULE_FILE "${out_dir}/tsan/${name}.so")
  endif()

  if(PELMO_NVCC)
    # The PTX ISA pinned to what the CUDA 12 generation's drivers accept (cmake/PelmoPtxIsa.cmake).
    set(PELMO_PTX_ISA_VERSION 8.0)
    set(ptx "${out_dir}/${name}.ptx")
    set(device_wrapper "${CMAKE_CURRENT_BINARY_DIR}/${target}_module.cu")
    file(CONFIGURE OUTPUT "${device_wrapper}" CONTENT "${content}")
    set(kernel_headers "${PELMO_KERNEL_INCLUDE_DIR}/simdev/kernel.h"
        "${PELMO_KERNEL_INCLUDE_DIR}/simdev/device_metering.h"
        "${PELMO_KERNEL_INCLUDE_DIR}/simdev/clang_device.h")
    if(K_UNMETERED)
      add_custom_command(
        OUTPUT "${ptx}"
        COMMAND "${PELMO_NVCC}" -ptx -arch=sm_90 -std=c++17 "-I${PELMO_KERNEL_INCLUDE_DIR}"
                -MD -MF "${ptx}.d" "${device_wrapper}" -o "${ptx}"
        COMMAND "${CMAKE_COMMAND}" "-DPTX=${ptx}" "-DISA=${PELMO_PTX_ISA_VERSION}"
                -P "${PELMO_PTX_ISA_SCRIPT}"
        DEPENDS ${absolute_sources} ${kernel_headers} "${PELMO_PTX_ISA_SCRIPT}"
        DEPFILE "${ptx}.d"
        COMMENT "Compiling ${name}.cu to PTX (sm_90)"
        VERBATIM)
    else()
      # A metered module's PTX comes from clang's own CUDA device compilation with the metering
      # pass (no CUDA headers: simdev/clang_device.h maps the device API), the same pass at the
      # same point as the host module's.
      set(ptx_costs "${CMAKE_CURRENT_BINARY_DIR}/${target}.ptx.costs")
      add_custom_command(
        OUTPUT "${ptx}" "${ptx_costs}"
        COMMAND "${CMAKE_CXX_COMPILER}" -x cuda -nocudainc -nocudalib --cuda-device-only
                --cuda-gpu-arch=sm_90 -Wno-unknown-cuda-version -DPELMO_KERNEL_CLANG_DEVICE
                -std=c++17 -O2 -S "-I${PELMO_KERNEL_INCLUDE_DIR}"
                "-fplugin=${PELMO_FUEL_PASS}" "-fpass-plugin=${PELMO_FUEL_PASS}"
                -mllvm "-fuel-device-cost-table=${ptx_costs}"
                -MD -MF "${ptx}.d" "${device_wrapper}" -o "${ptx}"
        COMMAND "${CMAKE_COMMAND}" "-DPTX=${ptx}" "-DISA=${PELMO_PTX_ISA_VERSION}"
                -P "${PELMO_PTX_ISA_SCRIPT}"
        DEPENDS ${absolute_sources} ${kernel_headers} "${PELMO_FUEL_PASS}"
                "${PELMO_PTX_ISA_SCRIPT}"
        DEPFILE "${ptx}.d"
        COMMENT "Compiling ${name}.cu to metered PTX (sm_90)"
        VERBATIM)
      # A sanitizer build's host module carries the sanitizer's checks from the front end on,
      # blocks that the PTX never has: the tables are compared in the other builds.
      if(PELMO_BUILD_TESTS AND NOT CMAKE_CXX_FLAGS MATCHES "-fsanitize")
        # One counting rule: both builds meter the same blocks at the same costs.
        add_test(NAME ${target}.device_cost_tables
                 COMMAND "${CMAKE_COMMAND}" -E compare_files "${host_costs}" "${ptx_costs}")
        set_tests_properties(${target}.device_cost_tables PROPERTIES LABELS metering)
        # A block without a commit adds at most its add and its exclusive or to the PTX.
        if(EXISTS "${PELMO_DEVICE_INSTRUCTIONS_SCRIPT}")
          add_test(NAME ${target}.device_block_instructions
                   COMMAND "${PELMO_DEVICE_INSTRUCTIONS_SCRIPT}" --max-added 2
                           "${CMAKE_CXX_COMPILER}" "${PELMO_FUEL_PASS}"
                           "${PELMO_KERNEL_INCLUDE_DIR}" "${device_wrapper}" "" ""
                           "${CMAKE_CURRENT_BINARY_DIR}/${target}_block_instructions")
          set_tests_properties(${target}.device_block_instructions PROPERTIES LABELS metering)
        endif()
      endif()
    endif()
    add_custom_target(${target}_ptx ALL DEPENDS "${ptx}")
    if(TARGET fuel_pass AND NOT K_UNMETERED)
      add_dependencies(${target}_ptx fuel_pass)
    endif()
    set_target_properties(${target} PROPERTIES PELMO_PTX_FILE "${ptx}")
    # Every PTX file of the build, for the test that assembles them with ptxas.
    set_property(GLOBAL APPEND PROPERTY PELMO_PTX_FILES "${ptx}")
    set_property(GLOBAL APPEND PROPERTY PELMO_PTX_TARGETS ${target}_ptx)
  endif()
endfunction()
