// The built plug-in, loaded the way a host loads it: with dlopen into a process that exports the
// host allocation primitives, called with real GPU objects on the simulated platform, its counters
// read by name.
#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "abi/exports.h"
#include "abi/plugin_abi.h"
#include "gpu/driver/safe/core/context.h"
#include "gpu/driver/safe/core/module.h"
#include "gpu/driver/safe/core/stream.h"
#include "plugin/testing/test_support.h"
#include "simdev/control.h"
#include "support/sanitizers.h"

namespace pelmo {
namespace {

using gpu::driver::safe::CudaContext;
using gpu::driver::safe::CudaModule;
using gpu::driver::safe::CudaStream;

constexpr const char* kPanicMessage = "Panic occurred calling solve_challenge";
constexpr const char* kRetiredMessage = "This algorithm is no longer compatible.";

// The plug-in, loaded once per process (a host loads it once too).
struct Plugin {
  decltype(&::entry_point) entry_point = nullptr;
  decltype(&::help) help = nullptr;
  std::int64_t* fuel_remaining = nullptr;
  std::uint64_t* runtime_signature = nullptr;
  std::int64_t* curr_memory_usage = nullptr;

  // The local static runs load() on the first call only. After a failed load the pointers stay
  // null, which is why SetUp and the help test assert on theirs before calling through them.
  static const Plugin& get() {
    static const Plugin plugin = load();
    return plugin;
  }

