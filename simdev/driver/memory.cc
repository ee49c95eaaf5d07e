// Driver entry points: device and host memory, copies and memsets.
#include "driver/common.h"

using namespace pelmo::simdev::driver;
namespace simdev = pelmo::simdev;
using simdev::CopyKind;
using simdev::MemoryKind;

namespace {

// Common path of the synchronous allocators; `kind` selects the sort of memory and `entry` names
// the API call that asked for it. The address goes into a local first, so the caller's variable is
// written on success and left alone on failure.
CUresult allocate(CUdeviceptr* dptr, size_t bytes, MemoryKind kind, const char* entry) {
  SIMDEV_REQUIRE_INIT();
  if (dptr == nullptr) return CUDA_ERROR_INVALID_VALUE;
  std::uint64_t address = 0;
  SIMDEV_RETURN_IF_ERROR(simdev::allocate(bytes, kind, &address, entry));
  *dptr = address;
  simdev::annotate(simdev::args({{"dptr", simdev::hex(address)}}));
  return CUDA_SUCCESS;
}

// Pinned host memory comes from the same allocator as device memory, which deals in integer
// addresses, so the result is converted to a pointer here. The caller's pointer is checked first
// because allocate sees just the local variable, which is never null.
CUresult allocate_host(void** pp, size_t bytes, const char* entry) {
  CUdeviceptr address = 0;
  if (pp == nullptr) return CUDA_ERROR_INVALID_VALUE;
  CUresult r = allocate(&address, bytes, MemoryKind::kPinnedHost, entry);
  if (r == CUDA_SUCCESS) *pp = reinterpret_cast<void*>(address);
  return r;
}

// Every copy entry point ends here. They differ in the direction they declare, the stream, and
// whether the call is asynchronous; `bytes` and both addresses pass through unchanged, leaving
// range checks to simdev::copy.
CUresult copy(CUdeviceptr dst, CUdeviceptr src, size_t bytes, CopyKind kind, CUstream stream,
              bool async, const char* entry) {
  SIMDEV_REQUIRE_INIT();
  return result(simdev::copy(dst, src, bytes, kind, stream, async, entry));
}

// Turns a host pointer into the integer form used for device addresses, so one copy routine can
// take either side.
CUdeviceptr host_address(const void* p) { return reinterpret_cast<std::uintptr_t>(p); }

// Every memset ends here, described as `height` rows of `count` elements, with `pitch` bytes from
// one row start to the next. Linear fills pass a height of 1 and a pitch of 0, as there is no
// second row to reach.
CUresult fill(CUdeviceptr dst, unsigned value, unsigned element_size, size_t count, size_t height,
              size_t pitch, CUstream stream, bool async, const char* entry) {
  SIMDEV_REQUIRE_INIT();
  return result(
      simdev::memset(dst, value, element_size, count, height, pitch, stream, async, entry));
}

}  // namespace

SIMDEV_EXPORTS_BEGIN

CUresult cuMemAlloc_v2(CUdeviceptr* dptr, size_t bytesize) {
  SIMDEV_ENTER({"bytes", bytesize});
  return allocate(dptr, bytesize, MemoryKind::kDevice, __func__);
}

// Does not share the allocate helper, because the stream and the device's pool support have to be
// checked before anything is reserved.
CUresult cuMemAllocAsync(CUdeviceptr* dptr, size_t bytesize, CUstream hStream) {
  SIMDEV_ENTER({"bytes", bytesize}, {"stream", hStream});
  SIMDEV_REQUIRE_INIT();
  // The stream is checked before the device is queried, so a bad stream is the error reported even
  // on a device without memory pools.
  SIMDEV_RETURN_IF_ERROR(simdev::check_stream(hStream));
  int ordinal = 0, pools = 0;
  SIMDEV_RETURN_IF_ERROR(current_device(&ordinal));
  SIMDEV_RETURN_IF_ERROR(
      simdev::device_attribute(ordinal, simdev::attribute::kMemoryPoolsSupported, &pools));
  if (pools == 0) return CUDA_ERROR_NOT_SUPPORTED;  // as on a device without memory pools
  if (dptr == nullptr) return CUDA_ERROR_INVALID_VALUE;
  // Stream-ordered: usable by work ordered after this point of the stream.
  std::uint64_t address = 0;
  // The macro returns on failure, so the store to *dptr below is reached only with a valid
  // address.
  SIMDEV_RETURN_IF_ERROR(simdev::allocate_async(bytesize, hStream, &address, __func__));
  *dptr = address;
  simdev::annotate(simdev::args({{"dptr", simdev::hex(address)}}));
  return CUDA_SUCCESS;
}

