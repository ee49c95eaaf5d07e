// Tests of the metering pass that start from C++: compile tiny inputs with clang and the plugin,
// then read the IR (every optimisation level, source paths, templates). Each rule of the pass on
// its own is tested by an IR input in tests/, checked with FileCheck.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

namespace {

// Runs `command`, returns its standard output; fails the test if it does not exit with 0.
std::string run(const std::string& command) {
  FILE* pipe = popen(command.c_str(), "r");
  EXPECT_NE(pipe, nullptr) << command;
  if (pipe == nullptr) return {};
  std::string out;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  EXPECT_EQ(pclose(pipe), 0) << command;
  return out;
}

std::string write_source(const std::string& name, const std::string& source) {
  std::string path = ::testing::TempDir() + "fuel_pass_" + std::to_string(getpid()) + "_" + name;
  std::ofstream(path) << source;
  return path;
}

// The IR of `source` compiled as C++ with the plugin and `flags`.
std::string metered_ir(const std::string& source, const std::string& flags = "-O2",
                       const std::string& name = "input.cc") {
  std::string path = write_source(name, source);
  return run(std::string(CLANGXX) + " -std=c++23 -fPIC " + flags + " -fpass-plugin=" + FUEL_PASS +
             " -S -emit-llvm -o - " + path);
}

// The body of the function named `name` in `ir`, from `define` to the closing brace.
std::string body_of(const std::string& ir, const std::string& name) {
  std::size_t at = ir.find("@" + name + "(");
  while (at != std::string::npos && ir.rfind("define ", at) < ir.rfind('\n', at)) {
    at = ir.find("@" + name + "(", at + 1);
  }
  if (at == std::string::npos) return {};
  std::size_t start = ir.rfind("define ", at);
  return ir.substr(start, ir.find("\n}\n", at) - start);
}

int count(const std::string& text, const std::string& what) {
  int n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Commits in a function body: calls of __commit_tls (at loop headers, in the simple form, in
// functions with nothing to meter) and commits written out at returns, which subtract from the
// budget directly (on x86-64 with one locked instruction).
int commits(const std::string& body) {
  return count(body, "call void @__commit_tls()") +
         count(body, "atomicrmw sub ptr @pelmo_word_fuel_remaining") +
         count(body, "\"lock subq $1, $0");
}

// The block updates of a function body: each block's cost and constant, in order.
std::vector<std::string> metering_of(const std::string& body) {
  static const std::regex update(R"((add i64 %\d+, \d+)|(xor i64 %\d+, -?\d+))");
  std::vector<std::string> found;
  for (std::sregex_iterator it(body.begin(), body.end(), update), end; it != end; ++it) {
    std::string text = it->str();
    found.push_back(text.substr(0, 8) + text.substr(text.rfind(',')));
  }
  return found;
}

// Builds the simple form, which updates the thread's words in memory in every block.
const std::string kPerBlockMemory =
    std::string(" -fplugin=") + FUEL_PASS + " -mllvm -fuel-per-block-memory";

constexpr const char* kLoops = R"(
volatile int sink;
int sum(int n) { int s = 0; for (int i = 0; i < n; ++i) { if (i % 3) s += sink; else s -= i; } return s; }
void forever() { for (;;) sink = sink + 1; }
)";

TEST(FuelPass, RunsAtEveryOptimisationLevel) {
  for (const char* level : {"-O0", "-O1", "-O2", "-O3", "-Os"}) {
    std::string ir = metered_ir("int inc(int x) { return x + 1; }", level);
    EXPECT_EQ(commits(body_of(ir, "_Z3inci")), 1) << level;
    EXPECT_NE(ir.find("@__thread_local_fuel_used = external hidden thread_local(initialexec) "
                      "global i64"),
              std::string::npos)
        << level;
    // The signature word follows the fuel word in one 16-byte record.
    EXPECT_TRUE(std::regex_search(body_of(ir, "_Z3inci"),
                                  std::regex(R"(getelementptr inbounds i8, ptr %\d+, i64 8)")))
        << level;
    std::string simple = metered_ir("int inc(int x) { return x + 1; }",
                                    std::string(level) + kPerBlockMemory);
    EXPECT_NE(simple.find("@__thread_local_runtime_signature = external hidden "
                          "thread_local(initialexec) global i64"),
              std::string::npos)
        << level;
  }
}

TEST(FuelPass, OutputPassesTheVerifier) {
  const std::string source = std::string(kLoops) + R"(
#include <map>
#include <string>
#include <vector>
std::string join(const std::vector<std::string>& parts) {
  std::map<std::string, int> seen; std::string out;
  for (const auto& p : parts) if (seen[p]++ == 0) out += p;
  return out;
}
)";
  for (const char* level : {"-O0", "-O2"}) {
    std::string plain = write_source("plain.ll", "");
    run(std::string(CLANGXX) + " -std=c++23 -fPIC " + level + " -S -emit-llvm -o " + plain + " " +
        write_source("verify.cc", source));
    // opt verifies the module it writes and fails on broken IR.
    std::string ir = run(std::string(OPT) + " -load-pass-plugin=" + FUEL_PASS +
                         " -passes=fuel-meter -S " + plain);
    EXPECT_NE(ir.find("__commit_tls"), std::string::npos) << level;
  }
}

// The signature constants that x86-64 code reads from the function's table.
std::vector<std::string> table_of(const std::string& ir, const std::string& name) {
  const std::regex table("@\"?" + name + R"(\.pelmo_constants\"? = [^\[]*\[[^\]]*\] \[([^\]]*)\])");
  std::smatch found;
  if (!std::regex_search(ir, found, table)) return {};
  return {found[1].str()};
}

TEST(FuelPass, ConstantsDependOnlyOnSeedFileNameAndBlock) {
  const std::string f = "int f(int x) { return x > 2 ? x * 7 : x - 1; }\n";
  const std::string g = "int g(volatile int* p) { int s = 0; while (*p) s += *p; return s; }\n";
  std::string first = metered_ir(f + g, "-O2", "constants.cc");
  std::string again = metered_ir(f + g, "-O2", "constants.cc");
  std::string reordered = metered_ir(g + f, "-O2", "constants.cc");
  auto constants = [](const std::string& ir, const std::string& name) {
    std::vector<std::string> found = metering_of(body_of(ir, name));
    for (std::string& table : table_of(ir, name)) found.push_back(std::move(table));
    return found;
  };
  for (const char* name : {"_Z1fi", "_Z1gPVi"}) {
    std::vector<std::string> metering = constants(first, name);
    EXPECT_GE(metering.size(), 2u) << name;
    EXPECT_EQ(constants(again, name), metering) << name;
    EXPECT_EQ(constants(reordered, name), metering) << name;
  }
  EXPECT_NE(constants(first, "_Z1fi"), constants(first, "_Z1gPVi"));
}

// The same source gives the same code in every compiler run: nothing the pass decides may follow
// the addresses its objects happen to get (they differ from run to run).
TEST(FuelPass, TheSameSourceGivesTheSameCode) {
  const std::string source = R"(
#include <map>
#include <string>
#include <vector>
int tally(const std::vector<std::string>& words) {
  std::map<std::string, int> counts;
  for (const auto& w : words) {
    if (w.empty()) continue;
    switch (w[0]) {
      case 'a': counts[w] += 1; break;
      case 'b': counts[w] += 2; break;
      case 'c': counts[w + "!"] += 3; break;
      default: counts[w.substr(1)] -= 1;
    }
  }
  int total = 0;
  for (const auto& [k, v] : counts) total += v * static_cast<int>(k.size());
  return total;
}
)";
  std::string first = metered_ir(source, "-O2", "same_code.cc");
  for (int run = 0; run < 4; ++run) {
    EXPECT_EQ(metered_ir(source, "-O2", "same_code.cc"), first) << "run " << run;
  }
}