 private:
  template <class T>
  static T* find(void* handle, const char* name) {
    // ADD_FAILURE records the missing name but does not stop, so the caller receives null for it.
    void* address = dlsym(handle, name);
    if (address == nullptr) ADD_FAILURE() << "missing export " << name;
    return reinterpret_cast<T*>(address);
  }
  static Plugin load() {
    Plugin p;
    // RTLD_NOW resolves the plug-in's function imports at once, so a host primitive that the test
    // executable fails to export shows up here and not in the middle of a call.
    void* handle = dlopen(PELMO_PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      ADD_FAILURE() << dlerror();
      return p;
    }
    p.entry_point = reinterpret_cast<decltype(p.entry_point)>(dlsym(handle, "entry_point"));
    p.help = reinterpret_cast<decltype(p.help)>(dlsym(handle, "help"));
    p.fuel_remaining = find<std::int64_t>(handle, "__fuel_remaining");
    p.runtime_signature = find<std::uint64_t>(handle, "__runtime_signature");
    p.curr_memory_usage = find<std::int64_t>(handle, "__curr_memory_usage");
    return p;
  }
};

// ---- the dynamic symbol table ----

struct DynamicSymbol {
  // One of the ELF STT_ values, such as STT_FUNC or STT_OBJECT.
  unsigned char type;
  std::uint64_t size;
  // False for an import, whose section index is SHN_UNDEF.
  bool defined;
};

// Reads the dynamic symbol table of a 64-bit ELF file.
std::map<std::string, DynamicSymbol> dynamic_symbols(const char* path) {
  std::ifstream file(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  std::map<std::string, DynamicSymbol> symbols;
  // The length test comes first, so that neither the magic number nor the class byte is read
  // beyond the end of a short file.
  if (bytes.size() < sizeof(Elf64_Ehdr) || std::memcmp(bytes.data(), ELFMAG, SELFMAG) != 0 ||
      bytes[EI_CLASS] != ELFCLASS64) {
    ADD_FAILURE() << path << " is not a 64-bit ELF file";
    return symbols;
  }
  auto at = [&](std::uint64_t offset) { return bytes.data() + offset; };
  Elf64_Ehdr header;
  std::memcpy(&header, at(0), sizeof header);
  for (unsigned i = 0; i < header.e_shnum; ++i) {
    Elf64_Shdr section;
    // Headers are copied out with memcpy because an offset into the string's bytes carries no
    // alignment guarantee for the ELF structures.
    std::memcpy(&section, at(header.e_shoff + i * sizeof(Elf64_Shdr)), sizeof section);
    if (section.sh_type != SHT_DYNSYM) continue;
    Elf64_Shdr strings;
    // For a symbol table section, sh_link is the index of the string table section that holds its
    // names.
    std::memcpy(&strings, at(header.e_shoff + section.sh_link * sizeof(Elf64_Shdr)),
                sizeof strings);
    // Entry 0 of an ELF symbol table is the reserved null symbol, so the walk starts at 1.
    for (std::uint64_t s = 1; s < section.sh_size / sizeof(Elf64_Sym); ++s) {
      Elf64_Sym sym;
      std::memcpy(&sym, at(section.sh_offset + s * sizeof(Elf64_Sym)), sizeof sym);
      // st_name is an offset into the string table. The name there ends with a null byte, so the
      // pointer converts directly to the map key.
      symbols[at(strings.sh_offset + sym.st_name)] = {
          static_cast<unsigned char>(ELF64_ST_TYPE(sym.st_info)), sym.st_size,
          sym.st_shndx != SHN_UNDEF};
    }
  }
  return symbols;
}

TEST(PluginExports, ExactlyTheEntryPointsAndTheNineCounters) {
  const auto symbols = dynamic_symbols(PELMO_PLUGIN_PATH);
  std::set<std::string> defined;
  for (const auto& [name, sym] : symbols) {
    if (sym.defined) defined.insert(name);
  }
  std::set<std::string> counters;
  for (const auto& counter : abi::kExportedCounters) counters.emplace(counter.name);
  const std::set<std::string> functions(std::begin(abi::kExportedFunctions),
                                        std::end(abi::kExportedFunctions));
  std::set<std::string> expected = counters;
  expected.insert(functions.begin(), functions.end());
  // Comparing whole sets catches a stray export as well as a missing one.
  EXPECT_EQ(defined, expected);
  for (const auto& name : counters) {
    EXPECT_EQ(symbols.at(name).type, STT_OBJECT) << name;
    // Each counter is an 8-byte word. The helper gives 8 in a plain build and 32 under
    // AddressSanitizer, where the redzone counts towards the symbol size.
    EXPECT_EQ(symbols.at(name).size, pelmo::tests::global_symbol_size(8)) << name;
  }
  for (const auto& name : functions) EXPECT_EQ(symbols.at(name).type, STT_FUNC);
  // The plug-in has no allocator of its own: the host's primitives are imports.
  for (const char* name :
       {"pelmo_host_alloc", "pelmo_host_release", "pelmo_host_resize", "pelmo_host_alloc_error"}) {
    // Fatal on purpose: at() on the next line would throw for a name that is not in the table.
    ASSERT_TRUE(symbols.contains(name)) << name;
    EXPECT_FALSE(symbols.at(name).defined) << name;
  }
}

// ---- calls of entry_point ----

std::size_t error_value_bytes(const abi::Error& error) {
  // The message's own block exists only beyond the string's inline capacity.
  const std::size_t inline_capacity = std::string().capacity();
  // The retired message has 39 characters. Stored in a string of exactly that capacity, beyond the
  // inline one, it adds 39 + 1 bytes for its block, the extra one being the terminating null.
  return sizeof(abi::Error) +
         (error.message.capacity() > inline_capacity ? error.message.capacity() + 1 : 0);
}

// Gives every test a freshly reset simulator, a context on device 0, a stream and the kernel
// module. call() is the shared path through the plug-in, and it checks reference counts and host
// memory itself, so that tests using it need only look at the returned Outcome.
class EntryPoint : public testing::Test {
 protected:
  void SetUp() override {
    simdev_reset();
    auto context = CudaContext::create(0);
    ASSERT_TRUE(context.has_value()) << context.error();
    context_ = *context;
    stream_ = context_->fuel_check_stream();
    auto module = context_->load_module(gpu::driver::safe::ModuleFile{PELMO_KERNEL_MODULE_PATH});
    ASSERT_TRUE(module.has_value()) << module.error();
    module_ = *module;
    // A fatal failure in SetUp keeps the test body from running, so no test calls through a null
    // entry point.
    ASSERT_NE(Plugin::get().entry_point, nullptr);
  }

  struct Outcome {
    std::string message;  // empty for success
    std::int64_t fuel_consumed;
    // XOR of the signature word before and after the call, which makes changes comparable between
    // calls that start from different values.
    std::uint64_t signature_change;
  };

  // Calls entry_point as a host does (a copy of `text` in host storage, one reference of the
  // module and of the stream given away) and checks what must hold after every call: both
  // references are back, and host memory moved by exactly the text's release and the error value
  // now owned here.
  Outcome call(std::optional<std::string_view> text, std::optional<std::size_t> capacity = {}) {
    const Plugin& plugin = Plugin::get();
    abi::OptionalText record{abi::OptionalText::kAbsent, nullptr, 0};
    std::size_t reserved = 0;
    if (text) {
      // The capacity may exceed the length, and it is the capacity that must be released. The
      // two-byte text {} with capacity 7 has to lower the memory counter by 7.
      reserved = capacity.value_or(text->size());
      // The host allocates this block itself, before memory_before is read, so the plug-in's
      // counter sees only the release. Capacity 0 means no block and a null pointer.
      auto* data = static_cast<std::uint8_t*>(reserved ? pelmo_host_alloc(reserved, 1) : nullptr);
      if (!text->empty()) std::memcpy(data, text->data(), text->size());
      record = {reserved, data, text->size()};
    }
    // Counted before the extra references below are made, so the counts match again only if the
    // plug-in drops both of them.
    const std::size_t module_refs = module_.use_count();
    const std::size_t stream_refs = stream_.use_count();
    abi::Shared<CudaModule> module = module_;
    abi::Shared<CudaStream> stream = stream_;

    *plugin.fuel_remaining = std::int64_t{1} << 40;
    const std::int64_t memory_before = *plugin.curr_memory_usage;
    const std::uint64_t signature_before = *plugin.runtime_signature;
    // into_raw() hands each reference over to the plug-in, leaving the local handles with nothing
    // to drop. A result word of 0 is success, any other value leads to an error that the caller
    // now owns.
    const abi::ResultWord word =
        plugin.entry_point(nullptr, {}, &record, module.into_raw(), stream.into_raw(), nullptr);
    Outcome outcome{{},
                    (std::int64_t{1} << 40) - *plugin.fuel_remaining,
                    signature_before ^ *plugin.runtime_signature};
    std::int64_t owned = 0;
    if (word != 0) {
      // The error is deleted at the end of this block, before the counter is compared. Its bytes
      // still belong in the expected value, because the plug-in handed them over and this delete
      // happens on the host's side.
      std::unique_ptr<abi::Error> error(abi::error_of(word));
      outcome.message = error->message;
      owned = static_cast<std::int64_t>(error_value_bytes(*error));
    }
    EXPECT_EQ(module_.use_count(), module_refs);
    EXPECT_EQ(stream_.use_count(), stream_refs);
    // For {} with capacity 7 and the 39-character message in an exactly sized block, the counter
    // moves by -7 + sizeof(abi::Error) + 40.
    EXPECT_EQ(*plugin.curr_memory_usage,
              memory_before - static_cast<std::int64_t>(reserved) + owned);
    return outcome;
  }

  // Members are destroyed in reverse order, so the module and stream references go before the
  // fixture's reference to the context.
  abi::Shared<CudaContext> context_;
  abi::Shared<CudaStream> stream_;
  abi::Shared<CudaModule> module_;
};

TEST_F(EntryPoint, ReachesTheSolverOnlyWithAnObjectOrNoText) {
  struct Case {
    std::optional<std::string> text;
    const char* message;
  };
  // The retired message marks input that got through parsing, the panic message input that did
  // not. Absent text passes while empty text fails, a repeated key is accepted, and the pair 127
  // and 128 pins the nesting limit from both sides.
  const Case kCases[] = {
      {std::nullopt, kRetiredMessage},
      {"{}", kRetiredMessage},
      {" \t\n\r{\"b\":[1,{\"c\":null}],\"a\":\"x\",\"b\":2} \t\n\r", kRetiredMessage},
      {plugin::testing::nested_json(127), kRetiredMessage},
      {plugin::testing::nested_json(128), kPanicMessage},
      {"", kPanicMessage},
      {" \n", kPanicMessage},
      {"{} {}", kPanicMessage},
      {"{}{\"a\":1}", kPanicMessage},
      {"[{}]", kPanicMessage},
      {"\"{}\"", kPanicMessage},
      {"null", kPanicMessage},
      {"{\"a\":", kPanicMessage},
  };
  for (const auto& c : kCases) {
    testing::internal::CaptureStderr();
    // Five spare bytes make capacity and length differ, so a release by length would fail the
    // memory check in call().
    const Outcome outcome = call(c.text, c.text ? std::optional(c.text->size() + 5) : std::nullopt);
    // Each capture has to be ended before the next begins, since GoogleTest allows one stderr
    // capture at a time.
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(outcome.message, c.message) << c.text.value_or("(absent)");
  }
}

TEST_F(EntryPoint, PresentTextOfCapacityZeroFailsWithoutARelease) {
  testing::internal::CaptureStderr();
  // The text is present but has a null pointer and length 0, unlike the absent case, which is
  // marked by kAbsent. With nothing reserved, only the error value may move the counter.
  EXPECT_EQ(call(std::string_view(), 0).message, kPanicMessage);  // checks memory is untouched
  testing::internal::GetCapturedStderr();
}

TEST_F(EntryPoint, ParseFailureIsReportedWithTheReadersPosition) {
  testing::internal::CaptureStderr();
  EXPECT_EQ(call("{\"a\":1}\n x").message, kPanicMessage);
  const std::string report = testing::internal::GetCapturedStderr();
  EXPECT_NE(report.find("line 2, column 2"), std::string::npos) << report;
}

TEST_F(EntryPoint, EveryPathCommitsTheSameFuelAndSignatureForTheSameInput) {
  // One input for each kind of path: no text, an accepted object, and an object followed by
  // trailing characters that make parsing fail.
  for (std::optional<std::string_view> text :
       {std::optional<std::string_view>(), std::optional<std::string_view>("{\"a\":[1,2]}"),
        std::optional<std::string_view>("{} x")}) {
    testing::internal::CaptureStderr();
    const Outcome first = call(text);
    const Outcome second = call(text);
    testing::internal::GetCapturedStderr();
    EXPECT_GT(first.fuel_consumed, 0) << text.value_or("(absent)");
    EXPECT_EQ(first.fuel_consumed, second.fuel_consumed) << text.value_or("(absent)");
    EXPECT_NE(first.signature_change, 0u) << text.value_or("(absent)");
    // The second call starts from the signature the first one left, so equal changes also show
    // that the change does not depend on the starting value.
    EXPECT_EQ(first.signature_change, second.signature_change) << text.value_or("(absent)");
  }
}

TEST_F(EntryPoint, ConcurrentCallsShareOnlyTheCounters) {
  const Plugin& plugin = Plugin::get();
  // A lone call supplies the fuel figure against which the concurrent total is measured.
  const Outcome single = call("{\"a\":[1,2]}");
  constexpr int kThreads = 8;
  constexpr int kCalls = 25;
  *plugin.fuel_remaining = std::int64_t{1} << 40;
  const std::int64_t memory_before = *plugin.curr_memory_usage;
  const std::uint64_t signature_before = *plugin.runtime_signature;
  std::vector<std::thread> threads;
  // Atomic because all workers add to it. They only count mismatches, and the main thread checks
  // the sum after the join.
  std::atomic<int> wrong{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kCalls; ++i) {
        std::string_view text = "{\"a\":[1,2]}";
        auto* data = static_cast<std::uint8_t*>(pelmo_host_alloc(text.size(), 1));
        std::memcpy(data, text.data(), text.size());
        abi::OptionalText record{text.size(), data, text.size()};
        // Every call gives away its own pair of references, so the counts return to 1, the
        // fixture's own, once all threads are done.
        abi::Shared<CudaModule> module = module_;
        abi::Shared<CudaStream> stream = stream_;
        std::unique_ptr<abi::Error> error(abi::error_of(plugin.entry_point(
            nullptr, {}, &record, module.into_raw(), stream.into_raw(), nullptr)));
        if (!error || error->message != kRetiredMessage) ++wrong;
      }
    });
  }
  // The workers capture locals by reference, and the counters are final only when every call has
  // returned, so the join must precede the checks.
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(module_.use_count(), 1u);
  EXPECT_EQ(stream_.use_count(), 1u);
  constexpr int kTotal = kThreads * kCalls;
  // 8 threads times 25 calls make 200 calls. A lost update of the shared counter would break the
  // exact product.
  EXPECT_EQ((std::int64_t{1} << 40) - *plugin.fuel_remaining, kTotal * single.fuel_consumed);
  // Every call takes the same path, and an even number of them cancels out in the signature.
  EXPECT_EQ(*plugin.runtime_signature, signature_before);
  // The message block takes 39 + 1 bytes and the released text 11, so each call adds
  // sizeof(abi::Error) + 29 bytes.
  const std::int64_t per_call = sizeof(abi::Error) + std::strlen(kRetiredMessage) + 1 -
                                static_cast<std::int64_t>(std::strlen("{\"a\":[1,2]}"));
  EXPECT_EQ(*plugin.curr_memory_usage - memory_before, kTotal * per_call);
}

