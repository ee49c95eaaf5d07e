// What target_command starts through the emulator (only programs of the target's machine, and
// only in a cross build) and what shell_quote makes of words /bin/sh would otherwise split.
#include "support/target_command.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

using pelmo::tests::shell_quote;
using pelmo::tests::target_command;
using pelmo::tests::target_emulator;

// The command's exit status is dropped, so a failing command shows only through what it printed. A
// failed popen comes back as text, which then turns up in the caller's mismatch message.
std::string shell_output(const std::string& command) {
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return "popen failed";
  std::string out;
  char buffer[256];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  pclose(pipe);
  return out;
}

TEST(ShellQuote, EveryWordReachesTheProgramUnchanged) {
  constexpr struct {
    const char* word;
    const char* quoted;
  } kCases[] = {
      {"plain", "'plain'"},
      {"", "''"},
      {"it's", "'it'\\''s'"},
      {"$HOME `id` \"x\" a\\b *", "'$HOME `id` \"x\" a\\b *'"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(shell_quote(c.word), c.quoted) << c.word;
    // With '%s' printf adds no newline, so the output must equal the word byte for byte. The empty
    // word must still arrive as an argument, which is why it is quoted as ''.
    EXPECT_EQ(shell_output("printf '%s' " + shell_quote(c.word)), c.word) << c.word;
  }
}

TEST(TargetCommand, OnlyProgramsOfTheTargetRunThroughTheEmulator) {
  // The running test is itself a program of the target, so its path must gain the prefix in a
  // cross build. In a native build the emulator is empty and the expected command is the plain
  // one.
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::vector<std::string> emulated = target_emulator();
  emulated.insert(emulated.end(), {self, "--flag"});
  EXPECT_EQ(target_command({self, "--flag"}), emulated);
  // Already prefixed, or not this machine's executables: started as they are.
  EXPECT_EQ(target_command(emulated), emulated);
  EXPECT_EQ(target_command({"/bin/sh", "-c", "true"}),
            (std::vector<std::string>{"/bin/sh", "-c", "true"}));
  const std::string script = testing::TempDir() + "target_command_script_" +
                             std::to_string(getpid());
  // The temporary stream closes at the end of this statement, so the script is on disk before
  // target_command reads it. Its 10 bytes are fewer than the 20 of the ELF header read, so it
  // counts as no ELF file.
  std::ofstream(script) << "#!/bin/sh\n";
  EXPECT_EQ(target_command({script}), std::vector<std::string>{script});
  std::remove(script.c_str());
  EXPECT_EQ(target_command({"/no/such/program"}), std::vector<std::string>{"/no/such/program"});
  EXPECT_EQ(target_command({}), std::vector<std::string>{});
}

}  // namespace
