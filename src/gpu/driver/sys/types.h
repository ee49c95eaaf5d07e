// Types of the CUDA driver API, declared by us after NVIDIA's published interface (CUDA 12).
//
// Handles are pointers to incomplete structs, exactly as in NVIDIA's interface, so a handle made
// by any other user of the driver in the process is interchangeable with ours. Records that our
// code fills or that are passed by value have NVIDIA's layout; everything else passed by pointer
// stays incomplete. Enums carry only the enumerators this code base names; any other value of
// the underlying `int` is still valid to pass through.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pelmo::gpu::driver::sys {

using std::size_t;

// The status enum; its enumerators live in status.h.
enum cudaError_enum : int;
using CUresult = cudaError_enum;

using cuuint32_t = std::uint32_t;
using cuuint64_t = std::uint64_t;
using CUdeviceptr = unsigned long long;
using CUdevice = int;
using CUtexObject = unsigned long long;
using CUsurfObject = unsigned long long;
using CUmemGenericAllocationHandle = unsigned long long;
using CUgraphConditionalHandle = cuuint64_t;

// Opaque handles.
struct CUctx_st;
// Each tag is a type of its own, so the compiler rejects a module passed where a function is
// expected, although both are plain pointers in the call.
struct CUmod_st;
struct CUfunc_st;
struct CUlib_st;
struct CUkern_st;
struct CUarray_st;
struct CUmipmappedArray_st;
struct CUtexref_st;
struct CUsurfref_st;
struct CUevent_st;
struct CUstream_st;
struct CUgraphicsResource_st;
struct CUextMemory_st;
struct CUextSemaphore_st;
struct CUgraph_st;
struct CUgraphNode_st;
struct CUgraphExec_st;
struct CUmemPoolHandle_st;
struct CUuserObject_st;
struct CUlinkState_st;
struct CUgreenCtx_st;
struct CUdevResourceDesc_st;
struct CUasyncCallbackEntry_st;
using CUcontext = CUctx_st*;
using CUmodule = CUmod_st*;
using CUfunction = CUfunc_st*;
using CUlibrary = CUlib_st*;
using CUkernel = CUkern_st*;
using CUarray = CUarray_st*;
using CUmipmappedArray = CUmipmappedArray_st*;
using CUtexref = CUtexref_st*;
using CUsurfref = CUsurfref_st*;
using CUevent = CUevent_st*;
using CUstream = CUstream_st*;
using CUgraphicsResource = CUgraphicsResource_st*;
using CUexternalMemory = CUextMemory_st*;
using CUexternalSemaphore = CUextSemaphore_st*;
using CUgraph = CUgraph_st*;
using CUgraphNode = CUgraphNode_st*;
using CUgraphExec = CUgraphExec_st*;
using CUmemoryPool = CUmemPoolHandle_st*;
using CUuserObject = CUuserObject_st*;
using CUlinkState = CUlinkState_st*;
using CUgreenCtx = CUgreenCtx_st*;
using CUdevResourceDesc = CUdevResourceDesc_st*;
using CUasyncCallbackHandle = CUasyncCallbackEntry_st*;

