// The failure boundary of the exported entry point.
//
// `call_solver` takes over what the host hands to the plug-in (the hyperparameter text and one
// reference each of the module and the stream), parses the text, runs the solver and turns every
// failure that escapes into the one fixed error. It is a template over the solver so that the
// release order of every path can be checked with test objects; the plug-in instantiates it once,
// with the retired solver and the real GPU objects.
#pragma once

#include <exception>
#include <optional>
#include <source_location>
#include <span>
#include <string>
#include <utility>

#include "abi/plugin_abi.h"
#include "abi/shared.h"
#include "common/panic.h"
#include "metering/metering.h"
#include "plugin/hyperparameters.h"

namespace pelmo::plugin {

/// The error message the boundary returns for a fatal failure of the solver (a panic, any
/// exception, or a failure recorded for the boundary).
inline constexpr const char* kPanicMessage = "Panic occurred calling solve_challenge";

// What the boundary needs from a solver:
//   using Module = ...; using Stream = ...;  (RefCounted types)
//   static abi::ResultWord solve(const Challenge*, abi::HostCallback,
//                                const std::optional<HyperparameterMap>*, Module*, Stream*,
//                                const void* host_record);
// and optionally
//   static void release_text(void* data, std::size_t capacity);  // the host's text storage
// which otherwise is metering::release(data, capacity, 1): the host reserved the text with
// alignment 1, and its release is counted like any other release of metered code.
template <class Solver>
concept BoundarySolver = requires {
  typename Solver::Module;
  typename Solver::Stream;
};

namespace internal {

// Owns the host's text storage until it is given back.
template <class Solver>
class TextStorage {
 public:
  explicit TextStorage(const abi::OptionalText& text) : text_(text) {}
  TextStorage(const TextStorage&) = delete;
  TextStorage& operator=(const TextStorage&) = delete;
  ~TextStorage() { release(); }

  std::span<const std::uint8_t> bytes() const {
    return {text_.data, static_cast<std::size_t>(text_.length)};
  }
  void release() noexcept {
    // A capacity of 0 means nothing was reserved, so there is nothing to give back.
    if (!released_ && text_.capacity != 0) {
      void* data = const_cast<std::uint8_t*>(text_.data);
      auto capacity = static_cast<std::size_t>(text_.capacity);
      if constexpr (requires { Solver::release_text(data, capacity); }) {
        Solver::release_text(data, capacity);
      } else {
        metering::release(data, capacity, 1);
      }
    }
    released_ = true;
  }

 private:
  abi::OptionalText text_;
  bool released_ = false;
};

// The text of an unexpected error result, as the standard library words it.
inline std::string unexpected_result_text() { return std::bad_expected_access<int>(0).what(); }

inline void report_foreign_failure(const char* what,
                                   std::source_location where = std::source_location::current()) {
  report_panic(what, where);
}

}  // namespace internal

template <BoundarySolver Solver>
abi::ResultWord call_solver(const challenges::vector_search::Challenge* challenge,
                            abi::HostCallback host_callback, abi::OptionalText* hyperparameters,
                            typename Solver::Module* module, typename Solver::Stream* stream,
                            const void* host_record) noexcept {
  using Module = typename Solver::Module;
  using Stream = typename Solver::Stream;
  // A failure that could not unwind (a failed release in a destructor) is recorded here and
  // raised when the call is over.
  FailureBoundaryScope scope;
  try {
    // Declaration order is release order in reverse: an unwinding failure gives back the text,
    // then the module, then the stream.
    abi::Shared<Stream> stream_ref = abi::Shared<Stream>::from_raw(stream);
    abi::Shared<Module> module_ref = abi::Shared<Module>::from_raw(module);
    std::optional<HyperparameterMap> map;
    // A host that hands over no record at all is treated like one whose text is absent.
    if (hyperparameters != nullptr && hyperparameters->present()) {
      internal::TextStorage<Solver> text(*hyperparameters);
      auto parsed = parse_hyperparameters(text.bytes());
      if (!parsed) {
        panic(internal::unexpected_result_text() + ": " + parsed.error().message);
      }
      map.emplace(std::move(*parsed));
      // The reader's storage is gone with `parsed`'s contents moved out; the text follows.
      text.release();
    }
    const abi::ResultWord result = Solver::solve(
        challenge, host_callback, &map, module_ref.into_raw(), stream_ref.into_raw(), host_record);
    map.reset();
    if (!scope.take_recorded_failure()) return result;
    delete abi::error_of(result);  // the recorded failure replaces the solver's answer
  } catch (const Panic&) {
    // Already reported where it was raised.
  } catch (const std::exception& e) {
    internal::report_foreign_failure(e.what());
  } catch (...) {
    internal::report_foreign_failure("unknown failure");
  }
  (void)scope.take_recorded_failure();
  return reinterpret_cast<abi::ResultWord>(new abi::Error{std::string(kPanicMessage)});
}

}  // namespace pelmo::plugin
