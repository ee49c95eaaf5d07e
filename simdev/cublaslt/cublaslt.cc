// The simulated cuBLASLt: handles, matrix layouts, matmul descriptions and preferences with their
// attributes (cublaslt/descriptors.h), a heuristic that tests can steer
// (simdev/cublaslt_control.h), and cublasLtMatmul for f32, computed on the CPU and queued on the
// stream the call names. Device operands, the bias vector and the workspace are checked by the
// core's memory checker (CUBLAS_STATUS_EXECUTION_FAILED for a bad one).
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>

#include "core/core.h"
#include "cublas/device_work.h"
#include "cublas/gemm.h"
#include "cublas/status_text.h"
#include "cublaslt/descriptors.h"
#include "core/handle_table.h"
#include "cudart/library_version.h"
#include "gpu/cublas/sys/status.h"
#include "gpu/cublaslt/sys/types.h"
#include "simdev/cublaslt_control.h"

using namespace pelmo::gpu::cublaslt::sys;
namespace simdev = pelmo::simdev;
namespace lt = pelmo::simdev::lt;

// C linkage leaves the exported names unmangled, so a loader can look the entry points up by their
// plain cuBLASLt names.
#define SIMDEV_EXPORT extern "C" PELMO_SIMDEV_API

// Expand this first in an entry point. It takes the caller's __func__, and a nonzero result from
// simdev::enter returns from the entry point as its status, before any argument is checked or any
// table touched. It suits functions that return cublasStatus_t; the others call enter themselves
// and drop its result. The caller supplies the closing semicolon.
#define SIMDEV_ENTER(...)                                                                 \
  if (int injected = simdev::enter(__func__, simdev::args({__VA_ARGS__})); injected != 0) \
  return static_cast<cublasStatus_t>(injected)

namespace {

using pelmo::gpu::cublas::sys::CUBLAS_STATUS_EXECUTION_FAILED;
using pelmo::gpu::cublas::sys::CUBLAS_STATUS_INVALID_VALUE;
using pelmo::gpu::cublas::sys::CUBLAS_STATUS_NOT_INITIALIZED;
using pelmo::gpu::cublas::sys::CUBLAS_STATUS_SUCCESS;

// Empty, because the library handle carries no state: the entry points ask only whether the handle
// is in its table.
struct Handle {};

// A descriptor: its attributes behind a lock (descriptors may be shared between threads).
struct Descriptor {
  // Takes the attributes by value and moves them in, so a freshly made set is not copied again.
  explicit Descriptor(lt::Attributes a) : attributes(std::move(a)) {}
  std::mutex mutex;
  // Read or write this only with the mutex held, as snapshot, set_attribute and get_attribute do.
  lt::Attributes attributes;