// Records passed only by pointer.
struct CUDA_ARRAY3D_DESCRIPTOR_st;
// Pointers to these can be formed and passed on, but sizeof, copying and member access do not
// compile. Completing one here would mean matching NVIDIA's layout field for field.
struct CUDA_ARRAY_DESCRIPTOR_st;
struct CUDA_ARRAY_MEMORY_REQUIREMENTS_st;
struct CUDA_ARRAY_SPARSE_PROPERTIES_st;
// The alias below drops the version from the tag, so CUDA_BATCH_MEM_OP_NODE_PARAMS means the v1
// record. An entry point that expects another version must not be given it.
struct CUDA_BATCH_MEM_OP_NODE_PARAMS_v1_st;
struct CUDA_EXTERNAL_MEMORY_MIPMAPPED_ARRAY_DESC_st;
struct CUDA_EXTERNAL_SEMAPHORE_HANDLE_DESC_st;
struct CUDA_EXTERNAL_SEMAPHORE_SIGNAL_PARAMS_st;
struct CUDA_EXTERNAL_SEMAPHORE_WAIT_PARAMS_st;
struct CUDA_EXT_SEM_SIGNAL_NODE_PARAMS_st;
struct CUDA_EXT_SEM_WAIT_NODE_PARAMS_st;
struct CUDA_GRAPH_INSTANTIATE_PARAMS_st;
struct CUDA_HOST_NODE_PARAMS_st;
// Here the unversioned alias stands for the v2 record, unlike the batch and allocation node
// parameters, whose aliases stand for v1.
struct CUDA_KERNEL_NODE_PARAMS_v2_st;
struct CUDA_LAUNCH_PARAMS_st;
struct CUDA_MEMCPY2D_st;
struct CUDA_MEMCPY3D_st;
struct CUDA_MEMCPY3D_PEER_st;
struct CUDA_MEMSET_NODE_PARAMS_st;
struct CUDA_MEM_ALLOC_NODE_PARAMS_v1_st;
struct CUDA_RESOURCE_DESC_st;
struct CUDA_RESOURCE_VIEW_DESC_st;
struct CUDA_TEXTURE_DESC_st;
struct CUarrayMapInfo_st;
struct CUctxCreateParams_st;
struct CUdevResource_st;
struct CUdevprop_st;
struct CUexecAffinityParam_st;
struct CUgraphEdgeData_st;
struct CUgraphExecUpdateResultInfo_st;
struct CUgraphNodeParams_st;
struct CUlaunchAttribute_st;
// Declared with the union keyword because the class key must agree with any later definition.
// Three aliases below name this one type, so launch, kernel node and stream attribute values are
// interchangeable to the compiler.
union CUlaunchAttributeValue_union;
struct CUmemAccessDesc_st;
struct CUmemAllocationProp_st;
struct CUmemPoolProps_st;
struct CUmemPoolPtrExportData_st;
struct CUmulticastObjectProp_st;
union CUstreamBatchMemOpParams_union;
struct CUtensorMap_st;
struct CUasyncNotificationInfo_st;
using CUDA_ARRAY3D_DESCRIPTOR = CUDA_ARRAY3D_DESCRIPTOR_st;
using CUDA_ARRAY_DESCRIPTOR = CUDA_ARRAY_DESCRIPTOR_st;
using CUDA_ARRAY_MEMORY_REQUIREMENTS = CUDA_ARRAY_MEMORY_REQUIREMENTS_st;
using CUDA_ARRAY_SPARSE_PROPERTIES = CUDA_ARRAY_SPARSE_PROPERTIES_st;
using CUDA_BATCH_MEM_OP_NODE_PARAMS = CUDA_BATCH_MEM_OP_NODE_PARAMS_v1_st;
using CUDA_EXTERNAL_MEMORY_MIPMAPPED_ARRAY_DESC = CUDA_EXTERNAL_MEMORY_MIPMAPPED_ARRAY_DESC_st;
using CUDA_EXTERNAL_SEMAPHORE_HANDLE_DESC = CUDA_EXTERNAL_SEMAPHORE_HANDLE_DESC_st;
using CUDA_EXTERNAL_SEMAPHORE_SIGNAL_PARAMS = CUDA_EXTERNAL_SEMAPHORE_SIGNAL_PARAMS_st;
using CUDA_EXTERNAL_SEMAPHORE_WAIT_PARAMS = CUDA_EXTERNAL_SEMAPHORE_WAIT_PARAMS_st;
using CUDA_EXT_SEM_SIGNAL_NODE_PARAMS = CUDA_EXT_SEM_SIGNAL_NODE_PARAMS_st;
using CUDA_EXT_SEM_WAIT_NODE_PARAMS = CUDA_EXT_SEM_WAIT_NODE_PARAMS_st;
using CUDA_GRAPH_INSTANTIATE_PARAMS = CUDA_GRAPH_INSTANTIATE_PARAMS_st;
using CUDA_HOST_NODE_PARAMS = CUDA_HOST_NODE_PARAMS_st;
using CUDA_KERNEL_NODE_PARAMS = CUDA_KERNEL_NODE_PARAMS_v2_st;
using CUDA_LAUNCH_PARAMS = CUDA_LAUNCH_PARAMS_st;
using CUDA_MEMCPY2D = CUDA_MEMCPY2D_st;
using CUDA_MEMCPY3D = CUDA_MEMCPY3D_st;
using CUDA_MEMCPY3D_PEER = CUDA_MEMCPY3D_PEER_st;
using CUDA_MEMSET_NODE_PARAMS = CUDA_MEMSET_NODE_PARAMS_st;
using CUDA_MEM_ALLOC_NODE_PARAMS = CUDA_MEM_ALLOC_NODE_PARAMS_v1_st;
using CUDA_RESOURCE_DESC = CUDA_RESOURCE_DESC_st;
using CUDA_RESOURCE_VIEW_DESC = CUDA_RESOURCE_VIEW_DESC_st;
using CUDA_TEXTURE_DESC = CUDA_TEXTURE_DESC_st;
using CUarrayMapInfo = CUarrayMapInfo_st;
using CUctxCreateParams = CUctxCreateParams_st;
using CUdevResource = CUdevResource_st;
using CUdevprop = CUdevprop_st;
using CUexecAffinityParam = CUexecAffinityParam_st;
using CUgraphEdgeData = CUgraphEdgeData_st;
using CUgraphExecUpdateResultInfo = CUgraphExecUpdateResultInfo_st;
using CUgraphNodeParams = CUgraphNodeParams_st;
using CUlaunchAttribute = CUlaunchAttribute_st;
using CUlaunchAttributeValue = CUlaunchAttributeValue_union;
using CUkernelNodeAttrValue = CUlaunchAttributeValue;
using CUstreamAttrValue = CUlaunchAttributeValue;
using CUmemAccessDesc = CUmemAccessDesc_st;
using CUmemAllocationProp = CUmemAllocationProp_st;
using CUmemPoolProps = CUmemPoolProps_st;
using CUmemPoolPtrExportData = CUmemPoolPtrExportData_st;
using CUmulticastObjectProp = CUmulticastObjectProp_st;
using CUstreamBatchMemOpParams = CUstreamBatchMemOpParams_union;
using CUtensorMap = CUtensorMap_st;
using CUasyncNotificationInfo = CUasyncNotificationInfo_st;

