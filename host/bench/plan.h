// What a batch runs: its configuration, the runs it names in a fixed order, each run's seed, and
// the share of the runs a shard takes.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace pelmo::bench {

using Seed = std::array<std::uint8_t, 32>;

// Everything that decides what a batch's rows hold. Two results files may be merged, or one
// completed by another batch, only when their configurations are equal.
struct Config {
  struct Plugin {
    std::string path;    // as given; empty for the plug-in pelmo-run finds beside itself
    std::string sha256;  // of the file's bytes, hex; empty for pelmo-run's own
  };
  std::vector<Plugin> plugins;
  std::vector<std::string> tracks;
  std::vector<std::optional<std::string>> hyperparameters;  // each a set; nullopt: absent
  Seed base_seed{};
  std::uint64_t first_seed = 0;  // the first seed index
  std::uint64_t seeds = 1;       // how many seed indexes
  std::optional<std::int64_t> fuel;
  std::optional<std::uint64_t> device_fuel;
  std::optional<std::uint64_t> memory_limit;
  double time_limit_seconds = 600;
  std::string pelmo_run_version;  // what `pelmo-run --version` printed

  [[nodiscard]] std::uint64_t num_runs() const;
  [[nodiscard]] nlohmann::json to_json() const;
  static std::expected<Config, std::string> from_json(const nlohmann::json& json);
  // SHA-256 (hex) of the configuration's JSON text, keys sorted.
  [[nodiscard]] std::string hash() const;
};

// One run of a batch: its position in the batch's order (plug-in, then track, then
// hyperparameter set, then seed index, each in the order given) and what that position names.
struct Run {
  std::uint64_t id = 0;
  std::size_t plugin = 0;
  std::size_t track = 0;
  std::size_t hyperparameters = 0;
  std::uint64_t seed_index = 0;
};

[[nodiscard]] Run run_at(const Config& config, std::uint64_t id);

// The seed of seed index `index`: SHA-256 of the 32 bytes of the base seed followed by the index
// as 8 bytes, least significant first.
[[nodiscard]] Seed derive_seed(const Seed& base, std::uint64_t index);

struct Shard {
  std::uint64_t index = 0;  // 0 .. count - 1
  std::uint64_t count = 1;
  // Run `id` belongs to shard `index` of `count` when id % count == index.
  [[nodiscard]] bool takes(std::uint64_t id) const { return id % count == index; }
};

// "I/N" with 0 <= I < N.
std::expected<Shard, std::string> parse_shard(std::string_view text);
std::expected<Seed, std::string> parse_seed(std::string_view hex);
[[nodiscard]] std::string to_hex(const Seed& seed);

}  // namespace pelmo::bench
