// Driver entry points: kernel launch and occupancy.
//
// A launch checks its shape against the device's limits and every device-address parameter
// against the live allocations, copies the parameter values (the caller may reuse them at once),
// and queues the grid on the stream. There the grid's blocks run in parallel on the kernel threads,
// the threads of each block one after the other.
#include <algorithm>
#include <cstring>
#include <vector>

#include "driver/common.h"
#include "driver/module.h"
#include "simdev/control.h"

using namespace pelmo::simdev::driver;
namespace simdev = pelmo::simdev;

namespace {

// The requested launch dimensions in x, y, z order: the grid counted in blocks, the block counted
// in threads, and the dynamic shared memory in bytes.
struct Shape {
  unsigned grid[3];
  unsigned block[3];
  unsigned shared;
};

// The status is dropped and the value starts at 0, so a lookup that fails without writing reads as
// a limit of 0. check_shape then refuses the launch, and callers that divide by the warp size
// raise it to at least 1.
int attribute_of(int ordinal, int attribute) {
  int value = 0;
  (void)simdev::device_attribute(ordinal, attribute, &value);
  return value;
}

// Checks every dimension on its own, then the threads of a whole block, then the shared memory.
// Any violation gives the same invalid-value error, so the caller cannot tell from the code which
// limit was hit.
CUresult check_shape(const Shape& s, int ordinal, const Function& f) {
  namespace a = simdev::attribute;
  const int grid_limits[3] = {attribute_of(ordinal, a::kMaxGridDimX),
                              attribute_of(ordinal, a::kMaxGridDimY),
                              attribute_of(ordinal, a::kMaxGridDimZ)};
  const int block_limits[3] = {attribute_of(ordinal, a::kMaxBlockDimX),
                               attribute_of(ordinal, a::kMaxBlockDimY),
                               attribute_of(ordinal, a::kMaxBlockDimZ)};
  for (int i = 0; i < 3; ++i) {
    // Refusing zero here also protects Grid::run, which divides by a chunk count derived from the
    // number of blocks.
    if (s.grid[i] == 0 || s.grid[i] > static_cast<unsigned>(grid_limits[i])) {
      return CUDA_ERROR_INVALID_VALUE;
    }
    if (s.block[i] == 0 || s.block[i] > static_cast<unsigned>(block_limits[i])) {
      return CUDA_ERROR_INVALID_VALUE;
    }
  }
  // Dimensions that each pass can still multiply to too many threads: 64 x 64 x 2 is 8192. The
  // leading 1ull makes the product 64 bits wide from the first multiplication.
  unsigned long long threads = 1ull * s.block[0] * s.block[1] * s.block[2];
  if (threads > static_cast<unsigned long long>(attribute_of(ordinal, a::kMaxThreadsPerBlock))) {
    return CUDA_ERROR_INVALID_VALUE;
  }
  int shared_limit = 0;
  {
    // The shared-memory limit belongs to the function object, which other threads may be using, so
    // it is read under that object's mutex. The lock covers just the read and is released before
    // the comparison.
    std::lock_guard lock(f.mutex);
    shared_limit = f.max_dynamic_shared;
  }
  if (s.shared > static_cast<unsigned>(shared_limit)) return CUDA_ERROR_INVALID_VALUE;
  return CUDA_SUCCESS;
}

// The work item of one launch: everything the grid needs, owned until it has run.
struct Grid {
  std::shared_ptr<Image> image;  // keeps the code loaded
  // A raw pointer with no ownership of its own. The Function it came from is not held by the grid,
  // so it relies on `image` to remain valid.
  const pelmo_simdev_kernel* kernel = nullptr;
  pelmo_simdev_launch shape{};
  std::vector<std::byte> values;              // packed parameter values
  // Entry i is the byte offset of parameter i in `values`. The last entry is the total size, which
  // launch uses to size the buffer, so the list has an entry even for a kernel without parameters.
  std::vector<std::size_t> offsets;
  void* context = nullptr;  // of the launch, which a faulting kernel leaves with a sticky error
  simdev::LaunchChecks checks;  // holds the parameters' spans: keeps their allocations alive

