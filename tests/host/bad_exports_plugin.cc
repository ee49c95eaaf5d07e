// Plug-ins for pelmo-run's tests whose exports have the right names and the wrong shapes. Built
// twice: with PELMO_BAD_EXPORTS_SMALL_COUNTERS every counter is one byte (an 8-byte write would
// land on the neighbouring data), with PELMO_BAD_EXPORTS_DATA_ENTRY_POINT entry_point is an
// object rather than a function.
#include <cstdint>

#define EXPORTED extern "C" __attribute__((visibility("default")))

#ifdef PELMO_BAD_EXPORTS_SMALL_COUNTERS
#define COUNTER(name) EXPORTED volatile std::uint8_t name = 0;
EXPORTED std::uintptr_t entry_point(const void*, const void*, const void*, void*, void*, void*,
                                    const void*) {
  return 0;
}
#else
#define COUNTER(name) EXPORTED volatile std::uint64_t name = 0;
EXPORTED std::uint64_t entry_point[4] = {0xdeadbeef, 0, 0, 0};
#endif

EXPORTED void help() {}
COUNTER(__fuel_remaining)
COUNTER(__runtime_signature)
COUNTER(__curr_memory_usage)
COUNTER(__max_memory_usage)
COUNTER(__total_memory_usage)
COUNTER(__gravik_fuel_used)
COUNTER(__gravik_runtime_signature)
COUNTER(__gravik_device_memory_used)
COUNTER(__gravik_host_memory_used)