  // Copies the attributes under the lock and releases it before returning. The caller can then
  // work on a consistent set while another thread changes the descriptor, and holds no lock while
  // it does so.
  lt::Attributes snapshot() {
    std::lock_guard lock(mutex);
    return attributes;
  }
};

// The table is built on first use and deliberately not deleted, so calls made while static objects
// are being destroyed still find it. The three descriptor tables below work the same way. Each
// table is given its own number.
simdev::HandleTable<Handle>& handles() {
  static auto* table = new simdev::HandleTable<Handle>(0x17);
  return *table;
}
// Layouts, descriptions and preferences share the Descriptor type but live in separate tables, so
// the table passed to the helpers below decides which kind of handle is accepted.
simdev::HandleTable<Descriptor>& layouts() {
  static auto* table = new simdev::HandleTable<Descriptor>(0x1A);
  return *table;
}
simdev::HandleTable<Descriptor>& descs() {
  static auto* table = new simdev::HandleTable<Descriptor>(0x1D);
  return *table;
}
simdev::HandleTable<Descriptor>& prefs() {
  static auto* table = new simdev::HandleTable<Descriptor>(0x1F);
  return *table;
}

// Process-wide settings written by simdev_cublaslt_set_heuristic and read by
// cublasLtMatmulAlgoGetHeuristic. They are atomic because the two may run on different threads
// without a shared lock.
std::atomic<int> heuristic_mode{SIMDEV_LT_HEURISTIC_NORMAL};
std::atomic<int> heuristic_state{0};

// Marks an algorithm that this library's heuristic produced.
constexpr std::uint64_t kAlgorithmTag = 0x51D0'C0DE'0000'0001ULL;

// The descriptor code reports plain ints; this turns them into the enum without checking the
// value.
cublasStatus_t to_status(int status) { return static_cast<cublasStatus_t>(status); }

// Shared by the three Create entry points. make_attributes is called during this call, so a lambda
// that captures its caller's parameters by reference stays valid. It runs after the null check, so
// a null out pointer leaves the table unchanged.
template <class Create>
cublasStatus_t create_descriptor(simdev::HandleTable<Descriptor>& table, void* out,
                                 Create make_attributes) {
  if (out == nullptr) return CUBLAS_STATUS_INVALID_VALUE;
  void* handle = table.insert<void*>(std::make_shared<Descriptor>(make_attributes()));
  // out points to one of several handle pointer types, so the handle's bytes are copied rather
  // than assigned through a cast pointer.
  std::memcpy(out, &handle, sizeof handle);
  // SIMDEV_ENTER ran before the new handle existed, so the handle is reported separately here.
  simdev::annotate(simdev::args({{"created", handle}}));
  return CUBLAS_STATUS_SUCCESS;
}

cublasStatus_t destroy_descriptor(simdev::HandleTable<Descriptor>& table, const void* handle) {
  // As NVIDIA's library does, destroying a null descriptor is a no-op.
  if (handle == nullptr) return CUBLAS_STATUS_SUCCESS;
  // A handle that is not in the table, such as one destroyed earlier, gives INVALID_VALUE. A call
  // that already found the descriptor holds its own shared_ptr and can finish.
  return table.erase(handle) ? CUBLAS_STATUS_SUCCESS : CUBLAS_STATUS_INVALID_VALUE;
}

// The shared_ptr from find keeps the descriptor alive if another thread destroys the handle
// meanwhile. The attribute number and the size are judged by Attributes::set, whose status is
// passed on; a batch count given as 8 bytes instead of 4, for example, comes back as
// INVALID_VALUE.
cublasStatus_t set_attribute(simdev::HandleTable<Descriptor>& table, const void* handle, int attr,
                             const void* buffer, size_t size) {
  std::shared_ptr<Descriptor> d = table.find(handle);
  if (!d) return CUBLAS_STATUS_INVALID_VALUE;
  std::lock_guard lock(d->mutex);
  return to_status(d->attributes.set(attr, buffer, size));
}

// The counterpart of set_attribute, with the same lookup and locking. The lock is held while the
// value is copied out, so a concurrent set cannot be seen half done.
cublasStatus_t get_attribute(simdev::HandleTable<Descriptor>& table, const void* handle, int attr,
                             void* buffer, size_t size, size_t* written) {
  std::shared_ptr<Descriptor> d = table.find(handle);
  if (!d) return CUBLAS_STATUS_INVALID_VALUE;
  std::lock_guard lock(d->mutex);
  return to_status(d->attributes.get(attr, buffer, size, written));
}

// The plan of a matmul from its descriptors, or the status for unknown descriptors or a problem
// that cannot run.
std::expected<lt::MatmulPlan, cublasStatus_t> plan_of(cublasLtMatmulDesc_t desc,
                                                      cublasLtMatrixLayout_t a,
                                                      cublasLtMatrixLayout_t b,
                                                      cublasLtMatrixLayout_t c,
                                                      cublasLtMatrixLayout_t d) {
  std::shared_ptr<Descriptor> dd = descs().find(desc);
  std::shared_ptr<Descriptor> da = layouts().find(a), db = layouts().find(b);
  std::shared_ptr<Descriptor> dc = layouts().find(c), dl = layouts().find(d);
  // Checked before any snapshot is taken, since each of the five pointers is dereferenced next.
  if (!dd || !da || !db || !dc || !dl) return std::unexpected(CUBLAS_STATUS_INVALID_VALUE);
  // Each snapshot locks and unlocks its own descriptor within its call. That matters when C and D
  // share one layout, as in an in-place product: holding both locks at once would lock the same
  // non-recursive mutex twice.
  auto plan = lt::plan_matmul(dd->snapshot(), da->snapshot(), db->snapshot(), dc->snapshot(),
                              dl->snapshot());
  // The planner's own status is kept, so callers can tell an unsupported problem (NOT_SUPPORTED)
  // from an unknown descriptor (INVALID_VALUE).
  if (!plan) return std::unexpected(to_status(plan.error()));
  return *plan;
}

// Returns nullopt when the memory check fails and an empty span when there is nothing to check;
// cublasLtMatmul relies on that difference. The extent counts floats: an extent of 4 asks for 16
// bytes.
std::optional<simdev::DeviceSpan> operand_span(const void* pointer, const lt::Operand& op,
                                               const char* role) {
  // An operand without elements is not looked up, so its pointer may be null.
  if (op.extent == 0) return simdev::DeviceSpan{};
  return simdev::checked_span(pointer, op.extent * sizeof(float), "cublasLtMatmul", role);
}

// alpha or beta: read now in host pointer mode, when the work runs in device pointer mode.
struct Scalar {
  float value = 0;
  // Set in device pointer mode only; while it is empty, value holds the scalar.
  std::optional<simdev::DeviceSpan> device;
  // Call this from the queued work, not before: in device mode it fetches the number at that
  // moment, so it sees what earlier work on the stream wrote there.
  float read() const {
    if (!device) return value;
    float out;
    std::memcpy(&out, device->data, sizeof out);
    return out;
  }
};

// The pointer must not be null in host mode, where it is read straight away; cublasLtMatmul checks
// that first. Returns nullopt only when a device scalar fails the memory check.
std::optional<Scalar> scalar_of(const void* pointer, bool device, const char* role) {
  if (!device) {
    Scalar s;
    // Copying the host value now lets the caller change or discard its variable as soon as
    // cublasLtMatmul returns, even if the work is still waiting on the stream.
    std::memcpy(&s.value, pointer, sizeof s.value);
    return s;
  }
  // Only the four bytes' location is checked here; their content is left for Scalar::read.
  auto span = simdev::checked_span(pointer, sizeof(float), "cublasLtMatmul", role);
  if (!span) return std::nullopt;
  return Scalar{0, std::move(span)};
}

// Source of both cublasLtGetVersion and cublasLtGetProperty, so the two agree.
constexpr simdev::LibraryVersion kVersion{12, 6, 0};

}  // namespace

