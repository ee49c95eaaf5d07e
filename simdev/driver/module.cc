// Driver entry points: modules (host shared objects built through simdev/kernel.h) and functions.
//
// Every load opens its own copy of the image (through an anonymous memory file), so two loads of
// one file have separate globals, as two loads of a module on a GPU do.
#include "driver/module.h"

#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <bit>
#include <cstring>
#include <cerrno>
#include <string>
#include <vector>
#include <span>
#include <string_view>

#include "core/internal.h"
#include "simdev/module_embedding.h"
#include "driver/common.h"

using namespace pelmo::simdev::driver;
namespace simdev = pelmo::simdev;
using simdev::internal::HandleKind;

namespace pelmo::simdev::driver {
namespace {

// Turns a module image, given as a file, ELF bytes or PTX text with a module embedded, into a
// loaded shared object, then answers queries about its kernels and globals. The load entry points
// meet in load_image, which checks the bytes, opens a private copy, reads its manifest and enters
// a Module in the modules() table. Function handles are made on demand from that manifest and live
// in functions(). Calls look handles up in these tables, so an unloaded one is reported as
// invalid. Module and Function share ownership of the Image, whose library closes when the last
// holder lets go.
struct Module {
  std::shared_ptr<Image> image;
  void* context = nullptr;  // the context current at the load; its reset unloads the module
  std::atomic<void*> handle{nullptr};
  std::vector<void*> globals;
  std::mutex mutex;
  std::map<std::string, void*, std::less<>> functions;  // name -> function handle
};

// The table is built on first use and never destroyed, so unloads that run late in process exit
// still find it.
internal::HandleTable<Module>& modules() {
  static auto* table = new internal::HandleTable<Module>(HandleKind::kModule);
  return *table;
}

// Owns the Function objects; a Module stores only their handles, so there is no ownership cycle
// between the two, and unload must erase each handle here.
internal::HandleTable<Function>& functions() {
  static auto* table = new internal::HandleTable<Function>(HandleKind::kFunction);
  return *table;
}

// The length test comes first so that memcmp never reads past a span shorter than the four magic
// bytes.
bool is_elf(std::span<const std::byte> head) {
  return head.size() >= SELFMAG && std::memcmp(head.data(), ELFMAG, SELFMAG) == 0;
}

// A rough test for two PTX directives anywhere in the text. load_image asks it only after is_elf
// has failed, so a shared object that happens to contain these strings is not taken for PTX.
bool looks_like_ptx(std::string_view text) {
  return text.find(".version") != std::string_view::npos &&
         text.find(".target") != std::string_view::npos;
}

// The size of an ELF image in memory, from its headers (the section header table normally ends
// the file; sections and segments are checked too). 0 when it is not a 64-bit ELF image.
std::size_t elf_image_size(const void* image) {
  const auto* base = static_cast<const unsigned char*>(image);
  Elf64_Ehdr header;
  // The caller must have seen the ELF magic already, as a whole header is read here. Copying it
  // out, rather than casting the pointer, lets the image start at any alignment.
  std::memcpy(&header, base, sizeof header);
  if (header.e_ident[EI_CLASS] != ELFCLASS64) return 0;
  std::size_t size = std::max<std::size_t>(header.e_ehsize, sizeof header);
  // Each step keeps the largest end offset seen so far. With e_shoff 8192 and 30 section headers
  // of 64 bytes, the section table step gives 8192 + 1920 = 10112.
  size = std::max<std::size_t>(size, header.e_phoff + std::size_t{header.e_phnum} * header.e_phentsize);
  size = std::max<std::size_t>(size, header.e_shoff + std::size_t{header.e_shnum} * header.e_shentsize);
  // The entry size is part of the loop condition, so a table whose entries are too small for an
  // Elf64_Phdr is skipped rather than read as overlapping entries.
  for (unsigned i = 0; i < header.e_phnum && header.e_phentsize >= sizeof(Elf64_Phdr); ++i) {
    Elf64_Phdr segment;
    std::memcpy(&segment, base + header.e_phoff + std::size_t{i} * header.e_phentsize,
                sizeof segment);
    size = std::max<std::size_t>(size, segment.p_offset + segment.p_filesz);
  }
  for (unsigned i = 0; i < header.e_shnum && header.e_shentsize >= sizeof(Elf64_Shdr); ++i) {
    Elf64_Shdr section;
    std::memcpy(&section, base + header.e_shoff + std::size_t{i} * header.e_shentsize,
                sizeof section);
    // A SHT_NOBITS section such as .bss has a size but takes up no bytes in the file; counting it
    // would stretch the result beyond the image.
    if (section.sh_type != SHT_NOBITS) {
      size = std::max<std::size_t>(size, section.sh_offset + section.sh_size);
    }
  }
  return size;
}

// Whether a 64-bit ELF image of `size` bytes holds its own headers and every loadable segment's
// file contents: the system loader maps what the headers name, so an image cut short would end
// the process with SIGBUS when it touches a page beyond the end.
bool elf_image_complete(std::span<const std::byte> bytes) {
  // Unlike elf_image_size this trusts no offset until it is compared with the real length.
  // Sections are not checked, since the loader works from the segments.
  Elf64_Ehdr header;
  if (bytes.size() < sizeof header) return false;
  std::memcpy(&header, bytes.data(), sizeof header);
  if (header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_phentsize < sizeof(Elf64_Phdr)) {
    return false;
  }
  const std::size_t size = bytes.size();
  // Both factors are 16-bit fields, so the product cannot overflow a 64-bit size.
  const std::size_t table = std::size_t{header.e_phnum} * header.e_phentsize;
  // The offset is compared first, so the subtraction cannot wrap, while adding offset and length
  // could. For 1000 bytes, e_phoff 64 and ten entries of 56, 560 is within the remaining 936 and
  // the table fits.
  if (header.e_phoff > size || table > size - header.e_phoff) return false;
  for (unsigned i = 0; i < header.e_phnum; ++i) {
    Elf64_Phdr segment;
    std::memcpy(&segment, bytes.data() + header.e_phoff + std::size_t{i} * header.e_phentsize,
                sizeof segment);
    // The same two-step comparison for the segment's file bytes. p_memsz is left out because
    // memory beyond p_filesz is zero-filled and not read from the file.
    if (segment.p_offset > size || segment.p_filesz > size - segment.p_offset) return false;
  }
  return true;
}

// Reads a module file whole, without exceptions. Refuses what is no regular file and files beyond
// kMaxModuleFileBytes (a device such as /dev/zero never ends).
constexpr std::size_t kMaxModuleFileBytes = std::size_t{256} << 20;

// Appends to `bytes`, which the caller passes in empty. After a failure it may hold part of the
// file and must not be used.
CUresult read_module_file(const char* path, std::vector<std::byte>& bytes) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    simdev::diagnose(std::string("cannot open the module file '") + path +
                     "': " + std::strerror(errno));
    return CUDA_ERROR_FILE_NOT_FOUND;
  }
  struct stat status {};
  // open succeeds on a directory with O_RDONLY, so it has to be turned away here, before the first
  // read.
  if (::fstat(fd, &status) != 0 || S_ISDIR(status.st_mode)) {
    ::close(fd);
    simdev::diagnose(std::string("the module path '") + path + "' is a directory");
    return CUDA_ERROR_FILE_NOT_FOUND;
  }
  bool too_large = false;
  bool failed = false;
  std::byte chunk[1 << 16];
  // Reads until end of file instead of relying on st_size, which is 0 for some special files. The
  // flags let the descriptor be closed in one place before either failure is reported.
  while (true) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    // A signal that arrives before any data is no failure; the same read is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      failed = true;
      break;
    }
    if (n == 0) break;
    // Checked before the chunk is appended, so the vector never grows past the limit; a file of
    // exactly kMaxModuleFileBytes still passes.
    if (bytes.size() + static_cast<std::size_t>(n) > kMaxModuleFileBytes) {
      too_large = true;
      break;
    }
    bytes.insert(bytes.end(), chunk, chunk + n);
  }
  ::close(fd);
  if (failed) {
    simdev::diagnose(std::string("cannot read the module file '") + path + "'");
    return CUDA_ERROR_FILE_NOT_FOUND;
  }
  if (too_large) {
    simdev::diagnose(std::string("the module file '") + path + "' is larger than " +
                     std::to_string(kMaxModuleFileBytes) + " bytes");
    return CUDA_ERROR_INVALID_IMAGE;
  }
  return CUDA_SUCCESS;
}

