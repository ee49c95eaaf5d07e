// Starting programs built for the target from a test. In a native build a target program runs as
// it is; in a cross build it runs under the build's emulator (CMAKE_CROSSCOMPILING_EMULATOR, for
// instance qemu-aarch64 -L /usr/aarch64-linux-gnu). Programs of the build machine (readelf, nm,
// /bin/sh) are started as they are in both.
#pragma once

#include <string>
#include <vector>

namespace pelmo::tests {

// The emulator's command line (absolute program path first), or empty when target programs run
// natively.
const std::vector<std::string>& target_emulator();

// `argv` (argv[0] a path), preceded by the emulator when argv[0] is an ELF file built for the same
// machine as this program and that machine needs the emulator; any other command (a build-machine
// tool, a script, a command already prefixed) is returned as it is. A target system file named by
// an absolute argv[0] (the program interpreter, for instance) is taken from the emulator's library
// prefix where it lies there.
std::vector<std::string> target_command(std::vector<std::string> argv);

// Whether `path` is an ELF file (program or library) for the machine this program is built for.
bool built_for_this_machine(const std::string& path);

// The same command as one line for /bin/sh (popen, system), every word quoted.
std::string target_shell_command(const std::vector<std::string>& argv);

// `word` quoted for /bin/sh.
std::string shell_quote(const std::string& word);

}  // namespace pelmo::tests