// Enumerations. Values are NVIDIA's.
enum CUdevice_attribute : int {
  // The number is what reaches the driver, so an enumerator must keep its explicit value.
  // CU_FUNC_ATTRIBUTE_MAX_THREADS_PER_BLOCK is 0 in its own enum while this one is 1, and the two
  // cannot be swapped.
  CU_DEVICE_ATTRIBUTE_MAX_THREADS_PER_BLOCK = 1,
  CU_DEVICE_ATTRIBUTE_MAX_BLOCK_DIM_X = 2,
  CU_DEVICE_ATTRIBUTE_MAX_BLOCK_DIM_Y = 3,
  CU_DEVICE_ATTRIBUTE_MAX_BLOCK_DIM_Z = 4,
  CU_DEVICE_ATTRIBUTE_MAX_GRID_DIM_X = 5,
  CU_DEVICE_ATTRIBUTE_MAX_GRID_DIM_Y = 6,
  CU_DEVICE_ATTRIBUTE_MAX_GRID_DIM_Z = 7,
  CU_DEVICE_ATTRIBUTE_MAX_SHARED_MEMORY_PER_BLOCK = 8,
  CU_DEVICE_ATTRIBUTE_TOTAL_CONSTANT_MEMORY = 9,
  CU_DEVICE_ATTRIBUTE_WARP_SIZE = 10,
  CU_DEVICE_ATTRIBUTE_MAX_PITCH = 11,
  CU_DEVICE_ATTRIBUTE_MAX_REGISTERS_PER_BLOCK = 12,
  CU_DEVICE_ATTRIBUTE_CLOCK_RATE = 13,
  CU_DEVICE_ATTRIBUTE_TEXTURE_ALIGNMENT = 14,
  CU_DEVICE_ATTRIBUTE_GPU_OVERLAP = 15,
  CU_DEVICE_ATTRIBUTE_MULTIPROCESSOR_COUNT = 16,
  CU_DEVICE_ATTRIBUTE_KERNEL_EXEC_TIMEOUT = 17,
  CU_DEVICE_ATTRIBUTE_INTEGRATED = 18,
  CU_DEVICE_ATTRIBUTE_CAN_MAP_HOST_MEMORY = 19,
  CU_DEVICE_ATTRIBUTE_COMPUTE_MODE = 20,
  // The numbering jumps from 20 to 30 here and has more gaps further down. Leaving out the
  // explicit values would renumber what follows and silently query other attributes.
  CU_DEVICE_ATTRIBUTE_SURFACE_ALIGNMENT = 30,
  CU_DEVICE_ATTRIBUTE_CONCURRENT_KERNELS = 31,
  CU_DEVICE_ATTRIBUTE_ECC_ENABLED = 32,
  CU_DEVICE_ATTRIBUTE_PCI_BUS_ID = 33,
  CU_DEVICE_ATTRIBUTE_PCI_DEVICE_ID = 34,
  CU_DEVICE_ATTRIBUTE_TCC_DRIVER = 35,
  CU_DEVICE_ATTRIBUTE_MEMORY_CLOCK_RATE = 36,
  CU_DEVICE_ATTRIBUTE_GLOBAL_MEMORY_BUS_WIDTH = 37,
  CU_DEVICE_ATTRIBUTE_L2_CACHE_SIZE = 38,
  CU_DEVICE_ATTRIBUTE_MAX_THREADS_PER_MULTIPROCESSOR = 39,
  CU_DEVICE_ATTRIBUTE_ASYNC_ENGINE_COUNT = 40,
  CU_DEVICE_ATTRIBUTE_UNIFIED_ADDRESSING = 41,
  // A full PCI address takes three queries: this one, the bus at 33 and the device at 34. Bus and
  // device alone can be ambiguous on a machine with several PCI domains.
  CU_DEVICE_ATTRIBUTE_PCI_DOMAIN_ID = 50,
  CU_DEVICE_ATTRIBUTE_TEXTURE_PITCH_ALIGNMENT = 51,
  // Major and minor are separate queries: compute capability 8.6 comes back as 8 here and 6 from
  // the next one. Compare the major number first, since 7.5 is below 8.0 although its minor is
  // larger.
  CU_DEVICE_ATTRIBUTE_COMPUTE_CAPABILITY_MAJOR = 75,
  CU_DEVICE_ATTRIBUTE_COMPUTE_CAPABILITY_MINOR = 76,
  CU_DEVICE_ATTRIBUTE_STREAM_PRIORITIES_SUPPORTED = 78,
  CU_DEVICE_ATTRIBUTE_GLOBAL_L1_CACHE_SUPPORTED = 79,
  CU_DEVICE_ATTRIBUTE_LOCAL_L1_CACHE_SUPPORTED = 80,
  CU_DEVICE_ATTRIBUTE_MAX_SHARED_MEMORY_PER_MULTIPROCESSOR = 81,
  CU_DEVICE_ATTRIBUTE_MAX_REGISTERS_PER_MULTIPROCESSOR = 82,
  CU_DEVICE_ATTRIBUTE_MANAGED_MEMORY = 83,
  CU_DEVICE_ATTRIBUTE_MULTI_GPU_BOARD = 84,
  CU_DEVICE_ATTRIBUTE_MULTI_GPU_BOARD_GROUP_ID = 85,
  CU_DEVICE_ATTRIBUTE_HOST_NATIVE_ATOMIC_SUPPORTED = 86,
  CU_DEVICE_ATTRIBUTE_SINGLE_TO_DOUBLE_PRECISION_PERF_RATIO = 87,
  CU_DEVICE_ATTRIBUTE_PAGEABLE_MEMORY_ACCESS = 88,
  CU_DEVICE_ATTRIBUTE_CONCURRENT_MANAGED_ACCESS = 89,
  CU_DEVICE_ATTRIBUTE_COMPUTE_PREEMPTION_SUPPORTED = 90,
  CU_DEVICE_ATTRIBUTE_CAN_USE_HOST_POINTER_FOR_REGISTERED_MEM = 91,
  CU_DEVICE_ATTRIBUTE_COOPERATIVE_LAUNCH = 95,
  // The larger per-block limit, which a kernel gets only after raising
  // CU_FUNC_ATTRIBUTE_MAX_DYNAMIC_SHARED_SIZE_BYTES. Without that step the limit at value 8
  // applies.
  CU_DEVICE_ATTRIBUTE_MAX_SHARED_MEMORY_PER_BLOCK_OPTIN = 97,
  CU_DEVICE_ATTRIBUTE_HOST_REGISTER_SUPPORTED = 99,
  CU_DEVICE_ATTRIBUTE_PAGEABLE_MEMORY_ACCESS_USES_HOST_PAGE_TABLES = 100,
  CU_DEVICE_ATTRIBUTE_DIRECT_MANAGED_MEM_ACCESS_FROM_HOST = 101,
  CU_DEVICE_ATTRIBUTE_MAX_BLOCKS_PER_MULTIPROCESSOR = 106,
  CU_DEVICE_ATTRIBUTE_MAX_PERSISTING_L2_CACHE_SIZE = 108,
  CU_DEVICE_ATTRIBUTE_MAX_ACCESS_POLICY_WINDOW_SIZE = 109,
  CU_DEVICE_ATTRIBUTE_RESERVED_SHARED_MEMORY_PER_BLOCK = 111,
  CU_DEVICE_ATTRIBUTE_SPARSE_CUDA_ARRAY_SUPPORTED = 112,
  CU_DEVICE_ATTRIBUTE_READ_ONLY_HOST_REGISTER_SUPPORTED = 113,
  CU_DEVICE_ATTRIBUTE_TIMELINE_SEMAPHORE_INTEROP_SUPPORTED = 114,
  CU_DEVICE_ATTRIBUTE_MEMORY_POOLS_SUPPORTED = 115,
  CU_DEVICE_ATTRIBUTE_GPU_DIRECT_RDMA_SUPPORTED = 116,
  CU_DEVICE_ATTRIBUTE_GPU_DIRECT_RDMA_FLUSH_WRITES_OPTIONS = 117,
  CU_DEVICE_ATTRIBUTE_GPU_DIRECT_RDMA_WRITES_ORDERING = 118,
  CU_DEVICE_ATTRIBUTE_MEMPOOL_SUPPORTED_HANDLE_TYPES = 119,
  CU_DEVICE_ATTRIBUTE_CLUSTER_LAUNCH = 120,
};

