/*
 * Drives the cuBLASLt owners and descriptors against a simulated library and driver, and checks
 * what reached them. A test typically creates its objects, clears the call log, injects a status
 * or switches the heuristic, calls a wrapper, then compares logged calls, attributes read back or
 * memory counters. The log and the heuristic mode live outside the objects under test, so the
 * order of clearing, injecting and calling decides what a check sees. Two kinds of failure are
 * told apart: those returned in std::expected, and fatal ones, seen as a Panic or as the exit of a
 * child process.
 */
#include "gpu/cublaslt/safe/cuda_blas_lt.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "gpu/cublaslt/result/result.h"
#include "gpu/cublaslt/sys/status.h"
#include "gpu/cublaslt/sys/sys.h"
#include "sim/owner_checks.h"
#include "sim/fixture.h"

namespace pelmo::gpu::cublaslt::safe {
namespace {

using driver::safe::testing::count;
using driver::safe::testing::device_memory_counter;
using driver::safe::testing::fuel_counter;

constexpr int kComputeCapabilityMajor = driver::sys::CU_DEVICE_ATTRIBUTE_COMPUTE_CAPABILITY_MAJOR;
constexpr auto kFloat = runtime::sys::CUDA_R_32F;

// The simulated cuBLASLt's heuristic switch, in the library our loader opens (the same file, so
// the same loaded object, also when the loader has not opened it yet). The handle is kept: the
// library must stay loaded while its function is called.
void set_heuristic(int mode, int state = 0) {
  static void* const library = dlopen("libcublasLt.so", RTLD_LAZY | RTLD_LOCAL);
  // A failing ASSERT_ returns from this helper only, so the calling test carries on with the mode
  // it had before.
  ASSERT_NE(library, nullptr);
  auto* set = reinterpret_cast<int (*)(int, int)>(dlsym(library, "simdev_cublaslt_set_heuristic"));
  ASSERT_NE(set, nullptr);
  ASSERT_EQ(set(mode, state), 0);
}
// These tests pass a state to set_heuristic only with kHeuristicBadState; the other modes leave it
// at 0.
constexpr int kHeuristicNormal = 0;
constexpr int kHeuristicFindNothing = 1;
constexpr int kHeuristicBadState = 2;

// T must have exactly the attribute's size, because the byte count the library reports is compared
// with sizeof value: 32-bit for 3, 4 and 7, 64-bit for 8 and 10.
template <class T>
T desc_attribute(const MatmulDesc& desc, int attribute) {
  // Starts at zero because EXPECT_ does not stop the function: after a failed read the caller
  // still gets a defined value to compare.
  T value{};
  std::size_t written = 0;
  EXPECT_EQ(sys::cublasLtMatmulDescGetAttribute(
                desc.handle(), static_cast<sys::cublasLtMatmulDescAttributes_t>(attribute), &value,
                sizeof value, &written),
            sys::CUBLAS_STATUS_SUCCESS);
  EXPECT_EQ(written, sizeof value);
  return value;
}

// (attribute, size) of each logged set-attribute call of `entry`, in order.
std::vector<std::pair<std::uint64_t, std::uint64_t>> attributes_set(const char* entry) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
  for (const auto& call : simdev::control::calls(entry)) {
    // A field absent from the log entry becomes the largest 64-bit value, which no expected pair
    // contains, so the comparison fails instead of passing by chance.
    out.emplace_back(call.num("attr").value_or(~0ULL), call.num("size").value_or(~0ULL));
  }
  return out;
}

class CudaBlasLTTest : public driver::safe::testing::SimTest {
 protected:
  void TearDown() override {
    // The mode is held by the loaded library, not by the fixture, so without this reset it would
    // carry over into the next test of the process.
    set_heuristic(kHeuristicNormal);
    SimTest::TearDown();
  }
};

// Majors 8 and 9 sit on either side of the size switch. The size is checked four ways: as
// reported, as the buffer's length, in the context's accounting and in the global counter.
TEST_F(CudaBlasLTTest, WorkspaceSizeFollowsTheComputeCapabilityAndIsAccounted) {
  const struct {
    int major;
    std::size_t bytes;
  } kCases[] = {{7, 4'194'304}, {8, 4'194'304}, {9, 33'554'432}, {10, 33'554'432}};
  // 1 GiB, well above the 32 MiB the largest case needs. It stands outside the loop because a
  // context accepts a limit only once.
  ctx_->enable_memory_tracking(std::size_t{1} << 30);
  for (const auto& c : kCases) {
    ASSERT_EQ(simdev_set_device_attribute(0, kComputeCapabilityMajor, c.major), 0);
    // Baselines are taken anew in each round, so the checks measure this workspace alone and not
    // whatever the context already holds.
    const std::size_t before = ctx_->device_memory_in_use();
    const std::uint64_t counted_before = device_memory_counter();
    auto blas = CudaBlasLT::create(ctx_->default_stream());
    ASSERT_TRUE(blas.has_value()) << blas.error();
    EXPECT_EQ(blas->workspace().size(), c.bytes) << c.major;
    EXPECT_EQ(blas->workspace().buffer().num_bytes(), c.bytes) << c.major;
    EXPECT_EQ(ctx_->device_memory_in_use() - before, c.bytes) << c.major;
    EXPECT_EQ(device_memory_counter() - counted_before, c.bytes) << c.major;
    // Released by hand so that the return to the baseline can be checked while the emptied object
    // still exists.
    blas->release();
    EXPECT_EQ(ctx_->device_memory_in_use(), before) << c.major;
    EXPECT_EQ(device_memory_counter(), counted_before) << c.major;
  }
}

// A limit one byte below the workspace size, such as 4,194,303 for major 8, must make create end
// the process rather than return an error.
TEST_F(CudaBlasLTTest, WorkspaceBeyondTheDeviceMemoryLimitEndsTheProcess) {
  // In this style the child runs the test again from its start up to the death statement, so the
  // device attribute set in the loop is in place there too.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const struct {
    int major;
    std::size_t bytes;
  } kCases[] = {{8, Workspace::kBytesBeforeHopper}, {9, Workspace::kBytesFromHopper}};
  for (const auto& c : kCases) {
    ASSERT_EQ(simdev_set_device_attribute(0, kComputeCapabilityMajor, c.major), 0);
    // The limit can be set only once per context, so each case sets it in its own child.
    EXPECT_EXIT(
        {
          ctx_->enable_memory_tracking(c.bytes - 1);
          (void)CudaBlasLT::create(ctx_->default_stream());
        },
        ::testing::ExitedWithCode(82), "")
        << c.major;
  }
}

