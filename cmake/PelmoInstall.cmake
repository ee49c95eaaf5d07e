# Installation and the CMake package: pelmo_install_package(), called once at the end of the
# top-level CMakeLists.txt, after every target exists.
#
# Layout under the prefix (GNUInstallDirs):
#   bin/pelmo-run                          the reference host
#   bin/pelmo-bench                        batches of pelmo-run runs, their results and summaries
#   include/pelmo/...                      the public headers, rooted like src/ ("gpu/...")
#   lib/libpelmo_*.a                       the libraries (Pelmo::abi, ::common, ::metering, ::gpu,
#                                          ::challenges, ::challenges_metered, ::plugin_support)
#   lib/pelmo/libvector_search.so          the shipped plug-in
#   lib/pelmo/fuel_pass.so                 the metering pass (loaded by clang 19)
#   lib/pelmo/kernels/vector_search.so     the challenge's kernel module (and .ptx, with nvcc)
#   lib/pelmo/simdev/                      the simulated platform's six libraries and its core
#   lib/cmake/Pelmo/                       PelmoConfig.cmake, the exported targets, the functions
# The simulated libraries sit in a folder of their own so that an installation into a system
# prefix never puts a libcuda.so where the loader finds it for every program. Every installed
# binary finds its companions relative to itself; nothing refers to the build or source tree.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(PELMO_INSTALL_PACKAGE_DIR "${CMAKE_INSTALL_LIBDIR}/pelmo")
set(PELMO_INSTALL_INCLUDE_DIR "${CMAKE_INSTALL_INCLUDEDIR}/pelmo")
set(PELMO_INSTALL_CMAKE_DIR "${CMAKE_INSTALL_LIBDIR}/cmake/Pelmo")
# Relative to the package folder; pelmo-run looks for these relative to itself.
set(PELMO_INSTALL_PLUGIN_FILE "libvector_search.so")
set(PELMO_INSTALL_KERNELS_DIR "kernels")
set(PELMO_INSTALL_SIMDEV_DIR "simdev")

# The libraries of the package, by their names in this build; each is Pelmo::<name without
# "pelmo_"> here and in the installed package.
set(PELMO_PACKAGE_LIBRARIES pelmo_abi pelmo_common pelmo_metering pelmo_gpu pelmo_challenges
    pelmo_challenges_metered pelmo_plugin_support)