// The low three bits choose how a host thread waits for the GPU, and at most one of them should be
// set. The higher bit is an independent switch that can be added to that choice.
enum CUctx_flags : int {
  CU_CTX_SCHED_AUTO = 0x00,
  CU_CTX_SCHED_SPIN = 0x01,
  CU_CTX_SCHED_YIELD = 0x02,
  CU_CTX_SCHED_BLOCKING_SYNC = 0x04,
  // Isolates the scheduling choice: 0x14 & 0x07 gives 0x04, blocking sync, and drops the 0x10 bit.
  // It is a mask for reading flags, not a mode to pass.
  CU_CTX_SCHED_MASK = 0x07,
  CU_CTX_LMEM_RESIZE_TO_MAX = 0x10,
};

enum CUstream_flags : int {
  CU_STREAM_DEFAULT = 0x0,
  CU_STREAM_NON_BLOCKING = 0x1,
};

// Creation flags that combine as bits. An interprocess event also needs timing disabled, so its
// flags are 0x4 | 0x2 = 0x6.
enum CUevent_flags : int {
  CU_EVENT_DEFAULT = 0x0,
  CU_EVENT_BLOCKING_SYNC = 0x1,
  CU_EVENT_DISABLE_TIMING = 0x2,
  CU_EVENT_INTERPROCESS = 0x4,
};