// write may take only part of the data, so the span shrinks by what was accepted until it is
// empty. An empty span succeeds without a write.
bool write_all(int fd, std::span<const std::byte> bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n <= 0) return false;
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return true;
}

// Opens a private copy of the image: from an anonymous memory file where /proc is available (the
// file is handed back in `file` and must stay open while the library is loaded), else from a
// temporary file that is removed at once.
void* open_copy(std::span<const std::byte> bytes, int& file, std::string& error) {
  // Each call makes a new file, and the name given here is only a label that need not be unique.
  // MFD_CLOEXEC keeps the descriptor out of programs started by exec.
  int fd = ::memfd_create("pelmo-simdev-module", MFD_CLOEXEC);
  if (fd >= 0) {
    void* library = nullptr;
    if (write_all(fd, bytes)) {
      std::string path = "/proc/self/fd/" + std::to_string(fd);
      // RTLD_NOW resolves every function symbol at once, so a missing one fails the load here and
      // not in the middle of a kernel. RTLD_LOCAL keeps the module's symbols from serving
      // libraries loaded later, which matters when several modules define the same names.
      library = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    }
    if (library != nullptr) {
      // Ownership of the descriptor passes to the caller's Image, whose destructor closes it. On
      // the other paths `file` is left untouched, so an Image keeps its -1.
      file = fd;
      return library;
    }
    ::close(fd);
  }
  // Reached when the memory file cannot be created, written or opened as a library. mkstemp
  // overwrites the X characters, so this must be a writable array and not a pointer to a literal.
  char path[] = "/tmp/pelmo-simdev-module-XXXXXX";
  fd = ::mkstemp(path);
  if (fd < 0) {
    error = "cannot create a file for the module image";
    return nullptr;
  }
  bool written = write_all(fd, bytes);
  ::close(fd);
  // The mapping outlives the directory entry, so the file can be unlinked whether or not dlopen
  // succeeds, and nothing is left in /tmp.
  void* library = written ? ::dlopen(path, RTLD_NOW | RTLD_LOCAL) : nullptr;
  if (library == nullptr) {
    const char* reason = ::dlerror();
    error = reason != nullptr ? reason : "cannot write the module image";
  }
  ::unlink(path);
  return library;
}