TEST_F(EntryPoint, LastReferencesAreDestroyedStreamFirst) {
  // A new stream and module are used in place of the fixture's, whose own references would keep
  // the objects alive past the call.
  auto stream = context_->new_stream();
  ASSERT_TRUE(stream.has_value()) << stream.error();
  auto module = context_->load_module(gpu::driver::safe::ModuleFile{PELMO_KERNEL_MODULE_PATH});
  ASSERT_TRUE(module.has_value()) << module.error();
  // Cleared after setup, so that the log holds only what the call and its destructions produce.
  simdev_log_clear();
  abi::OptionalText absent{abi::OptionalText::kAbsent, nullptr, 0};
  std::unique_ptr<abi::Error> error(abi::error_of(Plugin::get().entry_point(
      nullptr, {}, &absent, module->into_raw(), stream->into_raw(), nullptr)));
  ASSERT_NE(error, nullptr);
  std::vector<std::string> order;
  for (std::size_t i = 0; i < simdev_log_size(); ++i) {
    const std::string entry = simdev_log_entry(i);
    // Other driver calls may come in between. Only the relative order of the two destructions
    // matters.
    if (entry == "cuStreamDestroy_v2" || entry == "cuModuleUnload") order.push_back(entry);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"cuStreamDestroy_v2", "cuModuleUnload"}));
}