// Flags for recording an event, not for creating it. The value 0x1 means external here but
// blocking sync in CUevent_flags, and since these unscoped enums convert to integers, the compiler
// does not catch a mix-up.
enum CUevent_record_flags : int {
  CU_EVENT_RECORD_DEFAULT = 0x0,
  CU_EVENT_RECORD_EXTERNAL = 0x1,
};

enum CUevent_wait_flags : int {
  CU_EVENT_WAIT_DEFAULT = 0x0,
  CU_EVENT_WAIT_EXTERNAL = 0x1,
};

enum CUoccupancy_flags : int {
  CU_OCCUPANCY_DEFAULT = 0x0,
  CU_OCCUPANCY_DISABLE_CACHING_OVERRIDE = 0x1,
};

// No enumerator is zero, so a zero-initialised flags value names none of these and a choice has to
// be made explicitly.
enum CUmemAttach_flags : int {
  CU_MEM_ATTACH_GLOBAL = 0x1,
  CU_MEM_ATTACH_HOST = 0x2,
};

enum CUstreamCaptureStatus : int {
  CU_STREAM_CAPTURE_STATUS_NONE = 0,
  CU_STREAM_CAPTURE_STATUS_ACTIVE = 1,
  // An invalidated capture is still open on its stream: it has to be ended, which reports the
  // error, before the stream can be used normally again.
  CU_STREAM_CAPTURE_STATUS_INVALIDATED = 2,
};

// Zero is the strictest mode, so a zero-initialised value forbids potentially unsafe calls during
// a capture rather than permitting them.
enum CUstreamCaptureMode : int {
  CU_STREAM_CAPTURE_MODE_GLOBAL = 0,
  CU_STREAM_CAPTURE_MODE_THREAD_LOCAL = 1,
  CU_STREAM_CAPTURE_MODE_RELAXED = 2,
};

// Separate bits, so flags add up: freeing on launch with node priorities is 1 | 8 = 9.
enum CUgraphInstantiate_flags : int {
  CUDA_GRAPH_INSTANTIATE_FLAG_AUTO_FREE_ON_LAUNCH = 1,
  CUDA_GRAPH_INSTANTIATE_FLAG_UPLOAD = 2,
  // Cannot be combined with the auto-free flag, so 4 | 1 = 5 is rejected by the driver.
  CUDA_GRAPH_INSTANTIATE_FLAG_DEVICE_LAUNCH = 4,
  CUDA_GRAPH_INSTANTIATE_FLAG_USE_NODE_PRIORITY = 8,
};

