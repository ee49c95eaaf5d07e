// SyncOnDrop: the guard a buffer access returns; it finishes the access when it is released.
//
// Record form: records the buffer's event (if it has one) on the access stream, so later
// accesses on other streams can wait for it. Synchronize form: synchronizes a stream (if given;
// without one it does nothing). Failures cannot be returned from a release; they are recorded
// into the stream's context.
//
// Header code like the buffers that return it, so metered code that uses a buffer is metered
// with its guard.
#pragma once

#include <utility>

#include "gpu/driver/safe/core/event.h"

namespace pelmo::gpu::driver::safe {

class CudaStream;

/// The guard of one buffer access (see the file's description); it finishes the access when it
/// is destroyed. Move-only; both pointers it holds are borrowed.
class SyncOnDrop {
 public:
  /// Records `event` (if not null) on `stream` when released.
  static SyncOnDrop record_form(const CudaEvent* event, const CudaStream& stream) noexcept {
    return SyncOnDrop(Form::kRecord, event, &stream);
  }
  /// Synchronizes `stream` (if not null) when released.
  static SyncOnDrop synchronize_form(const CudaStream* stream) noexcept {
    return SyncOnDrop(Form::kSynchronize, nullptr, stream);
  }

  SyncOnDrop(const SyncOnDrop&) = delete;
  SyncOnDrop& operator=(const SyncOnDrop&) = delete;
  /// Takes over `other`'s pending finish; `other` does nothing afterwards.
  SyncOnDrop(SyncOnDrop&& other) noexcept
      : form_(std::exchange(other.form_, Form::kDone)), event_(other.event_), stream_(other.stream_) {}
  /// Finishes the access held, then takes over `other`'s.
  SyncOnDrop& operator=(SyncOnDrop&& other) noexcept {
    if (this != &other) {
      finish();
      form_ = std::exchange(other.form_, Form::kDone);
      event_ = other.event_;
      stream_ = other.stream_;
    }
    return *this;
  }
  ~SyncOnDrop() { finish(); }

  // Finishes the access now; later calls (and the destructor) do nothing.
  void finish() noexcept;

 private:
  enum class Form : unsigned char { kRecord, kSynchronize, kDone };
  SyncOnDrop(Form form, const CudaEvent* event, const CudaStream* stream) noexcept
      : form_(form), event_(event), stream_(stream) {}

  Form form_;
  const CudaEvent* event_;
  const CudaStream* stream_;
};

}  // namespace pelmo::gpu::driver::safe

// `finish` needs the whole CudaStream, whose header includes this one (through slice.h), so its
// definition follows the class and that header.
#include "gpu/driver/safe/core/stream.h"

namespace pelmo::gpu::driver::safe {

inline void SyncOnDrop::finish() noexcept {
  Form form = std::exchange(form_, Form::kDone);
  if (stream_ == nullptr) return;
  if (form == Form::kRecord && event_ != nullptr) {
    if (auto recorded = event_->record(*stream_); !recorded) {
      stream_->context()->record_error(recorded.error());
    }
  } else if (form == Form::kSynchronize) {
    if (auto synced = stream_->synchronize(); !synced) {
      stream_->context()->record_error(synced.error());
    }
  }
}

}  // namespace pelmo::gpu::driver::safe
