// Driver entry points: external memory imported from an opaque file descriptor, and buffers mapped
// from it (as device allocations, freed with cuMemFree_v2).
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/internal.h"
#include "driver/common.h"

using namespace pelmo::simdev::driver;
namespace simdev = pelmo::simdev;

namespace {

// One imported piece of memory, shared between the handle table and any call currently using it.
// The destructor closes the descriptor, so a copy of this struct would close it twice; it is
// created through make_shared and passed on by pointer.
struct ExternalMemory {
  int fd = -1;  // owned by the driver from a successful import on
  unsigned long long size = 0;
  ~ExternalMemory() {
    if (fd >= 0) ::close(fd);
  }
};

// The table is allocated once and never deleted, so static destruction at process exit cannot take
// it away from a late driver call. Descriptors still imported at that point are left for the
// operating system to close.
simdev::internal::HandleTable<ExternalMemory>& external_memories() {
  static auto* table = new simdev::internal::HandleTable<ExternalMemory>(
      simdev::internal::HandleKind::kExternalMemory);
  return *table;
}

}  // namespace

SIMDEV_EXPORTS_BEGIN

CUresult cuImportExternalMemory(CUexternalMemory* extMem_out,
                                const CUDA_EXTERNAL_MEMORY_HANDLE_DESC* memHandleDesc) {
  // The trace arguments are evaluated before the null check further down, hence the fallback value
  // for each field.
  SIMDEV_ENTER({"type", memHandleDesc != nullptr ? memHandleDesc->type : -1},
               {"fd", memHandleDesc != nullptr ? memHandleDesc->handle.fd : -1},
               {"bytes", memHandleDesc != nullptr ? memHandleDesc->size : 0});
  SIMDEV_REQUIRE_INIT();
  int ordinal = 0;
  SIMDEV_RETURN_IF_ERROR(current_device(&ordinal));
  if (extMem_out == nullptr || memHandleDesc == nullptr) return CUDA_ERROR_INVALID_VALUE;
  if (memHandleDesc->type != CU_EXTERNAL_MEMORY_HANDLE_TYPE_OPAQUE_FD) {
    return CUDA_ERROR_NOT_SUPPORTED;
  }
  const int fd = memHandleDesc->handle.fd;
  struct stat info {};
  // fstat does two jobs here: it refuses a descriptor that is not open, and it supplies the mode
  // and size for the next check.
  if (memHandleDesc->size == 0 ||
      (memHandleDesc->flags & ~static_cast<unsigned>(CUDA_EXTERNAL_MEMORY_DEDICATED)) != 0 ||
      ::fstat(fd, &info) != 0) {
    return CUDA_ERROR_INVALID_VALUE;
  }
  // Only a regular file has a size worth comparing. A 4096-byte file described as 8192 bytes is
  // refused here, since touching mapped pages wholly past the end of a file raises SIGBUS.
  if (S_ISREG(info.st_mode) &&
      static_cast<unsigned long long>(info.st_size) < memHandleDesc->size) {
    return CUDA_ERROR_INVALID_VALUE;
  }
  // Ownership of the descriptor moves here, after the last error return. A failed import therefore
  // leaves it open and still the caller's to close.
  auto memory = std::make_shared<ExternalMemory>();
  memory->fd = fd;
  memory->size = memHandleDesc->size;
  void* handle = external_memories().insert(std::move(memory));
  *extMem_out = static_cast<CUexternalMemory>(handle);
  simdev::annotate(simdev::args({{"memory", handle}}));
  return CUDA_SUCCESS;
}

CUresult cuExternalMemoryGetMappedBuffer(CUdeviceptr* devPtr, CUexternalMemory extMem,
                                         const CUDA_EXTERNAL_MEMORY_BUFFER_DESC* bufferDesc) {
  SIMDEV_ENTER({"memory", extMem}, {"offset", bufferDesc != nullptr ? bufferDesc->offset : 0},
               {"bytes", bufferDesc != nullptr ? bufferDesc->size : 0});
  SIMDEV_REQUIRE_INIT();
  std::shared_ptr<ExternalMemory> memory = external_memories().find(extMem);
  if (memory == nullptr) return CUDA_ERROR_INVALID_HANDLE;
  // The range test subtracts instead of adding, so a huge offset or size cannot wrap around. With
  // 8192 bytes imported and offset 8000, at most 192 bytes may be mapped.
  if (devPtr == nullptr || bufferDesc == nullptr || bufferDesc->flags != 0 ||
      bufferDesc->size == 0 || bufferDesc->offset > memory->size ||
      bufferDesc->size > memory->size - bufferDesc->offset) {
    return CUDA_ERROR_INVALID_VALUE;
  }
  // mmap accepts only page-aligned file offsets, so the mapping starts at the page below and is
  // lengthened to match. With 4096-byte pages, offset 5000 and size 100 give start 4096 and length
  // 1004, and the buffer begins 904 bytes into the mapping.
  const auto page = static_cast<unsigned long long>(::sysconf(_SC_PAGESIZE));
  const unsigned long long start = bufferDesc->offset / page * page;
  const std::size_t length = bufferDesc->size + (bufferDesc->offset - start);
  void* mapping = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, memory->fd,
                         static_cast<off_t>(start));
  if (mapping == MAP_FAILED) return CUDA_ERROR_OPERATING_SYSTEM;
  auto* buffer = static_cast<std::byte*>(mapping) + (bufferDesc->offset - start);
  // The release callback captures the page-aligned mapping and its full length, not the buffer
  // address, because munmap needs the former. If registration fails, nothing will free the buffer
  // later, so the mapping is undone here.
  int s = simdev::register_mapping(buffer, bufferDesc->size,
                                   [mapping, length] { ::munmap(mapping, length); }, __func__);
  if (s != 0) {
    ::munmap(mapping, length);
    return result(s);
  }
  *devPtr = reinterpret_cast<std::uintptr_t>(buffer);
  simdev::annotate(simdev::args({{"dptr", buffer}}));
  return CUDA_SUCCESS;
}

// Erasing drops the table's reference, so destroying the same handle again finds nothing and
// reports an invalid handle. A mapping call that has already looked the entry up holds its own
// reference, which keeps the descriptor open until it returns.
CUresult cuDestroyExternalMemory(CUexternalMemory extMem) {
  SIMDEV_ENTER({"memory", extMem});
  SIMDEV_REQUIRE_INIT();
  // Buffers mapped from it stay valid until they are freed, as their mappings keep the memory.
  return external_memories().erase(extMem) != nullptr ? CUDA_SUCCESS : CUDA_ERROR_INVALID_HANDLE;
}

SIMDEV_EXPORTS_END
