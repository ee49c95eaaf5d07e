/*
 * Checks a plug-in before and after it is loaded. On a path, one check asks whether it names a
 * regular file, and another whether its ELF header and program headers suit this machine and stay
 * within the file's size. On a loaded library, check_export asks the dynamic loader which symbol,
 * library and segment an address belongs to. The checks share no state and return either success
 * or a message; those for a path leave the path out, so the caller has to add it.
 */
#include "plugin_file.h"

#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

namespace pelmo::host {
namespace {

#if defined(__x86_64__)
// Compared with e_machine in check_shared_object. Building for another architecture stops at the
// #error until its constant is added here.
constexpr int kMachine = EM_X86_64;
#elif defined(__aarch64__)
constexpr int kMachine = EM_AARCH64;
#else
#error "the ELF machine of this architecture is not known here"
#endif

std::unexpected<std::string> refuse(std::string message) {
  return std::unexpected(std::move(message));
}

// Reads `n` bytes at `offset`; false when the file is shorter.
bool read_at(int fd, std::uint64_t offset, void* out, std::size_t n) {
  auto* bytes = static_cast<char*>(out);
  while (n > 0) {
    // pread may return fewer bytes than asked, so pointer, offset and remaining count advance
    // together until n reaches 0. A result of 0 means the end of the file came first.
    const ssize_t got = ::pread(fd, bytes, n, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    bytes += got;
    offset += static_cast<std::uint64_t>(got);
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

// Whether [offset, offset + length) lies within a file of `size` bytes, without wrapping.
bool within(std::uint64_t offset, std::uint64_t length, std::uint64_t size) {
  // The first test keeps the subtraction from wrapping. With offset 8, length 2^64 - 4 and size
  // 100, a plain sum would wrap to 4 and seem to fit; here the length is compared with 92 and
  // fails.
  return offset <= size && length <= size - offset;
}

// A half-open range of addresses in memory, with the PF_R, PF_W and PF_X bits of its program
// header.
struct Segment {
  std::uintptr_t start, end;
  unsigned flags;
};

// The loaded segments of the library that `address` belongs to.
std::vector<Segment> segments_of(std::uintptr_t base) {
  // dl_iterate_phdr takes a plain function pointer, so the lambda cannot capture; this struct
  // carries the base in and the segments out through the void pointer. The base must equal a
  // library's dlpi_addr, otherwise the result is empty.
  struct Search {
    std::uintptr_t base;
    std::vector<Segment> found;
  } search{base, {}};
  ::dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void* data) {
        auto* s = static_cast<Search*>(data);
        // Returning 0 moves on to the next loaded object, while the 1 below ends the walk once the
        // match has been read.
        if (info->dlpi_addr != s->base) return 0;
        for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
          const ElfW(Phdr)& p = info->dlpi_phdr[i];
          if (p.p_type != PT_LOAD) continue;
          // p_vaddr is relative to the load address. Using p_memsz rather than p_filesz includes
          // zero-filled data that takes no space in the file, so a zero-initialised variable is
          // still found in its segment.
          s->found.push_back({info->dlpi_addr + p.p_vaddr, info->dlpi_addr + p.p_vaddr + p.p_memsz,
                              p.p_flags});
        }
        return 1;
      },
      &search);
  return search.found;
}

}  // namespace

std::expected<void, std::string> require_regular_file(const std::string& path) {
  if (path.empty()) return refuse("an empty path");
  // O_NONBLOCK lets a FIFO open at once instead of waiting for a writer, so it can be named as one
  // below.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return refuse(std::strerror(errno));
  struct stat status {};
  const bool stated = ::fstat(fd, &status) == 0;
  // Kept because close may change errno before the failure of fstat is reported.
  const int error = errno;
  ::close(fd);
  if (!stated) return refuse(std::strerror(error));
  if (S_ISDIR(status.st_mode)) return refuse("is a directory, not a file");
  if (!S_ISREG(status.st_mode)) {
    const char* kind = S_ISFIFO(status.st_mode)  ? "a FIFO"
                       : S_ISCHR(status.st_mode) ? "a character device"
                       : S_ISBLK(status.st_mode) ? "a block device"
                       : S_ISSOCK(status.st_mode) ? "a socket"
                                                  : "no file";
    return refuse(std::string("not a regular file (") + kind + ")");
  }
  return {};
}

std::expected<void, std::string> check_shared_object(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return refuse(std::strerror(errno));
  // Closes the descriptor on each of the many returns below. A message is built before the
  // destructor runs, so close cannot disturb the errno it reports.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat status {};
  if (::fstat(fd, &status) != 0) return refuse(std::strerror(errno));
  const auto size = static_cast<std::uint64_t>(status.st_size);
  ElfW(Ehdr) header;
  if (!read_at(fd, 0, &header, sizeof header)) {
    return refuse("not a shared object: " + std::to_string(size) +
                  " bytes, shorter than an ELF header");
  }
  // The magic bytes come first because the other header fields mean nothing in a file that is not
  // ELF.
  if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0) return refuse("not an ELF file");
  // Class and byte order decide how the rest of the header is laid out, so the fields used further
  // down can be relied on only after these match the host.
  const bool native_class = header.e_ident[EI_CLASS] == (sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32);
  const bool native_order = header.e_ident[EI_DATA] == (__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
                                                            ? ELFDATA2LSB
                                                            : ELFDATA2MSB);
  if (!native_class || !native_order || header.e_machine != kMachine) {
    return refuse("an ELF file for another machine (class " +
                  std::to_string(header.e_ident[EI_CLASS]) + ", byte order " +
                  std::to_string(header.e_ident[EI_DATA]) + ", machine " +
                  std::to_string(header.e_machine) + ")");
  }
  if (header.e_type != ET_DYN) return refuse("an ELF file that is no shared object");
  // The entry size must match because the table is read as an array of ElfW(Phdr). The count has
  // 16 bits, so the 64-bit product cannot overflow: 9 entries of 56 bytes at offset 64 end at 568,
  // and a shorter file is refused.
  if (header.e_phentsize != sizeof(ElfW(Phdr)) || header.e_phnum == 0 ||
      !within(header.e_phoff, std::uint64_t{header.e_phnum} * sizeof(ElfW(Phdr)), size)) {
    return refuse("truncated or damaged: its program headers lie beyond its " +
                  std::to_string(size) + " bytes");
  }
  std::vector<ElfW(Phdr)> headers(header.e_phnum);
  if (!read_at(fd, header.e_phoff, headers.data(), headers.size() * sizeof(ElfW(Phdr)))) {
    return refuse("cannot read its program headers");
  }
  bool loadable = false;
  for (std::size_t i = 0; i < headers.size(); ++i) {
    const ElfW(Phdr)& p = headers[i];
    // Other kinds of segment, such as PT_GNU_STACK, are passed over without a bounds check.
    if (p.p_type != PT_LOAD && p.p_type != PT_DYNAMIC && p.p_type != PT_NOTE &&
        p.p_type != PT_INTERP) {
      continue;
    }
    loadable = loadable || p.p_type == PT_LOAD;
    // Touching a mapped page that lies wholly past the end of the file raises SIGBUS, so a
    // truncated library could kill the process while loading instead of giving an error. In a
    // PT_LOAD segment p_memsz may exceed p_filesz, the rest being zero-filled, but not the
    // reverse.
    if (!within(p.p_offset, p.p_filesz, size) || (p.p_type == PT_LOAD && p.p_filesz > p.p_memsz)) {
      return refuse("truncated or damaged: segment " + std::to_string(i) + " (bytes " +
                    std::to_string(p.p_offset) + " to " + std::to_string(p.p_offset + p.p_filesz) +
                    ") lies beyond its " + std::to_string(size) + " bytes");
    }
  }
  if (!loadable) return refuse("a shared object without a loadable segment");
  return {};
}

