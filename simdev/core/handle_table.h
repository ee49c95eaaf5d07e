// Opaque handles for the objects of the simulated libraries (contexts, streams, events and
// modules of the core and the driver; cuBLAS handles, cuBLASLt descriptors, cuRAND generators,
// NVRTC programs).
//
// A handle is a tagged serial number, never an object address: a destroyed handle stays invalid
// forever, a handle of another kind (another tag) is refused, and a stale or forged handle cannot
// reach freed memory. Objects are shared, so a call that found an object may keep using it while
// another thread destroys the handle.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace pelmo::simdev {

template <class T>
class HandleTable {
 public:
  // `tag` (1..255) goes into bits `shift`..`shift`+7 of every handle of this table.
  explicit HandleTable(std::uint64_t tag, unsigned shift = 48) : tag_(tag << shift) {}

  template <class Handle = void*>
  Handle insert(std::shared_ptr<T> object) {
    std::lock_guard lock(mutex_);
    const std::uint64_t handle = tag_ | (++serial_ << 4);
    objects_.emplace(handle, std::move(object));
    return reinterpret_cast<Handle>(handle);
  }

  // The object of a handle, or null for an unknown one.
  std::shared_ptr<T> find(const void* handle) const {
    std::lock_guard lock(mutex_);
    auto it = objects_.find(reinterpret_cast<std::uintptr_t>(handle));
    return it == objects_.end() ? nullptr : it->second;
  }

  // Removes a handle; returns its object, or null for an unknown handle.
  std::shared_ptr<T> erase(const void* handle) {
    std::lock_guard lock(mutex_);
    auto it = objects_.find(reinterpret_cast<std::uintptr_t>(handle));
    if (it == objects_.end()) return nullptr;
    std::shared_ptr<T> object = std::move(it->second);
    objects_.erase(it);
    return object;
  }

  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return objects_.size();
  }

  // Every live object, in no particular order.
  std::vector<std::shared_ptr<T>> snapshot() const {
    std::lock_guard lock(mutex_);
    std::vector<std::shared_ptr<T>> out;
    out.reserve(objects_.size());
    for (const auto& [handle, object] : objects_) out.push_back(object);
    return out;
  }

 private:
  const std::uint64_t tag_;
  mutable std::mutex mutex_;
  std::uint64_t serial_ = 0;
  std::unordered_map<std::uint64_t, std::shared_ptr<T>> objects_;
};

}  // namespace pelmo::simdev