// Forgets a module's handle and its functions' handles and drops its globals; false when the
// handle was gone already.
bool unload(void* handle) {
  // Erasing comes first: from here on, lookups of the handle fail, while `m` keeps the Module and
  // its Image alive for the clean-up below.
  auto m = modules().erase(handle);
  if (m == nullptr) return false;
  {
    std::lock_guard lock(m->mutex);
    // Only the handles go. Whoever still holds a Function, such as a queued launch, keeps the
    // Image and its code through it.
    for (const auto& [name, function] : m->functions) functions().erase(function);
  }
  // The addresses lie inside the library, which `m` keeps loaded until this function returns.
  for (void* global : m->globals) simdev::unregister_global(global);
  simdev::count_module(-1);
  return true;
}

// A context's last release or reset unloads the modules loaded in it, as the driver does.
void unload_modules_of(void* context) {
  // Works on a snapshot because unload erases entries from the very table being walked.
  for (const std::shared_ptr<Module>& m : modules().snapshot()) {
    if (m->context == context) unload(m->handle.load());
  }
}

// The common end of every load. `*module` is written only on success, and `bytes` need to live
// only for the duration of the call, since open_copy makes its own copy.
CUresult load_image(CUmodule* module, std::span<const std::byte> bytes) {
  if (module == nullptr) return CUDA_ERROR_INVALID_VALUE;
  // The static's initializer runs once, even with several threads loading, and before the first
  // Module exists, so no module can miss its context's reset.
  static const bool hooked = (simdev::set_context_reset_hook(&unload_modules_of), true);
  (void)hooked;
  int ordinal = 0;
  // The ordinal is not used afterwards; the call is made for its error, so that a load without a
  // current device stops before anything is opened.
  SIMDEV_RETURN_IF_ERROR(current_device(&ordinal));
  if (!is_elf(bytes)) {
    std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (looks_like_ptx(text)) {
      // The simulated NVRTC's output carries the module built from the program's source.
      if (std::optional<std::string> carried = pelmo_simdev::embedded_module(text)) {
        // The carried bytes go through all the checks again as an image of their own. `carried`
        // stays alive until the inner call returns, which is long enough for the copy.
        return load_image(module, std::as_bytes(std::span(carried->data(), carried->size())));
      }
      simdev::diagnose("refused a PTX module: the simulated platform runs the host module built "
                       "from the same source (pelmo_add_kernel_module)");
      return CUDA_ERROR_INVALID_PTX;
    }
    simdev::diagnose("refused a module image that is not a shared object");
    return CUDA_ERROR_INVALID_IMAGE;
  }
  // Must come before open_copy, because dlopen maps what the headers name.
  if (!elf_image_complete(bytes)) {
    simdev::diagnose("refused an ELF image whose headers or segments lie beyond its " +
                     std::to_string(bytes.size()) + " bytes (a file cut short?)");
    return CUDA_ERROR_INVALID_IMAGE;
  }
  // The Image exists before the library is opened, so every later return, such as the one for a
  // wrong ABI version, closes library and file through its destructor.
  auto image = std::make_shared<Image>();
  std::string error;
  image->library = open_copy(bytes, image->file, error);
  if (image->library == nullptr) {
    simdev::diagnose("cannot open the module image: " + error);
    return CUDA_ERROR_INVALID_IMAGE;
  }
  auto info = reinterpret_cast<pelmo_simdev_module_info_fn>(
      ::dlsym(image->library, PELMO_SIMDEV_MODULE_INFO_SYMBOL));
  // The manifest lives inside the library. Its kernel and global lists, and the names in them, are
  // valid only while the Image is held.
  image->manifest = info != nullptr ? info() : nullptr;
  // abi_version is compared before any other manifest field is read, as the layout of the rest
  // depends on it.
  if (image->manifest == nullptr ||
      image->manifest->abi_version != PELMO_SIMDEV_MODULE_ABI_VERSION) {
    simdev::diagnose("refused a shared object that is no simulated kernel module (built without "
                     "simdev/kernel.h, or by another version of it)");
    return CUDA_ERROR_INVALID_IMAGE;
  }
  // A module built for checking hands every access of its kernels to the checker.
  using AccessCheck = void (*)(const void*, unsigned, int);
  // The symbol is a function pointer variable in the module, so dlsym yields its address. It is
  // null for modules built without checking, and then nothing is installed.
  auto* hook = static_cast<AccessCheck*>(::dlsym(image->library, "pelmo_simdev_access_check"));
  if (hook != nullptr) *hook = &simdev::check_kernel_access;
  auto m = std::make_shared<Module>();
  m->image = image;
  m->context = simdev::current_context();
  // Each address is also kept in the Module, so that unload unregisters exactly what was
  // registered here.
  for (const pelmo_simdev_global* g = image->manifest->globals; g != nullptr; g = g->next) {
    simdev::register_global(g->address, g->size, m->context);
    m->globals.push_back(g->address);
  }
  // Taken before the move empties `m`. The object itself stays in place, owned by the table, so
  // the reference remains good for storing the handle.
  Module& loaded = *m;
  void* handle = modules().insert(std::move(m));
  loaded.handle = handle;
  simdev::count_module(+1);
  *module = static_cast<CUmodule>(handle);
  simdev::annotate(simdev::args({{"module", handle}}));
  return CUDA_SUCCESS;
}