// The setting is a percentage of on-chip memory preferred for shared memory, so values between the
// named ones are valid too, such as 50 for half. The default is negative, which is why the value
// must stay signed.
enum CUshared_carveout : int {
  CU_SHAREDMEM_CARVEOUT_DEFAULT = -1,
  CU_SHAREDMEM_CARVEOUT_MAX_SHARED = 100,
};

enum CUfunction_attribute : int {
  CU_FUNC_ATTRIBUTE_MAX_THREADS_PER_BLOCK = 0,
  CU_FUNC_ATTRIBUTE_SHARED_SIZE_BYTES = 1,
  CU_FUNC_ATTRIBUTE_CONST_SIZE_BYTES = 2,
  CU_FUNC_ATTRIBUTE_LOCAL_SIZE_BYTES = 3,
  CU_FUNC_ATTRIBUTE_NUM_REGS = 4,
  // Encoded as ten times the major version plus the minor: PTX 6.4 reads as 64.
  CU_FUNC_ATTRIBUTE_PTX_VERSION = 5,
  CU_FUNC_ATTRIBUTE_BINARY_VERSION = 6,
  CU_FUNC_ATTRIBUTE_CACHE_MODE_CA = 7,
  CU_FUNC_ATTRIBUTE_MAX_DYNAMIC_SHARED_SIZE_BYTES = 8,
  // Takes the scale of CUshared_carveout: -1 for the default, otherwise a percentage up to 100.
  CU_FUNC_ATTRIBUTE_PREFERRED_SHARED_MEMORY_CARVEOUT = 9,
  CU_FUNC_ATTRIBUTE_CLUSTER_SIZE_MUST_BE_SET = 10,
  CU_FUNC_ATTRIBUTE_REQUIRED_CLUSTER_WIDTH = 11,
  CU_FUNC_ATTRIBUTE_REQUIRED_CLUSTER_HEIGHT = 12,
  CU_FUNC_ATTRIBUTE_REQUIRED_CLUSTER_DEPTH = 13,
  CU_FUNC_ATTRIBUTE_NON_PORTABLE_CLUSTER_SIZE_ALLOWED = 14,
  CU_FUNC_ATTRIBUTE_CLUSTER_SCHEDULING_POLICY_PREFERENCE = 15,
};

enum CUfunc_cache : int {
  CU_FUNC_CACHE_PREFER_NONE = 0x00,
  CU_FUNC_CACHE_PREFER_SHARED = 0x01,
  CU_FUNC_CACHE_PREFER_L1 = 0x02,
  // Equals the shared and L1 preferences combined, 0x01 | 0x02 = 0x03.
  CU_FUNC_CACHE_PREFER_EQUAL = 0x03,
};

enum CUsharedconfig : int {
  CU_SHARED_MEM_CONFIG_DEFAULT_BANK_SIZE = 0x00,
  CU_SHARED_MEM_CONFIG_FOUR_BYTE_BANK_SIZE = 0x01,
  CU_SHARED_MEM_CONFIG_EIGHT_BYTE_BANK_SIZE = 0x02,
};

enum CUlimit : int {
  CU_LIMIT_STACK_SIZE = 0x00,
  CU_LIMIT_PRINTF_FIFO_SIZE = 0x01,
  CU_LIMIT_MALLOC_HEAP_SIZE = 0x02,
  CU_LIMIT_DEV_RUNTIME_SYNC_DEPTH = 0x03,
  CU_LIMIT_DEV_RUNTIME_PENDING_LAUNCH_COUNT = 0x04,
  CU_LIMIT_MAX_L2_FETCH_GRANULARITY = 0x05,
  CU_LIMIT_PERSISTING_L2_CACHE_SIZE = 0x06,
};