TEST_F(CudaBlasLTTest, WorkspaceFailureInsideCreateIsFatalAndTheHandleDestroyed) {
  // The compute capability query belongs to the workspace step, which comes after the handle is
  // made, so this failure strikes while create already owns a handle.
  inject("cuDeviceGetAttribute", driver::sys::CUDA_ERROR_INVALID_DEVICE);
  try {
    (void)CudaBlasLT::create(ctx_->default_stream());
    // Reached only if create returns normally; FAIL leaves the test here, so the counts below are
    // not checked in that case.
    FAIL() << "expected a fatal failure";
  } catch (const Panic& panic) {
    EXPECT_TRUE(panic.message().starts_with("DriverError(CUDA_ERROR_INVALID_DEVICE, \""))
        << panic.message();
  }
  // One creation matched by one destruction shows that the handle was destroyed while the Panic
  // unwound out of create.
  EXPECT_EQ(count("cublasLtCreate"), 1u);
  EXPECT_EQ(count("cublasLtDestroy"), 1u);
}

TEST_F(CudaBlasLTTest, HandleFailureIsReturnedAndTheStreamShareGivenBack) {
  auto stream = ctx_->default_stream();
  // Counted after the local copy is made, so any difference later comes from create alone. Passing
  // the stream by value adds a share for the duration of the call.
  const std::size_t shares = stream.use_count();
  inject("cublasLtCreate", sys::CUBLAS_STATUS_NOT_INITIALIZED);
  auto blas = CudaBlasLT::create(stream);
  ASSERT_FALSE(blas.has_value());
  EXPECT_EQ(blas.error().status(), sys::CUBLAS_STATUS_NOT_INITIALIZED);
  EXPECT_EQ(stream.use_count(), shares);
  // Both allocation entry points are summed, so the check holds whichever one a workspace would
  // use: none may be requested once the handle has failed.
  EXPECT_EQ(count("cuMemAllocAsync") + count("cuMemAlloc_v2"), 0u);
}

