// Helpers shared by the plug-in's tests.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "abi/shared.h"

namespace pelmo::plugin::testing {

// A JSON object nesting `levels` containers, objects and arrays alternating, the outermost (level
// 1) an object: {"k":[{"k":[...]}]}.
inline std::string nested_json(std::size_t levels) {
  std::string open, close;
  for (std::size_t level = 1; level <= levels; ++level) {
    const bool object = level % 2 == 1;
    open += object ? (level == levels ? "{" : "{\"k\":") : "[";
    close.insert(0, object ? "}" : "]");
  }
  return open + close;
}

// Stand-ins for the module and stream handles that log their destruction.
inline std::vector<std::string> destruction_log;

struct TestModule : abi::RefCounted {
  ~TestModule() { destruction_log.push_back("module destroyed"); }
};
struct TestStream : abi::RefCounted {
  ~TestStream() { destruction_log.push_back("stream destroyed"); }
};

}  // namespace pelmo::plugin::testing
