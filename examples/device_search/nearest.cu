// device_search's kernel: the nearest database vector of each query, one thread per query.
//
// The squared Euclidean distance is summed in component order with every operation rounded on its
// own (the _rn functions), so the simulated and the real device choose the same vector; a tie goes
// to the lower index.
#include "simdev/kernel.h"

extern "C" __global__ void nearest_index(unsigned vector_dims, unsigned database_size,
                                         unsigned num_queries, const float* query_vectors,
                                         const float* database_vectors,
                                         unsigned long long* indexes) {
  const unsigned q = blockIdx.x * blockDim.x + threadIdx.x;
  if (q >= num_queries) return;
  const float* query = query_vectors + static_cast<unsigned long long>(q) * vector_dims;
  float best = 0.0f;
  unsigned long long best_index = 0;
  for (unsigned i = 0; i < database_size; ++i) {
    const float* vector = database_vectors + static_cast<unsigned long long>(i) * vector_dims;
    float squared = 0.0f;
    for (unsigned d = 0; d < vector_dims; ++d) {
      const float diff = __fsub_rn(query[d], vector[d]);
      squared = __fadd_rn(squared, __fmul_rn(diff, diff));
    }
    if (i == 0 || squared < best) {
      best = squared;
      best_index = i;
    }
  }
  indexes[q] = best_index;
}
SIMDEV_EXPORT_KERNEL(nearest_index);