// The parsing cases of the public JSON test suite: only a document whose top-level value is an
// object reaches the solver; nothing crashes; every path releases what it was given.
TEST_F(EntryPoint, JsonTestSuiteParsingCases) {
  const std::filesystem::path dir = PELMO_JSON_TEST_SUITE_DIR;
  if (!std::filesystem::is_directory(dir)) GTEST_SKIP() << dir << " is absent";
  std::size_t objects_reached = 0;
  std::size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (entry.path().extension() != ".json") continue;
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ++files;
    testing::internal::CaptureStderr();
    const Outcome outcome = call(text);
    testing::internal::GetCapturedStderr();
    // The file name prefix tells what a parser must do: y_ accept, n_ reject. For the remaining
    // files either outcome is allowed, as long as it is one of the two known messages.
    if (name.starts_with("y_")) {
      // Skips the four JSON whitespace characters. In a valid document a leading brace means the
      // top-level value is an object; a valid array such as [1] must still give the panic message.
      const auto first = text.find_first_not_of(" \t\n\r");
      const bool object = first != std::string::npos && text[first] == '{';
      EXPECT_EQ(outcome.message, object ? kRetiredMessage : kPanicMessage) << name;
      objects_reached += object && outcome.message == kRetiredMessage;
    } else if (name.starts_with("n_")) {
      EXPECT_EQ(outcome.message, kPanicMessage) << name;
    } else {
      EXPECT_TRUE(outcome.message == kRetiredMessage || outcome.message == kPanicMessage) << name;
    }
  }
  // Without these two checks, a directory with no matching files, or with no accepted object,
  // would let the test pass while proving little.
  EXPECT_GT(files, 0u);
  EXPECT_GT(objects_reached, 0u);
}