CUresult load_data(CUmodule* module, const void* image) {
  SIMDEV_REQUIRE_INIT();
  if (image == nullptr) return CUDA_ERROR_INVALID_VALUE;
  // The driver gets no size with an image: an ELF image's headers tell it, text ends at its NUL.
  const auto* head = static_cast<const std::byte*>(image);
  // is_elf looks at the first four bytes only. strlen leaves out the terminating NUL, so
  // load_image sees the PTX text alone.
  std::size_t size = is_elf({head, SELFMAG}) ? elf_image_size(image)
                                              : std::strlen(static_cast<const char*>(image));
  // Covers both an empty text and an ELF image that is not 64-bit, for which elf_image_size gives
  // 0.
  if (size == 0) return CUDA_ERROR_INVALID_IMAGE;
  return load_image(module, {head, size});
}

// Returns a shared pointer, so the Module stays usable for the rest of the call even if another
// thread unloads it meanwhile.
std::expected<std::shared_ptr<Module>, CUresult> find_module(const void* handle) {
  std::shared_ptr<Module> m = modules().find(handle);
  if (m == nullptr) return std::unexpected(CUDA_ERROR_INVALID_HANDLE);
  return m;
}

// find_function with the null result turned into the driver's error code; the cuFunc entry points
// start with it.
std::expected<std::shared_ptr<Function>, CUresult> checked_function(const void* handle) {
  std::shared_ptr<Function> f = find_function(handle);
  if (f == nullptr) return std::unexpected(CUDA_ERROR_INVALID_HANDLE);
  return f;
}