// Returns 0 when the setting is taken and 1 for a mode outside the known range, in which case both
// settings stay as they were. A setting lasts for the whole process until the next call, so a test
// that changes it has to put it back.
SIMDEV_EXPORT int simdev_cublaslt_set_heuristic(int mode, int state) {
  if (mode < SIMDEV_LT_HEURISTIC_NORMAL || mode > SIMDEV_LT_HEURISTIC_BAD_STATE) return 1;
  // The state is stored before the mode, so a heuristic call that sees the BAD_STATE mode also
  // sees the state that came with it.
  heuristic_state.store(state);
  heuristic_mode.store(mode);
  return 0;
}

// ---- handles and versions --------------------------------------------------------------------

SIMDEV_EXPORT cublasStatus_t cublasLtCreate(cublasLtHandle_t* lightHandle) {
  SIMDEV_ENTER({"handle", lightHandle});
  // Checked after SIMDEV_ENTER, so an injected status takes precedence over this one.
  if (lightHandle == nullptr) return CUBLAS_STATUS_INVALID_VALUE;
  *lightHandle = handles().insert<cublasLtHandle_t>(std::make_shared<Handle>());
  simdev::annotate(simdev::args({{"created", *lightHandle}}));
  return CUBLAS_STATUS_SUCCESS;
}

SIMDEV_EXPORT cublasStatus_t cublasLtDestroy(cublasLtHandle_t lightHandle) {
  SIMDEV_ENTER({"handle", lightHandle});
  // An unknown handle gives NOT_INITIALIZED, where the descriptor tables give INVALID_VALUE. There
  // is no special case for null as there is in destroy_descriptor.
  return handles().erase(lightHandle) ? CUBLAS_STATUS_SUCCESS : CUBLAS_STATUS_NOT_INITIALIZED;
}