// Options travel in an array beside a parallel array of void* values, matched by index. A small
// number is cast into the pointer slot itself rather than pointed to, so both arrays must keep the
// same order and length.
enum CUjit_option : int {
  CU_JIT_MAX_REGISTERS = 0,
  CU_JIT_THREADS_PER_BLOCK = 1,
  // An output as well: the driver writes the elapsed milliseconds as a float into the value slot,
  // so that slot must be writable and read back as a float.
  CU_JIT_WALL_TIME = 2,
  CU_JIT_INFO_LOG_BUFFER = 3,
  // Goes with the buffer option above it. On input it gives the capacity in bytes, and on return
  // the slot holds the amount written, so it must be reset before the array is reused.
  CU_JIT_INFO_LOG_BUFFER_SIZE_BYTES = 4,
  CU_JIT_ERROR_LOG_BUFFER = 5,
  CU_JIT_ERROR_LOG_BUFFER_SIZE_BYTES = 6,
  CU_JIT_OPTIMIZATION_LEVEL = 7,
  CU_JIT_TARGET_FROM_CUCONTEXT = 8,
  CU_JIT_TARGET = 9,
  CU_JIT_FALLBACK_STRATEGY = 10,
  CU_JIT_GENERATE_DEBUG_INFO = 11,
  CU_JIT_LOG_VERBOSE = 12,
  CU_JIT_GENERATE_LINE_INFO = 13,
};

enum CUjitInputType : int {
  CU_JIT_INPUT_CUBIN = 0,
  CU_JIT_INPUT_PTX = 1,
  CU_JIT_INPUT_FATBINARY = 2,
  CU_JIT_INPUT_OBJECT = 3,
  CU_JIT_INPUT_LIBRARY = 4,
};

// The type decides which member of the handle union is read: fd for 1, win32 for 2 to 7, and
// nvSciBufObject for 8. Zero names no kind, so a zeroed descriptor is not yet usable.
enum CUexternalMemoryHandleType : int {
  CU_EXTERNAL_MEMORY_HANDLE_TYPE_OPAQUE_FD = 1,
  CU_EXTERNAL_MEMORY_HANDLE_TYPE_OPAQUE_WIN32 = 2,
  CU_EXTERNAL_MEMORY_HANDLE_TYPE_OPAQUE_WIN32_KMT = 3,
  CU_EXTERNAL_MEMORY_HANDLE_TYPE_D3D12_HEAP = 4,
  CU_EXTERNAL_MEMORY_HANDLE_TYPE_D3D12_RESOURCE = 5,
  CU_EXTERNAL_MEMORY_HANDLE_TYPE_D3D11_RESOURCE = 6,
  CU_EXTERNAL_MEMORY_HANDLE_TYPE_D3D11_RESOURCE_KMT = 7,
  CU_EXTERNAL_MEMORY_HANDLE_TYPE_NVSCIBUF = 8,
};

// Flags of CUDA_EXTERNAL_MEMORY_HANDLE_DESC.
enum CUexternalMemoryFlags : int {
  CUDA_EXTERNAL_MEMORY_DEDICATED = 0x1,
};

enum CUmemLocationType : int {
  CU_MEM_LOCATION_TYPE_INVALID = 0x0,
  CU_MEM_LOCATION_TYPE_DEVICE = 0x1,
  CU_MEM_LOCATION_TYPE_HOST = 0x2,
  CU_MEM_LOCATION_TYPE_HOST_NUMA = 0x3,
  CU_MEM_LOCATION_TYPE_HOST_NUMA_CURRENT = 0x4,
};

// The attribute also fixes the type the driver writes through the caller's void*: a CUdeviceptr
// for the device pointer but an int for the ordinal. A buffer of the wrong size would be overrun
// or only partly filled.
enum CUpointer_attribute : int {
  CU_POINTER_ATTRIBUTE_CONTEXT = 1,
  CU_POINTER_ATTRIBUTE_MEMORY_TYPE = 2,
  CU_POINTER_ATTRIBUTE_DEVICE_POINTER = 3,
  CU_POINTER_ATTRIBUTE_HOST_POINTER = 4,
  CU_POINTER_ATTRIBUTE_SYNC_MEMOPS = 6,
  CU_POINTER_ATTRIBUTE_BUFFER_ID = 7,
  CU_POINTER_ATTRIBUTE_IS_MANAGED = 8,
  CU_POINTER_ATTRIBUTE_DEVICE_ORDINAL = 9,
};

enum CUmoduleLoadingMode : int {
  CU_MODULE_EAGER_LOADING = 0x1,
  CU_MODULE_LAZY_LOADING = 0x2,
};

// Test for equality with the loaded value, and treat other values as not loaded.
enum CUfunctionLoadingState : int {
  CU_FUNCTION_LOADING_STATE_LOADED = 1,
};

