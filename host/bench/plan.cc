/*
 * Turns a configuration into numbered runs and into a stable identity. A run number is read as a
 * mixed-radix number whose digits pick plug-in, track, hyperparameter set and seed, so no list of
 * runs has to be stored and shards can divide the work by number alone. The JSON form is both what
 * a results header stores and what is hashed, so writing and reading it must round-trip exactly.
 * Parsers return an error text instead of throwing.
 */
#include "plan.h"

#include <charconv>

#include "sha256.h"

namespace pelmo::bench {
namespace {

std::unexpected<std::string> refuse(std::string message) {
  return std::unexpected(std::move(message));
}

template <class T>
nlohmann::json optional_json(const std::optional<T>& value) {
  return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

}  // namespace

std::uint64_t Config::num_runs() const {
  return plugins.size() * tracks.size() * hyperparameters.size() * seeds;
}

// A field added, renamed or written differently here changes the hash, and files written before
// then no longer match. from_json() must read back each field so that hashing its result gives the
// same value.
nlohmann::json Config::to_json() const {
  nlohmann::json plugin_list = nlohmann::json::array();
  for (const auto& p : plugins) plugin_list.push_back({{"path", p.path}, {"sha256", p.sha256}});
  nlohmann::json hyper_list = nlohmann::json::array();
  for (const auto& h : hyperparameters) hyper_list.push_back(optional_json(h));
  // 64-bit figures as decimal strings, as pelmo-run's JSON writes them.
  auto text = [](const auto& value) {
    return value ? nlohmann::json(std::to_string(*value)) : nlohmann::json(nullptr);
  };
  return {
      {"plugins", std::move(plugin_list)},
      {"tracks", tracks},
      {"hyperparameters", std::move(hyper_list)},
      {"base_seed", to_hex(base_seed)},
      {"first_seed", std::to_string(first_seed)},
      {"seeds", std::to_string(seeds)},
      {"fuel", text(fuel)},
      {"device_fuel", text(device_fuel)},
      {"memory_limit", text(memory_limit)},
      {"time_limit_seconds", time_limit_seconds},
      {"pelmo_run_version", pelmo_run_version},
  };
}

// Missing keys, wrong types and numbers that do not parse all throw inside the try block and come
// back as one error text, so callers need no handler of their own.
std::expected<Config, std::string> Config::from_json(const nlohmann::json& json) {
  try {
    Config c;
    for (const auto& p : json.at("plugins")) {
      c.plugins.push_back({p.at("path").get<std::string>(), p.at("sha256").get<std::string>()});
    }
    c.tracks = json.at("tracks").get<std::vector<std::string>>();
    for (const auto& h : json.at("hyperparameters")) {
      c.hyperparameters.push_back(h.is_null() ? std::nullopt : std::optional(h.get<std::string>()));
    }
    auto seed = parse_seed(json.at("base_seed").get<std::string>());
    if (!seed) return refuse(seed.error());
    c.base_seed = *seed;
    c.first_seed = std::stoull(json.at("first_seed").get<std::string>());
    c.seeds = std::stoull(json.at("seeds").get<std::string>());
    auto number = [&](const char* key) { return json.at(key).get<std::string>(); };
    if (!json.at("fuel").is_null()) c.fuel = std::stoll(number("fuel"));
    if (!json.at("device_fuel").is_null()) c.device_fuel = std::stoull(number("device_fuel"));
    if (!json.at("memory_limit").is_null()) c.memory_limit = std::stoull(number("memory_limit"));
    c.time_limit_seconds = json.at("time_limit_seconds").get<double>();
    c.pelmo_run_version = json.at("pelmo_run_version").get<std::string>();
    return c;
  } catch (const std::exception& e) {
    return refuse(std::string("not a batch configuration: ") + e.what());
  }
}

// nlohmann's default object keeps its keys sorted, so the order in which to_json() lists them has
// no effect on the text or the digest.
std::string Config::hash() const {
  const std::string text = to_json().dump();
  host::Sha256 sha;
  sha.update(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  const auto digest = sha.finish();
  return host::to_hex(digest);
}

// Peels off the fastest-changing digit first. With 2 plug-ins, 3 tracks, 2 sets, 5 seeds and
// first_seed 100, id 47 gives seed 102 (47 % 5 = 2), then 9 gives set 1, then 4 gives track 1 and
// plug-in 1. No list may be empty, and id must be below num_runs() or the plug-in index runs past
// its list.
Run run_at(const Config& config, std::uint64_t id) {
  Run run;
  run.id = id;
  run.seed_index = config.first_seed + id % config.seeds;
  id /= config.seeds;
  run.hyperparameters = id % config.hyperparameters.size();
  id /= config.hyperparameters.size();
  run.track = id % config.tracks.size();
  run.plugin = id / config.tracks.size();
  return run;
}

Seed derive_seed(const Seed& base, std::uint64_t index) {
  std::array<std::uint8_t, 40> message{};
  std::copy(base.begin(), base.end(), message.begin());
  // Shifting makes the byte order independent of the machine: index 258 puts 2 in byte 32, 1 in
  // byte 33 and 0 in the rest.
  for (int i = 0; i < 8; ++i) message[32 + i] = static_cast<std::uint8_t>(index >> (8 * i));
  host::Sha256 sha;
  sha.update(message);
  return sha.finish();
}

std::expected<Shard, std::string> parse_shard(std::string_view text) {
  const std::size_t slash = text.find('/');
  Shard shard;
  // from_chars takes no sign or leading space for an unsigned type, and the end check refuses
  // leftovers: "1/3/5" fails because the second part stops at its slash.
  auto number = [](std::string_view part, std::uint64_t& out) {
    const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), out);
    return !part.empty() && ec == std::errc() && end == part.data() + part.size();
  };
  if (slash == std::string_view::npos || !number(text.substr(0, slash), shard.index) ||
      !number(text.substr(slash + 1), shard.count) || shard.count == 0 ||
      shard.index >= shard.count) {
    return refuse("--shard: expected I/N with 0 <= I < N, got '" + std::string(text) + "'");
  }
  return shard;
}

std::expected<Seed, std::string> parse_seed(std::string_view hex) {
  Seed seed{};
  if (hex.size() != 64) return refuse("a seed is 64 hex digits, got '" + std::string(hex) + "'");
  for (std::size_t i = 0; i < seed.size(); ++i) {
    // The length check above keeps each pair in bounds. Both characters must be used: "0f" gives
    // 15, while "1g" stops after one digit and is refused.
    const auto [end, ec] = std::from_chars(hex.data() + 2 * i, hex.data() + 2 * i + 2, seed[i], 16);
    if (ec != std::errc() || end != hex.data() + 2 * i + 2) {
      return refuse("not a hex seed: '" + std::string(hex) + "'");
    }
  }
  return seed;
}

std::string to_hex(const Seed& seed) { return host::to_hex(seed); }

}  // namespace pelmo::bench