SIMDEV_EXPORT size_t cublasLtGetVersion() {
  (void)simdev::enter(__func__, "");
  // Packs the version into one number: 12.6.0 becomes 12 * 10000 + 6 * 100 + 0 = 120600.
  return kVersion.major * 10000 + kVersion.minor * 100 + kVersion.patch;
}

SIMDEV_EXPORT size_t cublasLtGetCudartVersion() {
  (void)simdev::enter(__func__, "");
  // This follows the CUDA runtime's encoding, major * 1000 + minor * 10, so 12.6 is 12060 and not
  // 120600. It is a literal, so a change to kVersion does not carry over.
  return 12060;
}

SIMDEV_EXPORT cublasStatus_t cublasLtGetProperty(libraryPropertyType type, int* value) {
  SIMDEV_ENTER({"type", type});
  if (value == nullptr) return CUBLAS_STATUS_INVALID_VALUE;
  // A property type that the version does not know yields nullopt; the call then fails and leaves
  // *value untouched.
  const std::optional<int> property = kVersion.property(type);
  if (!property) return CUBLAS_STATUS_INVALID_VALUE;
  *value = *property;
  return CUBLAS_STATUS_SUCCESS;
}

SIMDEV_EXPORT const char* cublasLtGetStatusName(cublasStatus_t status) {
  (void)simdev::enter(__func__, simdev::args({{"status", status}}));
  // cuBLASLt returns cuBLAS status codes, so the names come from the cuBLAS table, as do the
  // descriptions below.
  return pelmo::simdev::blas::status_texts().name(status);
}

SIMDEV_EXPORT const char* cublasLtGetStatusString(cublasStatus_t status) {
  (void)simdev::enter(__func__, simdev::args({{"status", status}}));
  return pelmo::simdev::blas::status_texts().description(status);
}

// ---- descriptors -----------------------------------------------------------------------------

SIMDEV_EXPORT cublasStatus_t cublasLtMatrixLayoutCreate(cublasLtMatrixLayout_t* matLayout,
                                                        cudaDataType type, uint64_t rows,
                                                        uint64_t cols, int64_t ld) {
  SIMDEV_ENTER({"layout", matLayout}, {"type", type}, {"rows", rows}, {"cols", cols}, {"ld", ld});
  // The dimensions are stored without a check at this point; the layout is put to use when plan_of
  // reads it for a heuristic or a matmul.
  return create_descriptor(layouts(), matLayout,
                           [&] { return lt::make_layout(type, rows, cols, ld); });
}

SIMDEV_EXPORT cublasStatus_t cublasLtMatrixLayoutDestroy(cublasLtMatrixLayout_t matLayout) {
  SIMDEV_ENTER({"layout", matLayout});
  return destroy_descriptor(layouts(), matLayout);
}

SIMDEV_EXPORT cublasStatus_t cublasLtMatrixLayoutSetAttribute(cublasLtMatrixLayout_t matLayout,
                                                              cublasLtMatrixLayoutAttribute_t attr,
                                                              const void* buf, size_t sizeInBytes) {
  SIMDEV_ENTER({"layout", matLayout}, {"attr", attr}, {"size", sizeInBytes});
  return set_attribute(layouts(), matLayout, attr, buf, sizeInBytes);
}

// A null buffer with size 0 can be used to ask for an attribute's size alone: the strided batch
// offset then reports 8 through sizeWritten.
SIMDEV_EXPORT cublasStatus_t cublasLtMatrixLayoutGetAttribute(cublasLtMatrixLayout_t matLayout,
                                                              cublasLtMatrixLayoutAttribute_t attr,
                                                              void* buf, size_t sizeInBytes,
                                                              size_t* sizeWritten) {
  SIMDEV_ENTER({"layout", matLayout}, {"attr", attr}, {"size", sizeInBytes});
  return get_attribute(layouts(), matLayout, attr, buf, sizeInBytes, sizeWritten);
}

SIMDEV_EXPORT cublasStatus_t cublasLtMatmulDescCreate(cublasLtMatmulDesc_t* matmulDesc,
                                                      cublasComputeType_t computeType,
                                                      cudaDataType_t scaleType) {
  SIMDEV_ENTER({"desc", matmulDesc}, {"compute", computeType}, {"scale", scaleType});
  return create_descriptor(descs(), matmulDesc,
                           [&] { return lt::make_desc(computeType, scaleType); });
}