  // Runs on the stream, possibly long after the launch call returned, and so reads nothing but
  // this object's own fields. Once all blocks are done it deals with memory writes and faults, in
  // that order.
  void run() {
    // The kernel receives an array of pointers to values, like the caller's kernelParams, but here
    // each one points into the grid's own copy.
    std::vector<void*> params(kernel->param_count);
    for (unsigned i = 0; i < kernel->param_count; ++i) params[i] = values.data() + offsets[i];
    // What a checked module's launcher reads besides device memory.
    checks.host_ranges = {{params.data(), params.size() * sizeof(void*)},
                          {values.data(), values.size()},
                          {&shape, sizeof shape}};
    // Blocks are handed out in chunks, up to eight per kernel thread, so uneven blocks can balance
    // out without paying for a task per block. With 8 threads, 1000 blocks become 64 chunks, while
    // 10 blocks become 10 chunks of one block each.
    unsigned long long blocks = 1ull * shape.grid[0] * shape.grid[1] * shape.grid[2];
    unsigned long long chunks = std::min<unsigned long long>(
        blocks, 8ull * std::max(1u, simdev_kernel_threads()));
    simdev::parallel_for(chunks, [&](std::uint64_t chunk) {
      // These bounds split the blocks without gaps or overlaps even when the division is uneven,
      // because each chunk ends where the next begins. Ten blocks in 4 chunks give 0-2, 2-5, 5-7
      // and 7-10, with the end excluded.
      unsigned long long first = blocks * chunk / chunks;
      unsigned long long end = blocks * (chunk + 1) / chunks;
      // The checks are attached to whichever thread runs this chunk, so it must happen inside the
      // lambda. They are detached afterwards because the thread outlives the grid and would
      // otherwise keep a dangling pointer.
      simdev::set_thread_launch(&checks);
      kernel->run_blocks(&shape, first, end, params.data());
      simdev::set_thread_launch(nullptr);
    });
    // A kernel with no checked access (a plain module) may have written any of its parameters'
    // memory.
    if (!checks.traced.load()) {
      for (const auto& held : checks.params) simdev::note_device_write({nullptr, held}, true);
    }
    // A faulting access fails the context for good, as on a GPU.
    if (checks.faulted.load()) simdev::set_sticky_error(context, checks.fault_status.load());
  }
};

// Shared by both launch entry points. All validation happens before the enqueue at the end, so an
// error return means nothing was queued, and the partly built grid is released with everything it
// holds.
CUresult launch(const std::shared_ptr<Function>& f, const Shape& shape, CUstream stream,
                void** kernelParams, void** extra, const char* entry) {
  SIMDEV_REQUIRE_INIT();
  if (f == nullptr) return CUDA_ERROR_INVALID_HANDLE;
  int ordinal = 0;
  SIMDEV_RETURN_IF_ERROR(current_device(&ordinal));
  SIMDEV_RETURN_IF_ERROR(simdev::check_stream(stream));
  // CUDA_SUCCESS is zero, so the condition is true just for an error, which is passed on
  // unchanged.
  if (CUresult r = check_shape(shape, ordinal, *f)) return r;
  // Only an empty `extra` list is understood; parameters come through kernelParams.
  if (extra != nullptr && extra[0] != nullptr) return CUDA_ERROR_NOT_SUPPORTED;
  const pelmo_simdev_kernel& kernel = *f->kernel;
  // A kernel without parameters may be launched with a null kernelParams, as the loop below then
  // never reads it.
  if (kernel.param_count > 0 && kernelParams == nullptr) return CUDA_ERROR_INVALID_VALUE;

  auto grid = std::make_shared<Grid>();
  grid->image = f->image;
  grid->kernel = &kernel;
  // The context is taken on the calling thread. run() executes later and elsewhere, where the
  // current context could be a different one.
  grid->context = simdev::current_context();
  grid->checks.kernel = kernel.name;
  std::copy(std::begin(shape.grid), std::end(shape.grid), grid->shape.grid);
  std::copy(std::begin(shape.block), std::end(shape.block), grid->shape.block);
  grid->offsets = parameter_offsets(kernel);
  grid->values.resize(grid->offsets.back());
  for (unsigned i = 0; i < kernel.param_count; ++i) {
    // Returning from the middle of the loop is fine: the grid has not been queued, and destroying
    // it releases the allocations held for earlier parameters.
    if (kernelParams[i] == nullptr) return CUDA_ERROR_INVALID_VALUE;
    std::byte* value = grid->values.data() + grid->offsets[i];
    std::memcpy(value, kernelParams[i], kernel.params[i].size);
    // Plain values are copied without inspection; just the parameters the kernel marks as device
    // pointers are checked and held.
    if (!kernel.params[i].is_device_ptr) continue;
    std::uint64_t address = 0;
    // The copy is bounded by both sizes, so a parameter narrower than 8 bytes does not cause a
    // read past its value, and the remaining bytes of the address stay zero. Using memcpy also
    // avoids assuming that the packed value is aligned.
    std::memcpy(&address, value, std::min<std::size_t>(sizeof address, kernel.params[i].size));
    if (address == 0) continue;  // a null pointer is a legitimate "absent" argument
    std::string role = "parameter " + std::to_string(i) + " of " + kernel.name;
    // The launch does not know how much memory the kernel will use behind a pointer, so one byte
    // is requested: enough to find out whether the address lies in a live allocation.
    auto span = simdev::device_span(address, 1, entry, role);
    if (!span) return result(span.error());
    // Moving the owner into the grid keeps the allocation alive until the grid is destroyed, even
    // if the application frees it while the launch is still waiting.
    grid->checks.params.push_back(std::move(span->owner));
  }
  // A kernel can reach allocations its parameters do not name (pointers held in device memory).
  simdev::settle_fresh_memory();
  // The lambda captures the shared pointer by value, so the queued task is what keeps the grid
  // alive after this function returns.
  return result(simdev::enqueue(stream, [grid] { grid->run(); }));
}

// Blocks of `block_size` threads and `shared` bytes of dynamic shared memory that fit on one
// multiprocessor at once.
int resident_blocks(int ordinal, int block_size, std::size_t shared) {
  namespace a = simdev::attribute;
  // A block size that could not be launched at all fits zero times; this is a count, not an error.
  if (block_size <= 0 || block_size > attribute_of(ordinal, a::kMaxThreadsPerBlock)) return 0;
  // Threads are occupied in whole warps, so the block size is rounded up. With a warp of 32, a
  // block of 33 threads takes 64, and a limit of 2048 threads then holds 32 such blocks. The lower
  // bound of 1 avoids a division by zero.
  int warp = std::max(1, attribute_of(ordinal, a::kWarpSize));
  int rounded = (block_size + warp - 1) / warp * warp;
  int by_threads = attribute_of(ordinal, a::kMaxThreadsPerMultiprocessor) / rounded;
  int by_count = attribute_of(ordinal, a::kMaxBlocksPerMultiprocessor);
  int blocks = std::min(by_threads, by_count);
  // Without dynamic shared memory this limit is skipped altogether. Otherwise the reserve counts
  // too: 15360 bytes requested make 16384 per block, so 65536 bytes per multiprocessor hold 4
  // blocks.
  if (shared > 0) {
    std::size_t per_block = shared + 1024;  // the driver reserves 1 KiB per block
    auto per_sm = static_cast<std::size_t>(attribute_of(ordinal, a::kMaxSharedMemoryPerMultiprocessor));
    blocks = std::min<int>(blocks, static_cast<int>(per_sm / per_block));
  }
  return std::max(0, blocks);
}

// The opening checks shared by the occupancy queries: initialization, a live function handle, then
// the current device. These run before the callers look at their output pointers, so a bad handle
// is reported ahead of a null output.
CUresult occupancy_prologue(CUfunction func, int* ordinal) {
  SIMDEV_REQUIRE_INIT();
  if (find_function(func) == nullptr) return CUDA_ERROR_INVALID_HANDLE;
  return result(current_device(ordinal));
}

// Tries block sizes from the largest allowed downwards and keeps the one that puts the most
// threads on a multiprocessor. The minimum grid is then the number of blocks that fills every
// multiprocessor of the device.
CUresult max_potential_block_size(int* minGridSize, int* blockSize, CUfunction func,
                                  CUoccupancyB2DSize smem_of, size_t dynamicSMemSize,
                                  int blockSizeLimit) {
  int ordinal = 0;
  if (CUresult r = occupancy_prologue(func, &ordinal)) return r;
  if (minGridSize == nullptr || blockSize == nullptr) return CUDA_ERROR_INVALID_VALUE;
  int limit = attribute_of(ordinal, simdev::attribute::kMaxThreadsPerBlock);
  // A limit of zero or below means that the caller sets none, leaving the device's own maximum.
  if (blockSizeLimit > 0) limit = std::min(limit, blockSizeLimit);
  int warp = std::max(1, attribute_of(ordinal, simdev::attribute::kWarpSize));
  int best_size = 0, best_blocks = 0, best_threads = -1;
  // The first candidate is the limit itself, even if it is not a multiple of the warp size; later
  // ones are. With limit 100 and warp 32 the sizes are 100, 96, 64 and 32, after which the step
  // reaches 0 and ends the loop.
  for (int size = limit; size > 0; size = (size - 1) / warp * warp) {
    // With a callback, the shared memory depends on the block size, so it is asked again for each
    // candidate and dynamicSMemSize is ignored.
    std::size_t shared = smem_of != nullptr ? smem_of(size) : dynamicSMemSize;
    int blocks = resident_blocks(ordinal, size, shared);
    // The strict comparison lets the larger block win a tie: 2 blocks of 1024 beat 4 blocks of
    // 512. Starting from -1 means the first candidate is recorded even if it fits zero times, so a
    // positive limit always yields a block size.
    if (blocks * size > best_threads) {
      best_threads = blocks * size;
      best_size = size;
      best_blocks = blocks;
    }
  }
  *blockSize = best_size;
  *minGridSize = best_blocks * attribute_of(ordinal, simdev::attribute::kMultiprocessorCount);
  return CUDA_SUCCESS;
}

}  // namespace