CUresult cuMemAllocManaged(CUdeviceptr* dptr, size_t bytesize, unsigned int flags) {
  SIMDEV_ENTER({"bytes", bytesize}, {"flags", flags});
  // Exactly one of the two attach modes must be given; zero or a combination of both is refused.
  // The choice has no further effect, since allocate is not told about it.
  if (flags != CU_MEM_ATTACH_GLOBAL && flags != CU_MEM_ATTACH_HOST) return CUDA_ERROR_INVALID_VALUE;
  return allocate(dptr, bytesize, MemoryKind::kManaged, __func__);
}

// Frees at once, without a stream to order it against. The memory kind passed along tells the
// allocator which family of free call this is, as cuMemFreeHost does with its own kind.
CUresult cuMemFree_v2(CUdeviceptr dptr) {
  SIMDEV_ENTER({"dptr", simdev::hex(dptr)});
  SIMDEV_REQUIRE_INIT();
  return result(simdev::free_now(dptr, MemoryKind::kDevice, __func__));
}

// The stream is handed to free_async unchecked by this function, unlike in cuMemAllocAsync, so any
// error about it comes from there.
CUresult cuMemFreeAsync(CUdeviceptr dptr, CUstream hStream) {
  SIMDEV_ENTER({"dptr", simdev::hex(dptr)}, {"stream", hStream});
  SIMDEV_REQUIRE_INIT();
  return result(simdev::free_async(dptr, hStream, __func__));
}

CUresult cuMemAllocHost_v2(void** pp, size_t bytesize) {
  SIMDEV_ENTER({"bytes", bytesize});
  return allocate_host(pp, bytesize, __func__);
}

// Gives the same memory as cuMemAllocHost_v2; the flags are validated and traced but not passed
// on.
CUresult cuMemHostAlloc(void** pp, size_t bytesize, unsigned int Flags) {
  SIMDEV_ENTER({"bytes", bytesize}, {"flags", Flags});
  // Three flag bits are defined, so 7 (all of them) is the largest accepted value and 8 is
  // refused.
  if (Flags > 7) return CUDA_ERROR_INVALID_VALUE;  // portable, device-map, write-combined
  return allocate_host(pp, bytesize, __func__);
}

// Names the pinned-host kind, the one allocate_host allocates with, so the two calls pair up.
CUresult cuMemFreeHost(void* p) {
  SIMDEV_ENTER({"ptr", p});
  SIMDEV_REQUIRE_INIT();
  return result(simdev::free_now(host_address(p), MemoryKind::kPinnedHost, __func__));
}

// For memory the application allocated itself. The driver records the range and does not provide
// it, which is why the counterpart is cuMemHostUnregister and not a free.
CUresult cuMemHostRegister_v2(void* p, size_t bytesize, unsigned int Flags) {
  SIMDEV_ENTER({"ptr", p}, {"bytes", bytesize}, {"flags", Flags});
  SIMDEV_REQUIRE_INIT();
  return result(simdev::register_host(p, bytesize, __func__));
}

CUresult cuMemHostUnregister(void* p) {
  SIMDEV_ENTER({"ptr", p});
  SIMDEV_REQUIRE_INIT();
  return result(simdev::unregister_host(p, __func__));
}

// Translates a host pointer into the address a kernel should use. No lookup result is needed for
// that, just the knowledge that the memory is pinned.
CUresult cuMemHostGetDevicePointer_v2(CUdeviceptr* pdptr, void* p, unsigned int Flags) {
  SIMDEV_ENTER({"ptr", p}, {"flags", Flags});
  SIMDEV_REQUIRE_INIT();
  if (pdptr == nullptr || Flags != 0) return CUDA_ERROR_INVALID_VALUE;
  // One byte is tested because the caller gives no length. The address returned is p itself, so an
  // offset into a buffer is kept.
  if (!simdev::is_pinned_host(p, 1)) return CUDA_ERROR_INVALID_VALUE;
  *pdptr = host_address(p);  // page-locked memory has the same address on both sides
  return CUDA_SUCCESS;
}

CUresult cuMemGetInfo_v2(size_t* free, size_t* total) {
  SIMDEV_ENTER();
  SIMDEV_REQUIRE_INIT();
  return result(simdev::memory_info(free, total));
}

// Finds the allocation that contains dptr. Either output may be unwanted: the base goes through a
// local so that pbase can be null, while psize is handed on as it is.
CUresult cuMemGetAddressRange_v2(CUdeviceptr* pbase, size_t* psize, CUdeviceptr dptr) {
  SIMDEV_ENTER({"dptr", simdev::hex(dptr)});
  SIMDEV_REQUIRE_INIT();
  std::uint64_t base = 0;
  SIMDEV_RETURN_IF_ERROR(simdev::address_range(dptr, &base, psize));
  if (pbase != nullptr) *pbase = base;
  return CUDA_SUCCESS;
}