SIMDEV_EXPORT cublasStatus_t cublasLtMatmulDescDestroy(cublasLtMatmulDesc_t matmulDesc) {
  SIMDEV_ENTER({"desc", matmulDesc});
  return destroy_descriptor(descs(), matmulDesc);
}

SIMDEV_EXPORT cublasStatus_t cublasLtMatmulDescSetAttribute(cublasLtMatmulDesc_t matmulDesc,
                                                            cublasLtMatmulDescAttributes_t attr,
                                                            const void* buf, size_t sizeInBytes) {
  SIMDEV_ENTER({"desc", matmulDesc}, {"attr", attr}, {"size", sizeInBytes});
  return set_attribute(descs(), matmulDesc, attr, buf, sizeInBytes);
}

SIMDEV_EXPORT cublasStatus_t cublasLtMatmulDescGetAttribute(cublasLtMatmulDesc_t matmulDesc,
                                                            cublasLtMatmulDescAttributes_t attr,
                                                            void* buf, size_t sizeInBytes,
                                                            size_t* sizeWritten) {
  SIMDEV_ENTER({"desc", matmulDesc}, {"attr", attr}, {"size", sizeInBytes});
  return get_attribute(descs(), matmulDesc, attr, buf, sizeInBytes, sizeWritten);
}

SIMDEV_EXPORT cublasStatus_t cublasLtMatmulPreferenceCreate(cublasLtMatmulPreference_t* pref) {
  SIMDEV_ENTER({"pref", pref});
  return create_descriptor(prefs(), pref, [] { return lt::make_pref(); });
}

SIMDEV_EXPORT cublasStatus_t cublasLtMatmulPreferenceDestroy(cublasLtMatmulPreference_t pref) {
  SIMDEV_ENTER({"pref", pref});
  return destroy_descriptor(prefs(), pref);
}

SIMDEV_EXPORT cublasStatus_t cublasLtMatmulPreferenceSetAttribute(
    cublasLtMatmulPreference_t pref, cublasLtMatmulPreferenceAttributes_t attr, const void* buf,
    size_t sizeInBytes) {
  SIMDEV_ENTER({"pref", pref}, {"attr", attr}, {"size", sizeInBytes});
  return set_attribute(prefs(), pref, attr, buf, sizeInBytes);
}

SIMDEV_EXPORT cublasStatus_t cublasLtMatmulPreferenceGetAttribute(
    cublasLtMatmulPreference_t pref, cublasLtMatmulPreferenceAttributes_t attr, void* buf,
    size_t sizeInBytes, size_t* sizeWritten) {
  SIMDEV_ENTER({"pref", pref}, {"attr", attr}, {"size", sizeInBytes});
  return get_attribute(prefs(), pref, attr, buf, sizeInBytes, sizeWritten);
}

// ---- heuristic and matmul ----------------------------------------------------------------------