// ---- help ----

TEST(PluginHelpDeathTest, WritesExactlyTheHelpTextAndAbortsWhenItCannot) {
  // The threadsafe style starts the program afresh for the child, so threads or state left by
  // earlier tests cannot disturb it.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ASSERT_NE(Plugin::get().help, nullptr);
  // Not named after the process: the death test runs this body again in a fresh process.
  const std::string path = testing::TempDir() + "pelmo_plugin_help_text";
  // Only the child's stdout is redirected. _Exit does not flush stdio buffers, so the text reaches
  // the file only if help() has pushed it out itself. A failed redirection exits with 1 and fails
  // the expectation.
  EXPECT_EXIT(
      {
        if (std::freopen(path.c_str(), "w", stdout) == nullptr) std::_Exit(1);
        Plugin::get().help();
        std::_Exit(0);
      },
      testing::ExitedWithCode(0), "");
  std::ifstream in(path, std::ios::binary);
  const std::string written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::remove(path.c_str());
  EXPECT_EQ(written, "No help information available.\n");
  // 30 characters and the newline.
  EXPECT_EQ(written.size(), 31u);

  // Every write to /dev/full fails with a no-space error, so help() must notice the failure,
  // report it on stderr and abort.
  EXPECT_EXIT(
      {
        if (std::freopen("/dev/full", "w", stdout) == nullptr) std::_Exit(1);
        Plugin::get().help();
        std::_Exit(0);
      },
      testing::KilledBySignal(SIGABRT), "failed printing to stdout");
}

}  // namespace
}  // namespace pelmo
