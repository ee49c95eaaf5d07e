/*
 * Wraps runtime API calls so that a failing status comes back as an error value. An operation with
 * an output passes the address of a zeroed local to the sys wrapper, then hands the status and
 * that local to value_on_success; one without an output goes through to_result. The two block-size
 * searches call the driver's result layer instead, and as_runtime_result converts what comes back.
 * Streams, events, allocations and external memory are returned as raw handles, so the caller has
 * to release them with the matching operation. The memory queries act on the current device, which
 * device::set selects.
 */
#include "gpu/runtime/result/result.h"

#include "gpu/driver/result/result.h"
#include "gpu/runtime/sys/sys.h"

namespace pelmo::gpu::runtime::result {
namespace {

// Taking `value` by reference matters: callers write value_on_success(call(&x), x), and the order
// in which the two arguments are evaluated is not fixed. The reference only names x, which is read
// after the call has filled it. A by-value parameter could copy the initial zero before the call
// ran.
template <class T>
Result<T> value_on_success(sys::cudaError_t status, const T& value) {
  return common::value_on_success<RuntimeError>(status, value);
}

// A driver failure as the RuntimeError of the same number.
template <class T>
Result<T> as_runtime_result(const driver::result::Result<T>& driver_result) {
  // The cast changes the type and keeps the number, so a driver failure with code 719 becomes the
  // runtime status 719, cudaErrorLaunchFailure.
  if (!driver_result) {
    return std::unexpected(
        RuntimeError(static_cast<sys::cudaError_t>(driver_result.error().code())));
  }
  // Reached only with a value present; dereferencing an expected that holds an error is undefined
  // behaviour.
  return *driver_result;
}

}  // namespace

namespace version {

Result<int> get() {
  int version = 0;
  return value_on_success(sys::cudaRuntimeGetVersion(&version), version);
}

Result<int> get_driver_version() {
  int version = 0;
  return value_on_success(sys::cudaDriverGetVersion(&version), version);
}

}  // namespace version

namespace device {

Result<void> set(int ordinal) { return to_result(sys::cudaSetDevice(ordinal)); }

Result<int> get() {
  int ordinal = 0;
  return value_on_success(sys::cudaGetDevice(&ordinal), ordinal);
}

// The properties are filled in a local struct and returned by value, so nothing in the result
// points back to this frame.
Result<sys::cudaDeviceProp> get_device_prop(int ordinal) {
  sys::cudaDeviceProp prop{};
  return value_on_success(sys::cudaGetDeviceProperties_v2(&prop, ordinal), prop);
}

Result<int> get_count() {
  int count = 0;
  return value_on_success(sys::cudaGetDeviceCount(&count), count);
}

// Both out-pointers are passed and one value kept: NVIDIA does not document a null one as
// accepted.
Result<std::size_t> total_mem() {
  // The lookup finds the function of the enclosing namespace, declared in result.h and defined
  // further down. Its pair is (free, total), hence `second` here and `first` in free_mem.
  const auto info = mem_get_info();
  if (!info) return std::unexpected(info.error());
  return info->second;
}

Result<std::size_t> free_mem() {
  const auto info = mem_get_info();
  // The error is passed on unchanged, so the caller sees the status of cudaMemGetInfo itself.
  if (!info) return std::unexpected(info.error());
  return info->first;
}

Result<int> get_attribute(int device, sys::cudaDeviceAttr attribute) {
  int value = 0;
  // The entry point takes the attribute before the device, the reverse of this function's
  // parameters.
  return value_on_success(sys::cudaDeviceGetAttribute(&value, attribute, device), value);
}

// Acts on the calling process's current device and destroys its allocations there, so pointers and
// handles obtained earlier must not be used afterwards.
Result<void> reset() { return to_result(sys::cudaDeviceReset()); }

}  // namespace device

namespace function {

Result<void> set_function_attribute(const void* function, sys::cudaFuncAttribute attribute,
                                    int value) {
  return to_result(sys::cudaFuncSetAttribute(function, attribute, value));
}

Result<sys::cudaFuncAttributes> get_function_attributes(const void* function) {
  sys::cudaFuncAttributes attributes{};
  return value_on_success(sys::cudaFuncGetAttributes(&attributes, function), attributes);
}

// Turns the host-side symbol of a kernel into a function handle. The max_potential_block_size
// functions take this handle, while the other occupancy functions take the symbol pointer.
Result<sys::cudaFunction_t> get_function_by_symbol(const void* symbol) {
  sys::cudaFunction_t function = nullptr;
  return value_on_success(sys::cudaGetFuncBySymbol(&function, symbol), function);
}

Result<void> set_function_cache_config(const void* function, sys::cudaFuncCache config) {
  return to_result(sys::cudaFuncSetCacheConfig(function, config));
}

}  // namespace function

namespace occupancy {

// The answer is the dynamic shared memory each block may use if `num_blocks` blocks of
// `block_size` threads are to fit on one multiprocessor.
Result<std::size_t> available_dynamic_shared_mem_per_block(const void* function, int num_blocks,
                                                           int block_size) {
  std::size_t bytes = 0;
  return value_on_success(
      sys::cudaOccupancyAvailableDynamicSMemPerBlock(&bytes, function, num_blocks, block_size),
      bytes);
}

// `dynamic_smem_size` is in bytes per block, so a larger value can lower the number of blocks that
// fit.
Result<int> max_active_block_per_multiprocessor(const void* function, int block_size,
                                                std::size_t dynamic_smem_size) {
  int blocks = 0;
  return value_on_success(sys::cudaOccupancyMaxActiveBlocksPerMultiprocessor(
                              &blocks, function, block_size, dynamic_smem_size),
                          blocks);
}

Result<int> max_active_block_per_multiprocessor_with_flags(const void* function, int block_size,
                                                           std::size_t dynamic_smem_size,
                                                           unsigned int flags) {
  int blocks = 0;
  return value_on_success(sys::cudaOccupancyMaxActiveBlocksPerMultiprocessorWithFlags(
                              &blocks, function, block_size, dynamic_smem_size, flags),
                          blocks);
}

// The runtime handle goes to the driver function without a cast. The driver's pair is returned as
// it stands, and only an error is converted.
Result<std::pair<int, int>> max_potential_block_size(
    sys::cudaFunction_t function, driver::sys::CUoccupancyB2DSize smem_size_callback,
    std::size_t dynamic_smem_size, int block_size_limit) {
  return as_runtime_result(driver::result::occupancy::max_potential_block_size(
      function, smem_size_callback, dynamic_smem_size, block_size_limit));
}

Result<std::pair<int, int>> max_potential_block_size_with_flags(
    sys::cudaFunction_t function, driver::sys::CUoccupancyB2DSize smem_size_callback,
    std::size_t dynamic_smem_size, int block_size_limit, unsigned int flags) {
  return as_runtime_result(driver::result::occupancy::max_potential_block_size_with_flags(
      function, smem_size_callback, dynamic_smem_size, block_size_limit, flags));
}

}  // namespace occupancy

namespace stream {

// The local starts null and is handed out only on success; the caller then owns the stream and
// ends it with destroy.
Result<sys::cudaStream_t> create(unsigned int flags) {
  sys::cudaStream_t stream = nullptr;
  return value_on_success(sys::cudaStreamCreateWithFlags(&stream, flags), stream);
}

// Blocks the calling thread until the work already queued on the stream has finished.
Result<void> synchronize(sys::cudaStream_t stream) {
  return to_result(sys::cudaStreamSynchronize(stream));
}

Result<void> destroy(sys::cudaStream_t stream) { return to_result(sys::cudaStreamDestroy(stream)); }

// Makes later work on `stream` wait for the event without blocking the calling thread.
Result<void> wait_event(sys::cudaStream_t stream, sys::cudaEvent_t event, unsigned int flags) {
  return to_result(sys::cudaStreamWaitEvent(stream, event, flags));
}

}  // namespace stream

// The stream comes first here but last in the entry point, and last in free_async too.
Result<void*> malloc_async(sys::cudaStream_t stream, std::size_t num_bytes) {
  void* device_ptr = nullptr;
  return value_on_success(sys::cudaMallocAsync(&device_ptr, num_bytes, stream), device_ptr);
}

Result<void*> malloc_sync(std::size_t num_bytes) {
  void* device_ptr = nullptr;
  return value_on_success(sys::cudaMalloc(&device_ptr, num_bytes), device_ptr);
}

Result<std::pair<std::size_t, std::size_t>> get_mem_info() { return mem_get_info(); }

Result<std::pair<std::size_t, std::size_t>> mem_get_info() {
  // One pair supplies both out-pointers: the entry point writes free bytes to `first` and total
  // bytes to `second`. The pair is copied into the result only after both are written.
  std::pair<std::size_t, std::size_t> info{0, 0};
  return value_on_success(sys::cudaMemGetInfo(&info.first, &info.second), info);
}

// The free takes its place in the stream's order, so work that still uses the memory has to be
// ordered before it.
Result<void> free_async(void* device_ptr, sys::cudaStream_t stream) {
  return to_result(sys::cudaFreeAsync(device_ptr, stream));
}

Result<void> free_sync(void* device_ptr) { return to_result(sys::cudaFree(device_ptr)); }

// `value` is a single byte repeated `num_bytes` times; being unsigned, it widens to 0 through 255
// in the call.
Result<void> memset_d8_async(void* device_ptr, unsigned char value, std::size_t num_bytes,
                             sys::cudaStream_t stream) {
  return to_result(sys::cudaMemsetAsync(device_ptr, value, num_bytes, stream));
}

Result<void> memset_d8_sync(void* device_ptr, unsigned char value, std::size_t num_bytes) {
  return to_result(sys::cudaMemset(device_ptr, value, num_bytes));
}

// The copy kind is fixed, so both pointers must be device memory. The buffers have to stay valid
// until the stream has performed the copy, not merely until this returns.
Result<void> memcpy_dtod_async(void* dst, const void* src, std::size_t num_bytes,
                               sys::cudaStream_t stream) {
  return to_result(
      sys::cudaMemcpyAsync(dst, src, num_bytes, sys::cudaMemcpyDeviceToDevice, stream));
}

Result<void> memcpy_dtod_sync(void* dst, const void* src, std::size_t num_bytes) {
  return to_result(sys::cudaMemcpy(dst, src, num_bytes, sys::cudaMemcpyDeviceToDevice));
}

namespace event {

Result<sys::cudaEvent_t> create(unsigned int flags) {
  sys::cudaEvent_t event = nullptr;
  return value_on_success(sys::cudaEventCreateWithFlags(&event, flags), event);
}

Result<void> record(sys::cudaEvent_t event, sys::cudaStream_t stream) {
  return to_result(sys::cudaEventRecord(event, stream));
}

// Both events must have been recorded and completed, with timing enabled; otherwise the runtime
// returns a failing status and no time is given.
Result<float> elapsed(sys::cudaEvent_t start, sys::cudaEvent_t end) {
  float milliseconds = 0.0F;
  return value_on_success(sys::cudaEventElapsedTime(&milliseconds, start, end), milliseconds);
}

Result<void> destroy(sys::cudaEvent_t event) { return to_result(sys::cudaEventDestroy(event)); }

}  // namespace event

namespace external_memory {

// A successful import hands the descriptor to the driver, so the caller must not use or close `fd`
// afterwards. After a failed import it still belongs to the caller.
Result<sys::cudaExternalMemory_t> import_external_memory_opaque_fd(int fd, std::uint64_t size) {
  // Value-initialising the descriptor zeroes the fields not assigned below, so no indeterminate
  // bytes reach the runtime.
  sys::cudaExternalMemoryHandleDesc desc{};
  desc.type = sys::cudaExternalMemoryHandleTypeOpaqueFd;
  desc.handle.fd = fd;
  desc.size = size;
  desc.flags = 0;
  sys::cudaExternalMemory_t external_memory = nullptr;
  return value_on_success(sys::cudaImportExternalMemory(&external_memory, &desc), external_memory);
}

// Buffers mapped from this object must no longer be used after this call, and they still need
// their own release through free_sync.
Result<void> destroy_external_memory(sys::cudaExternalMemory_t external_memory) {
  return to_result(sys::cudaDestroyExternalMemory(external_memory));
}

// The range from `offset` to `offset + size` has to lie inside the imported memory. For an import
// of 4096 bytes, offset 1024 leaves at most 3072 for `size`.
Result<void*> get_mapped_buffer(sys::cudaExternalMemory_t external_memory, std::uint64_t offset,
                                std::uint64_t size) {
  sys::cudaExternalMemoryBufferDesc desc{};
  desc.offset = offset;
  desc.size = size;
  desc.flags = 0;
  void* device_ptr = nullptr;
  return value_on_success(
      sys::cudaExternalMemoryGetMappedBuffer(&device_ptr, external_memory, &desc), device_ptr);
}

}  // namespace external_memory

}  // namespace pelmo::gpu::runtime::result