SIMDEV_EXPORTS_BEGIN

CUresult cuLaunchKernel(CUfunction f, unsigned int gridDimX, unsigned int gridDimY,
                        unsigned int gridDimZ, unsigned int blockDimX, unsigned int blockDimY,
                        unsigned int blockDimZ, unsigned int sharedMemBytes, CUstream hStream,
                        void** kernelParams, void** extra) {
  // The lookup comes before the trace entry so that the kernel's name can be recorded. An unknown
  // handle is traced as \"?\" and refused later, in launch. The shared pointer keeps the function
  // alive for the duration of the call.
  std::shared_ptr<Function> function = find_function(f);
  SIMDEV_ENTER({"function", f}, {"name", function ? function->kernel->name : "?"},
               {"grid_x", gridDimX}, {"grid_y", gridDimY}, {"grid_z", gridDimZ},
               {"block_x", blockDimX}, {"block_y", blockDimY}, {"block_z", blockDimZ},
               {"shared", sharedMemBytes}, {"stream", hStream},
               {"params", function ? function->kernel->param_count : 0u});
  Shape shape{{gridDimX, gridDimY, gridDimZ}, {blockDimX, blockDimY, blockDimZ}, sharedMemBytes};
  return launch(function, shape, hStream, kernelParams, extra, __func__);
}