TEST_F(CudaBlasLTTest, EpilogueAttributesInOrderWithTheirValues) {
  // A bias adds 4 to the activation's value: 2 + 4 = 6 for ReLU and 32 + 4 = 36 for GELU. Without
  // an activation the bias value stands alone as 4, not 1 + 4. The epilogue attribute comes last
  // in each sequence.
  const struct {
    Activation activation;
    std::optional<driver::sys::CUdeviceptr> bias;
    std::optional<std::int64_t> stride;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> set;  // (attribute, size)
    std::int32_t epilogue;
  } kCases[] = {
      {Activation::kNone, std::nullopt, std::nullopt, {{7, 4}}, 1},
      {Activation::kRelu, std::nullopt, std::nullopt, {{7, 4}}, 2},
      {Activation::kGelu, std::nullopt, std::nullopt, {{7, 4}}, 32},
      {Activation::kNone, 0x1000, std::nullopt, {{8, 8}, {7, 4}}, 4},
      {Activation::kRelu, 0x1000, std::nullopt, {{8, 8}, {7, 4}}, 6},
      {Activation::kGelu, 0x1000, 64, {{8, 8}, {10, 8}, {7, 4}}, 36},
      // A stride without a bias pointer is not passed on.
      {Activation::kRelu, std::nullopt, 64, {{7, 4}}, 2},
  };
  for (const auto& c : kCases) {
    // A fresh descriptor for each case keeps a bias pointer or stride of an earlier case from
    // being read back in a later one.
    auto desc = MatmulDesc::create(cublas::sys::CUBLAS_COMPUTE_32F, kFloat);
    ASSERT_TRUE(desc.has_value());
    // Cleared after creation, so the log holds only what set_epilogue sends.
    simdev_log_clear();
    ASSERT_TRUE(desc->set_epilogue(c.activation, c.bias, c.stride).has_value());
    EXPECT_EQ(attributes_set("cublasLtMatmulDescSetAttribute"), c.set) << c.epilogue;
    EXPECT_EQ(desc_attribute<std::int32_t>(*desc, 7), c.epilogue);
    if (c.bias) {
      EXPECT_EQ(desc_attribute<driver::sys::CUdeviceptr>(*desc, 8), *c.bias);
    }
    // Read back only when both were given, since a stride alone is never sent to the library.
    if (c.bias && c.stride) EXPECT_EQ(desc_attribute<std::int64_t>(*desc, 10), *c.stride);
  }
}

