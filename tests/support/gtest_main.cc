// The main of every GoogleTest binary of the build.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/target_command.h"

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  // A death test in the threadsafe style runs this program again with execv. A program built for
  // another machine is started through the emulator instead, with the same arguments.
  if (!pelmo::tests::target_emulator().empty()) {
    std::vector<std::string> again = pelmo::tests::target_emulator();
    for (const std::string& arg : testing::internal::GetArgvs()) again.push_back(arg);
    testing::internal::SetInjectableArgvs(again);
  }
  return RUN_ALL_TESTS();
}