function(pelmo_install_package)
  set(source_root "${PROJECT_SOURCE_DIR}")
  # What `cmake --install` needs built, and only that: `cmake --build <dir> --target
  # pelmo_package` after scripts/run (which builds only a run's parts) or in a fresh folder.
  add_custom_target(pelmo_package)
  add_dependencies(pelmo_package ${PELMO_PACKAGE_LIBRARIES} pelmo-run vector_search
                   vector_search_kernels fuel_pass simdev_all)
  if(TARGET vector_search_kernels_ptx)
    add_dependencies(pelmo_package vector_search_kernels_ptx)
  endif()
  foreach(lib IN LISTS PELMO_PACKAGE_LIBRARIES)
    string(REGEX REPLACE "^pelmo_" "" short "${lib}")
    add_library(Pelmo::${short} ALIAS ${lib})
    set_target_properties(${lib} PROPERTIES EXPORT_NAME ${short})
  endforeach()

  install(TARGETS ${PELMO_PACKAGE_LIBRARIES} EXPORT PelmoTargets
          ARCHIVE DESTINATION "${CMAKE_INSTALL_LIBDIR}")
  install(TARGETS pelmo-run EXPORT PelmoTargets RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}")
  install(TARGETS pelmo-bench RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}")
  install(TARGETS pelmo-audit RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}")
  install(DIRECTORY "${source_root}/src/" DESTINATION "${PELMO_INSTALL_INCLUDE_DIR}"
          FILES_MATCHING PATTERN "*.h" PATTERN "*.inc"
          PATTERN "testing" EXCLUDE PATTERN "testdata" EXCLUDE PATTERN "solver" EXCLUDE)

  install(TARGETS vector_search LIBRARY DESTINATION "${PELMO_INSTALL_PACKAGE_DIR}")
  install(FILES "${PELMO_FUEL_PASS}" DESTINATION "${PELMO_INSTALL_PACKAGE_DIR}")
  install(TARGETS vector_search_kernels
          LIBRARY DESTINATION "${PELMO_INSTALL_PACKAGE_DIR}/${PELMO_INSTALL_KERNELS_DIR}")
  # What pelmo_add_kernel_module needs: the kernel headers and the challenge's kernel source.
  install(FILES "${source_root}/simdev/include/simdev/kernel.h"
                "${source_root}/simdev/include/simdev/device_metering.h"
                "${source_root}/simdev/include/simdev/clang_device.h"
                "${source_root}/simdev/include/simdev/module_abi.h"
          DESTINATION "${PELMO_INSTALL_INCLUDE_DIR}/simdev")
  install(FILES "${source_root}/kernels/vector_search.cu"
          DESTINATION "${PELMO_INSTALL_PACKAGE_DIR}/${PELMO_INSTALL_KERNELS_DIR}")
  if(PELMO_VECTOR_SEARCH_PTX)
    install(FILES "${PELMO_VECTOR_SEARCH_PTX}"
            DESTINATION "${PELMO_INSTALL_PACKAGE_DIR}/${PELMO_INSTALL_KERNELS_DIR}")
  endif()

  # The simulated libraries find the core beside them, in the build folder as in a copy or an
  # installation of it: $ORIGIN, never the build folder's absolute path.
  get_target_property(simdev_libraries simdev_all MANUALLY_ADDED_DEPENDENCIES)
  set(simdev_shared simdev_core)
  foreach(library IN LISTS simdev_libraries)
    get_target_property(type ${library} TYPE)
    if(type STREQUAL "SHARED_LIBRARY" AND NOT library STREQUAL "simdev_core")
      list(APPEND simdev_shared ${library})
    endif()
  endforeach()
  set_target_properties(${simdev_shared} PROPERTIES
    SKIP_BUILD_RPATH ON BUILD_WITH_INSTALL_RPATH ON INSTALL_RPATH "\$ORIGIN")
  install(TARGETS ${simdev_shared}
          LIBRARY DESTINATION "${PELMO_INSTALL_PACKAGE_DIR}/${PELMO_INSTALL_SIMDEV_DIR}")
  # Their versioned names, symbolic links beside them (pelmo_add_cuda_library).
  get_property(versioned_links GLOBAL PROPERTY PELMO_CUDA_VERSIONED_LINKS)
  set(simdev_versioned_links "")
  foreach(link IN LISTS versioned_links)
    cmake_path(GET link PARENT_PATH folder)
    if(folder STREQUAL PELMO_SIMDEV_LIB_DIR)
      list(APPEND simdev_versioned_links "${link}")
    endif()
  endforeach()
  install(FILES ${simdev_versioned_links}
          DESTINATION "${PELMO_INSTALL_PACKAGE_DIR}/${PELMO_INSTALL_SIMDEV_DIR}")

  install(EXPORT PelmoTargets NAMESPACE Pelmo:: DESTINATION "${PELMO_INSTALL_CMAKE_DIR}")
  set(config_dir "${PROJECT_BINARY_DIR}/cmake/package")
  configure_package_config_file("${source_root}/cmake/PelmoConfig.cmake.in"
    "${config_dir}/PelmoConfig.cmake"
    INSTALL_DESTINATION "${PELMO_INSTALL_CMAKE_DIR}"
    PATH_VARS PELMO_INSTALL_PACKAGE_DIR PELMO_INSTALL_INCLUDE_DIR CMAKE_INSTALL_BINDIR)
  write_basic_package_version_file("${config_dir}/PelmoConfigVersion.cmake"
    VERSION "${PROJECT_VERSION}" COMPATIBILITY SameMinorVersion)
  install(FILES "${config_dir}/PelmoConfig.cmake" "${config_dir}/PelmoConfigVersion.cmake"
                "${source_root}/cmake/PelmoMetering.cmake" "${source_root}/cmake/PelmoPlugin.cmake"
                "${source_root}/cmake/PelmoKernels.cmake" "${source_root}/cmake/PelmoPtxIsa.cmake"
                "${source_root}/cmake/PelmoAudit.cmake"
          DESTINATION "${PELMO_INSTALL_CMAKE_DIR}")
endfunction()
