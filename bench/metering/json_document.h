// The JSON text both JSON benchmarks parse: about 1 MiB of records with strings, integers,
// floats, booleans, nulls and nested arrays, the same on every run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

inline const std::string& json_document() {
  static const std::string text = [] {
    std::string out = "[";
    std::uint32_t state = 12345;
    auto next = [&state] {
      state = state * 1103515245u + 12345u;
      return state >> 8;
    };
    for (int i = 0; out.size() < (std::size_t{1} << 20) - 256; ++i) {
      if (i != 0) out += ',';
      out += "{\"id\":" + std::to_string(i) + ",\"name\":\"item-" + std::to_string(next()) +
             "\",\"score\":" + std::to_string(next() % 1000) + "." + std::to_string(next() % 100) +
             ",\"active\":" + (next() % 2 ? "true" : "false") + ",\"parent\":null,\"tags\":[\"a" +
             std::to_string(next() % 50) + "\",\"b\\u00e9\\n\"],\"pos\":[" +
             std::to_string(next() % 640) + "," + std::to_string(next() % 480) + "]}";
    }
    return out + "]";
  }();
  return text;
}
