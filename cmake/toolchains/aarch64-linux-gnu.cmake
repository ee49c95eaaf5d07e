# Cross build for Linux on AArch64 with clang 19 and Debian 12's arm64 cross libraries:
#   apt-get install libc6-dev-arm64-cross libstdc++-12-dev-arm64-cross libgcc-12-dev-arm64-cross lld-19
# plus an arm64 zlib in PELMO_AARCH64_EXTRA_ROOT (scripts/cross-check puts Debian's zlib1g-dev:arm64
# there without changing dpkg's architectures).
#
# No CMAKE_SYSROOT: Debian's cross packages are not laid out as a sysroot (libc and libstdc++ live in
# /usr/aarch64-linux-gnu, the GCC runtime in /usr/lib/gcc-cross/aarch64-linux-gnu/12), and clang
# finds that layout by itself from the target triple. --sysroot would hide the C++ headers.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(PELMO_AARCH64_TRIPLE aarch64-linux-gnu)
set(CMAKE_C_COMPILER clang-19)
set(CMAKE_CXX_COMPILER clang++-19)
set(CMAKE_C_COMPILER_TARGET ${PELMO_AARCH64_TRIPLE})
set(CMAKE_CXX_COMPILER_TARGET ${PELMO_AARCH64_TRIPLE})
# lld links for any target; CMake 3.25 has no CMAKE_LINKER_TYPE yet.
set(CMAKE_EXE_LINKER_FLAGS_INIT -fuse-ld=lld)
set(CMAKE_SHARED_LINKER_FLAGS_INIT -fuse-ld=lld)
set(CMAKE_MODULE_LINKER_FLAGS_INIT -fuse-ld=lld)

# Headers and libraries found by find_* come from the target's folders only (programs from the
# build machine). The cache variable keeps its value in try_compile projects too.
set(PELMO_AARCH64_EXTRA_ROOT /usr/local/${PELMO_AARCH64_TRIPLE} CACHE PATH
    "Extra root of arm64 libraries (include/, lib/) not shipped as Debian cross packages")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES PELMO_AARCH64_EXTRA_ROOT)
set(CMAKE_FIND_ROOT_PATH /usr/${PELMO_AARCH64_TRIPLE} ${PELMO_AARCH64_EXTRA_ROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
# Header-only packages (nlohmann/json) are found through the build machine's CMake config files.
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)

# Programs built for the target run under qemu-user where the build machine is not AArch64.
find_program(PELMO_QEMU_AARCH64 qemu-aarch64)
if(PELMO_QEMU_AARCH64)
  set(CMAKE_CROSSCOMPILING_EMULATOR "${PELMO_QEMU_AARCH64};-L;/usr/${PELMO_AARCH64_TRIPLE}")
endif()
