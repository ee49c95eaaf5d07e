// Test support for the simulated libraries' own tests: a current context with a stream, device
// arrays, and the check that the loader resolved every entry point inside the simulated file.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/core.h"
#include "simdev/control.h"

namespace pelmo::simdev::testing {

// Device 0's primary context, current on the constructing thread, and one non-blocking stream.
// The platform's log, injections and checker report are reset first.
class SimulatedDevice {
 public:
  SimulatedDevice() {
    simdev_reset();
    initialise();
    EXPECT_EQ(primary_context_retain(0, &context_), 0);
    EXPECT_EQ(set_current_context(context_), 0);
    EXPECT_EQ(stream_create(1, 0, &stream_), 0);
  }
  ~SimulatedDevice() {
    EXPECT_EQ(stream_synchronize(stream_), 0);
    EXPECT_EQ(stream_destroy(stream_), 0);
    EXPECT_EQ(set_current_context(nullptr), 0);
    EXPECT_EQ(primary_context_release(0), 0);
  }
  SimulatedDevice(const SimulatedDevice&) = delete;
  SimulatedDevice& operator=(const SimulatedDevice&) = delete;

  void* stream() const { return stream_; }
  void synchronize() const { ASSERT_EQ(stream_synchronize(stream_), 0); }

 private:
  void* context_ = nullptr;
  void* stream_ = nullptr;
};

// `count` elements of device memory, filled and read through synchronous copies (host code cannot
// reach device memory; see simdev_set_host_access_check). `data()` is the device pointer, for
// the routines under test.
template <class T>
class DeviceArray {
 public:
  explicit DeviceArray(std::size_t count, T fill = T{})
      : DeviceArray(std::vector<T>(count, fill)) {}
  explicit DeviceArray(const std::vector<T>& values) : count_(values.size()) {
    std::uint64_t address = 0;
    EXPECT_EQ(allocate(count_ * sizeof(T), MemoryKind::kDevice, &address, "test"), 0);
    data_ = reinterpret_cast<T*>(address);
    set(values);
  }
  ~DeviceArray() {
    EXPECT_EQ(free_now(reinterpret_cast<std::uintptr_t>(data_), MemoryKind::kDevice, "test"), 0);
  }
  DeviceArray(const DeviceArray&) = delete;
  DeviceArray& operator=(const DeviceArray&) = delete;

  T* data() const { return data_; }
  std::size_t size() const { return count_; }
  // Copies in / out (on the legacy stream of the current context, waiting for the copy).
  void set(const std::vector<T>& values) const {
    ASSERT_EQ(values.size(), count_);
    if (count_ == 0) return;
    EXPECT_EQ(copy(reinterpret_cast<std::uintptr_t>(data_),
                   reinterpret_cast<std::uintptr_t>(values.data()), count_ * sizeof(T),
                   CopyKind::kHostToDevice, nullptr, false, "test"),
              0);
  }
  std::vector<T> values() const {
    std::vector<T> out(count_);
    if (count_ == 0) return out;
    EXPECT_EQ(copy(reinterpret_cast<std::uintptr_t>(out.data()),
                   reinterpret_cast<std::uintptr_t>(data_), count_ * sizeof(T),
                   CopyKind::kDeviceToHost, nullptr, false, "test"),
              0);
    return out;
  }

 private:
  T* data_ = nullptr;
  std::size_t count_ = 0;
};

// Every (name, address) pair must be the entry point of that name in the library file `file`
// (opened under that name or a versioned name linking to it).
// Tests build the pairs from a loaded table with the entry-point list:
//   #define PELMO_ENTRY(ret, name, params, args) {#name, reinterpret_cast<void*>(lib.name)},
inline void expect_resolved_in(const std::vector<std::pair<const char*, void*>>& slots,
                               std::string_view file) {
  for (const auto& [name, address] : slots) {
    ASSERT_NE(address, nullptr) << name;
    Dl_info info{};
    ASSERT_NE(dladdr(address, &info), 0) << name;
    const std::string path = info.dli_fname != nullptr ? info.dli_fname : "";
    std::error_code ec;
    const std::string real = std::filesystem::canonical(path, ec).string();
    EXPECT_TRUE(real.ends_with("/" + std::string(file))) << name << " resolved in " << path;
    EXPECT_STREQ(info.dli_sname, name);
  }
}

}  // namespace pelmo::simdev::testing