SIMDEV_EXPORT cublasStatus_t cublasLtMatmulAlgoGetHeuristic(
    cublasLtHandle_t lightHandle, cublasLtMatmulDesc_t operationDesc, cublasLtMatrixLayout_t Adesc,
    cublasLtMatrixLayout_t Bdesc, cublasLtMatrixLayout_t Cdesc, cublasLtMatrixLayout_t Ddesc,
    cublasLtMatmulPreference_t preference, int requestedAlgoCount,
    cublasLtMatmulHeuristicResult_t* heuristicResultsArray, int* returnAlgoCount) {
  SIMDEV_ENTER({"handle", lightHandle}, {"desc", operationDesc}, {"pref", preference},
               {"requested", requestedAlgoCount});
  // The handle is checked first, so a bad handle wins over other bad arguments. Up to the point
  // where the count is zeroed, a failing call leaves *returnAlgoCount unwritten.
  if (!handles().find(lightHandle)) return CUBLAS_STATUS_NOT_INITIALIZED;
  std::shared_ptr<Descriptor> pref = prefs().find(preference);
  if (requestedAlgoCount < 1 || heuristicResultsArray == nullptr || returnAlgoCount == nullptr ||
      !pref) {
    return CUBLAS_STATUS_INVALID_VALUE;
  }
  *returnAlgoCount = 0;
  // The count is already 0 here, so a problem that cannot be planned reports its status together
  // with no algorithms.
  auto plan = plan_of(operationDesc, Adesc, Bdesc, Cdesc, Ddesc);
  if (!plan) return plan.error();
  // Loaded once, so that both uses below follow the same mode even if a test changes it during the
  // call.
  const int mode = heuristic_mode.load();
  // Finding nothing is a successful call with a count of 0. The test comes after planning, so an
  // impossible problem still reports its error in this mode.
  if (mode == SIMDEV_LT_HEURISTIC_FIND_NOTHING) return CUBLAS_STATUS_SUCCESS;

  cublasLtMatmulHeuristicResult_t result{};
  // cublasLtMatmul accepts a non-null algorithm only if it carries this tag.
  result.algo.data[0] = kAlgorithmTag;
  // As a GPU library does, a product with a deep inner dimension is split along it when the
  // preference allows the workspace for the partial results (m x n floats per batch); the
  // algorithm carries its workspace, and cublasLtMatmul refuses a smaller one.
  const auto max_workspace =
      pref->snapshot().value<std::uint64_t>(lt::pref_attr::kMaxWorkspaceBytes);
  // For m = 4 and n = 2 the threshold is 4 * 4 = 16, so k = 64 may be split and k = 15 may not.
  const std::int64_t deepest = 4 * std::max(plan->m, plan->n);
  std::uint64_t workspace = 0;
  if (plan->k >= deepest && plan->m > 0 && plan->n > 0) {
    // The factors are widened before multiplying, so the product is formed in 64 bits. With m = 4,
    // n = 2 and 3 batches this is 4 * 2 * 4 * 3 = 96 bytes.
    const std::uint64_t partials = static_cast<std::uint64_t>(plan->m) *
                                   static_cast<std::uint64_t>(plan->n) * sizeof(float) *
                                   static_cast<std::uint64_t>(plan->batch_count);
    // A limit that is too low is not an error: with 64 bytes needed and 63 allowed, the algorithm
    // is still returned, with a workspace of 0.
    if (partials <= max_workspace) workspace = partials;
  }
  // Stored twice on purpose: the caller reads workspaceSize to allocate, while cublasLtMatmul
  // receives just the algorithm and compares data[1].
  result.algo.data[1] = workspace;
  result.workspaceSize = workspace;
  // In the BAD_STATE mode the call itself still succeeds with a count of 1; the failure shows only
  // in this field, so callers have to look at both.
  result.state = mode == SIMDEV_LT_HEURISTIC_BAD_STATE ? to_status(heuristic_state.load())
                                                       : CUBLAS_STATUS_SUCCESS;
  result.wavesCount = 1.0f;
  // One result is written however many were requested; the check above guarantees room for it.
  heuristicResultsArray[0] = result;
  *returnAlgoCount = 1;
  return CUBLAS_STATUS_SUCCESS;
}

