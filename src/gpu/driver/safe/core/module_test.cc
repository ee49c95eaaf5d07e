/*
 * Exercises loading modules, looking up their kernels and globals, and the kernel operations, all
 * against the simulated driver. Tests clear the call log, act, then count driver entries, which
 * tells input refused beforehand from input the driver itself turned down. Two kinds of failure
 * are kept apart: text that cannot be passed on panics when loading a module or a kernel, while
 * other failures come back as error codes.
 */
#include "gpu/driver/safe/core/module.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <expected>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "common/panic.h"
#include "gpu/driver/safe/core/stream.h"
#include "sim/fixture.h"
#include "sim/test_modules.h"

namespace pelmo::gpu::driver::safe {
namespace {

using testing::count;
using ModuleTest = testing::SimTest;

// A file that cannot be opened gives an empty vector, not an error, so callers must check for
// that.
std::vector<std::uint8_t> read_file(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST_F(ModuleTest, LoadsFromAFileAndFromAnImage) {
  const std::vector<std::uint8_t> image = read_file(testing::kNoFinalizeModule);
  ASSERT_FALSE(image.empty());
  // The same module is loaded both ways; entry names the driver call that each kind of source must
  // end in.
  const struct {
    const char* kind;
    ModuleSource source;
    const char* entry;
  } kCases[] = {
      {"file", ModuleFile{testing::kNoFinalizeModule}, "cuModuleLoad"},
      {"image", ModuleImage{image}, "cuModuleLoadData"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.kind);
    simdev_log_clear();
    auto module = ctx_->load_module(c.source);
    ASSERT_TRUE(module) << module.error();
    EXPECT_EQ(count(c.entry), 1u);
    EXPECT_EQ((*module)->context(), ctx_);
    auto function = (*module)->load_function("fill_u32");
    ASSERT_TRUE(function) << function.error();
    EXPECT_EQ(function->module(), *module);
    // An unknown kernel name is an ordinary error and leaves the module usable, unlike a name
    // containing a zero byte, which panics.
    auto missing = (*module)->load_function("no_such_kernel");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code(), 500);  // CUDA_ERROR_NOT_FOUND
  }
}

TEST_F(ModuleTest, SourceTextIsHandedToTheDriverAsData) {
  // The simulated driver refuses PTX; what matters here is that the text is handed over and the
  // driver's answer comes back as the error.
  simdev_log_clear();
  auto module = ctx_->load_module(ModuleText{".version 8.0\n.target sm_90\n"});
  EXPECT_EQ(count("cuModuleLoadData"), 1u);
  // Either outcome passes, so a driver that accepts the text does not break the test; a refusal
  // must carry a real code.
  if (!module) EXPECT_NE(module.error().code(), 0);
}

TEST_F(ModuleTest, TextsThatCannotReachTheDriverAreFatal) {
  using namespace std::string_view_literals;
  // The sv suffix keeps the bytes after an embedded zero: "ab\0cd"sv has length 5, while a plain
  // literal would be cut to "ab". The bytes ff and fe never occur in UTF-8, and c0 af is a
  // two-byte spelling of "/", which UTF-8 forbids.
  const std::pair<const char*, std::function<void()>> kCases[] = {
      {"zero byte in source text", [&] { (void)ctx_->load_module(ModuleText{"ab\0cd"sv}); }},
      {"zero byte in path", [&] { (void)ctx_->load_module(ModuleFile{"/tmp/a\0b"sv}); }},
      {"path not UTF-8", [&] { (void)ctx_->load_module(ModuleFile{"/tmp/\xff\xfe"sv}); }},
      {"overlong UTF-8 path", [&] { (void)ctx_->load_module(ModuleFile{"/tmp/\xc0\xaf"sv}); }},
  };
  for (const auto& [what, run] : kCases) {
    simdev_log_clear();
    EXPECT_THROW(run(), pelmo::Panic) << what;
    // Counts both load entries, so the panic must come before either way into the driver.
    EXPECT_EQ(count("cuModuleLoad") + count("cuModuleLoadData"), 0u) << what;
  }
  // A valid module is needed here, since the kernel name is checked by the module and not by the
  // context.
  auto module = ctx_->load_module(ModuleFile{testing::kNoFinalizeModule});
  ASSERT_TRUE(module);
  EXPECT_THROW((void)(*module)->load_function("fill\0u32"sv), pelmo::Panic);
  EXPECT_EQ(count("cuModuleGetFunction"), 0u);
}

TEST_F(ModuleTest, UnicodePathIsAccepted) {
  // The literal is split because a hex escape takes every hex digit after it, and the "d" of
  // "dule" would be read as part of \xb6. The bytes c3 b6 are one valid two-byte character.
  auto module = ctx_->load_module(ModuleFile{"/nonexistent/m\xc3\xb6""dule.so"});
  ASSERT_FALSE(module);  // the driver's answer, not a fatal failure
  EXPECT_EQ(count("cuModuleLoad"), 1u);
}

// Function operations have no prologue: a pending error neither stops nor is consumed by them.
TEST_F(ModuleTest, FunctionOperationsGoStraightToTheDriver) {
  auto module = ctx_->load_module(ModuleFile{testing::kNoFinalizeModule});
  ASSERT_TRUE(module);
  auto function = (*module)->load_function("fill_u32");
  ASSERT_TRUE(function);
  auto stream = ctx_->default_stream();
  const LaunchConfig config{{4, 1, 1}, {128, 1, 1}, 0};
  // Pairs each operation with the driver entry it must reach. The results are dropped, since only
  // the call and the pending error matter here.
  const std::pair<const char*, std::function<void()>> kCases[] = {
      {"cuOccupancyAvailableDynamicSMemPerBlock",
       [&] { (void)function->occupancy_available_dynamic_smem_per_block(2, 128); }},
      {"cuOccupancyMaxActiveBlocksPerMultiprocessorWithFlags",
       [&] { (void)function->occupancy_max_active_blocks_per_multiprocessor(128, 0); }},
      {"cuOccupancyMaxActiveClusters",
       [&] { (void)function->occupancy_max_active_clusters(config, *stream); }},
      {"cuOccupancyMaxPotentialBlockSizeWithFlags",
       [&] { (void)function->occupancy_max_potential_block_size(nullptr, 0, 1024); }},
      {"cuOccupancyMaxPotentialClusterSize",
       [&] { (void)function->occupancy_max_potential_cluster_size(config, *stream); }},
      {"cuFuncSetAttribute",
       [&] { (void)function->set_attribute(sys::CU_FUNC_ATTRIBUTE_MAX_DYNAMIC_SHARED_SIZE_BYTES, 0); }},
      {"cuFuncSetCacheConfig",
       [&] { (void)function->set_function_cache_config(sys::CU_FUNC_CACHE_PREFER_L1); }},
  };
  for (const auto& [entry, run] : kCases) {
    // Recorded afresh in each round, so one operation that consumed the error could not hide what
    // the next one does.
    ctx_->record_error_code(700);
    simdev_log_clear();
    run();
    EXPECT_EQ(count(entry), 1u) << entry;
    EXPECT_EQ(ctx_->pending_error(), 700u) << entry;
  }
  // Takes the 700 out of the context and confirms that it was still there to be reported.
  EXPECT_FALSE(ctx_->check_err());
}

TEST_F(ModuleTest, GlobalsAreReadAndWrittenByName) {
  auto module = ctx_->load_module(ModuleFile{testing::kFinalizeOneModule});
  ASSERT_TRUE(module) << module.error();
  simdev_log_clear();
  auto global = (*module)->global("finalize_runs");
  ASSERT_TRUE(global) << global.error();
  EXPECT_NE(global->address(), 0u);
  // The size must match exactly, because write and read refuse a type of any other size.
  EXPECT_EQ(global->num_bytes(), sizeof(std::uint64_t));
  EXPECT_EQ(count("cuModuleGetGlobal_v2"), 1u);

  // Writes a value and reads it back by name, so both copies must reach the same variable.
  ASSERT_TRUE((*module)->write_global("finalize_runs", std::uint64_t{41}));
  EXPECT_EQ(count("cuMemcpyHtoD_v2"), 1u);
  auto value = (*module)->read_global<std::uint64_t>("finalize_runs");
  ASSERT_TRUE(value) << value.error();
  EXPECT_EQ(*value, 41u);
  EXPECT_EQ(count("cuMemcpyDtoH_v2"), 1u);
  // One lookup each for global, write_global and read_global: the address is not cached between
  // calls.
  EXPECT_EQ(count("cuModuleGetGlobal_v2"), 3u);
}

TEST_F(ModuleTest, GlobalsThatCannotBeCopiedAreErrors) {
  using namespace std::string_view_literals;
  auto module = ctx_->load_module(ModuleFile{testing::kFinalizeOneModule});
  ASSERT_TRUE(module) << module.error();
  simdev_log_clear();
  const struct {
    const char* what;
    // Reads and writes share one result type, so a read has to drop its value and pass on only the
    // error.
    std::function<std::expected<void, DriverError>()> run;
    int code;
  } kCases[] = {
      {"missing global", [&] { return (*module)->write_global("no_such_global"sv, std::uint64_t{1}); },
       500},  // CUDA_ERROR_NOT_FOUND
      {"zero byte in the name", [&] { return (*module)->write_global("finalize\0runs"sv, std::uint64_t{1}); },
       1},  // CUDA_ERROR_INVALID_VALUE
      {"write of another size", [&] { return (*module)->write_global("finalize_runs"sv, std::uint32_t{1}); },
       1},
      {"read of another size",
       [&]() -> std::expected<void, DriverError> {
         // Four bytes are asked of an eight-byte variable, so the read stops after the lookup,
         // before any copy.
         auto value = (*module)->read_global<std::uint32_t>("finalize_runs");
         if (!value) return std::unexpected(value.error());
         return {};
       },
       1},
  };
  for (const auto& c : kCases) {
    auto done = c.run();
    ASSERT_FALSE(done) << c.what;
    EXPECT_EQ(done.error().code(), c.code) << c.what;
  }
  // A size mismatch is found by comparing sizes on the host, so no partial copy ever starts.
  EXPECT_EQ(count("cuMemcpyHtoD_v2") + count("cuMemcpyDtoH_v2"), 0u);
  // Of the four cases, the missing name and the two wrong sizes each look the variable up, which
  // makes 3.
  EXPECT_EQ(count("cuModuleGetGlobal_v2"), 3u);  // not for the name that cannot reach the driver
}

}  // namespace
}  // namespace pelmo::gpu::driver::safe