CUresult cuLaunchKernelEx(const CUlaunchConfig* config, CUfunction f, void** kernelParams,
                          void** extra) {
  std::shared_ptr<Function> function = find_function(f);
  // The full trace entry reads fields of config, so a null config gets a shorter one of its own
  // before the error is returned.
  if (config == nullptr) {
    SIMDEV_ENTER({"function", f});
    return CUDA_ERROR_INVALID_VALUE;
  }
  SIMDEV_ENTER({"function", f}, {"name", function ? function->kernel->name : "?"},
               {"grid_x", config->gridDimX}, {"grid_y", config->gridDimY},
               {"grid_z", config->gridDimZ}, {"block_x", config->blockDimX},
               {"block_y", config->blockDimY}, {"block_z", config->blockDimZ},
               {"shared", config->sharedMemBytes}, {"stream", config->hStream},
               {"params", function ? function->kernel->param_count : 0u},
               {"attributes", config->numAttrs});
  // Launch attributes (clusters, priorities, ...) change nothing for host code.
  Shape shape{{config->gridDimX, config->gridDimY, config->gridDimZ},
              {config->blockDimX, config->blockDimY, config->blockDimZ},
              config->sharedMemBytes};
  return launch(function, shape, config->hStream, kernelParams, extra, __func__);
}

