#include "support/target_command.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace pelmo::tests {
namespace {

// The folder in which the emulator finds the target's own files: its -L argument, or
// QEMU_LD_PREFIX.
std::string emulator_prefix() {
  const std::vector<std::string>& emulator = target_emulator();
  for (std::size_t i = 1; i + 1 < emulator.size(); ++i) {
    if (emulator[i] == "-L") return emulator[i + 1];
  }
  const char* prefix = std::getenv("QEMU_LD_PREFIX");
  return prefix != nullptr ? prefix : "";
}

// The ELF machine of the file at `path`, or 0 when it is no ELF file.
std::uint16_t elf_machine(const std::string& path) {
  unsigned char header[20] = {};
  std::ifstream in(path, std::ios::binary);
  if (!in.read(reinterpret_cast<char*>(header), sizeof header)) return 0;
  if (std::memcmp(header, "\x7f" "ELF", 4) != 0) return 0;
  const bool little_endian = header[5] == 1;
  return little_endian ? std::uint16_t(header[18] | header[19] << 8)
                       : std::uint16_t(header[18] << 8 | header[19]);
}

}  // namespace

const std::vector<std::string>& target_emulator() {
  static const std::vector<std::string> emulator = {
#include "target_emulator.inc"
  };
  return emulator;
}

bool built_for_this_machine(const std::string& path) {
  // Under an emulator /proc/self/exe is the emulated program, not the emulator.
  static const std::uint16_t own_machine = elf_machine("/proc/self/exe");
  return own_machine != 0 && elf_machine(path) == own_machine;
}

std::vector<std::string> target_command(std::vector<std::string> argv) {
  const std::vector<std::string>& emulator = target_emulator();
  if (emulator.empty() || argv.empty()) return argv;
  // This process runs under the emulator too, so it sees the target's files where a target program
  // does.
  if (!built_for_this_machine(argv[0])) return argv;
  // The emulator opens the program it is given as a path of this machine, not under its prefix
  // (which this process, emulated itself, sees first: so only the prefixed path tells).
  const std::string prefix = emulator_prefix();
  if (!prefix.empty() && argv[0].starts_with('/')) {
    std::error_code ec;
    const std::filesystem::path in_prefix = std::filesystem::path(prefix) / argv[0].substr(1);
    if (std::filesystem::exists(in_prefix, ec)) argv[0] = in_prefix.string();
  }
  argv.insert(argv.begin(), emulator.begin(), emulator.end());
  return argv;
}

std::string shell_quote(const std::string& word) {
  std::string quoted = "'";
  for (char c : word) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

std::string target_shell_command(const std::vector<std::string>& argv) {
  std::string line;
  for (const std::string& word : target_command(argv)) {
    if (!line.empty()) line += ' ';
    line += shell_quote(word);
  }
  return line;
}

}  // namespace pelmo::tests