// Internal functions of one name in two translation units must not share constants (executing
// both would cancel out); the same file under another checkout's root gives the same ones.
TEST(FuelPass, ConstantsAreDistinctPerDefinitionAndIndependentOfTheRoot) {
  const std::string source =
      "static int helper(volatile int* p) { return *p ? *p * 5 : 2; }\n"
      "int use(volatile int* p) { return helper(p) + 1; }\n";
  std::string base = ::testing::TempDir() + "fuel_pass_roots_" + std::to_string(getpid());
  auto constants = [&](const std::string& root, const std::string& file) {
    run("mkdir -p " + root + "/src/a " + root + "/src/b");
    std::string path = root + "/" + file;
    std::ofstream(path) << source;
    std::string ir =
        run(std::string(CLANGXX) + " -std=c++23 -fPIC -O2 -fno-inline -fplugin=" + FUEL_PASS +
            " -fpass-plugin=" + FUEL_PASS + " -mllvm -fuel-source-root=" + root +
            " -S -emit-llvm -o - " + path);
    return body_of(ir, "_ZL6helperPVi");
  };
  std::string first = constants(base + "/one", "src/a/twin.cc");
  EXPECT_NE(first.find("xor i64"), std::string::npos);
  EXPECT_NE(constants(base + "/one", "src/b/twin.cc"), first);
  EXPECT_EQ(constants(base + "/two", "src/a/twin.cc"), first);
  run("rm -rf " + base);
}

TEST(FuelPass, LinkonceCopiesGetTheirOwnIdentity) {
  std::string ir = metered_ir(R"(
template <class T> [[gnu::noinline]] T twice(T x) { return x + x; }
template <class T> struct Box { virtual ~Box() {} virtual T get() { return T{}; } };
template long twice<long>(long);
int use(int x) { Box<int>* b = new Box<int>; int r = b->get(); delete b; return twice(x) + r; }
)",
                              "-O0");
  // implicit instantiation: renamed, hidden, in a renamed comdat
  EXPECT_NE(ir.find("define linkonce_odr hidden noundef i32 @_Z5twiceIiET_S0_.pelmo_metered("),
            std::string::npos);
  EXPECT_NE(ir.find("$_Z5twiceIiET_S0_.pelmo_metered = comdat any"), std::string::npos);
  EXPECT_EQ(ir.find("@_Z5twiceIiET_S0_("), std::string::npos);
  // vtables point at the metered copies; typeinfo keeps its name
  EXPECT_NE(ir.find("@_ZTV3BoxIiE.pelmo_metered = linkonce_odr hidden"), std::string::npos);
  EXPECT_NE(ir.find("@_ZN3BoxIiE3getEv.pelmo_metered"), std::string::npos);
  EXPECT_NE(ir.find("@_ZTI3BoxIiE = linkonce_odr"), std::string::npos);
  // an explicit instantiation gets a metered copy of its own; the name that other translation
  // units use stays defined, by an unmetered copy
  std::string metered = body_of(ir, "_Z5twiceIlET_S0_.pelmo_metered");
  EXPECT_NE(metered.find("define weak_odr hidden"), std::string::npos);
  EXPECT_EQ(commits(metered), 1);
  std::string plain = body_of(ir, "_Z5twiceIlET_S0_");
  EXPECT_NE(plain.find("define weak_odr noundef i64 @_Z5twiceIlET_S0_("), std::string::npos);
  EXPECT_EQ(commits(plain), 0);
  EXPECT_EQ(count(plain, "pelmo_word"), 0);
  EXPECT_EQ(count(plain, "@llvm.threadlocal.address"), 0);
}

}  // namespace
