// Types of the CUDA runtime API, declared by us after NVIDIA's published interface (CUDA 12).
//
// As in NVIDIA's interface, the runtime's stream, event, graph, function, kernel, memory-pool
// and user-object handles are the driver's own types (a `cudaStream_t` is a `CUstream`), so the
// two APIs can be mixed. The shared library data types (`cudaDataType`, `libraryPropertyType`)
// live here too; cuBLAS, cuBLASLt and cuRAND reuse them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "gpu/driver/sys/types.h"

namespace pelmo::gpu::runtime::sys {

using std::size_t;

// The status enum; its enumerators live in status.h.
enum cudaError : int;
using cudaError_t = cudaError;

using driver::sys::CUuuid_st;
using cudaUUID_t = driver::sys::CUuuid;
using cudaStream_t = driver::sys::CUstream;
using cudaEvent_t = driver::sys::CUevent;
using cudaGraph_t = driver::sys::CUgraph;
using cudaGraphNode_t = driver::sys::CUgraphNode;
using cudaGraphExec_t = driver::sys::CUgraphExec;
using cudaFunction_t = driver::sys::CUfunction;
using cudaKernel_t = driver::sys::CUkernel;
using cudaMemPool_t = driver::sys::CUmemoryPool;
using cudaUserObject_t = driver::sys::CUuserObject;

using cudaTextureObject_t = unsigned long long;
using cudaSurfaceObject_t = unsigned long long;
using cudaGraphConditionalHandle = unsigned long long;

// Runtime-only opaque handles.
struct cudaArray;
// Each tag is its own incomplete type, so passing a mipmapped array where a plain array is
// expected fails to compile, which `void*` handles would let through.
struct cudaMipmappedArray;
struct cudaGraphicsResource;
struct CUexternalMemory_st;
struct CUexternalSemaphore_st;
struct cudaAsyncCallbackEntry;
using cudaArray_t = cudaArray*;
using cudaArray_const_t = const cudaArray*;
using cudaMipmappedArray_t = cudaMipmappedArray*;
using cudaMipmappedArray_const_t = const cudaMipmappedArray*;
using cudaGraphicsResource_t = cudaGraphicsResource*;
using cudaExternalMemory_t = CUexternalMemory_st*;
using cudaExternalSemaphore_t = CUexternalSemaphore_st*;
using cudaAsyncCallbackHandle_t = cudaAsyncCallbackEntry*;

// Records passed only by pointer.
struct cudaArrayMemoryRequirements;
// Without a definition here, `sizeof`, member access and by-value copies of these records do not
// compile; only their addresses can travel through these types.
struct cudaArraySparseProperties;
struct cudaExternalMemoryMipmappedArrayDesc;
struct cudaExternalSemaphoreHandleDesc;
struct cudaExternalSemaphoreSignalNodeParams;
struct cudaExternalSemaphoreSignalParams;
struct cudaExternalSemaphoreWaitNodeParams;
struct cudaExternalSemaphoreWaitParams;
struct cudaGraphEdgeData_st;
struct cudaGraphExecUpdateResultInfo_st;
struct cudaGraphInstantiateParams_st;
struct cudaGraphNodeParams;
struct cudaHostNodeParams;
struct cudaKernelNodeParams;
struct cudaLaunchConfig_st;
struct cudaLaunchParams;
struct cudaMemAccessDesc;
struct cudaMemAllocNodeParams;
struct cudaMemPoolProps;
struct cudaMemPoolPtrExportData;
struct cudaMemcpy3DParms;
struct cudaMemcpy3DPeerParms;
struct cudaMemsetParams;
struct cudaPointerAttributes;
struct cudaResourceDesc;
struct cudaResourceViewDesc;
struct cudaTextureDesc;
// The keyword must stay `union`: a later definition under another class key would be ill-formed.
union cudaLaunchAttributeValue;
struct cudaAsyncNotificationInfo;
using cudaGraphEdgeData = cudaGraphEdgeData_st;
using cudaGraphExecUpdateResultInfo = cudaGraphExecUpdateResultInfo_st;
using cudaGraphInstantiateParams = cudaGraphInstantiateParams_st;
using cudaLaunchConfig_t = cudaLaunchConfig_st;
using cudaAsyncNotificationInfo_t = cudaAsyncNotificationInfo;

// Enumerations. Values are NVIDIA's.
enum cudaMemcpyKind : int {
  cudaMemcpyHostToHost = 0,
  cudaMemcpyHostToDevice = 1,
  cudaMemcpyDeviceToHost = 2,
  cudaMemcpyDeviceToDevice = 3,
  // Leaves the direction to the runtime, which infers it from the two pointers; this needs unified
  // addressing.
  cudaMemcpyDefault = 4,
};

// A subset of the attributes. The fixed `int` base makes every int a valid value of the type, so
// an attribute without a name here can still be passed through a `static_cast`.
enum cudaDeviceAttr : int {
  cudaDevAttrMaxThreadsPerBlock = 1,
  cudaDevAttrMaxSharedMemoryPerBlock = 8,
  cudaDevAttrWarpSize = 10,
  cudaDevAttrMultiProcessorCount = 16,
  cudaDevAttrL2CacheSize = 38,
  cudaDevAttrMaxThreadsPerMultiProcessor = 39,
  // Compute capability takes two queries: a device of capability 8.6 answers 8 here and 6 for the
  // minor attribute.
  cudaDevAttrComputeCapabilityMajor = 75,
  cudaDevAttrComputeCapabilityMinor = 76,
  // The larger per-block limit applies to a kernel only after its
  // `cudaFuncAttributeMaxDynamicSharedMemorySize` has been raised; until then the limit of
  // attribute 8 holds.
  cudaDevAttrMaxSharedMemoryPerBlockOptin = 97,
  cudaDevAttrMemoryPoolsSupported = 115,
};

enum cudaStreamFlags : int {
  // Zero does not mean the default stream: a stream created with it still synchronizes implicitly
  // with the legacy default stream, and `cudaStreamNonBlocking` turns that off.
  cudaStreamDefault = 0x00,
  cudaStreamNonBlocking = 0x01,
};

// Bits to be combined. `|` on two of these enumerators yields an `int`, which converts to an
// unsigned flags parameter but not back to the enum without a cast.
enum cudaEventFlags : int {
  cudaEventDefault = 0x00,
  cudaEventBlockingSync = 0x01,
  cudaEventDisableTiming = 0x02,
  // Valid only together with `cudaEventDisableTiming`, so an event shared between processes is
  // created with 0x04 | 0x02 = 0x06.
  cudaEventInterprocess = 0x04,
};

enum cudaEventRecordFlags : int {
  cudaEventRecordExternal = 0x01,
};

enum cudaEventWaitFlags : int {
  cudaEventWaitExternal = 0x01,
};

enum cudaHostAllocFlags : int {
  cudaHostAllocPortable = 0x01,
  cudaHostAllocMapped = 0x02,
  cudaHostAllocWriteCombined = 0x04,
};

enum cudaOccupancyFlags : int {
  cudaOccupancyDisableCachingOverride = 0x01,
};

enum cudaStreamCaptureStatus : int {
  cudaStreamCaptureStatusNone = 0,
  cudaStreamCaptureStatusActive = 1,
  // An error has spoiled the capture, yet the stream stays in this state until the capture is
  // ended, and ending it yields no graph.
  cudaStreamCaptureStatusInvalidated = 2,
};

// The mode decides which calls are refused as unsafe during a capture: global also heeds captures
// begun by other threads, thread-local heeds only the calling thread's, and relaxed refuses none
// on these grounds.
enum cudaStreamCaptureMode : int {
  cudaStreamCaptureModeGlobal = 0,
  cudaStreamCaptureModeThreadLocal = 1,
  cudaStreamCaptureModeRelaxed = 2,
};

enum cudaFuncAttribute : int {
  cudaFuncAttributeMaxDynamicSharedMemorySize = 8,
  // A percentage from 0 to 100 of the memory shared with the L1 cache, or -1 for the driver's
  // default. It is a hint, and the driver may choose another split to run the kernel.
  cudaFuncAttributePreferredSharedMemoryCarveout = 9,
  cudaFuncAttributeClusterDimMustBeSet = 10,
  cudaFuncAttributeRequiredClusterWidth = 11,
  cudaFuncAttributeRequiredClusterHeight = 12,
  cudaFuncAttributeRequiredClusterDepth = 13,
  cudaFuncAttributeNonPortableClusterSizeAllowed = 14,
  cudaFuncAttributeClusterSchedulingPolicyPreference = 15,
};

enum cudaFuncCache : int {
  cudaFuncCachePreferNone = 0,
  cudaFuncCachePreferShared = 1,
  cudaFuncCachePreferL1 = 2,
  cudaFuncCachePreferEqual = 3,
};

enum cudaSharedMemConfig : int {
  cudaSharedMemBankSizeDefault = 0,
  cudaSharedMemBankSizeFourByte = 1,
  cudaSharedMemBankSizeEightByte = 2,
};

// The runtime may round or clamp a requested limit, so read it back after setting it instead of
// assuming the requested value.
enum cudaLimit : int {
  cudaLimitStackSize = 0x00,
  cudaLimitPrintfFifoSize = 0x01,
  cudaLimitMallocHeapSize = 0x02,
  cudaLimitDevRuntimeSyncDepth = 0x03,
  cudaLimitDevRuntimePendingLaunchCount = 0x04,
  cudaLimitMaxL2FetchGranularity = 0x05,
  cudaLimitPersistingL2CacheSize = 0x06,
};

enum cudaChannelFormatKind : int {
  cudaChannelFormatKindSigned = 0,
  cudaChannelFormatKindUnsigned = 1,
  cudaChannelFormatKindFloat = 2,
  // None is 3, not 0: a zero-filled `cudaChannelFormatDesc` therefore reads as signed with no bits
  // in any channel.
  cudaChannelFormatKindNone = 3,
};

// Numbering starts at 1, so a zero-filled handle descriptor names no valid type and the type must
// be set explicitly.
enum cudaExternalMemoryHandleType : int {
  cudaExternalMemoryHandleTypeOpaqueFd = 1,
  cudaExternalMemoryHandleTypeOpaqueWin32 = 2,
  cudaExternalMemoryHandleTypeOpaqueWin32Kmt = 3,
  cudaExternalMemoryHandleTypeD3D12Heap = 4,
  cudaExternalMemoryHandleTypeD3D12Resource = 5,
  cudaExternalMemoryHandleTypeD3D11Resource = 6,
  cudaExternalMemoryHandleTypeD3D11ResourceKmt = 7,
  cudaExternalMemoryHandleTypeNvSciBuf = 8,
};

enum cudaMemLocationType : int {
  cudaMemLocationTypeInvalid = 0,
  cudaMemLocationTypeDevice = 1,
  cudaMemLocationTypeHost = 2,
  cudaMemLocationTypeHostNuma = 3,
  cudaMemLocationTypeHostNumaCurrent = 4,
};

// The library data types shared by the runtime and the math libraries.
enum cudaDataType_t : int {
  // R marks a real element and C a complex one, which takes twice the bytes. Up to value 7 the
  // complex type is the real one plus 4 (`CUDA_R_32F` 0, `CUDA_C_32F` 4); from 8 on it is plus 1
  // (`CUDA_R_8U` 8, `CUDA_C_8U` 9). Neither size nor kind follows from the number by one formula,
  // so use a switch.
  CUDA_R_32F = 0,
  CUDA_R_64F = 1,
  CUDA_R_16F = 2,
  CUDA_R_8I = 3,
  CUDA_C_32F = 4,
  CUDA_C_64F = 5,
  CUDA_C_16F = 6,
  CUDA_C_8I = 7,
  CUDA_R_8U = 8,
  CUDA_C_8U = 9,
  CUDA_R_32I = 10,
  CUDA_C_32I = 11,
  CUDA_R_32U = 12,
  CUDA_C_32U = 13,
  CUDA_R_16BF = 14,
  CUDA_C_16BF = 15,
};
using cudaDataType = cudaDataType_t;

// Selects which single component of a library's version a query returns; a full version takes
// three calls.
enum libraryPropertyType_t : int {
  MAJOR_VERSION = 0,
  MINOR_VERSION = 1,
  PATCH_LEVEL = 2,
};
using libraryPropertyType = libraryPropertyType_t;

// Enumerations that this code base passes through without naming a value.
enum cudaDeviceP2PAttr : int {};
// The fixed `int` base lets these empty enums hold any int, so a caller's number passes through
// unchanged; without it, converting an arbitrary value could be undefined.
enum cudaDriverEntryPointQueryResult : int {};
enum cudaFlushGPUDirectRDMAWritesScope : int {};
enum cudaFlushGPUDirectRDMAWritesTarget : int {};
enum cudaGraphMemAttributeType : int {};
enum cudaGraphNodeType : int {};
enum cudaLaunchAttributeID : int {};
enum cudaMemAccessFlags : int {};
enum cudaMemAllocationHandleType : int {};
enum cudaMemPoolAttr : int {};
enum cudaMemRangeAttribute : int {};
enum cudaMemoryAdvise : int {};

// Callbacks.
using cudaHostFn_t = void (*)(void* userData);
using cudaStreamCallback_t = void (*)(cudaStream_t stream, cudaError_t status, void* userData);
using cudaAsyncCallback = void (*)(cudaAsyncNotificationInfo_t* info, void* userData,
                                   cudaAsyncCallbackHandle_t callback);

// Records with NVIDIA's layout.
struct dim3 {
  // There is no constructor filling in 1 for omitted dimensions: `dim3{4}` leaves y and z at 0, so
  // a one-dimensional grid of 4 must be written `{4, 1, 1}`.
  unsigned int x;
  unsigned int y;
  unsigned int z;
};

// x, y, z and w are bits per channel: one float is `{32, 0, 0, 0, cudaChannelFormatKindFloat}`,
// and four unsigned bytes are 8 in each channel with the unsigned kind.
struct cudaChannelFormatDesc {
  int x;
  int y;
  int z;
  int w;
  cudaChannelFormatKind f;
};

struct cudaExtent {
  // For 3D copies the width counts elements when a CUDA array takes part, and bytes otherwise.
  std::size_t width;
  std::size_t height;
  std::size_t depth;
};

struct cudaPitchedPtr {
  void* ptr;
  // Bytes from one row to the next, padding included. With a pitch of 512 and a ysize of 4, row 2
  // of slice 1 starts at 1 * 4 * 512 + 2 * 512 = 3072 bytes.
  std::size_t pitch;
  std::size_t xsize;
  std::size_t ysize;
};

struct cudaMemLocation {
  cudaMemLocationType type;
  // Read according to `type`: a device ordinal for a device, a NUMA node for
  // `cudaMemLocationTypeHostNuma`, and ignored for the plain host.
  int id;
};

struct cudaIpcMemHandle_st {
  // Opaque bytes to be sent whole to the other process; their number is part of the interface.
  char reserved[64];
};
using cudaIpcMemHandle_t = cudaIpcMemHandle_st;

struct cudaIpcEventHandle_st {
  char reserved[64];
};
using cudaIpcEventHandle_t = cudaIpcEventHandle_st;

struct cudaExternalMemoryHandleDesc {
  cudaExternalMemoryHandleType type;
  // `type` selects the live member: `fd` for 1, `win32` for 2 to 7, `nvSciBufObject` for 8. On a
  // 64-bit target the pointers align the union to offset 8 and make it 16 bytes, which puts `size`
  // at offset 24.
  union {
    // A successful import hands the descriptor over to CUDA, and the caller must not use or close
    // it afterwards.
    int fd;
    struct {
      void* handle;
      const void* name;
    } win32;
    const void* nvSciBufObject;
  } handle;
  unsigned long long size;
  unsigned int flags;
  // Must be zero, so value-initialize the whole descriptor before filling it.
  unsigned int reserved[16];
};

struct cudaExternalMemoryBufferDesc {
  // Counted from the start of the imported memory object; offset plus size must stay within that
  // object.
  unsigned long long offset;
  unsigned long long size;
  unsigned int flags;
  unsigned int reserved[16];
};

struct cudaFuncAttributes {
  // Covers only statically declared shared memory; the amount requested at launch is not included.
  std::size_t sharedSizeBytes;
  std::size_t constSizeBytes;
  std::size_t localSizeBytes;
  int maxThreadsPerBlock;
  int numRegs;
  // Major times 10 plus minor, so 70 stands for 7.0; `binaryVersion` is coded the same way.
  int ptxVersion;
  int binaryVersion;
  int cacheModeCA;
  int maxDynamicSharedSizeBytes;
  int preferredShmemCarveout;
  int clusterDimMustBeSet;
  int requiredClusterWidth;
  int requiredClusterHeight;
  int requiredClusterDepth;
  // This and the next field stand in the opposite order to attributes 14 and 15 of
  // `cudaFuncAttribute`, so field positions cannot be derived from the enum.
  int clusterSchedulingPolicyPreference;
  int nonPortableClusterSizeAllowed;
  int reserved[16];
};

// The CUDA 12 layout, as filled by cudaGetDeviceProperties_v2.
struct cudaDeviceProp {
  char name[256];
  cudaUUID_t uuid;
  // The LUID and its node mask are meaningful only on Windows.
  char luid[8];
  unsigned int luidDeviceNodeMask;
  // With a 16-byte UUID the fields before this end at 256 + 16 + 8 + 4 = 284, and alignment moves
  // it to 288. Reordering or resizing any field would shift what the runtime writes.
  std::size_t totalGlobalMem;
  std::size_t sharedMemPerBlock;
  int regsPerBlock;
  int warpSize;
  std::size_t memPitch;
  int maxThreadsPerBlock;
  int maxThreadsDim[3];
  int maxGridSize[3];
  // In kilohertz, as is `memoryClockRate`.
  int clockRate;
  std::size_t totalConstMem;
  int major;
  int minor;
  std::size_t textureAlignment;
  std::size_t texturePitchAlignment;
  int deviceOverlap;
  int multiProcessorCount;
  int kernelExecTimeoutEnabled;
  int integrated;
  int canMapHostMemory;
  int computeMode;
  int maxTexture1D;
  int maxTexture1DMipmap;
  int maxTexture1DLinear;
  int maxTexture2D[2];
  int maxTexture2DMipmap[2];
  int maxTexture2DLinear[3];
  int maxTexture2DGather[2];
  int maxTexture3D[3];
  int maxTexture3DAlt[3];
  int maxTextureCubemap;
  int maxTexture1DLayered[2];
  int maxTexture2DLayered[3];
  int maxTextureCubemapLayered[2];
  int maxSurface1D;
  int maxSurface2D[2];
  int maxSurface3D[3];
  int maxSurface1DLayered[2];
  int maxSurface2DLayered[3];
  int maxSurfaceCubemap;
  int maxSurfaceCubemapLayered[2];
  std::size_t surfaceAlignment;
  int concurrentKernels;
  int ECCEnabled;
  int pciBusID;
  int pciDeviceID;
  int pciDomainID;
  int tccDriver;
  int asyncEngineCount;
  int unifiedAddressing;
  int memoryClockRate;
  int memoryBusWidth;
  int l2CacheSize;
  int persistingL2CacheMaxSize;
  int maxThreadsPerMultiProcessor;
  int streamPrioritiesSupported;
  int globalL1CacheSupported;
  int localL1CacheSupported;
  std::size_t sharedMemPerMultiprocessor;
  int regsPerMultiprocessor;
  int managedMemory;
  int isMultiGpuBoard;
  int multiGpuBoardGroupID;
  int hostNativeAtomicSupported;
  // How many times faster single precision is than double: 2 means double runs at half the speed.
  int singleToDoublePrecisionPerfRatio;
  int pageableMemoryAccess;
  int concurrentManagedAccess;
  int computePreemptionSupported;
  int canUseHostPointerForRegisteredMem;
  int cooperativeLaunch;
  int cooperativeMultiDeviceLaunch;
  std::size_t sharedMemPerBlockOptin;
  int pageableMemoryAccessUsesHostPageTables;
  int directManagedMemAccessFromHost;
  int maxBlocksPerMultiProcessor;
  int accessPolicyMaxWindowSize;
  std::size_t reservedSharedMemPerBlock;
  int hostRegisterSupported;
  int sparseCudaArraySupported;
  int hostRegisterReadOnlySupported;
  int timelineSemaphoreInteropSupported;
  int memoryPoolsSupported;
  int gpuDirectRDMASupported;
  unsigned int gpuDirectRDMAFlushWritesOptions;
  int gpuDirectRDMAWritesOrdering;
  // A bit mask of handle types, to be tested with `&` and not compared for equality.
  unsigned int memoryPoolSupportedHandleTypes;
  int deferredMappingCudaArraySupported;
  int ipcEventSupported;
  int clusterLaunch;
  int unifiedFunctionPointers;
  // These 2 + 1 + 60 ints keep the structure at its full size. The runtime fills the caller's
  // object by that size, so dropping them would let it write past the end.
  int reserved2[2];
  int reserved1[1];
  int reserved[60];
};

}  // namespace pelmo::gpu::runtime::sys