// Succeeds or fails purely on the range. The span returned by the check is dropped on return, so
// the call does not hold the allocation.
CUresult cuMemAdvise_v2(CUdeviceptr devPtr, size_t count, CUmem_advise advice,
                        CUmemLocation location) {
  SIMDEV_ENTER({"dptr", simdev::hex(devPtr)}, {"bytes", count}, {"advice", advice});
  SIMDEV_REQUIRE_INIT();
  (void)location;
  // Advice changes nothing on the host; the range must still be one allocation.
  auto span = simdev::device_range(devPtr, count, __func__, "range");
  return span ? CUDA_SUCCESS : result(span.error());
}

// Nothing is queued on the stream: managed memory needs no migration here, so the call is complete
// once its arguments have been checked.
CUresult cuMemPrefetchAsync_v2(CUdeviceptr devPtr, size_t count, CUmemLocation location,
                               unsigned int flags, CUstream hStream) {
  SIMDEV_ENTER({"dptr", simdev::hex(devPtr)}, {"bytes", count}, {"stream", hStream});
  SIMDEV_REQUIRE_INIT();
  (void)location;
  if (flags != 0) return CUDA_ERROR_INVALID_VALUE;
  SIMDEV_RETURN_IF_ERROR(simdev::check_stream(hStream));
  // The whole range is checked, not just its first byte, so a prefetch running past the end of an
  // allocation is reported now.
  auto span = simdev::device_range(devPtr, count, __func__, "range");
  return span ? CUDA_SUCCESS : result(span.error());
}

// Validates the stream and the range, and attaches nothing beyond that.
CUresult cuStreamAttachMemAsync(CUstream hStream, CUdeviceptr dptr, size_t length,
                                unsigned int flags) {
  SIMDEV_ENTER({"stream", hStream}, {"dptr", simdev::hex(dptr)}, {"bytes", length},
               {"flags", flags});
  SIMDEV_REQUIRE_INIT();
  SIMDEV_RETURN_IF_ERROR(simdev::check_stream(hStream));
  // A zero length is checked as one byte, so the address itself must still be valid.
  auto span = simdev::device_range(dptr, length == 0 ? 1 : length, __func__, "range");
  return span ? CUDA_SUCCESS : result(span.error());
}

// ---- copies ----

CUresult cuMemcpy(CUdeviceptr dst, CUdeviceptr src, size_t ByteCount) {
  // Neither argument says which side it is on, so the direction is left to be inferred from the
  // addresses. The null stream stands for the default one.
  SIMDEV_ENTER({"dst", simdev::hex(dst)}, {"src", simdev::hex(src)}, {"bytes", ByteCount});
  return copy(dst, src, ByteCount, CopyKind::kInferred, nullptr, false, __func__);
}

// As cuMemcpy, but ordered on the given stream and marked asynchronous.
CUresult cuMemcpyAsync(CUdeviceptr dst, CUdeviceptr src, size_t ByteCount, CUstream hStream) {
  SIMDEV_ENTER({"dst", simdev::hex(dst)}, {"src", simdev::hex(src)}, {"bytes", ByteCount},
               {"stream", hStream});
  return copy(dst, src, ByteCount, CopyKind::kInferred, hStream, true, __func__);
}

// The direction is fixed by the entry point, not inferred, so simdev::copy knows which address is
// meant to be host memory and which device memory.
CUresult cuMemcpyHtoD_v2(CUdeviceptr dstDevice, const void* srcHost, size_t ByteCount) {
  SIMDEV_ENTER({"dst", simdev::hex(dstDevice)}, {"src", srcHost}, {"bytes", ByteCount});
  return copy(dstDevice, host_address(srcHost), ByteCount, CopyKind::kHostToDevice, nullptr,
              false, __func__);
}

// Whether srcHost may be reused right after the return is decided in simdev::copy; the `true`
// passed here is what sets this call apart from the blocking form.
CUresult cuMemcpyHtoDAsync_v2(CUdeviceptr dstDevice, const void* srcHost, size_t ByteCount,
                              CUstream hStream) {
  SIMDEV_ENTER({"dst", simdev::hex(dstDevice)}, {"src", srcHost}, {"bytes", ByteCount},
               {"stream", hStream});
  return copy(dstDevice, host_address(srcHost), ByteCount, CopyKind::kHostToDevice, hStream, true,
              __func__);
}