// The function handle for a kernel of a module, made on first request and then reused.
void* function_handle(Module& m, void* module_handle, const pelmo_simdev_kernel& kernel) {
  // Held across lookup and insertion, so two threads asking for the same kernel get one handle and
  // not two.
  std::lock_guard lock(m.mutex);
  auto it = m.functions.find(std::string_view(kernel.name));
  if (it != m.functions.end()) return it->second;
  auto f = std::make_shared<Function>();
  f->image = m.image;
  f->kernel = &kernel;
  // Kept as a plain handle, not a shared pointer: a Function keeps the code loaded but does not
  // keep the module's handle valid.
  f->module = module_handle;
  void* handle = functions().insert(std::move(f));
  m.functions.emplace(kernel.name, handle);
  return handle;
}

// The manifest stores its kernels as a linked list without a count, so each call walks the list.
std::size_t kernel_count(const Module& m) {
  std::size_t n = 0;
  for (const pelmo_simdev_kernel* k = m.image->manifest->kernels; k != nullptr; k = k->next) ++n;
  return n;
}

}  // namespace

// The library goes before its descriptor. Closing the file first would free its number while the
// loader still knows the library by that path.
Image::~Image() {
  if (library != nullptr) ::dlclose(library);
  if (file >= 0) ::close(file);
}

std::shared_ptr<Function> find_function(const void* handle) { return functions().find(handle); }

std::vector<std::size_t> parameter_offsets(const pelmo_simdev_kernel& kernel) {
  std::vector<std::size_t> offsets;
  std::size_t at = 0;
  for (unsigned i = 0; i < kernel.param_count; ++i) {
    // Clamping and rounding down to a power of two give the alignment: size 12 gives 8, size 6
    // gives 4, and size 0 gives 1, which avoids a division by zero below.
    std::size_t align = std::clamp<std::size_t>(kernel.params[i].size, 1, 8);
    align = std::bit_floor(align);
    // Rounds up to the next multiple of align. Sizes 4, 8, 1 and 12 land at 0, 8, 16 and 24, and
    // the total pushed last is 36.
    at = (at + align - 1) / align * align;
    offsets.push_back(at);
    at += kernel.params[i].size;
  }
  offsets.push_back(at);
  return offsets;
}

}  // namespace pelmo::simdev::driver

using pelmo::simdev::driver::Function;

SIMDEV_EXPORTS_BEGIN

CUresult cuModuleLoad(CUmodule* module, const char* fname) {
  SIMDEV_ENTER({"path", fname});
  SIMDEV_REQUIRE_INIT();
  if (fname == nullptr) return CUDA_ERROR_INVALID_VALUE;
  std::vector<std::byte> bytes;
  // The file is read before `module` is looked at, so an unreadable path is reported even when the
  // output pointer is null too.
  SIMDEV_RETURN_IF_ERROR(pelmo::simdev::driver::read_module_file(fname, bytes));
  return pelmo::simdev::driver::load_image(module, bytes);
}

CUresult cuModuleLoadData(CUmodule* module, const void* image) {
  SIMDEV_ENTER({"image", image});
  return pelmo::simdev::driver::load_data(module, image);
}

