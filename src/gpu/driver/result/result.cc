/*
 * Turns raw driver calls into Result values along three routes. A call with nothing to hand back
 * goes through to_result; one that fills an out-parameter writes into a zeroed local that
 * value_on_success reads afterwards; one whose output needs converting passes a callable to
 * on_success. No state is kept between calls, and handles come back as plain values without an
 * owner, so callers must pair each creation with its matching release. The driver expects init
 * first, then a current context, before stream, memory, module or event work.
 */
#include "gpu/driver/result/result.h"

#include <cstring>

#include "common/panic.h"
#include "gpu/common/text.h"
#include "gpu/driver/sys/sys.h"

namespace pelmo::gpu::driver::result {
namespace {

// The callable holds the conversion work, so a buffer the driver did not fill on failure is not
// interpreted. Fixing DriverError here lets the operations below name only the status and the
// callable.
template <class F>
auto on_success(sys::CUresult status, F&& make) {
  return common::on_success<DriverError>(status, std::forward<F>(make));
}

// `value` must stay a reference. Callers write value_on_success(call(&x), x), and C++ does not fix
// which argument is evaluated first; binding a reference to x reads nothing, so the driver's write
// is seen in either order. A by-value parameter could copy x before the call fills it.
template <class T>
Result<T> value_on_success(sys::CUresult status, const T& value) {
  return common::value_on_success<DriverError>(status, value);
}

// The driver takes zero-terminated texts; a zero byte inside would silently cut the text short.
std::expected<std::string, DriverError> zero_terminated(std::string_view text) {
  // The search covers the whole view, whose length is explicit: for the four bytes a, b, zero, c
  // it finds index 2 and refuses, where the driver would have seen just "ab". An empty text passes
  // and becomes an empty string.
  if (text.find('\0') != std::string_view::npos) {
    return std::unexpected(DriverError(sys::CUDA_ERROR_INVALID_VALUE));
  }
  // A string_view need not be followed by a zero byte, so the text is copied into a std::string,
  // whose c_str() supplies the terminator.
  return std::string(text);
}

}  // namespace

// Has to succeed before the other driver operations are used; until then they report that the
// driver is not initialized.
Result<void> init() { return to_result(sys::cuInit(0)); }

namespace device {

// The ordinal is not range-checked here. Valid values run from 0 to get_count() - 1, so with two
// devices 0 and 1 work and 2 comes back as the driver's error.
Result<sys::CUdevice> get(int ordinal) {
  sys::CUdevice device{};
  return value_on_success(sys::cuDeviceGet(&device, ordinal), device);
}

Result<int> get_count() {
  int count = 0;
  return value_on_success(sys::cuDeviceGetCount(&count), count);
}

Result<std::size_t> total_mem(sys::CUdevice device) {
  std::size_t bytes = 0;
  return value_on_success(sys::cuDeviceTotalMem_v2(&bytes, device), bytes);
}

Result<int> get_attribute(sys::CUdevice device, sys::CUdevice_attribute attribute) {
  int value = 0;
  // The driver takes the attribute before the device, the reverse of this function's own parameter
  // order.
  return value_on_success(sys::cuDeviceGetAttribute(&value, attribute, device), value);
}

Result<std::string> get_name(sys::CUdevice device) {
  constexpr int kNameBytes = 128;
  char buffer[kNameBytes] = {};
  // Captures by reference are fine here because the callable is used during this call, while
  // `buffer` is still alive.
  return on_success(sys::cuDeviceGetName(buffer, kNameBytes, device), [&] {
    // The search is bounded by the buffer size, so a name without a terminator cannot cause a read
    // past the end, as strlen would. For "GPU" the zero byte is at index 3, giving a length of 3.
    const void* end = std::memchr(buffer, '\0', kNameBytes);
    if (end == nullptr) panic("No null byte was present in the device name buffer");
    const auto length = static_cast<std::size_t>(static_cast<const char*>(end) - buffer);
    // Driver bytes are not guaranteed to be valid UTF-8, so they are repaired after the cut at the
    // zero byte; the padding behind the name does not reach the result.
    return common::replace_invalid_utf8(std::string_view(buffer, length));
  });
}

Result<std::array<std::uint8_t, 16>> get_uuid(sys::CUdevice device) {
  sys::CUuuid uuid{};
  return on_success(sys::cuDeviceGetUuid(&uuid, device), [&] {
    std::array<std::uint8_t, 16> bytes{};
    // Copies raw bytes rather than converting element by element, so values of 128 and above keep
    // their bit pattern whatever the signedness of the driver's byte type. A UUID may contain zero
    // bytes, so it is copied at its fixed length of 16 and not treated as text.
    std::memcpy(bytes.data(), uuid.bytes, bytes.size());
    return bytes;
  });
}

}  // namespace device

namespace function {

Result<void> set_function_attribute(sys::CUfunction function, sys::CUfunction_attribute attribute,
                                    int value) {
  return to_result(sys::cuFuncSetAttribute(function, attribute, value));
}

Result<void> set_function_cache_config(sys::CUfunction function, sys::CUfunc_cache config) {
  return to_result(sys::cuFuncSetCacheConfig(function, config));
}

}  // namespace function

namespace occupancy {

Result<std::size_t> available_dynamic_shared_mem_per_block(sys::CUfunction function, int num_blocks,
                                                           int block_size) {
  std::size_t bytes = 0;
  return value_on_success(
      sys::cuOccupancyAvailableDynamicSMemPerBlock(&bytes, function, num_blocks, block_size),
      bytes);
}

Result<int> max_active_block_per_multiprocessor(sys::CUfunction function, int block_size,
                                                std::size_t dynamic_smem_size) {
  int blocks = 0;
  return value_on_success(sys::cuOccupancyMaxActiveBlocksPerMultiprocessor(
                              &blocks, function, block_size, dynamic_smem_size),
                          blocks);
}

Result<int> max_active_block_per_multiprocessor_with_flags(sys::CUfunction function, int block_size,
                                                           std::size_t dynamic_smem_size,
                                                           unsigned int flags) {
  int blocks = 0;
  return value_on_success(sys::cuOccupancyMaxActiveBlocksPerMultiprocessorWithFlags(
                              &blocks, function, block_size, dynamic_smem_size, flags),
                          blocks);
}

Result<std::pair<int, int>> max_potential_block_size(sys::CUfunction function,
                                                     sys::CUoccupancyB2DSize smem_size_callback,
                                                     std::size_t dynamic_smem_size,
                                                     int block_size_limit) {
  // The driver fills both halves through pointers into the pair: first the grid size, then the
  // block size. Both are int, so swapping the two pointers would still compile and silently
  // exchange the results.
  std::pair<int, int> sizes{0, 0};
  return value_on_success(sys::cuOccupancyMaxPotentialBlockSize(
                              &sizes.first, &sizes.second, function, smem_size_callback,
                              dynamic_smem_size, block_size_limit),
                          sizes);
}

Result<std::pair<int, int>> max_potential_block_size_with_flags(
    sys::CUfunction function, sys::CUoccupancyB2DSize smem_size_callback,
    std::size_t dynamic_smem_size, int block_size_limit, unsigned int flags) {
  std::pair<int, int> sizes{0, 0};
  return value_on_success(sys::cuOccupancyMaxPotentialBlockSizeWithFlags(
                              &sizes.first, &sizes.second, function, smem_size_callback,
                              dynamic_smem_size, block_size_limit, flags),
                          sizes);
}

Result<int> max_active_clusters(sys::CUfunction function, const sys::CUlaunchConfig& config) {
  int clusters = 0;
  // The driver gets the address of the caller's config, so the reference has to stay valid for the
  // duration of the call.
  return value_on_success(sys::cuOccupancyMaxActiveClusters(&clusters, function, &config),
                          clusters);
}

Result<int> max_potential_cluster_size(sys::CUfunction function,
                                       const sys::CUlaunchConfig& config) {
  int cluster_size = 0;
  return value_on_success(sys::cuOccupancyMaxPotentialClusterSize(&cluster_size, function, &config),
                          cluster_size);
}

}  // namespace occupancy

namespace primary_ctx {

// Each successful retain adds a reference on the device's primary context that must be balanced by
// one release. Retaining does not make the context current; that takes ctx::set_current.
Result<sys::CUcontext> retain(sys::CUdevice device) {
  sys::CUcontext context = nullptr;
  return value_on_success(sys::cuDevicePrimaryCtxRetain(&context, device), context);
}

// Takes the device and not the context, since the driver counts references per device. Once the
// last reference is gone the context handle must not be used.
Result<void> release(sys::CUdevice device) {
  return to_result(sys::cuDevicePrimaryCtxRelease_v2(device));
}

}  // namespace primary_ctx

namespace ctx {

Result<void> set_current(sys::CUcontext context) {
  return to_result(sys::cuCtxSetCurrent(context));
}

Result<std::optional<sys::CUcontext>> get_current() {
  sys::CUcontext context = nullptr;
  return on_success(sys::cuCtxGetCurrent(&context), [&] {
    // The driver reports success with a null handle when no context is bound, so null becomes an
    // empty optional instead of an error. The non-null branch is spelled as an optional because
    // nullopt and a bare handle have no common type for the conditional operator.
    return context == nullptr ? std::nullopt : std::optional<sys::CUcontext>(context);
  });
}

Result<void> set_flags(unsigned int flags) { return to_result(sys::cuCtxSetFlags(flags)); }

Result<void> synchronize() { return to_result(sys::cuCtxSynchronize()); }

}  // namespace ctx

namespace stream {

Result<sys::CUstream> create(unsigned int flags) {
  sys::CUstream stream = nullptr;
  return value_on_success(sys::cuStreamCreate(&stream, flags), stream);
}

Result<void> synchronize(sys::CUstream stream) {
  return to_result(sys::cuStreamSynchronize(stream));
}

// The handle is passed by value, so the caller's copy still holds the old value afterwards and
// must not be used again.
Result<void> destroy(sys::CUstream stream) { return to_result(sys::cuStreamDestroy_v2(stream)); }

// Makes later work on `stream` wait for `event`; the calling thread does not block, unlike in
// event::synchronize.
Result<void> wait_event(sys::CUstream stream, sys::CUevent event, unsigned int flags) {
  return to_result(sys::cuStreamWaitEvent(stream, event, flags));
}

Result<void> attach_mem_async(sys::CUstream stream, sys::CUdeviceptr device_ptr,
                              std::size_t num_bytes, unsigned int flags) {
  return to_result(sys::cuStreamAttachMemAsync(stream, device_ptr, num_bytes, flags));
}

// `user_data` is handed on as a raw pointer and used when the stream reaches the function, so
// whatever it points to must outlive this call until the function has run.
Result<void> launch_host_function(sys::CUstream stream, sys::CUhostFn function, void* user_data) {
  return to_result(sys::cuLaunchHostFunc(stream, function, user_data));
}

Result<void> begin_capture(sys::CUstream stream, sys::CUstreamCaptureMode mode) {
  return to_result(sys::cuStreamBeginCapture_v2(stream, mode));
}

// Closes what begin_capture opened on the same stream. The caller owns the returned graph and
// releases it with graph::destroy.
Result<sys::CUgraph> end_capture(sys::CUstream stream) {
  sys::CUgraph graph = nullptr;
  return value_on_success(sys::cuStreamEndCapture(stream, &graph), graph);
}

Result<sys::CUstreamCaptureStatus> is_capturing(sys::CUstream stream) {
  // This local is the capture state being asked for, not the driver status; the latter is the
  // return value of the call and decides between value and error.
  sys::CUstreamCaptureStatus status = sys::CU_STREAM_CAPTURE_STATUS_NONE;
  return value_on_success(sys::cuStreamIsCapturing(stream, &status), status);
}

}  // namespace stream

Result<sys::CUdeviceptr> malloc_async(sys::CUstream stream, std::size_t num_bytes) {
  sys::CUdeviceptr device_ptr = 0;
  // Size comes before stream in the driver call, the reverse of this function's parameters. The
  // size is passed on unchecked, so a request for zero bytes gets whatever verdict the driver
  // gives.
  return value_on_success(sys::cuMemAllocAsync(&device_ptr, num_bytes, stream), device_ptr);
}

Result<sys::CUdeviceptr> malloc_sync(std::size_t num_bytes) {
  sys::CUdeviceptr device_ptr = 0;
  return value_on_success(sys::cuMemAlloc_v2(&device_ptr, num_bytes), device_ptr);
}

Result<sys::CUdeviceptr> malloc_managed(std::size_t num_bytes, unsigned int flags) {
  sys::CUdeviceptr device_ptr = 0;
  return value_on_success(sys::cuMemAllocManaged(&device_ptr, num_bytes, flags), device_ptr);
}

Result<void*> malloc_host(std::size_t num_bytes, unsigned int flags) {
  void* host_ptr = nullptr;
  return value_on_success(sys::cuMemHostAlloc(&host_ptr, num_bytes, flags), host_ptr);
}

// Takes pointers from malloc_host; device addresses go to memory_free or free_async instead.
Result<void> free_host(void* host_ptr) { return to_result(sys::cuMemFreeHost(host_ptr)); }

Result<void> mem_advise(sys::CUdeviceptr device_ptr, std::size_t num_bytes,
                        sys::CUmem_advise advice, sys::CUmemLocation location) {
  return to_result(sys::cuMemAdvise_v2(device_ptr, num_bytes, advice, location));
}

Result<void> mem_prefetch_async(sys::CUdeviceptr device_ptr, std::size_t num_bytes,
                                sys::CUmemLocation location, sys::CUstream stream) {
  // The literal 0 is the flags argument, which the driver expects between the location and the
  // stream.
  return to_result(sys::cuMemPrefetchAsync_v2(device_ptr, num_bytes, location, 0, stream));
}

// Work that uses the memory must be ordered before this free, on `stream` or by waiting on an
// event, because the address is invalid once the stream reaches the free.
Result<void> free_async(sys::CUdeviceptr device_ptr, sys::CUstream stream) {
  return to_result(sys::cuMemFreeAsync(device_ptr, stream));
}

Result<void> memory_free(sys::CUdeviceptr device_ptr) {
  return to_result(sys::cuMemFree_v2(device_ptr));
}

Result<void> memset_d8_async(sys::CUdeviceptr device_ptr, unsigned char value,
                             std::size_t num_bytes, sys::CUstream stream) {
  return to_result(sys::cuMemsetD8Async(device_ptr, value, num_bytes, stream));
}

Result<void> memset_d8_sync(sys::CUdeviceptr device_ptr, unsigned char value,
                            std::size_t num_bytes) {
  return to_result(sys::cuMemsetD8_v2(device_ptr, value, num_bytes));
}

// Destination comes first, as in memcpy. Both addresses have the same type here, so the compiler
// cannot catch a swapped pair.
Result<void> memcpy_dtod_async(sys::CUdeviceptr dst, sys::CUdeviceptr src, std::size_t num_bytes,
                               sys::CUstream stream) {
  return to_result(sys::cuMemcpyDtoDAsync_v2(dst, src, num_bytes, stream));
}

Result<void> memcpy_dtod_sync(sys::CUdeviceptr dst, sys::CUdeviceptr src, std::size_t num_bytes) {
  return to_result(sys::cuMemcpyDtoD_v2(dst, src, num_bytes));
}

// Success means the copy was accepted, not that it has finished. Keep `src` alive and unchanged
// until the stream has passed the copy.
Result<void> memcpy_htod_async(sys::CUdeviceptr dst, const void* src, std::size_t num_bytes,
                               sys::CUstream stream) {
  return to_result(sys::cuMemcpyHtoDAsync_v2(dst, src, num_bytes, stream));
}

Result<void> memcpy_htod_sync(sys::CUdeviceptr dst, const void* src, std::size_t num_bytes) {
  return to_result(sys::cuMemcpyHtoD_v2(dst, src, num_bytes));
}

// `dst` may not hold the data yet when this returns; synchronize the stream or wait on a later
// event before reading it, and keep the buffer alive until then.
Result<void> memcpy_dtoh_async(void* dst, sys::CUdeviceptr src, std::size_t num_bytes,
                               sys::CUstream stream) {
  return to_result(sys::cuMemcpyDtoHAsync_v2(dst, src, num_bytes, stream));
}

Result<void> memcpy_dtoh_sync(void* dst, sys::CUdeviceptr src, std::size_t num_bytes) {
  return to_result(sys::cuMemcpyDtoH_v2(dst, src, num_bytes));
}

Result<std::pair<std::size_t, std::size_t>> mem_get_info() {
  std::pair<std::size_t, std::size_t> info{0, 0};
  return value_on_success(sys::cuMemGetInfo_v2(&info.first, &info.second), info);
}

namespace module {

Result<sys::CUmodule> load(std::string_view path) {
  auto c_path = zero_terminated(path);
  // The error is rewrapped because c_path is an expected of a string and cannot be returned as a
  // Result of a module. Returning here also keeps the path from reaching the driver.
  if (!c_path) return std::unexpected(c_path.error());
  sys::CUmodule module = nullptr;
  // c_path is a named local so that the pointer from c_str() stays valid throughout the driver
  // call.
  return value_on_success(sys::cuModuleLoad(&module, c_path->c_str()), module);
}

// No length travels with the pointer, so the image must delimit itself; PTX text in particular has
// to end in a zero byte, which cannot be checked here.
Result<sys::CUmodule> load_data(const void* image) {
  sys::CUmodule module = nullptr;
  return value_on_success(sys::cuModuleLoadData(&module, image), module);
}

// The function handle belongs to `module` and becomes invalid when the module is unloaded.
Result<sys::CUfunction> get_function(sys::CUmodule module, std::string_view name) {
  auto c_name = zero_terminated(name);
  if (!c_name) return std::unexpected(c_name.error());
  sys::CUfunction function = nullptr;
  return value_on_success(sys::cuModuleGetFunction(&function, module, c_name->c_str()), function);
}

Result<std::pair<sys::CUdeviceptr, std::size_t>> get_global(sys::CUmodule module,
                                                            std::string_view name) {
  auto c_name = zero_terminated(name);
  if (!c_name) return std::unexpected(c_name.error());
  // Address and size are filled by one call, so they describe the same global. The address points
  // into the module's own storage: it ends with unload and is not for memory_free.
  std::pair<sys::CUdeviceptr, std::size_t> global{0, 0};
  return value_on_success(
      sys::cuModuleGetGlobal_v2(&global.first, &global.second, module, c_name->c_str()), global);
}

Result<void> unload(sys::CUmodule module) { return to_result(sys::cuModuleUnload(module)); }

}  // namespace module

// Grid sizes count blocks, not threads: a grid of 4, 1, 1 with blocks of 256, 1, 1 runs 1024
// threads. The launch is asynchronous, so success does not show that the kernel ran without fault;
// such an error can surface from a later call, such as a synchronize.
Result<void> launch_kernel(sys::CUfunction function, unsigned int grid_x, unsigned int grid_y,
                           unsigned int grid_z, unsigned int block_x, unsigned int block_y,
                           unsigned int block_z, unsigned int shared_mem_bytes,
                           sys::CUstream stream, void** kernel_params) {
  // `kernel_params` needs one pointer per kernel parameter, in declaration order. The array
  // carries no count, so a short one cannot be detected here. The closing nullptr is the unused
  // `extra` argument.
  return to_result(sys::cuLaunchKernel(function, grid_x, grid_y, grid_z, block_x, block_y, block_z,
                                       shared_mem_bytes, stream, kernel_params, nullptr));
}

namespace event {

Result<sys::CUevent> create(unsigned int flags) {
  sys::CUevent event = nullptr;
  return value_on_success(sys::cuEventCreate(&event, flags), event);
}

Result<void> record(sys::CUevent event, sys::CUstream stream) {
  return to_result(sys::cuEventRecord(event, stream));
}

// Both events must have been recorded and completed first, otherwise the driver returns an error
// and no time is given.
Result<float> elapsed(sys::CUevent start, sys::CUevent end) {
  float milliseconds = 0.0F;
  return value_on_success(sys::cuEventElapsedTime(&milliseconds, start, end), milliseconds);
}

// A pending event arrives as an error value, so polling code has to tell that status apart from
// real failures.
Result<void> query(sys::CUevent event) { return to_result(sys::cuEventQuery(event)); }

Result<void> synchronize(sys::CUevent event) { return to_result(sys::cuEventSynchronize(event)); }

Result<void> destroy(sys::CUevent event) { return to_result(sys::cuEventDestroy_v2(event)); }

}  // namespace event

namespace external_memory {

Result<sys::CUexternalMemory> import_external_memory_opaque_fd(int fd, std::uint64_t size) {
  // Value-initialization zeroes the fields not set below, reserved ones included, so the driver
  // does not read indeterminate bytes.
  sys::CUDA_EXTERNAL_MEMORY_HANDLE_DESC desc{};
  // The type tells the driver which member of the handle union to read, so it must agree with the
  // `fd` member set next.
  desc.type = sys::CU_EXTERNAL_MEMORY_HANDLE_TYPE_OPAQUE_FD;
  desc.handle.fd = fd;
  desc.size = size;
  desc.flags = 0;
  sys::CUexternalMemory external_memory = nullptr;
  // After a successful import the driver owns the file descriptor and the caller must neither use
  // nor close it. After a failure it still belongs to the caller.
  return value_on_success(sys::cuImportExternalMemory(&external_memory, &desc), external_memory);
}

Result<void> destroy_external_memory(sys::CUexternalMemory external_memory) {
  return to_result(sys::cuDestroyExternalMemory(external_memory));
}

// The range must lie inside the imported size: offset 4096 with size 4096 needs an import of at
// least 8192 bytes. The mapped address is released with memory_free, before the external memory
// itself is destroyed.
Result<sys::CUdeviceptr> get_mapped_buffer(sys::CUexternalMemory external_memory,
                                           std::uint64_t offset, std::uint64_t size) {
  sys::CUDA_EXTERNAL_MEMORY_BUFFER_DESC desc{};
  desc.offset = offset;
  desc.size = size;
  desc.flags = 0;
  sys::CUdeviceptr device_ptr = 0;
  return value_on_success(sys::cuExternalMemoryGetMappedBuffer(&device_ptr, external_memory, &desc),
                          device_ptr);
}

}  // namespace external_memory

namespace graph {

// Produces a second handle with its own lifetime: the executable graph is released with
// exec_destroy, the source graph with destroy.
Result<sys::CUgraphExec> instantiate(sys::CUgraph graph, unsigned long long flags) {
  sys::CUgraphExec executable_graph = nullptr;
  return value_on_success(sys::cuGraphInstantiateWithFlags(&executable_graph, graph, flags),
                          executable_graph);
}

Result<void> exec_destroy(sys::CUgraphExec executable_graph) {
  return to_result(sys::cuGraphExecDestroy(executable_graph));
}

Result<void> destroy(sys::CUgraph graph) { return to_result(sys::cuGraphDestroy(graph)); }

// Queues the whole graph on `stream` and returns without waiting; use stream::synchronize to learn
// that it finished.
Result<void> launch(sys::CUgraphExec executable_graph, sys::CUstream stream) {
  return to_result(sys::cuGraphLaunch(executable_graph, stream));
}

}  // namespace graph

namespace profiler {

Result<void> start() { return to_result(sys::cuProfilerStart()); }

Result<void> stop() { return to_result(sys::cuProfilerStop()); }

}  // namespace profiler

}  // namespace pelmo::gpu::driver::result
