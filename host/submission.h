// The host's end of the call contract: the solution inbox behind host_callback and the host
// record that pelmo-run hands to entry_point.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "abi/host_contract.h"

namespace pelmo::host {

// Keeps the last solution a plug-in submitted. The plug-in may call from any of its threads, also
// after entry_point returned: a host keeps the inbox for the life of the process and closes it
// when the call returns, so that a late submission finds it and is refused.
class SolutionInbox {
 public:
  SolutionInbox() = default;
  SolutionInbox(const SolutionInbox&) = delete;
  SolutionInbox& operator=(const SolutionInbox&) = delete;

  // The callback to hand to entry_point; valid while this object lives.
  abi::HostCallback callback() noexcept { return {this, &kCallTable}; }

  // From now on every submission answers kSubmitClosed and leaves the inbox as it is.
  void close();
  // The last accepted submission, if any.
  std::optional<std::vector<std::uint64_t>> take();
  // How many submissions were accepted.
  std::uint64_t accepted() const;

 private:
  static std::int32_t submit(void* data, const std::uint64_t* indexes,
                             std::uint64_t count) noexcept;
  static const abi::HostCallTable kCallTable;

  mutable std::mutex lock_;
  std::optional<std::vector<std::uint64_t>> latest_;
  std::uint64_t accepted_ = 0;
  std::atomic<bool> closed_{false};
};

}  // namespace pelmo::host
