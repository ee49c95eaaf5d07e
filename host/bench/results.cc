/*
 * Stores a batch as JSON Lines, a header followed by one row per run, in a way that survives
 * interruption. Whole files are replaced through a temporary file and a rename, while single rows
 * are appended as runs finish. Reading accepts what either way leaves behind: a last line without
 * its newline is ignored, and of two rows for one run the later counts. Appending needs a file
 * that write_results() has already created.
 */
#include "results.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace pelmo::bench {
namespace {

std::unexpected<std::string> refuse(std::string message) {
  return std::unexpected(std::move(message));
}

// Reads errno, so it must be called before anything else can change it.
std::string system_error(const std::string& what, const std::string& path) {
  return what + " " + path + ": " + std::strerror(errno);
}

// write() may take only part of the text, so the loop drops what was written and goes on; an
// interrupted call is repeated.
bool write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

nlohmann::json header_of(const Config& config) {
  return {{"pelmo_bench_results", kFormatVersion},
          {"config", config.to_json()},
          {"config_hash", config.hash()}};
}

std::expected<std::optional<Results>, std::string> read_results(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    if (errno == ENOENT) return std::nullopt;
    return refuse(system_error("cannot read", path));
  }
  std::stringstream buffer;
  buffer << in.rdbuf();
  const std::string text = buffer.str();
  if (text.empty()) return std::nullopt;  // created, nothing written yet
  Results results;
  std::size_t start = 0, line_number = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    if (end == std::string::npos) break;  // cut short: the run is done again
    const std::string_view line(text.data() + start, end - start);
    start = end + 1;
    ++line_number;
    auto json = nlohmann::json::parse(line, nullptr, false);
    if (!json.is_object()) {
      return refuse(path + ":" + std::to_string(line_number) + ": not a JSON object");
    }
    if (line_number == 1) {
      if (!json.contains("pelmo_bench_results") || json["pelmo_bench_results"] != kFormatVersion) {
        return refuse(path +
                      " is not a results file of this pelmo-bench (its first line is not "
                      "a version " +
                      std::to_string(kFormatVersion) + " header)");
      }
      auto config = Config::from_json(json.value("config", nlohmann::json()));
      if (!config) return refuse(path + ": " + config.error());
      // Recomputed from the parsed configuration, so a header edited by hand, or one that does not
      // round-trip, is refused.
      if (json.value("config_hash", "") != config->hash()) {
        return refuse(path + ": the header's config_hash does not match its configuration");
      }
      results.config = std::move(*config);
      continue;
    }
    if (!json.contains("run") || !json["run"].is_number_unsigned()) {
      return refuse(path + ":" + std::to_string(line_number) + ": a row without its run number");
    }
    const auto id = json["run"].get<std::uint64_t>();
    // Rows numbered past the configuration are skipped, since run_at() would give them a plug-in
    // index outside the list.
    if (id < results.config.num_runs()) {
      results.rows.insert_or_assign(id, Row{std::string(line), json.value("ending", "")});
    }
  }
  if (line_number == 0) return std::nullopt;  // not even a complete header
  return results;
}

std::expected<void, std::string> write_results(const std::string& path, const Results& results) {
  // The temporary file lies beside the target because rename() cannot cross file systems; the
  // process id keeps two batches from sharing one.
  const std::string temporary = path + ".tmp." + std::to_string(::getpid());
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return refuse(system_error("cannot create", temporary));
  std::string text = header_of(results.config).dump() + "\n";
  for (const auto& [id, row] : results.rows) text += row.line + "\n";
  // The data is synced before the rename, so the path names either the old file or a complete new
  // one.
  const bool ok = write_all(fd, text) && ::fsync(fd) == 0;
  // Saved because close() may overwrite errno.
  const int error = errno;
  ::close(fd);
  if (!ok || ::rename(temporary.c_str(), path.c_str()) != 0) {
    errno = ok ? errno : error;
    const std::string message = system_error("cannot write", path);
    ::unlink(temporary.c_str());
    return refuse(message);
  }
  return {};
}

// Does not create the file: one made here would lack its header.
std::expected<Appender, std::string> Appender::open(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return refuse(system_error("cannot open", path));
  return Appender(fd, path);
}

Appender::~Appender() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<void, std::string> Appender::append(const nlohmann::json& row) {
  // One write per line: a batch killed mid-way leaves whole lines, or one cut-short last line
  // that the next read drops.
  if (!write_all(fd_, row.dump() + "\n")) return refuse(system_error("cannot append to", path_));
  return {};
}

}  // namespace pelmo::bench