CUresult cuModuleLoadDataEx(CUmodule* module, const void* image, unsigned int numOptions,
                            CUjit_option* options, void** optionValues) {
  SIMDEV_ENTER({"image", image}, {"options", numOptions});
  (void)options;  // JIT options mean nothing to host code
  (void)optionValues;
  return pelmo::simdev::driver::load_data(module, image);
}

CUresult cuModuleUnload(CUmodule hmod) {
  SIMDEV_ENTER({"module", hmod});
  SIMDEV_REQUIRE_INIT();
  // A second unload of the same handle gives CUDA_ERROR_INVALID_HANDLE, as does using a function
  // handle that came from the unloaded module.
  return pelmo::simdev::driver::unload(hmod) ? CUDA_SUCCESS : CUDA_ERROR_INVALID_HANDLE;
}

CUresult cuModuleGetFunction(CUfunction* hfunc, CUmodule hmod, const char* name) {
  SIMDEV_ENTER({"module", hmod}, {"name", name});
  SIMDEV_REQUIRE_INIT();
  auto m = pelmo::simdev::driver::find_module(hmod);
  if (!m) return m.error();
  if (hfunc == nullptr || name == nullptr) return CUDA_ERROR_INVALID_VALUE;
  // Names are compared exactly as the manifest spells them, and the first match wins. A bad module
  // handle is reported before null arguments are.
  for (const pelmo_simdev_kernel* k = (*m)->image->manifest->kernels; k != nullptr; k = k->next) {
    if (std::strcmp(k->name, name) == 0) {
      void* handle = pelmo::simdev::driver::function_handle(**m, hmod, *k);
      *hfunc = static_cast<CUfunction>(handle);
      simdev::annotate(simdev::args({{"function", handle}}));
      return CUDA_SUCCESS;
    }
  }
  return CUDA_ERROR_NOT_FOUND;
}

CUresult cuModuleGetGlobal_v2(CUdeviceptr* dptr, size_t* bytes, CUmodule hmod, const char* name) {
  SIMDEV_ENTER({"module", hmod}, {"name", name});
  SIMDEV_REQUIRE_INIT();
  auto m = pelmo::simdev::driver::find_module(hmod);
  if (!m) return m.error();
  if (name == nullptr) return CUDA_ERROR_INVALID_VALUE;
  for (const pelmo_simdev_global* g = (*m)->image->manifest->globals; g != nullptr; g = g->next) {
    if (std::strcmp(g->name, name) == 0) {
      // The device pointer is the global's host address inside this load's own copy, so two loads
      // of one image give different addresses. Either output may be null when the caller wants
      // only the other.
      if (dptr != nullptr) *dptr = reinterpret_cast<std::uintptr_t>(g->address);
      if (bytes != nullptr) *bytes = g->size;
      return CUDA_SUCCESS;
    }
  }
  return CUDA_ERROR_NOT_FOUND;
}

CUresult cuModuleGetFunctionCount(unsigned int* count, CUmodule mod) {
  SIMDEV_ENTER({"module", mod});
  SIMDEV_REQUIRE_INIT();
  auto m = pelmo::simdev::driver::find_module(mod);
  if (!m) return m.error();
  if (count == nullptr) return CUDA_ERROR_INVALID_VALUE;
  *count = static_cast<unsigned>(pelmo::simdev::driver::kernel_count(**m));
  return CUDA_SUCCESS;
}

CUresult cuModuleEnumerateFunctions(CUfunction* functions, unsigned int numFunctions,
                                    CUmodule mod) {
  SIMDEV_ENTER({"module", mod}, {"count", numFunctions});
  SIMDEV_REQUIRE_INIT();
  auto m = pelmo::simdev::driver::find_module(mod);
  if (!m) return m.error();
  if (functions == nullptr) return CUDA_ERROR_INVALID_VALUE;
  unsigned i = 0;
  // Stops at the shorter of list and array: with three kernels and room for five, three entries
  // are written and the last two stay as they were. The handles are the ones cuModuleGetFunction
  // returns for the same kernels.
  for (const pelmo_simdev_kernel* k = (*m)->image->manifest->kernels;
       k != nullptr && i < numFunctions; k = k->next) {
    functions[i++] = static_cast<CUfunction>(pelmo::simdev::driver::function_handle(**m, mod, *k));
  }
  return CUDA_SUCCESS;
}

