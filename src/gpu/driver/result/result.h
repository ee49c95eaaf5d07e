// The driver API's result layer: each operation calls one entry point through its wrapper and
// converts the status. Out-values are read only on success.
//
// The layers of every library of the GPU layer: the safe objects (safe/) call this result layer,
// and only the result layer calls the raw entry-point table (sys/). An entry point the objects
// need gets its operation here first; the objects never call a sys:: wrapper themselves.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "gpu/driver/result/error.h"
#include "gpu/driver/sys/types.h"

namespace pelmo::gpu::driver::result {

/// What every operation returns: its value, or the DriverError of a failing status.
template <class T>
using Result = std::expected<T, DriverError>;

// cuInit with flags 0.
[[nodiscard]] Result<void> init();

namespace device {
/// cuDeviceGet.
[[nodiscard]] Result<sys::CUdevice> get(int ordinal);
/// cuDeviceGetCount.
[[nodiscard]] Result<int> get_count();
/// cuDeviceTotalMem_v2.
[[nodiscard]] Result<std::size_t> total_mem(sys::CUdevice device);
/// cuDeviceGetAttribute.
[[nodiscard]] Result<int> get_attribute(sys::CUdevice device, sys::CUdevice_attribute attribute);
// The name up to its first zero byte, ill-formed UTF-8 replaced by U+FFFD. A 128-byte name
// buffer without any zero byte is a fatal failure.
[[nodiscard]] Result<std::string> get_name(sys::CUdevice device);
/// cuDeviceGetUuid.
[[nodiscard]] Result<std::array<std::uint8_t, 16>> get_uuid(sys::CUdevice device);
}  // namespace device

namespace function {
/// cuFuncSetAttribute.
[[nodiscard]] Result<void> set_function_attribute(sys::CUfunction function,
                                                  sys::CUfunction_attribute attribute, int value);
/// cuFuncSetCacheConfig.
[[nodiscard]] Result<void> set_function_cache_config(sys::CUfunction function,
                                                     sys::CUfunc_cache config);
}  // namespace function

namespace occupancy {
/// cuOccupancyAvailableDynamicSMemPerBlock.
[[nodiscard]] Result<std::size_t> available_dynamic_shared_mem_per_block(sys::CUfunction function,
                                                                         int num_blocks,
                                                                         int block_size);
/// cuOccupancyMaxActiveBlocksPerMultiprocessor.
[[nodiscard]] Result<int> max_active_block_per_multiprocessor(sys::CUfunction function,
                                                              int block_size,
                                                              std::size_t dynamic_smem_size);
/// cuOccupancyMaxActiveBlocksPerMultiprocessorWithFlags.
[[nodiscard]] Result<int> max_active_block_per_multiprocessor_with_flags(
    sys::CUfunction function, int block_size, std::size_t dynamic_smem_size, unsigned int flags);
// (minimum grid size, block size).
[[nodiscard]] Result<std::pair<int, int>> max_potential_block_size(
    sys::CUfunction function, sys::CUoccupancyB2DSize smem_size_callback,
    std::size_t dynamic_smem_size, int block_size_limit);
/// cuOccupancyMaxPotentialBlockSizeWithFlags.
[[nodiscard]] Result<std::pair<int, int>> max_potential_block_size_with_flags(
    sys::CUfunction function, sys::CUoccupancyB2DSize smem_size_callback,
    std::size_t dynamic_smem_size, int block_size_limit, unsigned int flags);
/// cuOccupancyMaxActiveClusters.
[[nodiscard]] Result<int> max_active_clusters(sys::CUfunction function,
                                              const sys::CUlaunchConfig& config);
/// cuOccupancyMaxPotentialClusterSize.
[[nodiscard]] Result<int> max_potential_cluster_size(sys::CUfunction function,
                                                     const sys::CUlaunchConfig& config);
}  // namespace occupancy

namespace primary_ctx {
/// cuDevicePrimaryCtxRetain.
[[nodiscard]] Result<sys::CUcontext> retain(sys::CUdevice device);
/// cuDevicePrimaryCtxRelease_v2.
[[nodiscard]] Result<void> release(sys::CUdevice device);
}  // namespace primary_ctx

namespace ctx {
/// cuCtxSetCurrent.
[[nodiscard]] Result<void> set_current(sys::CUcontext context);
// None when no context is current on this thread.
[[nodiscard]] Result<std::optional<sys::CUcontext>> get_current();
/// cuCtxSetFlags.
[[nodiscard]] Result<void> set_flags(unsigned int flags);
/// cuCtxSynchronize.
[[nodiscard]] Result<void> synchronize();
}  // namespace ctx

namespace stream {
/// cuStreamCreate.
[[nodiscard]] Result<sys::CUstream> create(unsigned int flags);
/// cuStreamSynchronize.
[[nodiscard]] Result<void> synchronize(sys::CUstream stream);
/// cuStreamDestroy_v2.
[[nodiscard]] Result<void> destroy(sys::CUstream stream);
/// cuStreamWaitEvent.
[[nodiscard]] Result<void> wait_event(sys::CUstream stream, sys::CUevent event, unsigned int flags);
/// cuStreamAttachMemAsync.
[[nodiscard]] Result<void> attach_mem_async(sys::CUstream stream, sys::CUdeviceptr device_ptr,
                                            std::size_t num_bytes, unsigned int flags);
/// cuLaunchHostFunc.
[[nodiscard]] Result<void> launch_host_function(sys::CUstream stream, sys::CUhostFn function,
                                                void* user_data);
/// cuStreamBeginCapture_v2.
[[nodiscard]] Result<void> begin_capture(sys::CUstream stream, sys::CUstreamCaptureMode mode);
/// cuStreamEndCapture.
[[nodiscard]] Result<sys::CUgraph> end_capture(sys::CUstream stream);
/// cuStreamIsCapturing.
[[nodiscard]] Result<sys::CUstreamCaptureStatus> is_capturing(sys::CUstream stream);
}  // namespace stream

/// cuMemAllocAsync: `num_bytes` of device memory, ordered on `stream`.
[[nodiscard]] Result<sys::CUdeviceptr> malloc_async(sys::CUstream stream, std::size_t num_bytes);
/// cuMemAlloc_v2: `num_bytes` of device memory.
[[nodiscard]] Result<sys::CUdeviceptr> malloc_sync(std::size_t num_bytes);
/// cuMemAllocManaged: `num_bytes` of managed memory.
[[nodiscard]] Result<sys::CUdeviceptr> malloc_managed(std::size_t num_bytes, unsigned int flags);
/// cuMemHostAlloc: `num_bytes` of page-locked host memory.
[[nodiscard]] Result<void*> malloc_host(std::size_t num_bytes, unsigned int flags);
/// cuMemFreeHost.
[[nodiscard]] Result<void> free_host(void* host_ptr);
/// cuMemAdvise_v2.
[[nodiscard]] Result<void> mem_advise(sys::CUdeviceptr device_ptr, std::size_t num_bytes,
                                      sys::CUmem_advise advice, sys::CUmemLocation location);
// cuMemPrefetchAsync_v2 with flags 0.
[[nodiscard]] Result<void> mem_prefetch_async(sys::CUdeviceptr device_ptr, std::size_t num_bytes,
                                              sys::CUmemLocation location, sys::CUstream stream);
/// cuMemFreeAsync: frees `device_ptr`, ordered on `stream`.
[[nodiscard]] Result<void> free_async(sys::CUdeviceptr device_ptr, sys::CUstream stream);
/// cuMemFree_v2.
[[nodiscard]] Result<void> memory_free(sys::CUdeviceptr device_ptr);
/// cuMemsetD8Async: sets `num_bytes` bytes to `value`, ordered on `stream`.
[[nodiscard]] Result<void> memset_d8_async(sys::CUdeviceptr device_ptr, unsigned char value,
                                           std::size_t num_bytes, sys::CUstream stream);
/// cuMemsetD8_v2: sets `num_bytes` bytes to `value`.
[[nodiscard]] Result<void> memset_d8_sync(sys::CUdeviceptr device_ptr, unsigned char value,
                                          std::size_t num_bytes);
/// cuMemcpyDtoDAsync_v2: device to device, ordered on `stream`.
[[nodiscard]] Result<void> memcpy_dtod_async(sys::CUdeviceptr dst, sys::CUdeviceptr src,
                                             std::size_t num_bytes, sys::CUstream stream);
/// cuMemcpyDtoD_v2: device to device.
[[nodiscard]] Result<void> memcpy_dtod_sync(sys::CUdeviceptr dst, sys::CUdeviceptr src,
                                            std::size_t num_bytes);
/// cuMemcpyHtoDAsync_v2: host to device, ordered on `stream`.
[[nodiscard]] Result<void> memcpy_htod_async(sys::CUdeviceptr dst, const void* src,
                                             std::size_t num_bytes, sys::CUstream stream);
/// cuMemcpyHtoD_v2: host to device.
[[nodiscard]] Result<void> memcpy_htod_sync(sys::CUdeviceptr dst, const void* src,
                                            std::size_t num_bytes);
/// cuMemcpyDtoHAsync_v2: device to host, ordered on `stream`.
[[nodiscard]] Result<void> memcpy_dtoh_async(void* dst, sys::CUdeviceptr src,
                                             std::size_t num_bytes, sys::CUstream stream);
/// cuMemcpyDtoH_v2: device to host.
[[nodiscard]] Result<void> memcpy_dtoh_sync(void* dst, sys::CUdeviceptr src,
                                            std::size_t num_bytes);
// (free bytes, total bytes).
[[nodiscard]] Result<std::pair<std::size_t, std::size_t>> mem_get_info();

namespace module {
// A path or name holding a zero byte cannot be passed to the driver and gives
// CUDA_ERROR_INVALID_VALUE without a driver call.
[[nodiscard]] Result<sys::CUmodule> load(std::string_view path);
/// cuModuleLoadData.
[[nodiscard]] Result<sys::CUmodule> load_data(const void* image);
/// cuModuleGetFunction.
[[nodiscard]] Result<sys::CUfunction> get_function(sys::CUmodule module, std::string_view name);
// (device address, size in bytes) of the module global `name`.
[[nodiscard]] Result<std::pair<sys::CUdeviceptr, std::size_t>> get_global(sys::CUmodule module,
                                                                          std::string_view name);
/// cuModuleUnload.
[[nodiscard]] Result<void> unload(sys::CUmodule module);
}  // namespace module

// cuLaunchKernel with `kernel_params` and no `extra` options.
[[nodiscard]] Result<void> launch_kernel(sys::CUfunction function, unsigned int grid_x,
                                         unsigned int grid_y, unsigned int grid_z,
                                         unsigned int block_x, unsigned int block_y,
                                         unsigned int block_z, unsigned int shared_mem_bytes,
                                         sys::CUstream stream, void** kernel_params);

namespace event {
/// cuEventCreate.
[[nodiscard]] Result<sys::CUevent> create(unsigned int flags);
/// cuEventRecord.
[[nodiscard]] Result<void> record(sys::CUevent event, sys::CUstream stream);
// Milliseconds between the two recorded events.
[[nodiscard]] Result<float> elapsed(sys::CUevent start, sys::CUevent end);
// An event that has not completed yet gives CUDA_ERROR_NOT_READY.
[[nodiscard]] Result<void> query(sys::CUevent event);
/// cuEventSynchronize.
[[nodiscard]] Result<void> synchronize(sys::CUevent event);
/// cuEventDestroy_v2.
[[nodiscard]] Result<void> destroy(sys::CUevent event);
}  // namespace event

namespace external_memory {
/// cuImportExternalMemory.
[[nodiscard]] Result<sys::CUexternalMemory> import_external_memory_opaque_fd(int fd,
                                                                             std::uint64_t size);
/// cuDestroyExternalMemory.
[[nodiscard]] Result<void> destroy_external_memory(sys::CUexternalMemory external_memory);
/// cuExternalMemoryGetMappedBuffer.
[[nodiscard]] Result<sys::CUdeviceptr> get_mapped_buffer(sys::CUexternalMemory external_memory,
                                                         std::uint64_t offset, std::uint64_t size);
}  // namespace external_memory

namespace graph {
/// cuGraphInstantiateWithFlags.
[[nodiscard]] Result<sys::CUgraphExec> instantiate(sys::CUgraph graph, unsigned long long flags);
/// cuGraphExecDestroy.
[[nodiscard]] Result<void> exec_destroy(sys::CUgraphExec executable_graph);
/// cuGraphDestroy.
[[nodiscard]] Result<void> destroy(sys::CUgraph graph);
/// cuGraphLaunch.
[[nodiscard]] Result<void> launch(sys::CUgraphExec executable_graph, sys::CUstream stream);
}  // namespace graph

namespace profiler {
/// cuProfilerStart.
[[nodiscard]] Result<void> start();
/// cuProfilerStop.
[[nodiscard]] Result<void> stop();
}  // namespace profiler

}  // namespace pelmo::gpu::driver::result
