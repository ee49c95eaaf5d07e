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

// `count` elements of device memory. Device memory is host memory in the simulation, so a test
// fills and reads it through `data()` while no queued work touches it.
template <class T>
class DeviceArray {
 public:
  explicit DeviceArray(std::size_t count, T fill = T{}) : count_(count) {
    std::uint64_t address = 0;
    EXPECT_EQ(allocate(count * sizeof(T), MemoryKind::kDevice, &address, "test"), 0);
    data_ = reinterpret_cast<T*>(address);
    for (std::size_t i = 0; i < count; ++i) data_[i] = fill;
  }
  explicit DeviceArray(const std::vector<T>& values) : DeviceArray(values.size()) {
    std::memcpy(data_, values.data(), values.size() * sizeof(T));
  }
  ~DeviceArray() {
    EXPECT_EQ(free_now(reinterpret_cast<std::uintptr_t>(data_), MemoryKind::kDevice, "test"), 0);
  }
  DeviceArray(const DeviceArray&) = delete;
  DeviceArray& operator=(const DeviceArray&) = delete;

  T* data() const { return data_; }
  std::size_t size() const { return count_; }
  std::vector<T> values() const { return std::vector<T>(data_, data_ + count_); }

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