std::expected<void, std::string> check_export(void* handle, const char* name,
                                              const void* address, bool function,
                                              std::size_t size) {
  Dl_info info{};
  const ElfW(Sym)* symbol = nullptr;
  // dladdr1 finds the symbol that covers an address, which need not be the one asked for, so the
  // name is compared. RTLD_DL_SYMENT also yields the ELF symbol entry, whose type and size are
  // used below.
  if (::dladdr1(address, &info, reinterpret_cast<void**>(const_cast<ElfW(Sym)**>(&symbol)), RTLD_DL_SYMENT) == 0 ||
      symbol == nullptr || info.dli_sname == nullptr || std::strcmp(info.dli_sname, name) != 0) {
    return refuse(std::string(name) + " is not a symbol of a loaded library");
  }
  link_map* map = nullptr;
  // A lookup through a handle also searches the library's dependencies, so a name missing from the
  // plug-in can resolve elsewhere. Comparing load addresses shows whose definition it is.
  if (::dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr ||
      reinterpret_cast<std::uintptr_t>(info.dli_fbase) != map->l_addr) {
    return refuse(std::string(name) + " is defined by another library (" +
                  (info.dli_fname ? info.dli_fname : "?") + "), not by the plug-in");
  }
  const unsigned type = ELF64_ST_TYPE(symbol->st_info);
  const auto at = reinterpret_cast<std::uintptr_t>(address);
  // Stays 0 when no segment contains the address, which then fails both the PF_X test and the PF_W
  // test.
  unsigned flags = 0;
  std::uintptr_t segment_end = 0;
  for (const Segment& s : segments_of(map->l_addr)) {
    if (at >= s.start && at < s.end) {
      flags = s.flags;
      segment_end = s.end;
    }
  }
  if (function) {
    // STT_GNU_IFUNC marks a function whose implementation is chosen at load time, so it counts as
    // a function too.
    if ((type != STT_FUNC && type != STT_GNU_IFUNC) || (flags & PF_X) == 0) {
      return refuse(std::string(name) + " must be a function, and the plug-in exports it as " +
                    (type == STT_OBJECT ? "data" : "symbol type " + std::to_string(type)));
    }
    return {};
  }
  // The order matters: with no segment found, the PF_W test already refuses, so the subtraction is
  // reached only when at lies below segment_end. With size 8, a 4-byte object is refused and
  // reported as "4 bytes"; a larger object passes.
  if (type != STT_OBJECT || symbol->st_size < size || (flags & PF_W) == 0 ||
      segment_end - at < size) {
    return refuse(std::string(name) + " must be a writable " + std::to_string(size) +
                  "-byte object, and the plug-in exports " +
                  (type == STT_OBJECT ? std::to_string(symbol->st_size) +
                                            (symbol->st_size == 1 ? " byte" : " bytes") +
                                            ((flags & PF_W) == 0 ? " of read-only data" : "")
                                      : "symbol type " + std::to_string(type)));
  }
  return {};
}

}  // namespace pelmo::host
