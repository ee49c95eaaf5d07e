/*
 * Keeps descriptor attributes as sized bit patterns and turns them into runnable f32 matrix
 * products. The constant tables define which attributes exist, how wide each one is and what it
 * holds at first; the make_ functions build a set from such a table, and set and get move raw
 * bytes in and out. Values are not judged when they are stored: plan_matmul reads them later,
 * checks them and resolves each layout into strides through operand_of. run_matmul then needs only
 * that plan and host addresses, so a plan must have been made successfully before it is called.
 */
#include "cublaslt/descriptors.h"

#include <algorithm>
#include <cstring>

namespace pelmo::simdev::lt {
namespace {

namespace blas_api = ::pelmo::gpu::cublas::sys;

// All ones in four bytes, so reading it as an int32_t gives -1, which is kNoType. The upper half
// stays zero because the slots that use it are four bytes wide.
constexpr std::uint64_t kMinusOne32 = 0xFFFFFFFFu;

// Each entry is id, size in bytes and initial bits. A fresh layout is therefore column-major with
// one batch, while type, rows, columns and leading dimension stay zero until make_layout writes
// them.
constexpr AttributeDef kLayoutAttributes[] = {
    {layout_attr::kType, 4, 0},        {layout_attr::kOrder, 4, 0},
    {layout_attr::kRows, 8, 0},        {layout_attr::kCols, 8, 0},
    {layout_attr::kLd, 8, 0},          {layout_attr::kBatchCount, 4, 1},
    {layout_attr::kBatchStride, 8, 0}, {layout_attr::kPlaneOffset, 8, 0},
};

// Some of these are only stored and read back: plan_matmul does not look at the fill mode, the
// scale pointers or the auxiliary epilogue fields, for example. They still need entries, since set
// and get refuse an id that the table lacks.
constexpr AttributeDef kDescAttributes[] = {
    {desc_attr::kComputeType, 4, 0},
    {desc_attr::kScaleType, 4, 0},
    {desc_attr::kPointerMode, 4, 0},
    {desc_attr::kTransA, 4, 0},
    {desc_attr::kTransB, 4, 0},
    {desc_attr::kTransC, 4, 0},
    {desc_attr::kFillMode, 4, blas_api::CUBLAS_FILL_MODE_FULL},
    {desc_attr::kEpilogue, 4, lt_api::CUBLASLT_EPILOGUE_DEFAULT},
    {desc_attr::kBiasPointer, 8, 0},
    {desc_attr::kBiasBatchStride, 8, 0},
    {desc_attr::kEpilogueAuxPointer, 8, 0},
    {desc_attr::kEpilogueAuxLd, 8, 0},
    {desc_attr::kEpilogueAuxBatchStride, 8, 0},
    {desc_attr::kAlphaVectorBatchStride, 8, 0},
    {desc_attr::kSmCountTarget, 4, 0},
    {desc_attr::kAScalePointer, 8, 0},
    {desc_attr::kBScalePointer, 8, 0},
    {desc_attr::kCScalePointer, 8, 0},
    {desc_attr::kDScalePointer, 8, 0},
    {desc_attr::kAmaxDPointer, 8, 0},
    {desc_attr::kEpilogueAuxDataType, 4, kMinusOne32},
    {desc_attr::kEpilogueAuxScalePointer, 8, 0},
    {desc_attr::kEpilogueAuxAmaxPointer, 8, 0},
    {desc_attr::kFastAccum, 1, 0},
    {desc_attr::kBiasDataType, 4, kMinusOne32},
};

// plan_matmul takes no preferences, so these values do not influence the plan; they exist to be
// set and queried with the right sizes and defaults.
constexpr AttributeDef kPrefAttributes[] = {
    {pref_attr::kSearchMode, 4, 0},
    {pref_attr::kMaxWorkspaceBytes, 8, 0},
    {pref_attr::kReductionSchemeMask, 4, lt_api::CUBLASLT_REDUCTION_SCHEME_MASK},  // all schemes
    {pref_attr::kMinAlignmentABytes, 4, 256},
    {pref_attr::kMinAlignmentBBytes, 4, 256},
    {pref_attr::kMinAlignmentCBytes, 4, 256},
    {pref_attr::kMinAlignmentDBytes, 4, 256},
    {pref_attr::kMaxWavesCount, 4, 0},             // a float, 0.0f
    {pref_attr::kImplMask, 8, ~std::uint64_t{0}},  // everything
};

// Epilogues the simulation computes (NVIDIA's values).
struct EpilogueDef {
  // Compared with the raw epilogue attribute; a value without a row in the table makes plan_matmul
  // answer kNotSupported.
  std::uint32_t value;
  blas::Activation activation;
  // When true, plan_matmul also demands a non-zero bias pointer; when false, the bias attributes
  // are not even read.
  bool bias;
};
constexpr EpilogueDef kEpilogues[] = {
    {lt_api::CUBLASLT_EPILOGUE_DEFAULT, blas::Activation::kNone, false},
    {lt_api::CUBLASLT_EPILOGUE_RELU, blas::Activation::kRelu, false},
    {lt_api::CUBLASLT_EPILOGUE_BIAS, blas::Activation::kNone, true},
    {lt_api::CUBLASLT_EPILOGUE_RELU_BIAS, blas::Activation::kRelu, true},
    {lt_api::CUBLASLT_EPILOGUE_GELU, blas::Activation::kGelu, false},
    {lt_api::CUBLASLT_EPILOGUE_GELU_BIAS, blas::Activation::kGelu, true},
};

// The f32 compute types.
constexpr int kF32ComputeTypes[] = {
    blas_api::CUBLAS_COMPUTE_32F,           blas_api::CUBLAS_COMPUTE_32F_PEDANTIC,
    blas_api::CUBLAS_COMPUTE_32F_FAST_16F,  blas_api::CUBLAS_COMPUTE_32F_FAST_16BF,
    blas_api::CUBLAS_COMPUTE_32F_FAST_TF32,
};

// The stored matrix of a layout as an operand, before op().
std::expected<Operand, int> operand_of(const Attributes& layout) {
  // The type is checked before the shape, so a layout that is both of another type and badly
  // shaped reports kNotSupported.
  if (layout.value<std::int32_t>(layout_attr::kType) != kDataR32F) {
    return std::unexpected(status::kNotSupported);
  }
  const auto rows = layout.value<std::uint64_t>(layout_attr::kRows);
  const auto cols = layout.value<std::uint64_t>(layout_attr::kCols);
  const auto ld = layout.value<std::int64_t>(layout_attr::kLd);
  const auto stride = layout.value<std::int64_t>(layout_attr::kBatchStride);
  const auto batches = layout.value<std::int32_t>(layout_attr::kBatchCount);
  // Sizes are stored unsigned, so a negative number written by a caller reads as a huge one and is
  // caught by this limit. It also makes the casts to int64_t below lossless.
  constexpr std::uint64_t kLimit = std::uint64_t{1} << 40;
  if (rows > kLimit || cols > kLimit || batches < 1 || ld < 0) {
    return std::unexpected(status::kInvalidValue);
  }
  // A negative batch stride or a plane offset is reported as not supported rather than invalid,
  // unlike the range errors above.
  if (stride < 0 || layout.value<std::int64_t>(layout_attr::kPlaneOffset) != 0) {
    return std::unexpected(status::kNotSupported);
  }
  Operand op;
  op.rows = static_cast<std::int64_t>(rows);
  op.cols = static_cast<std::int64_t>(cols);
  op.batch_stride = stride;
  switch (layout.value<std::int32_t>(layout_attr::kOrder)) {
    case lt_api::CUBLASLT_ORDER_COL:
      // The max with 1 refuses a leading dimension of 0 even for a matrix without rows.
      if (ld < std::max<std::int64_t>(1, op.rows)) return std::unexpected(status::kInvalidValue);
      op.row_stride = 1;
      op.col_stride = ld;
      break;
    // Row-major mirrors the case above: neighbours in a row are adjacent, so the leading dimension
    // has to cover the columns and becomes the row stride.
    case lt_api::CUBLASLT_ORDER_ROW:
      if (ld < std::max<std::int64_t>(1, op.cols)) return std::unexpected(status::kInvalidValue);
      op.row_stride = ld;
      op.col_stride = 1;
      break;
    default:
      return std::unexpected(status::kNotSupported);
  }
  // The span ends at the last element, not at the end of the last padded column. A 3 x 4
  // column-major matrix with ld 5 gives 2 * 1 + 3 * 5 + 1 = 18; with two batches 20 apart the
  // extent is 18 + 20 = 38. An empty matrix keeps 0, since rows - 1 would be negative.
  if (op.rows > 0 && op.cols > 0) {
    const auto last = static_cast<std::uint64_t>((op.rows - 1) * op.row_stride +
                                                 (op.cols - 1) * op.col_stride + 1);
    op.extent = last + static_cast<std::uint64_t>(batches - 1) * static_cast<std::uint64_t>(stride);
  }
  return op;
}

// The result has two layers: testing the expected itself asks whether the attribute was valid, and
// dereferencing it gives the answer. Mixing them up would treat every valid operand as transposed.
std::expected<bool, int> transposed(const Attributes& desc, int attribute) {
  switch (desc.value<std::int32_t>(attribute)) {
    case blas_api::CUBLAS_OP_N:
      return false;
    case blas_api::CUBLAS_OP_T:
    case blas_api::CUBLAS_OP_C:  // the same for real matrices
      return true;
    default:
      return std::unexpected(status::kInvalidValue);
  }
}

// Swapping sizes and strides together reinterprets the same memory, so no element moves and the
// extent stays right.
Operand transpose(Operand op) {
  std::swap(op.rows, op.cols);
  std::swap(op.row_stride, op.col_stride);
  return op;
}

}  // namespace

// Each set gets its own copy of the defaults, so changing one descriptor leaves the tables and the
// other descriptors alone.
Attributes::Attributes(std::span<const AttributeDef> defs) {
  for (const AttributeDef& def : defs) values_[def.id] = {def.size, def.initial};
}

int Attributes::set(int id, const void* buffer, std::size_t size) {
  auto it = values_.find(id);
  if (it == values_.end() || buffer == nullptr || size != it->second.size) {
    return status::kInvalidValue;
  }
  // Starting from zero clears the upper bytes when the attribute is narrower than eight. The copy
  // fills the low bytes of a little-endian word, which is where value() reads them; the size check
  // above keeps it within the word, as no table entry is wider than 8.
  std::uint64_t bits = 0;
  std::memcpy(&bits, buffer, size);
  it->second.bits = bits;
  return status::kSuccess;
}

int Attributes::get(int id, void* buffer, std::size_t size, std::size_t* written) const {
  auto it = values_.find(id);
  if (it == values_.end()) return status::kInvalidValue;
  // The size query comes before the buffer check, so a null buffer is fine here.
  if (size == 0 && written != nullptr) {
    *written = it->second.size;
    return status::kSuccess;
  }
  // Set before the buffer is judged, so a caller whose buffer was too small still learns the size
  // it needs. A larger buffer is accepted and only the attribute's own bytes are written.
  if (written != nullptr) *written = it->second.size;
  if (buffer == nullptr || size < it->second.size) return status::kInvalidValue;
  std::memcpy(buffer, &it->second.bits, it->second.size);
  return status::kSuccess;
}

std::span<const AttributeDef> layout_attributes() { return kLayoutAttributes; }
std::span<const AttributeDef> desc_attributes() { return kDescAttributes; }
std::span<const AttributeDef> pref_attributes() { return kPrefAttributes; }

Attributes make_layout(int type, std::uint64_t rows, std::uint64_t cols, std::int64_t ld) {
  Attributes layout(kLayoutAttributes);
  // The attribute is four bytes wide and set copies from an address, so the value needs an int32_t
  // of its own. The results of set are dropped because the ids and sizes match the table.
  const auto type32 = static_cast<std::int32_t>(type);
  (void)layout.set(layout_attr::kType, &type32, 4);
  (void)layout.set(layout_attr::kRows, &rows, 8);
  (void)layout.set(layout_attr::kCols, &cols, 8);
  (void)layout.set(layout_attr::kLd, &ld, 8);
  return layout;
}

// Any pair of types is accepted here; an unusable one shows up only when plan_matmul reads it.
Attributes make_desc(int compute_type, int scale_type) {
  Attributes desc(kDescAttributes);
  const auto compute32 = static_cast<std::int32_t>(compute_type);
  const auto scale32 = static_cast<std::int32_t>(scale_type);
  (void)desc.set(desc_attr::kComputeType, &compute32, 4);
  (void)desc.set(desc_attr::kScaleType, &scale32, 4);
  return desc;
}

Attributes make_pref() { return Attributes(kPrefAttributes); }

// The order of the checks decides which status a caller sees when several things are wrong: types,
// pointer mode, transposes, epilogue and bias, then layouts, shapes and batch counts.
std::expected<MatmulPlan, int> plan_matmul(const Attributes& desc, const Attributes& a,
                                           const Attributes& b, const Attributes& c,
                                           const Attributes& d) {
  const auto compute = desc.value<std::int32_t>(desc_attr::kComputeType);
  if (std::ranges::find(kF32ComputeTypes, compute) == std::end(kF32ComputeTypes) ||
      desc.value<std::int32_t>(desc_attr::kScaleType) != kDataR32F) {
    return std::unexpected(status::kNotSupported);
  }
  MatmulPlan plan;
  switch (desc.value<std::int32_t>(desc_attr::kPointerMode)) {
    case lt_api::CUBLASLT_POINTER_MODE_HOST:
      plan.device_scalars = false;
      break;
    case lt_api::CUBLASLT_POINTER_MODE_DEVICE:
      plan.device_scalars = true;
      break;
    default:  // alpha vectors are not simulated
      return std::unexpected(status::kNotSupported);
  }
  auto ta = transposed(desc, desc_attr::kTransA);
  auto tb = transposed(desc, desc_attr::kTransB);
  auto tc = transposed(desc, desc_attr::kTransC);
  if (!ta) return std::unexpected(ta.error());
  if (!tb) return std::unexpected(tb.error());
  if (!tc) return std::unexpected(tc.error());
  // A transposed C is a valid setting that cannot be run here, hence a different status from an
  // unknown transpose value.
  if (*tc) return std::unexpected(status::kNotSupported);

  const auto epilogue = desc.value<std::uint32_t>(desc_attr::kEpilogue);
  auto known = std::ranges::find(kEpilogues, epilogue, &EpilogueDef::value);
  if (known == std::end(kEpilogues)) return std::unexpected(status::kNotSupported);
  plan.activation = known->activation;
  plan.has_bias = known->bias;
  if (plan.has_bias) {
    // The initial -1 means that no bias type was chosen, and it is accepted like f32.
    const auto bias_type = desc.value<std::int32_t>(desc_attr::kBiasDataType);
    if (bias_type != kNoType && bias_type != kDataR32F) {
      return std::unexpected(status::kNotSupported);
    }
    plan.bias_pointer = desc.value<std::uint64_t>(desc_attr::kBiasPointer);
    plan.bias_batch_stride = desc.value<std::int64_t>(desc_attr::kBiasBatchStride);
    // A stride of 0 passes, and then every batch uses the same bias vector.
    if (plan.bias_pointer == 0 || plan.bias_batch_stride < 0) {
      return std::unexpected(status::kInvalidValue);
    }
  }

  auto oa = operand_of(a), ob = operand_of(b), oc = operand_of(c), od = operand_of(d);
  // All four layouts are resolved first, and the first failure in the order A, B, C, D is the one
  // returned.
  for (const auto* o : {&oa, &ob, &oc, &od}) {
    if (!*o) return std::unexpected(o->error());
  }
  // From here on A and B are seen after op(), so the shape checks need no transpose cases. A
  // stored 9 x 7 A with a transpose becomes 7 x 9, giving m = 7 and k = 9.
  plan.a = *ta ? transpose(*oa) : *oa;
  plan.b = *tb ? transpose(*ob) : *ob;
  plan.c = *oc;
  plan.d = *od;
  plan.m = plan.a.rows;
  plan.k = plan.a.cols;
  plan.n = plan.b.cols;
  if (plan.b.rows != plan.k || plan.c.rows != plan.m || plan.c.cols != plan.n ||
      plan.d.rows != plan.m || plan.d.cols != plan.n) {
    return std::unexpected(status::kInvalidValue);
  }
  // D sets the batch count and the inputs must match it exactly; a single-batch input is not
  // repeated across batches.
  plan.batch_count = d.value<std::int32_t>(layout_attr::kBatchCount);
  for (const Attributes* layout : {&a, &b, &c}) {
    if (layout->value<std::int32_t>(layout_attr::kBatchCount) != plan.batch_count) {
      return std::unexpected(status::kInvalidValue);
    }
  }
  return plan;
}

void run_matmul(const MatmulPlan& plan, const MatmulData& data, std::int64_t batch,
                std::int64_t first_col, std::int64_t last_col) {
  // Each view starts at the given batch. The bias address comes from the data, not from the plan's
  // bias_pointer, and it advances by the plan's bias stride per batch.
  blas::GemmProblem<float> problem{
      plan.a.view(data.a, batch),
      plan.b.view(data.b, batch),
      plan.c.view(data.c, batch),
      plan.d.view(data.d, batch),
      data.alpha,
      data.beta,
      plan.has_bias && data.bias != nullptr ? data.bias + batch * plan.bias_batch_stride : nullptr,
      plan.activation,
  };
  blas::gemm_columns(problem, first_col, last_col);
}

}  // namespace pelmo::simdev::lt