CUresult cuModuleGetLoadingMode(CUmoduleLoadingMode* mode) {
  SIMDEV_ENTER();
  SIMDEV_REQUIRE_INIT();
  if (mode == nullptr) return CUDA_ERROR_INVALID_VALUE;
  *mode = CU_MODULE_EAGER_LOADING;
  return CUDA_SUCCESS;
}

CUresult cuFuncGetAttribute(int* pi, CUfunction_attribute attrib, CUfunction hfunc) {
  SIMDEV_ENTER({"attribute", attrib}, {"function", hfunc});
  SIMDEV_REQUIRE_INIT();
  auto f = pelmo::simdev::driver::checked_function(hfunc);
  if (!f) return f.error();
  if (pi == nullptr) return CUDA_ERROR_INVALID_VALUE;
  // The attributes can be changed through cuFuncSetAttribute from another thread, so even reads
  // take the function's mutex.
  std::lock_guard lock((*f)->mutex);
  switch (attrib) {
    case CU_FUNC_ATTRIBUTE_MAX_THREADS_PER_BLOCK: *pi = 1024; break;
    case CU_FUNC_ATTRIBUTE_NUM_REGS: *pi = 32; break;
    case CU_FUNC_ATTRIBUTE_PTX_VERSION:
    case CU_FUNC_ATTRIBUTE_BINARY_VERSION: *pi = 90; break;
    case CU_FUNC_ATTRIBUTE_MAX_DYNAMIC_SHARED_SIZE_BYTES: *pi = (*f)->max_dynamic_shared; break;
    case CU_FUNC_ATTRIBUTE_PREFERRED_SHARED_MEMORY_CARVEOUT: *pi = (*f)->carveout; break;
    default: {
      // An attribute that was never set reads as 0 and is no error. find is used because
      // operator[] would add an entry.
      auto it = (*f)->other_attributes.find(attrib);
      *pi = it == (*f)->other_attributes.end() ? 0 : it->second;
    }
  }
  return CUDA_SUCCESS;
}

CUresult cuFuncSetAttribute(CUfunction hfunc, CUfunction_attribute attrib, int value) {
  SIMDEV_ENTER({"function", hfunc}, {"attribute", attrib}, {"value", value});
  SIMDEV_REQUIRE_INIT();
  auto f = pelmo::simdev::driver::checked_function(hfunc);
  if (!f) return f.error();
  int ordinal = 0;
  // Needed for the shared memory limit below, but checked for every attribute, so setting any of
  // them requires a current device.
  SIMDEV_RETURN_IF_ERROR(current_device(&ordinal));
  std::lock_guard lock((*f)->mutex);
  switch (attrib) {
    case CU_FUNC_ATTRIBUTE_MAX_DYNAMIC_SHARED_SIZE_BYTES: {
      int optin = 0;
      SIMDEV_RETURN_IF_ERROR(simdev::device_attribute(
          ordinal, simdev::attribute::kMaxSharedMemoryPerBlockOptin, &optin));
      // The upper bound is the current device's opt-in limit, not the 48 KiB a Function starts
      // with; 0 is allowed.
      if (value < 0 || value > optin) return CUDA_ERROR_INVALID_VALUE;
      (*f)->max_dynamic_shared = value;
      return CUDA_SUCCESS;
    }
    case CU_FUNC_ATTRIBUTE_PREFERRED_SHARED_MEMORY_CARVEOUT:
      if (value < CU_SHAREDMEM_CARVEOUT_DEFAULT || value > CU_SHAREDMEM_CARVEOUT_MAX_SHARED) {
        return CUDA_ERROR_INVALID_VALUE;
      }
      (*f)->carveout = value;
      return CUDA_SUCCESS;
    case CU_FUNC_ATTRIBUTE_REQUIRED_CLUSTER_WIDTH:
    case CU_FUNC_ATTRIBUTE_REQUIRED_CLUSTER_HEIGHT:
    case CU_FUNC_ATTRIBUTE_REQUIRED_CLUSTER_DEPTH:
    case CU_FUNC_ATTRIBUTE_NON_PORTABLE_CLUSTER_SIZE_ALLOWED:
    // These are stored without a range check and come back through the default case of
    // cuFuncGetAttribute.
    case CU_FUNC_ATTRIBUTE_CLUSTER_SCHEDULING_POLICY_PREFERENCE:
      (*f)->other_attributes[attrib] = value;
      return CUDA_SUCCESS;
    default:
      return CUDA_ERROR_INVALID_VALUE;  // read-only attributes
  }
}