// The mirror of cuMemcpyHtoD_v2: here the destination is the host pointer, and so the one
// converted.
CUresult cuMemcpyDtoH_v2(void* dstHost, CUdeviceptr srcDevice, size_t ByteCount) {
  SIMDEV_ENTER({"dst", dstHost}, {"src", simdev::hex(srcDevice)}, {"bytes", ByteCount});
  return copy(host_address(dstHost), srcDevice, ByteCount, CopyKind::kDeviceToHost, nullptr,
              false, __func__);
}

// Since the call is asynchronous, the application should synchronize with the stream before it
// relies on the contents of dstHost.
CUresult cuMemcpyDtoHAsync_v2(void* dstHost, CUdeviceptr srcDevice, size_t ByteCount,
                              CUstream hStream) {
  SIMDEV_ENTER({"dst", dstHost}, {"src", simdev::hex(srcDevice)}, {"bytes", ByteCount},
               {"stream", hStream});
  return copy(host_address(dstHost), srcDevice, ByteCount, CopyKind::kDeviceToHost, hStream, true,
              __func__);
}

// Both sides are declared to be device memory, so neither address needs converting.
CUresult cuMemcpyDtoD_v2(CUdeviceptr dstDevice, CUdeviceptr srcDevice, size_t ByteCount) {
  SIMDEV_ENTER({"dst", simdev::hex(dstDevice)}, {"src", simdev::hex(srcDevice)},
               {"bytes", ByteCount});
  return copy(dstDevice, srcDevice, ByteCount, CopyKind::kDeviceToDevice, nullptr, false,
              __func__);
}

CUresult cuMemcpyDtoDAsync_v2(CUdeviceptr dstDevice, CUdeviceptr srcDevice, size_t ByteCount,
                              CUstream hStream) {
  SIMDEV_ENTER({"dst", simdev::hex(dstDevice)}, {"src", simdev::hex(srcDevice)},
               {"bytes", ByteCount}, {"stream", hStream});
  return copy(dstDevice, srcDevice, ByteCount, CopyKind::kDeviceToDevice, hStream, true,
              __func__);
}

// Takes the same path as cuMemcpyDtoD_v2. The contexts are ignored because the addresses alone
// identify the memory on either side.
CUresult cuMemcpyPeer(CUdeviceptr dstDevice, CUcontext dstContext, CUdeviceptr srcDevice,
                      CUcontext srcContext, size_t ByteCount) {
  SIMDEV_ENTER({"dst", simdev::hex(dstDevice)}, {"src", simdev::hex(srcDevice)},
               {"bytes", ByteCount});
  (void)dstContext;
  (void)srcContext;
  return copy(dstDevice, srcDevice, ByteCount, CopyKind::kDeviceToDevice, nullptr, false,
              __func__);
}

// The stream-ordered counterpart, likewise working from the addresses alone.
CUresult cuMemcpyPeerAsync(CUdeviceptr dstDevice, CUcontext dstContext, CUdeviceptr srcDevice,
                           CUcontext srcContext, size_t ByteCount, CUstream hStream) {
  SIMDEV_ENTER({"dst", simdev::hex(dstDevice)}, {"src", simdev::hex(srcDevice)},
               {"bytes", ByteCount}, {"stream", hStream});
  (void)dstContext;
  (void)srcContext;
  return copy(dstDevice, srcDevice, ByteCount, CopyKind::kDeviceToDevice, hStream, true,
              __func__);
}

// ---- memsets ----

CUresult cuMemsetD8_v2(CUdeviceptr dstDevice, unsigned char uc, size_t N) {
  // The value is an unsigned type, so widening it for fill adds zero bits: 0xFF arrives as 255.
  // Element size 1 makes N a byte count.
  SIMDEV_ENTER({"dst", simdev::hex(dstDevice)}, {"value", uc}, {"bytes", N});
  return fill(dstDevice, uc, 1, N, 1, 0, nullptr, false, __func__);
}

CUresult cuMemsetD8Async(CUdeviceptr dstDevice, unsigned char uc, size_t N, CUstream hStream) {
  SIMDEV_ENTER({"dst", simdev::hex(dstDevice)}, {"value", uc}, {"bytes", N}, {"stream", hStream});
  return fill(dstDevice, uc, 1, N, 1, 0, hStream, true, __func__);
}

// N counts 16-bit elements, not bytes, so N = 10 covers 20 bytes. The trace calls it \"count\" for
// the same reason.
CUresult cuMemsetD16_v2(CUdeviceptr dstDevice, unsigned short us, size_t N) {
  SIMDEV_ENTER({"dst", simdev::hex(dstDevice)}, {"value", us}, {"count", N});
  return fill(dstDevice, us, 2, N, 1, 0, nullptr, false, __func__);
}