TEST_F(CudaBlasLTTest, FirstFailingAttributeEndsTheOperation) {
  auto desc = MatmulDesc::create(cublas::sys::CUBLAS_COMPUTE_32F, kFloat);
  ASSERT_TRUE(desc.has_value());
  simdev_log_clear();
  inject("cublasLtMatmulDescSetAttribute", sys::CUBLAS_STATUS_INVALID_VALUE);
  // With bias and stride this would make three calls (8, 10, 7). The rejected one is the bias
  // pointer, so a count of 1 proves that neither the stride nor the epilogue was tried.
  const auto epilogue = desc->set_epilogue(Activation::kGelu, 0x1000, 64);
  ASSERT_FALSE(epilogue.has_value());
  EXPECT_EQ(epilogue.error().status(), sys::CUBLAS_STATUS_INVALID_VALUE);
  EXPECT_EQ(count("cublasLtMatmulDescSetAttribute"), 1u);

  auto layout = MatrixLayout::create(kFloat, 4, 4, 4);
  ASSERT_TRUE(layout.has_value());
  // Cleared again so that the count below covers set_batch alone, which makes two calls when it
  // succeeds.
  simdev_log_clear();
  inject("cublasLtMatrixLayoutSetAttribute", sys::CUBLAS_STATUS_INVALID_VALUE);
  EXPECT_FALSE(layout->set_batch(3, 16).has_value());
  EXPECT_EQ(count("cublasLtMatrixLayoutSetAttribute"), 1u) << "the stride is not set";
}

TEST_F(CudaBlasLTTest, TransposeBatchAndWorkspaceAttributes) {
  auto desc = MatmulDesc::create(cublas::sys::CUBLAS_COMPUTE_32F, kFloat);
  ASSERT_TRUE(desc.has_value());
  // A and B get different values, so a mix-up of the two operands would show in attributes 3 and
  // 4.
  ASSERT_TRUE(desc->set_transpose(true, Operand::kA).has_value());
  ASSERT_TRUE(desc->set_transpose(false, Operand::kB).has_value());
  EXPECT_EQ(desc_attribute<std::int32_t>(*desc, 3), 1);
  EXPECT_EQ(desc_attribute<std::int32_t>(*desc, 4), 0);

  // Rows, columns and leading dimension reach the library in their places.
  auto shaped = MatrixLayout::create(kFloat, 4, 3, 6);
  // The shape 4, 3, 6 has no repeated number, so any two exchanged arguments would be noticed
  // below.
  ASSERT_TRUE(shaped.has_value());
  std::uint64_t rows = 0, cols = 0;
  std::int64_t ld = 0;
  std::size_t written = 0;
  // Rows and columns share a loop because both are read into unsigned 64-bit variables; the
  // leading dimension is signed, so its pointer type would not fit the same list and it is read
  // separately.
  for (auto [attribute, value] : {std::pair{sys::CUBLASLT_MATRIX_LAYOUT_ROWS, &rows},
                                  std::pair{sys::CUBLASLT_MATRIX_LAYOUT_COLS, &cols}}) {
    ASSERT_EQ(sys::cublasLtMatrixLayoutGetAttribute(shaped->handle(), attribute, value,
                                                    sizeof *value, &written),
              sys::CUBLAS_STATUS_SUCCESS);
  }
  ASSERT_EQ(sys::cublasLtMatrixLayoutGetAttribute(shaped->handle(), sys::CUBLASLT_MATRIX_LAYOUT_LD,
                                                  &ld, sizeof ld, &written),
            sys::CUBLAS_STATUS_SUCCESS);
  EXPECT_EQ(rows, 4u);
  EXPECT_EQ(cols, 3u);
  EXPECT_EQ(ld, 6);

  auto layout = MatrixLayout::create(kFloat, 4, 4, 4);
  ASSERT_TRUE(layout.has_value());
  simdev_log_clear();
  ASSERT_TRUE(layout->set_batch(3, 16).has_value());
  // The sizes prove the widths handed over: 4 bytes for the 32-bit batch count, then 8 for the
  // 64-bit stride.
  EXPECT_EQ(attributes_set("cublasLtMatrixLayoutSetAttribute"),
            (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{5, 4}, {6, 8}}));
  std::int32_t batch = 0;
  std::int64_t stride = 0;
  ASSERT_EQ(sys::cublasLtMatrixLayoutGetAttribute(layout->handle(),
                                                  sys::CUBLASLT_MATRIX_LAYOUT_BATCH_COUNT, &batch,
                                                  sizeof batch, &written),
            sys::CUBLAS_STATUS_SUCCESS);
  ASSERT_EQ(sys::cublasLtMatrixLayoutGetAttribute(layout->handle(),
                                                  sys::CUBLASLT_MATRIX_LAYOUT_STRIDED_BATCH_OFFSET,
                                                  &stride, sizeof stride, &written),
            sys::CUBLAS_STATUS_SUCCESS);
  EXPECT_EQ(batch, 3);
  EXPECT_EQ(stride, 16);

  auto pref = MatmulPref::create();
  ASSERT_TRUE(pref.has_value());
  simdev_log_clear();
  ASSERT_TRUE(pref->set_workspace_size(Workspace::kBytesBeforeHopper).has_value());
  // A single 8-byte write to attribute 1; the read below confirms that 4,194,304 arrives as a
  // plain byte count.
  EXPECT_EQ(attributes_set("cublasLtMatmulPreferenceSetAttribute"),
            (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{1, 8}}));
  std::uint64_t bytes = 0;
  ASSERT_EQ(sys::cublasLtMatmulPreferenceGetAttribute(pref->handle(),
                                                      sys::CUBLASLT_MATMUL_PREF_MAX_WORKSPACE_BYTES,
                                                      &bytes, sizeof bytes, &written),
            sys::CUBLAS_STATUS_SUCCESS);
  EXPECT_EQ(bytes, Workspace::kBytesBeforeHopper);
}