// Enumerations that this code base passes through without naming a value.
enum CUaddress_mode : int {};
// The fixed underlying type makes each int a valid value of these empty enums, so a static_cast
// from int is well defined even though no enumerator exists.
enum CUarray_format : int {};
enum CUcoredumpSettings : int {};
enum CUdevResourceType : int {};
enum CUdevice_P2PAttribute : int {};
enum CUdriverProcAddressQueryResult : int {};
enum CUexecAffinityType : int {};
enum CUfilter_mode : int {};
enum CUflushGPUDirectRDMAWritesScope : int {};
enum CUflushGPUDirectRDMAWritesTarget : int {};
enum CUgraphMem_attribute : int {};
enum CUgraphNodeType : int {};
enum CUlaunchAttributeID : int {};
using CUkernelNodeAttrID = CUlaunchAttributeID;
using CUstreamAttrID = CUlaunchAttributeID;
enum CUlibraryOption : int {};
enum CUmemAccess_flags : int {};
enum CUmemAllocationGranularity_flags : int {};
enum CUmemAllocationHandleType : int {};
enum CUmemPool_attribute : int {};
enum CUmemRangeHandleType : int {};
enum CUmem_advise : int {};
enum CUmem_range_attribute : int {};
enum CUmulticastGranularity_flags : int {};
enum CUoutput_mode : int {};
enum CUtensorMapDataType : int {};
enum CUtensorMapFloatOOBfill : int {};
enum CUtensorMapInterleave : int {};
enum CUtensorMapL2promotion : int {};
enum CUtensorMapSwizzle : int {};

// Callbacks.
using CUhostFn = void (*)(void* userData);
using CUstreamCallback = void (*)(CUstream hStream, CUresult status, void* userData);
using CUoccupancyB2DSize = std::size_t (*)(int blockSize);
using CUasyncCallback = void (*)(CUasyncNotificationInfo* info, void* userData,
                                 CUasyncCallbackHandle callback);

// Records with NVIDIA's layout.
struct CUuuid_st {
  // Raw bytes, not a terminated string. Where char is signed, convert to unsigned char before
  // printing hex, or 0xAB is widened to 0xFFFFFFAB.
  char bytes[16];
};
using CUuuid = CUuuid_st;

struct CUipcMemHandle_st {
  // Meaningful only to the driver: send all 64 bytes unchanged to the other process. Text
  // functions would stop at a zero byte.
  char reserved[64];
};
using CUipcMemHandle = CUipcMemHandle_st;

struct CUipcEventHandle_st {
  // The same size as the memory handle but a distinct type, so the two cannot be passed for one
  // another.
  char reserved[64];
};
using CUipcEventHandle = CUipcEventHandle_st;

struct CUmemLocation_st {
  CUmemLocationType type;
  // Its meaning follows type: a device ordinal for a device, a NUMA node for HOST_NUMA, and
  // ignored for plain host memory.
  int id;
};
using CUmemLocation = CUmemLocation_st;

// On a 64-bit platform the union starts at byte 8 after four bytes of padding, size is at 24,
// flags at 32 and reserved at 36, and the whole takes 104 bytes. Reordering or resizing a field
// shifts what the driver reads.
struct CUDA_EXTERNAL_MEMORY_HANDLE_DESC_st {
  CUexternalMemoryHandleType type;
  union {
    // A successful import hands the descriptor to the driver, so the caller must not close or use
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
  // Must be zero, so value-initialise the whole record before filling in the fields.
  unsigned int reserved[16];
};
using CUDA_EXTERNAL_MEMORY_HANDLE_DESC = CUDA_EXTERNAL_MEMORY_HANDLE_DESC_st;

struct CUDA_EXTERNAL_MEMORY_BUFFER_DESC_st {
  // In bytes from the start of the imported memory; offset plus size must stay within the size
  // given at import.
  unsigned long long offset;
  unsigned long long size;
  unsigned int flags;
  unsigned int reserved[16];
};
using CUDA_EXTERNAL_MEMORY_BUFFER_DESC = CUDA_EXTERNAL_MEMORY_BUFFER_DESC_st;

struct CUlaunchConfig_st {
  unsigned int gridDimX;
  unsigned int gridDimY;
  unsigned int gridDimZ;
  unsigned int blockDimX;
  unsigned int blockDimY;
  unsigned int blockDimZ;
  unsigned int sharedMemBytes;
  // A null handle selects the default stream. Seven 4-byte fields end at byte 28, so on a 64-bit
  // platform this pointer sits at 32 after padding.
  CUstream hStream;
  // An array of numAttrs entries that stays the caller's; it may be null when the count is 0.
  CUlaunchAttribute* attrs;
  unsigned int numAttrs;
};
using CUlaunchConfig = CUlaunchConfig_st;

}  // namespace pelmo::gpu::driver::sys
