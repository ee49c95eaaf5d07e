// Reads of a std::string from a stream, as a log of what each read left: compiled into the
// metered routes module (where the pass sends `>>` and std::getline to the metering runtime) and
// into the test itself (where they are the C++ library's own), which must give the same log.
#pragma once

#include <sstream>
#include <string>
#include <string_view>

namespace pelmo::metering::testing {

// How to read: `>>`, std::getline, std::getline up to ';'.
enum class StreamRead : int { kWord = 0, kLine = 1, kField = 2 };

// Six reads of `input` into one string that holds "kept" at first, each with the stream's width
// set to `width` first: "[value|state]" per read. Reads go on after the stream failed, which must
// leave the string as it was.
inline std::string stream_reads(std::string_view input, StreamRead how, std::streamsize width) {
  std::istringstream in{std::string(input)};
  std::string value = "kept";
  std::string log;
  for (int i = 0; i < 6; ++i) {
    in.width(width);
    switch (how) {
      case StreamRead::kWord:
        in >> value;
        break;
      case StreamRead::kLine:
        std::getline(in, value);
        break;
      case StreamRead::kField:
        std::getline(in, value, ';');
        break;
    }
    log += "[" + value + "|" + std::to_string(static_cast<int>(in.rdstate())) + "]";
  }
  return log;
}

}  // namespace pelmo::metering::testing
