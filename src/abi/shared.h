// Shared<T>: the shared-ownership handle that GPU objects cross the host/plug-in boundary with.
//
// One pointer; the strong count lives in the object (T derives from RefCounted). Releasing a
// reference decrements the count with release ordering; the thread that takes it from 1 to 0
// issues an acquire fence and destroys the object, so every write made through any reference
// happens before the destructor runs. `into_raw` / `from_raw` move one reference across the
// boundary as a plain address.
#pragma once

#include <atomic>
#include <cstddef>
#include <utility>

namespace pelmo::abi {

template <class T>
class Shared;

// Base of every object held through Shared<T>. A new object starts with one reference, which
// Shared<T>::adopt takes over.
class RefCounted {
 public:
  RefCounted() = default;
  RefCounted(const RefCounted&) = delete;
  RefCounted& operator=(const RefCounted&) = delete;

  /// The number of references now (a relaxed read: a snapshot, for tests and diagnostics).
  std::size_t use_count() const noexcept { return ref_count_.load(std::memory_order_relaxed); }

 protected:
  ~RefCounted() = default;

 private:
  template <class T>
  friend class Shared;
  mutable std::atomic<std::size_t> ref_count_{1};
};

/// One counted reference to a `T` (a RefCounted), or none; see the file's description. Copying
/// takes a reference, destruction or reset gives it up. One handle is not safe to change from
/// two threads at once; separate handles to one object are.
template <class T>
class Shared {
 public:
  Shared() noexcept = default;
  Shared(std::nullptr_t) noexcept {}  ///< No object.

  // Takes over the single reference of a freshly created object.
  static Shared adopt(T* fresh) noexcept {
    Shared s;
    s.ptr_ = fresh;
    return s;
  }
  /// Creates a `T` from `args` and holds its reference.
  template <class... Args>
  static Shared make(Args&&... args) {
    return adopt(new T(std::forward<Args>(args)...));
  }
  // Takes over one reference that `into_raw` gave away (possibly in another module).
  static Shared from_raw(T* raw) noexcept { return adopt(raw); }
  // Makes a new reference to an object that is already held elsewhere (the count is intrusive,
  // so a member function can hand out a share of `this`).
  static Shared share(T* held) noexcept {
    retain(held);
    return adopt(held);
  }

  /// Another reference to `other`'s object.
  Shared(const Shared& other) noexcept : ptr_(other.ptr_) { retain(ptr_); }
  /// Takes over `other`'s reference; `other` is empty afterwards.
  Shared(Shared&& other) noexcept : ptr_(std::exchange(other.ptr_, nullptr)) {}
  /// Gives up this reference and takes another to `other`'s object.
  Shared& operator=(const Shared& other) noexcept {
    Shared(other).swap(*this);
    return *this;
  }
  /// Gives up this reference and takes over `other`'s.
  Shared& operator=(Shared&& other) noexcept {
    Shared(std::move(other)).swap(*this);
    return *this;
  }
  ~Shared() { reset(); }

  // Gives up this reference (destroying the object if it was the last one).
  void reset() noexcept {
    if (T* p = std::exchange(ptr_, nullptr)) release(p);
  }
  // Gives this reference away as a plain address; the handle is empty afterwards.
  [[nodiscard]] T* into_raw() noexcept { return std::exchange(ptr_, nullptr); }

  /// The object, or null; the reference stays with this handle.
  T* get() const noexcept { return ptr_; }
  /// The object (the handle must not be empty).
  T& operator*() const noexcept { return *ptr_; }
  /// The object (the handle must not be empty).
  T* operator->() const noexcept { return ptr_; }
  /// Whether the handle holds an object.
  explicit operator bool() const noexcept { return ptr_ != nullptr; }
  /// The object's reference count (0 for an empty handle); a snapshot.
  std::size_t use_count() const noexcept { return ptr_ ? ptr_->use_count() : 0; }
  /// Exchanges the two handles' objects.
  void swap(Shared& other) noexcept { std::swap(ptr_, other.ptr_); }

  /// The same object (or both empty).
  friend bool operator==(const Shared& a, const Shared& b) noexcept { return a.ptr_ == b.ptr_; }

 private:
  static void retain(T* p) noexcept {
    if (p) p->ref_count_.fetch_add(1, std::memory_order_relaxed);
  }
  static void release(T* p) noexcept {
    if (p->ref_count_.fetch_sub(1, std::memory_order_release) == 1) {
      std::atomic_thread_fence(std::memory_order_acquire);
      delete p;
    }
  }

  T* ptr_ = nullptr;
};

}  // namespace pelmo::abi