CUresult cuMemsetD16Async(CUdeviceptr dstDevice, unsigned short us, size_t N, CUstream hStream) {
  SIMDEV_ENTER({"dst", simdev::hex(dstDevice)}, {"value", us}, {"count", N}, {"stream", hStream});
  return fill(dstDevice, us, 2, N, 1, 0, hStream, true, __func__);
}

// With 4-byte elements the value fills the whole `value` argument of fill, so this is the widest
// pattern the entry points offer.
CUresult cuMemsetD32_v2(CUdeviceptr dstDevice, unsigned int ui, size_t N) {
  SIMDEV_ENTER({"dst", simdev::hex(dstDevice)}, {"value", ui}, {"count", N});
  return fill(dstDevice, ui, 4, N, 1, 0, nullptr, false, __func__);
}

CUresult cuMemsetD32Async(CUdeviceptr dstDevice, unsigned int ui, size_t N, CUstream hStream) {
  SIMDEV_ENTER({"dst", simdev::hex(dstDevice)}, {"value", ui}, {"count", N}, {"stream", hStream});
  return fill(dstDevice, ui, 4, N, 1, 0, hStream, true, __func__);
}

// The width is given in elements and the pitch in bytes. For this variant both units are one byte,
// but not for the 16-bit and 32-bit ones below.
CUresult cuMemsetD2D8_v2(CUdeviceptr dstDevice, size_t dstPitch, unsigned char uc, size_t Width,
                         size_t Height) {
  SIMDEV_ENTER({"dst", simdev::hex(dstDevice)}, {"pitch", dstPitch}, {"value", uc},
               {"width", Width}, {"height", Height});
  return fill(dstDevice, uc, 1, Width, Height, dstPitch, nullptr, false, __func__);
}

CUresult cuMemsetD2D8Async(CUdeviceptr dstDevice, size_t dstPitch, unsigned char uc, size_t Width,
                           size_t Height, CUstream hStream) {
  SIMDEV_ENTER({"dst", simdev::hex(dstDevice)}, {"pitch", dstPitch}, {"value", uc},
               {"width", Width}, {"height", Height}, {"stream", hStream});
  return fill(dstDevice, uc, 1, Width, Height, dstPitch, hStream, true, __func__);
}

// Width 10, height 3 and pitch 256 set 20 bytes in each row, at offsets 0, 256 and 512. The bytes
// between the rows are not part of the fill.
CUresult cuMemsetD2D16_v2(CUdeviceptr dstDevice, size_t dstPitch, unsigned short us, size_t Width,
                          size_t Height) {
  SIMDEV_ENTER({"dst", simdev::hex(dstDevice)}, {"pitch", dstPitch}, {"value", us},
               {"width", Width}, {"height", Height});
  return fill(dstDevice, us, 2, Width, Height, dstPitch, nullptr, false, __func__);
}

CUresult cuMemsetD2D16Async(CUdeviceptr dstDevice, size_t dstPitch, unsigned short us,
                            size_t Width, size_t Height, CUstream hStream) {
  SIMDEV_ENTER({"dst", simdev::hex(dstDevice)}, {"pitch", dstPitch}, {"value", us},
               {"width", Width}, {"height", Height}, {"stream", hStream});
  return fill(dstDevice, us, 2, Width, Height, dstPitch, hStream, true, __func__);
}

// Here a row covers 4 * Width bytes, so a pitch equal to Width would make the rows overlap.
CUresult cuMemsetD2D32_v2(CUdeviceptr dstDevice, size_t dstPitch, unsigned int ui, size_t Width,
                          size_t Height) {
  SIMDEV_ENTER({"dst", simdev::hex(dstDevice)}, {"pitch", dstPitch}, {"value", ui},
               {"width", Width}, {"height", Height});
  return fill(dstDevice, ui, 4, Width, Height, dstPitch, nullptr, false, __func__);
}

// The argument order differs between the layers: the API takes the pitch before the value, while
// fill takes it after the height. As these are all integers, the compiler would not catch a swap.
CUresult cuMemsetD2D32Async(CUdeviceptr dstDevice, size_t dstPitch, unsigned int ui, size_t Width,
                            size_t Height, CUstream hStream) {
  SIMDEV_ENTER({"dst", simdev::hex(dstDevice)}, {"pitch", dstPitch}, {"value", ui},
               {"width", Width}, {"height", Height}, {"stream", hStream});
  return fill(dstDevice, ui, 4, Width, Height, dstPitch, hStream, true, __func__);
}

SIMDEV_EXPORTS_END
