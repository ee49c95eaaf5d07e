// The runtime API's result layer: each operation calls one entry point through its wrapper and
// converts the status. Out-values are read only on success.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <utility>

#include "gpu/runtime/result/error.h"
#include "gpu/runtime/sys/types.h"

namespace pelmo::gpu::runtime::result {

/// What every operation returns: its value, or the RuntimeError of a failing status.
template <class T>
using Result = std::expected<T, RuntimeError>;

namespace version {
/// cudaRuntimeGetVersion.
[[nodiscard]] Result<int> get();
/// cudaDriverGetVersion.
[[nodiscard]] Result<int> get_driver_version();
}  // namespace version

namespace device {
/// cudaSetDevice.
[[nodiscard]] Result<void> set(int ordinal);
/// cudaGetDevice.
[[nodiscard]] Result<int> get();
/// cudaGetDeviceProperties_v2.
[[nodiscard]] Result<sys::cudaDeviceProp> get_device_prop(int ordinal);
/// cudaGetDeviceCount.
[[nodiscard]] Result<int> get_count();
// Total and free bytes of the current device (cudaMemGetInfo, keeping one of its two values).
[[nodiscard]] Result<std::size_t> total_mem();
[[nodiscard]] Result<std::size_t> free_mem();  ///< See total_mem.
/// cudaDeviceGetAttribute.
[[nodiscard]] Result<int> get_attribute(int device, sys::cudaDeviceAttr attribute);
/// cudaDeviceReset.
[[nodiscard]] Result<void> reset();
}  // namespace device

namespace function {
/// cudaFuncSetAttribute.
[[nodiscard]] Result<void> set_function_attribute(const void* function,
                                                  sys::cudaFuncAttribute attribute, int value);
/// cudaFuncGetAttributes.
[[nodiscard]] Result<sys::cudaFuncAttributes> get_function_attributes(const void* function);
/// cudaGetFuncBySymbol.
[[nodiscard]] Result<sys::cudaFunction_t> get_function_by_symbol(const void* symbol);
/// cudaFuncSetCacheConfig.
[[nodiscard]] Result<void> set_function_cache_config(const void* function,
                                                     sys::cudaFuncCache config);
}  // namespace function

namespace occupancy {
/// cudaOccupancyAvailableDynamicSMemPerBlock.
[[nodiscard]] Result<std::size_t> available_dynamic_shared_mem_per_block(const void* function,
                                                                         int num_blocks,
                                                                         int block_size);
/// cudaOccupancyMaxActiveBlocksPerMultiprocessor.
[[nodiscard]] Result<int> max_active_block_per_multiprocessor(const void* function, int block_size,
                                                              std::size_t dynamic_smem_size);
/// cudaOccupancyMaxActiveBlocksPerMultiprocessorWithFlags.
[[nodiscard]] Result<int> max_active_block_per_multiprocessor_with_flags(
    const void* function, int block_size, std::size_t dynamic_smem_size, unsigned int flags);
// Through the driver API; a failing driver status becomes the RuntimeError of the same number.
// (minimum grid size, block size).
[[nodiscard]] Result<std::pair<int, int>> max_potential_block_size(
    sys::cudaFunction_t function, driver::sys::CUoccupancyB2DSize smem_size_callback,
    std::size_t dynamic_smem_size, int block_size_limit);
/// The same with occupancy `flags`.
[[nodiscard]] Result<std::pair<int, int>> max_potential_block_size_with_flags(
    sys::cudaFunction_t function, driver::sys::CUoccupancyB2DSize smem_size_callback,
    std::size_t dynamic_smem_size, int block_size_limit, unsigned int flags);
}  // namespace occupancy

namespace stream {
/// cudaStreamCreateWithFlags.
[[nodiscard]] Result<sys::cudaStream_t> create(unsigned int flags);
/// cudaStreamSynchronize.
[[nodiscard]] Result<void> synchronize(sys::cudaStream_t stream);
/// cudaStreamDestroy.
[[nodiscard]] Result<void> destroy(sys::cudaStream_t stream);
/// cudaStreamWaitEvent.
[[nodiscard]] Result<void> wait_event(sys::cudaStream_t stream, sys::cudaEvent_t event,
                                      unsigned int flags);
}  // namespace stream

/// cudaMallocAsync.
[[nodiscard]] Result<void*> malloc_async(sys::cudaStream_t stream, std::size_t num_bytes);
/// cudaMalloc.
[[nodiscard]] Result<void*> malloc_sync(std::size_t num_bytes);
// (free bytes, total bytes); the two names are the same operation.
[[nodiscard]] Result<std::pair<std::size_t, std::size_t>> get_mem_info();
/// The same as get_mem_info.
[[nodiscard]] Result<std::pair<std::size_t, std::size_t>> mem_get_info();
/// cudaFreeAsync.
[[nodiscard]] Result<void> free_async(void* device_ptr, sys::cudaStream_t stream);
/// cudaFree.
[[nodiscard]] Result<void> free_sync(void* device_ptr);
/// cudaMemsetAsync.
[[nodiscard]] Result<void> memset_d8_async(void* device_ptr, unsigned char value,
                                           std::size_t num_bytes, sys::cudaStream_t stream);
/// cudaMemset.
[[nodiscard]] Result<void> memset_d8_sync(void* device_ptr, unsigned char value,
                                          std::size_t num_bytes);
// Device to device.
[[nodiscard]] Result<void> memcpy_dtod_async(void* dst, const void* src, std::size_t num_bytes,
                                             sys::cudaStream_t stream);
/// cudaMemcpy, device to device.
[[nodiscard]] Result<void> memcpy_dtod_sync(void* dst, const void* src, std::size_t num_bytes);

namespace event {
/// cudaEventCreateWithFlags.
[[nodiscard]] Result<sys::cudaEvent_t> create(unsigned int flags);
/// cudaEventRecord.
[[nodiscard]] Result<void> record(sys::cudaEvent_t event, sys::cudaStream_t stream);
// Milliseconds between the two recorded events.
[[nodiscard]] Result<float> elapsed(sys::cudaEvent_t start, sys::cudaEvent_t end);
/// cudaEventDestroy.
[[nodiscard]] Result<void> destroy(sys::cudaEvent_t event);
}  // namespace event

namespace external_memory {
/// cudaImportExternalMemory.
[[nodiscard]] Result<sys::cudaExternalMemory_t> import_external_memory_opaque_fd(
    int fd, std::uint64_t size);
/// cudaDestroyExternalMemory.
[[nodiscard]] Result<void> destroy_external_memory(sys::cudaExternalMemory_t external_memory);
/// cudaExternalMemoryGetMappedBuffer.
[[nodiscard]] Result<void*> get_mapped_buffer(sys::cudaExternalMemory_t external_memory,
                                              std::uint64_t offset, std::uint64_t size);
}  // namespace external_memory

}  // namespace pelmo::gpu::runtime::result