class HeuristicTest : public CudaBlasLTTest {
 protected:
  // Builds new objects for each question and uses one 2x2 layout for all four matrices. The
  // objects are gone on return, but the result is a plain value and stays usable.
  std::expected<sys::cublasLtMatmulHeuristicResult_t, CublasError> ask() {
    auto blas = CudaBlasLT::create(ctx_->default_stream());
    auto desc = MatmulDesc::create(cublas::sys::CUBLAS_COMPUTE_32F, kFloat);
    auto layout = MatrixLayout::create(kFloat, 2, 2, 2);
    auto pref = MatmulPref::create();
    // EXPECT_ is needed here because ASSERT_ works only in functions returning void.
    EXPECT_TRUE(blas && desc && layout && pref);
    // Clearing after the objects are made leaves the heuristic query as the first call in the log.
    simdev_log_clear();
    return get_matmul_algo_heuristic(*blas, *desc, *layout, *layout, *layout, *layout, *pref);
  }
};

// Covers four outcomes in turn: an algorithm found, none found, a result carrying an error state,
// and a query that fails itself.
TEST_F(HeuristicTest, AsksForOneResultAndReportsNoneOrABadState) {
  const auto found = ask();
  ASSERT_TRUE(found.has_value()) << found.error();
  EXPECT_EQ(found->state, sys::CUBLAS_STATUS_SUCCESS);
  const auto calls = simdev::control::calls("cublasLtMatmulAlgoGetHeuristic");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].num("requested"), 1u);

  set_heuristic(kHeuristicFindNothing);
  const auto nothing = ask();
  ASSERT_FALSE(nothing.has_value());
  // The whole text is compared, so the error must consist of the status name with no message after
  // it.
  EXPECT_EQ(to_string(nothing.error()), "CublasError(CUBLAS_STATUS_NOT_SUPPORTED)");

  // Here the error status sits in the result's state field, and it must come back as the error
  // instead of a seemingly usable algorithm.
  set_heuristic(kHeuristicBadState, sys::CUBLAS_STATUS_ARCH_MISMATCH);
  const auto bad = ask();
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().status(), sys::CUBLAS_STATUS_ARCH_MISMATCH);

  // Back to normal first, so that the injected status of the query is the only cause of the last
  // failure.
  set_heuristic(kHeuristicNormal);
  inject("cublasLtMatmulAlgoGetHeuristic", sys::CUBLAS_STATUS_INVALID_VALUE);
  const auto failed = ask();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().status(), sys::CUBLAS_STATUS_INVALID_VALUE);
}