SIMDEV_EXPORT cublasStatus_t cublasLtMatmul(
    cublasLtHandle_t lightHandle, cublasLtMatmulDesc_t computeDesc, const void* alpha,
    const void* A, cublasLtMatrixLayout_t Adesc, const void* B, cublasLtMatrixLayout_t Bdesc,
    const void* beta, const void* C, cublasLtMatrixLayout_t Cdesc, void* D,
    cublasLtMatrixLayout_t Ddesc, const cublasLtMatmulAlgo_t* algo, void* workspace,
    size_t workspaceSizeInBytes, cudaStream_t stream) {
  SIMDEV_ENTER({"handle", lightHandle}, {"desc", computeDesc}, {"A", A}, {"B", B}, {"C", C},
               {"D", D}, {"workspace", workspace}, {"workspace_bytes", workspaceSizeInBytes},
               {"stream", stream});
  // Checks run from cheap to costly: handle, descriptors, scalars and algorithm first, then device
  // memory. A call refused by the early ones makes no memory check and queues nothing.
  if (!handles().find(lightHandle)) return CUBLAS_STATUS_NOT_INITIALIZED;
  auto planned = plan_of(computeDesc, Adesc, Bdesc, Cdesc, Ddesc);
  if (!planned) return planned.error();
  const lt::MatmulPlan plan = *planned;
  if (alpha == nullptr || beta == nullptr) return CUBLAS_STATUS_INVALID_VALUE;
  // A null algorithm is accepted and skips both the tag and the workspace comparison. A zeroed or
  // foreign one lacks the tag and is refused.
  if (algo != nullptr && algo->data[0] != kAlgorithmTag) return CUBLAS_STATUS_INVALID_VALUE;
  // A workspace smaller than the algorithm's (its heuristic result's workspaceSize).
  if (algo != nullptr && algo->data[1] > workspaceSizeInBytes) return CUBLAS_STATUS_INVALID_VALUE;
  // An empty D leaves nothing to compute, so the operands are not checked and no work is queued. A
  // k of 0 is not cut short here, because D still depends on beta and C.
  if (plan.m == 0 || plan.n == 0) return CUBLAS_STATUS_SUCCESS;

  auto alpha_s = scalar_of(alpha, plan.device_scalars, "alpha");
  auto beta_s = scalar_of(beta, plan.device_scalars, "beta");
  auto a = operand_span(A, plan.a, "A");
  auto b = operand_span(B, plan.b, "B");
  auto c = operand_span(C, plan.c, "C");
  auto d = operand_span(D, plan.d, "D");
  // Starts as an engaged but empty span, meaning nothing to check; nullopt is kept for a failed
  // check. The workspace below uses the same convention.
  std::optional<simdev::DeviceSpan> bias = simdev::DeviceSpan{};
  if (plan.has_bias) {
    // The bias has m floats per batch, one for each row of D, with bias_batch_stride between the
    // batches, so the check has to cover the whole strided range.
    const simdev::StridedExtent e = simdev::strided_extent(
        static_cast<std::uint64_t>(plan.m), plan.bias_batch_stride, plan.batch_count);
    bias = simdev::checked_span(reinterpret_cast<const void*>(plan.bias_pointer),
                                e.elements * sizeof(float), "cublasLtMatmul", "bias");
  }
  std::optional<simdev::DeviceSpan> work_area = simdev::DeviceSpan{};
  // With a size of 0 the pointer is ignored and may be null. With any other size the full range is
  // checked, even when no algorithm was given.
  if (workspaceSizeInBytes > 0) {
    work_area =
        simdev::checked_span(workspace, workspaceSizeInBytes, "cublasLtMatmul", "workspace");
  }
  // Tested after all the checks have run rather than one by one, so each bad operand is reported:
  // a short buffer used as both C and D counts as two violations.
  if (!alpha_s || !beta_s || !a || !b || !c || !d || !bias || !work_area) {
    return CUBLAS_STATUS_EXECUTION_FAILED;
  }

  // The work may run after this call has returned, so it owns what it needs: a copy of the plan,
  // which lets the caller destroy the descriptors, the scalars, and the checked spans. The keep
  // array is not read; it holds the spans until the work is destroyed.
  auto work = [plan, A, B, C, D, alpha = std::move(*alpha_s), beta = std::move(*beta_s),
               keep = std::array{std::move(*a), std::move(*b), std::move(*c), std::move(*d),
                                 std::move(*bias), std::move(*work_area)}] {
    // Built inside the work, so that device-mode alpha and beta are read when the stream reaches
    // it.
    const lt::MatmulData data{static_cast<const float*>(A),
                              static_cast<const float*>(B),
                              static_cast<const float*>(C),
                              static_cast<float*>(D),
                              reinterpret_cast<const float*>(plan.bias_pointer),
                              alpha.read(),
                              beta.read()};
    // The columns of D are handed out in pieces, per batch. One column takes m * k multiply-adds,
    // which is the cost given here for sizing the pieces.
    simdev::for_column_chunks(plan.batch_count, plan.n, plan.m * plan.k,
                              [&](std::int64_t batch, std::int64_t first, std::int64_t last) {
                                lt::run_matmul(plan, data, batch, first, last);
                              },
                              pelmo::simdev::blas::kMinColumnsPerPiece<float>);
  };
  // Success means that the work was queued; its result is in D once the stream has run it.
  if (simdev::enqueue(stream, std::move(work)) != 0) return CUBLAS_STATUS_EXECUTION_FAILED;
  return CUBLAS_STATUS_SUCCESS;
}
