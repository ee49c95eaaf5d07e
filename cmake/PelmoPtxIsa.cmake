# Pins the PTX ISA version of a PTX file in place:
#   cmake -DPTX=<file> -DISA=<major.minor> -P PelmoPtxIsa.cmake
# nvcc writes the ISA of its own release (9.0 for CUDA 13), which drivers of the CUDA 12
# generation refuse to JIT. The kernels use nothing newer than ISA 8.0 (what CUDA 12.0's driver
# accepts); the declared version is lowered to ISA, and ptxas then checks every instruction of the
# file against it (the conformance tests assemble every PTX file of the build). A file that
# declares no version, or an older one than ISA, is left as it is or refused.
if(NOT PTX OR NOT ISA)
  message(FATAL_ERROR "PelmoPtxIsa.cmake: PTX and ISA are required")
endif()
file(READ "${PTX}" text)
string(REGEX MATCH "\n\\.version ([0-9]+\\.[0-9]+)\n" line "${text}")
if(NOT line)
  message(FATAL_ERROR "${PTX}: no .version directive")
endif()
if(CMAKE_MATCH_1 VERSION_GREATER ISA)
  string(REPLACE "${line}" "\n.version ${ISA}\n" text "${text}")
  file(WRITE "${PTX}" "${text}")
endif()