TEST_F(CudaBlasLTTest, MatmulPassesAlphaAndBetaInTheLibrarysOrder) {
  auto stream = ctx_->default_stream();
  auto blas = CudaBlasLT::create(stream);
  ASSERT_TRUE(blas.has_value());
  // Column-major 2x2: D = 2 * A B + 0.5 * C.
  const std::vector<float> a = {1, 2, 3, 4};
  const std::vector<float> b = {5, 6, 7, 8};
  const std::vector<float> c = {10, 20, 30, 40};
  auto a_dev = stream->memcpy_stod(a);
  auto b_dev = stream->memcpy_stod(b);
  auto c_dev = stream->memcpy_stod(c);
  auto d_dev = stream->alloc_zeros<float>(4);
  ASSERT_TRUE(a_dev && b_dev && c_dev && d_dev);
  auto desc = MatmulDesc::create(cublas::sys::CUBLAS_COMPUTE_32F, kFloat);
  auto layout = MatrixLayout::create(kFloat, 2, 2, 2);
  auto pref = MatmulPref::create();
  ASSERT_TRUE(desc && layout && pref);
  // The heuristic may pick only an algorithm that fits the workspace handed to the product below,
  // so the limit has to be set before asking.
  ASSERT_TRUE(pref->set_workspace_size(blas->workspace().size()).has_value());
  const auto heuristic =
      get_matmul_algo_heuristic(*blas, *desc, *layout, *layout, *layout, *layout, *pref);
  ASSERT_TRUE(heuristic.has_value()) << heuristic.error();
  // Alpha and beta differ so that an exchange shows: the first element is 2 * 23 + 0.5 * 10 = 51,
  // but would be 0.5 * 23 + 2 * 10 = 31.5 with the two swapped.
  const float alpha = 2.0F;
  const float beta = 0.5F;
  // Device addresses are integers in the driver interface, while the product takes pointers; the
  // cast changes the type only, and the host must not dereference the result.
  const auto to_ptr = [](driver::sys::CUdeviceptr p) { return reinterpret_cast<void*>(p); };
  ASSERT_TRUE(result::matmul(blas->handle(), desc->handle(), &alpha, &beta,
                             to_ptr(a_dev->device_address()), layout->handle(),
                             to_ptr(b_dev->device_address()), layout->handle(),
                             to_ptr(c_dev->device_address()), layout->handle(),
                             to_ptr(d_dev->device_address()), layout->handle(), &heuristic->algo,
                             to_ptr(blas->workspace().buffer().device_address()),
                             blas->workspace().size(), stream->stream_handle())
                  .has_value());
  // The copy goes through the stream the product was queued on, so it runs after it. All values
  // are small and exactly representable, which allows comparing floats for equality.
  const auto d = stream->memcpy_dtov(*d_dev);
  ASSERT_TRUE(d.has_value());
  // A B = [[1*5+3*6, 1*7+3*8], [2*5+4*6, 2*7+4*8]] column-major = {23, 34, 31, 46}.
  EXPECT_EQ(*d, (std::vector<float>{2 * 23 + 5, 2 * 34 + 10, 2 * 31 + 15, 2 * 46 + 20}));
  // Nothing in cuBLASLt is metered.
  EXPECT_EQ(fuel_counter(), 0u);
  EXPECT_EQ(gpu::runtime_signature().load(), 0u);
}

