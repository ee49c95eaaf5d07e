// The results file: JSON Lines, a header line with the batch's configuration, then one line per
// run. While a batch runs, each finished run is appended as one complete line with one write;
// when it ends the file is rewritten in run order (to a temporary file renamed over it), so a file
// completed after an interruption reads the same as one written without.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "plan.h"

namespace pelmo::bench {

inline constexpr int kFormatVersion = 1;

// A row as its text, which is what is kept of it between reading and writing (a batch holds every
// row of its file), with the ending it names.
struct Row {
  std::string line;  // one JSON object, without its newline
  std::string ending;
  static Row of(const nlohmann::json& row) { return {row.dump(), row.value("ending", "")}; }
  [[nodiscard]] nlohmann::json parsed() const { return nlohmann::json::parse(line); }
};

struct Results {
  Config config;
  std::map<std::uint64_t, Row> rows;  // by run id
};

[[nodiscard]] nlohmann::json header_of(const Config& config);

// Reads a results file; nullopt when there is none. A last line without its newline (a write cut
// short) is dropped, as are rows whose run id lies outside the configuration.
std::expected<std::optional<Results>, std::string> read_results(const std::string& path);

// Writes header and rows in run order to `path` through a temporary file in the same folder.
std::expected<void, std::string> write_results(const std::string& path, const Results& results);

// Appends complete lines to a results file.
class Appender {
 public:
  static std::expected<Appender, std::string> open(const std::string& path);
  Appender(Appender&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Appender& operator=(Appender&&) = delete;
  ~Appender();
  std::expected<void, std::string> append(const nlohmann::json& row);

 private:
  explicit Appender(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_;
  std::string path_;
};

}  // namespace pelmo::bench
