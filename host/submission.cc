#include "submission.h"

#include <new>
#include <utility>

namespace pelmo::host {

const abi::HostCallTable SolutionInbox::kCallTable = {
    abi::HostCallTable::kVersion, sizeof(abi::HostCallTable), &SolutionInbox::submit};

std::int32_t SolutionInbox::submit(void* data, const std::uint64_t* indexes,
                                   std::uint64_t count) noexcept {
  if (data == nullptr) return abi::kSubmitUnsupported;
  auto& inbox = *static_cast<SolutionInbox*>(data);
  // Tested first: a submission to a finished run reads nothing and allocates nothing.
  if (inbox.closed_.load(std::memory_order_acquire)) return abi::kSubmitClosed;
  if ((indexes == nullptr && count != 0) || count > abi::kMaxSubmittedIndexes) {
    return abi::kSubmitInvalid;
  }
  try {
    // Copied before the lock is taken, so a failed copy leaves the earlier submission in place.
    std::vector<std::uint64_t> copy(indexes, indexes + count);
    std::lock_guard guard(inbox.lock_);
    if (inbox.closed_.load(std::memory_order_relaxed)) return abi::kSubmitClosed;
    inbox.latest_ = std::move(copy);
    ++inbox.accepted_;
    return abi::kSubmitAccepted;
  } catch (const std::bad_alloc&) {
    return abi::kSubmitNoMemory;
  }
}

void SolutionInbox::close() {
  std::lock_guard guard(lock_);  // waits for a submission that is storing its copy
  closed_.store(true, std::memory_order_release);
}

std::optional<std::vector<std::uint64_t>> SolutionInbox::take() {
  std::lock_guard guard(lock_);
  return std::exchange(latest_, std::nullopt);
}

std::uint64_t SolutionInbox::accepted() const {
  std::lock_guard guard(lock_);
  return accepted_;
}

}  // namespace pelmo::host
