// SyncOnDrop: the guard a buffer access returns; it finishes the access when it is released.
//
// Record form: records the buffer's event (if it has one) on the access stream, so later
// accesses on other streams can wait for it. Synchronize form: synchronizes a stream (if given);
// host memory taking part in a copy gets this form with no stream, which does nothing. Failures
// cannot be returned from a release; they are recorded into the stream's context.
#pragma once

#include <utility>

#include "gpu/driver/safe/core/event.h"

namespace pelmo::gpu::driver::safe {

class CudaStream;

class SyncOnDrop {
 public:
  static SyncOnDrop record_form(const CudaEvent* event, const CudaStream& stream) noexcept {
    return SyncOnDrop(Form::kRecord, event, &stream);
  }
  static SyncOnDrop synchronize_form(const CudaStream* stream) noexcept {
    return SyncOnDrop(Form::kSynchronize, nullptr, stream);
  }

  SyncOnDrop(const SyncOnDrop&) = delete;
  SyncOnDrop& operator=(const SyncOnDrop&) = delete;
  SyncOnDrop(SyncOnDrop&& other) noexcept
      : form_(std::exchange(other.form_, Form::kDone)), event_(other.event_), stream_(other.stream_) {}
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
