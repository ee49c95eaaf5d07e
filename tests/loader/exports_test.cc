// The ELF of a shared library that links the GPU layer (a small user of every table, and the
// plug-in itself) depends on no NVIDIA library and exports no wrapper name; a stub library exports
// exactly its entry points, less the omitted ones.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <set>
#include <string>
#include <vector>

#include "abi/exports.h"
#include "child_process.h"

namespace {

using pelmo::tests::lines_of;
using pelmo::tests::run_child;

#define PELMO_ENTRY(ret, name, params, args) #name,
const std::vector<std::string> kAllEntryNames = {
#include "gpu/cublas/sys/entry_points.inc"
#include "gpu/cublaslt/sys/entry_points.inc"
#include "gpu/curand/sys/entry_points.inc"
#include "gpu/driver/sys/entry_points.inc"
#include "gpu/nvrtc/sys/entry_points.inc"
#include "gpu/runtime/sys/entry_points.inc"
};
const std::vector<std::string> kCurandEntryNames = {
#include "gpu/curand/sys/entry_points.inc"
};
#undef PELMO_ENTRY

std::string readelf(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {PELMO_TEST_READELF};
  argv.insert(argv.end(), args.begin(), args.end());
  pelmo::tests::ChildResult result = run_child(argv, {"LC_ALL=C"});
  EXPECT_EQ(result.exit_status, 0) << result.err;
  return result.out;
}

// Names of the symbols a shared object defines in its dynamic symbol table.
std::set<std::string> defined_dynamic_symbols(const std::string& path) {
  std::set<std::string> names;
  for (const std::string& line : lines_of(readelf({"--dyn-syms", "-W", path}))) {
    std::vector<std::string> fields;
    std::size_t at = 0;
    while ((at = line.find_first_not_of(' ', at)) != std::string::npos) {
      const std::size_t end = line.find(' ', at);
      fields.push_back(line.substr(at, end - at));
      at = end;
    }
    // Num: Value Size Type Bind Vis Ndx Name
    const bool is_entry = fields.size() >= 8 && fields[0].size() > 1 && fields[0].back() == ':' &&
                          std::isdigit(fields[0][0]);
    if (!is_entry || fields[6] == "UND") continue;
    std::string name = fields[7];
    name = name.substr(0, name.find('@'));
    names.insert(name);
  }
  return names;
}

class ExportsTest : public testing::Test {
 protected:
  void SetUp() override {
    if (std::string(PELMO_TEST_READELF).empty() ||
        std::string(PELMO_TEST_READELF).ends_with("-NOTFOUND")) {
      GTEST_SKIP() << "readelf is not installed";
    }
  }
};

// The shared objects that link the GPU layer, with one symbol each that shows the file is the
// one meant.
constexpr struct {
  const char* path;
  const char* own_export;
} kLayerUsers[] = {
    {PELMO_TEST_LINK_CHECK, "pelmo_link_check_calls"},
    {PELMO_TEST_PLUGIN, "entry_point"},
};

TEST_F(ExportsTest, LayerUsersNeedNoNvidiaLibrary) {
  for (const auto& user : kLayerUsers) {
    SCOPED_TRACE(user.path);
    const std::string dynamic = readelf({"-d", "-W", user.path});
    ASSERT_NE(dynamic.find("(NEEDED)"), std::string::npos) << dynamic;
    for (const std::string& line : lines_of(dynamic)) {
      if (line.find("(NEEDED)") == std::string::npos) continue;
      for (const char* nvidia :
           {"libcuda", "libnvcuda", "libcudart", "libcublas", "libcurand", "libnvrtc"}) {
        EXPECT_EQ(line.find(nvidia), std::string::npos) << line;
      }
    }
  }
}

TEST_F(ExportsTest, LayerUsersExportNoWrapperName) {
  for (const auto& user : kLayerUsers) {
    SCOPED_TRACE(user.path);
    const std::set<std::string> symbols = defined_dynamic_symbols(user.path);
    ASSERT_TRUE(symbols.contains(user.own_export));
    for (const auto& counter : pelmo::abi::kExportedCounters) {
      if (counter.owner != "gpu") continue;
      EXPECT_TRUE(symbols.contains(std::string(counter.name))) << counter.name;
    }
    for (const std::string& name : kAllEntryNames) {
      // The C name itself, or the wrapper's mangled identifier (its length, then the name).
      const std::string mangled = std::to_string(name.size()) + name;
      for (const std::string& symbol : symbols) {
        EXPECT_NE(symbol, name);
        EXPECT_EQ(symbol.find(mangled), std::string::npos) << symbol;
      }
    }
  }
}

TEST_F(ExportsTest, StubExportsItsEntryPointsLessTheOmittedOnes) {
  std::set<std::string> expected(kCurandEntryNames.begin(), kCurandEntryNames.end());
  ASSERT_EQ(expected.erase("curandGenerateNormal"), 1u);
  std::set<std::string> exported = defined_dynamic_symbols(PELMO_TEST_PARTIAL_STUB);
  exported.erase("_init");
  exported.erase("_fini");
  EXPECT_EQ(exported, expected);
}

}  // namespace
