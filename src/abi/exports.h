// The names of the plug-in's exports (abi/exports.inc), for code that looks them up or checks
// them: hosts and tests.
#pragma once

#include <string_view>

namespace pelmo::abi {

struct ExportedCounter {
  std::string_view name;   // the exported symbol
  std::string_view owner;  // "metering" or "gpu"
};

inline constexpr std::string_view kExportedFunctions[] = {
#define PELMO_EXPORTED_FUNCTION(name) #name,
#include "abi/exports.inc"
};

inline constexpr ExportedCounter kExportedCounters[] = {
#define PELMO_EXPORTED_COUNTER(type, name, owner, initial) {"__" #name, #owner},
#include "abi/exports.inc"
};

}  // namespace pelmo::abi
