// The names of the plug-in's exports (abi/exports.inc), for code that looks them up or checks
// them: hosts and tests.
#pragma once

#include <string_view>

namespace pelmo::abi {

/// One exported counter: its symbol and the part of the plug-in that keeps it.
struct ExportedCounter {
  std::string_view name;   // the exported symbol
  std::string_view owner;  // "metering" or "gpu"
};

/// The names of the plug-in's exported functions, in abi/exports.inc order.
inline constexpr std::string_view kExportedFunctions[] = {
#define PELMO_EXPORTED_FUNCTION(name) #name,
#include "abi/exports.inc"
};

/// The plug-in's exported counters, in abi/exports.inc order.
inline constexpr ExportedCounter kExportedCounters[] = {
#define PELMO_EXPORTED_COUNTER(type, name, owner, initial) {"__" #name, #owner},
#include "abi/exports.inc"
};

}  // namespace pelmo::abi