// Reports how many blocks of this size one multiprocessor can hold. A size the device cannot run
// yields 0 together with success.
CUresult cuOccupancyMaxActiveBlocksPerMultiprocessor(int* numBlocks, CUfunction func,
                                                     int blockSize, size_t dynamicSMemSize) {
  SIMDEV_ENTER({"function", func}, {"block_size", blockSize}, {"shared", dynamicSMemSize});
  int ordinal = 0;
  if (CUresult r = occupancy_prologue(func, &ordinal)) return r;
  if (numBlocks == nullptr) return CUDA_ERROR_INVALID_VALUE;
  *numBlocks = resident_blocks(ordinal, blockSize, dynamicSMemSize);
  return CUDA_SUCCESS;
}

CUresult cuOccupancyMaxActiveBlocksPerMultiprocessorWithFlags(int* numBlocks, CUfunction func,
                                                              int blockSize,
                                                              size_t dynamicSMemSize,
                                                              unsigned int flags) {
  SIMDEV_ENTER({"function", func}, {"block_size", blockSize}, {"shared", dynamicSMemSize},
               {"flags", flags});
  int ordinal = 0;
  if (CUresult r = occupancy_prologue(func, &ordinal)) return r;
  // The two defined flags, 0 and 1, are accepted and give the same answer, because the estimate
  // does not model caching.
  if (numBlocks == nullptr || flags > CU_OCCUPANCY_DISABLE_CACHING_OVERRIDE) {
    return CUDA_ERROR_INVALID_VALUE;
  }
  *numBlocks = resident_blocks(ordinal, blockSize, dynamicSMemSize);
  return CUDA_SUCCESS;
}

CUresult cuOccupancyMaxPotentialBlockSize(int* minGridSize, int* blockSize, CUfunction func,
                                          CUoccupancyB2DSize blockSizeToDynamicSMemSize,
                                          size_t dynamicSMemSize, int blockSizeLimit) {
  SIMDEV_ENTER({"function", func}, {"shared", dynamicSMemSize}, {"limit", blockSizeLimit});
  return max_potential_block_size(minGridSize, blockSize, func, blockSizeToDynamicSMemSize,
                                  dynamicSMemSize, blockSizeLimit);
}