CUresult cuFuncSetCacheConfig(CUfunction hfunc, CUfunc_cache config) {
  SIMDEV_ENTER({"function", hfunc}, {"config", config});
  SIMDEV_REQUIRE_INIT();
  auto f = pelmo::simdev::driver::checked_function(hfunc);
  if (!f) return f.error();
  // The check relies on the configurations being consecutive enum values between these two.
  if (config < CU_FUNC_CACHE_PREFER_NONE || config > CU_FUNC_CACHE_PREFER_EQUAL) {
    return CUDA_ERROR_INVALID_VALUE;
  }
  std::lock_guard lock((*f)->mutex);
  (*f)->cache_config = config;
  return CUDA_SUCCESS;
}

CUresult cuFuncGetName(const char** name, CUfunction hfunc) {
  SIMDEV_ENTER({"function", hfunc});
  SIMDEV_REQUIRE_INIT();
  auto f = pelmo::simdev::driver::checked_function(hfunc);
  if (!f) return f.error();
  if (name == nullptr) return CUDA_ERROR_INVALID_VALUE;
  *name = (*f)->kernel->name;
  return CUDA_SUCCESS;
}

CUresult cuFuncGetModule(CUmodule* hmod, CUfunction hfunc) {
  SIMDEV_ENTER({"function", hfunc});
  SIMDEV_REQUIRE_INIT();
  auto f = pelmo::simdev::driver::checked_function(hfunc);
  if (!f) return f.error();
  if (hmod == nullptr) return CUDA_ERROR_INVALID_VALUE;
  *hmod = static_cast<CUmodule>((*f)->module);
  return CUDA_SUCCESS;
}

CUresult cuFuncGetParamInfo(CUfunction func, size_t paramIndex, size_t* paramOffset,
                            size_t* paramSize) {
  SIMDEV_ENTER({"function", func}, {"index", paramIndex});
  SIMDEV_REQUIRE_INIT();
  auto f = pelmo::simdev::driver::checked_function(func);
  if (!f) return f.error();
  const pelmo_simdev_kernel& kernel = *(*f)->kernel;
  // parameter_offsets returns one element more than there are parameters, so without this check an
  // index equal to param_count would yield the buffer's total size as an offset.
  if (paramIndex >= kernel.param_count) return CUDA_ERROR_INVALID_VALUE;
  if (paramOffset != nullptr) {
    *paramOffset = pelmo::simdev::driver::parameter_offsets(kernel)[paramIndex];
  }
  if (paramSize != nullptr) *paramSize = kernel.params[paramIndex].size;
  return CUDA_SUCCESS;
}

CUresult cuFuncIsLoaded(CUfunctionLoadingState* state, CUfunction function) {
  SIMDEV_ENTER({"function", function});
  SIMDEV_REQUIRE_INIT();
  auto f = pelmo::simdev::driver::checked_function(function);
  if (!f) return f.error();
  if (state == nullptr) return CUDA_ERROR_INVALID_VALUE;
  *state = CU_FUNCTION_LOADING_STATE_LOADED;  // modules load eagerly
  return CUDA_SUCCESS;
}

CUresult cuFuncLoad(CUfunction function) {
  SIMDEV_ENTER({"function", function});
  SIMDEV_REQUIRE_INIT();
  auto f = pelmo::simdev::driver::checked_function(function);
  // Nothing is left to load, because the code came in with its module; the call only confirms that
  // the handle is live.
  return f ? CUDA_SUCCESS : f.error();
}

SIMDEV_EXPORTS_END