TEST_F(CudaBlasLTTest, DescriptorDestructionFailuresAreFatalWithTheirMessages) {
  // Runs one release and requires a Panic that starts with the given prefix and also names the
  // library's status.
  const auto expect_fatal = [](auto&& release, std::string_view prefix) {
    try {
      release();
      ADD_FAILURE() << "expected a fatal failure for " << prefix;
    } catch (const Panic& panic) {
      EXPECT_TRUE(panic.message().starts_with(prefix)) << panic.message();
      EXPECT_NE(panic.message().find("CublasError(CUBLAS_STATUS_INTERNAL_ERROR)"),
                std::string::npos);
    }
  };
  // Everything is created before the first injection, and each injection directly precedes the
  // release it is meant for.
  auto layout = MatrixLayout::create(kFloat, 2, 2, 2);
  auto desc = MatmulDesc::create(cublas::sys::CUBLAS_COMPUTE_32F, kFloat);
  auto pref = MatmulPref::create();
  auto blas = CudaBlasLT::create(ctx_->default_stream());
  ASSERT_TRUE(layout && desc && pref && blas);
  inject("cublasLtMatrixLayoutDestroy", sys::CUBLAS_STATUS_INTERNAL_ERROR);
  expect_fatal([&] { layout->release(); }, "Unable to destroy matrix layout");
  inject("cublasLtMatmulDescDestroy", sys::CUBLAS_STATUS_INTERNAL_ERROR);
  expect_fatal([&] { desc->release(); }, "Unable to destroy matmul desc");
  inject("cublasLtMatmulPreferenceDestroy", sys::CUBLAS_STATUS_INTERNAL_ERROR);
  expect_fatal([&] { pref->release(); }, "Unable to destroy matmul pref");
  inject("cublasLtDestroy", sys::CUBLAS_STATUS_INTERNAL_ERROR);
  // The handle's traits use no prefix, so the message begins with the error itself, unlike the
  // three descriptors above.
  expect_fatal([&] { blas->release(); }, "CublasError(CUBLAS_STATUS_INTERNAL_ERROR)");
  // The workspace and the stream share are still given back by the destructor.
}

TEST_F(CudaBlasLTTest, MoveSelfMoveAndReleaseExactlyOnce) {
  auto stream = ctx_->default_stream();
  // The callbacks make an owner, tell whether it still holds its resource, and release it; the
  // last argument names the destroying call. For CudaBlasLT, holding means both a handle and a
  // workspace buffer.
  testing::check_owner(
      "CudaBlasLT", [&] { return *CudaBlasLT::create(stream); },
      [](const CudaBlasLT& b) { return b.handle() != nullptr && bool(b.workspace().buffer()); },
      [](CudaBlasLT& b) { b.release(); }, "cublasLtDestroy");
  // Workspace has no release of its own, so its buffer is released instead and the destroying call
  // is the driver's asynchronous free.
  testing::check_owner(
      "Workspace", [&] { return *Workspace::create(stream); },
      [](const Workspace& w) { return bool(w.buffer()); },
      [](Workspace& w) { w.buffer().release(); }, "cuMemFreeAsync");
  // The three descriptors are made without a stream, so their callbacks capture nothing.
  testing::check_owner(
      "MatrixLayout", [] { return *MatrixLayout::create(kFloat, 2, 2, 2); },
      [](const MatrixLayout& l) { return l.handle() != nullptr; },
      [](MatrixLayout& l) { l.release(); }, "cublasLtMatrixLayoutDestroy");
  testing::check_owner(
      "MatmulDesc", [] { return *MatmulDesc::create(cublas::sys::CUBLAS_COMPUTE_32F, kFloat); },
      [](const MatmulDesc& d) { return d.handle() != nullptr; }, [](MatmulDesc& d) { d.release(); },
      "cublasLtMatmulDescDestroy");
  testing::check_owner(
      "MatmulPref", [] { return *MatmulPref::create(); },
      [](const MatmulPref& p) { return p.handle() != nullptr; }, [](MatmulPref& p) { p.release(); },
      "cublasLtMatmulPreferenceDestroy");
}

}  // namespace
}  // namespace pelmo::gpu::cublaslt::safe