CUresult cuOccupancyMaxPotentialBlockSizeWithFlags(int* minGridSize, int* blockSize,
                                                   CUfunction func,
                                                   CUoccupancyB2DSize blockSizeToDynamicSMemSize,
                                                   size_t dynamicSMemSize, int blockSizeLimit,
                                                   unsigned int flags) {
  SIMDEV_ENTER({"function", func}, {"shared", dynamicSMemSize}, {"limit", blockSizeLimit},
               {"flags", flags});
  if (flags > CU_OCCUPANCY_DISABLE_CACHING_OVERRIDE) return CUDA_ERROR_INVALID_VALUE;
  return max_potential_block_size(minGridSize, blockSize, func, blockSizeToDynamicSMemSize,
                                  dynamicSMemSize, blockSizeLimit);
}

// The reverse of the question resident_blocks answers: given how many blocks should share a
// multiprocessor, how much dynamic shared memory each may use.
CUresult cuOccupancyAvailableDynamicSMemPerBlock(size_t* dynamicSmemSize, CUfunction func,
                                                 int numBlocks, int blockSize) {
  SIMDEV_ENTER({"function", func}, {"blocks", numBlocks}, {"block_size", blockSize});
  int ordinal = 0;
  if (CUresult r = occupancy_prologue(func, &ordinal)) return r;
  if (dynamicSmemSize == nullptr || numBlocks <= 0) return CUDA_ERROR_INVALID_VALUE;
  // If that many blocks do not fit even without shared memory, no amount can be offered; the
  // answer is 0, not an error.
  if (numBlocks > resident_blocks(ordinal, blockSize, 0)) {
    *dynamicSmemSize = 0;
    return CUDA_SUCCESS;
  }
  auto per_sm = static_cast<std::size_t>(
      attribute_of(ordinal, simdev::attribute::kMaxSharedMemoryPerMultiprocessor));
  auto optin = static_cast<std::size_t>(
      attribute_of(ordinal, simdev::attribute::kMaxSharedMemoryPerBlockOptin));
  // Takes off the same 1 KiB per block that resident_blocks adds, so the two agree: 65536 bytes
  // over 4 blocks leave 16384 - 1024 = 15360 each. The comparison keeps the unsigned subtraction
  // from wrapping, and the per-block maximum caps the result.
  std::size_t share = per_sm / static_cast<std::size_t>(numBlocks);
  *dynamicSmemSize = std::min(optin, share > 1024 ? share - 1024 : 0);
  return CUDA_SUCCESS;
}

// Counts over the whole device: the blocks resident on one multiprocessor times the number of
// multiprocessors.
CUresult cuOccupancyMaxActiveClusters(int* numClusters, CUfunction func,
                                      const CUlaunchConfig* config) {
  SIMDEV_ENTER({"function", func});
  int ordinal = 0;
  if (CUresult r = occupancy_prologue(func, &ordinal)) return r;
  if (numClusters == nullptr || config == nullptr) return CUDA_ERROR_INVALID_VALUE;
  // Without cluster attributes a cluster is one block.
  int threads = static_cast<int>(config->blockDimX * config->blockDimY * config->blockDimZ);
  *numClusters = resident_blocks(ordinal, threads, config->sharedMemBytes) *
                 attribute_of(ordinal, simdev::attribute::kMultiprocessorCount);
  return CUDA_SUCCESS;
}

// The answer is a constant. The function and config are still validated, so bad arguments fail as
// in the other queries.
CUresult cuOccupancyMaxPotentialClusterSize(int* clusterSize, CUfunction func,
                                            const CUlaunchConfig* config) {
  SIMDEV_ENTER({"function", func});
  int ordinal = 0;
  if (CUresult r = occupancy_prologue(func, &ordinal)) return r;
  if (clusterSize == nullptr || config == nullptr) return CUDA_ERROR_INVALID_VALUE;
  *clusterSize = 8;  // the portable cluster size limit
  return CUDA_SUCCESS;
}

SIMDEV_EXPORTS_END
