// Tests of the metering pass: compile tiny inputs with clang and the plugin, then read the IR.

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

int count_matches(const std::string& text, const std::string& pattern) {
  std::regex re(pattern);
  return static_cast<int>(std::distance(std::sregex_iterator(text.begin(), text.end(), re),
                                        std::sregex_iterator()));
}

// Commits in a function body: calls of __commit_tls (at loop headers, in the simple form, in
// functions with nothing to meter) and commits written out at returns, which subtract from the
// budget directly.
int commits(const std::string& body) {
  return count(body, "call void @__commit_tls()") +
         count(body, "atomicrmw sub ptr @pelmo_word_fuel_remaining");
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

TEST(FuelPass, TakesTheWordAddressesOncePerFunction) {
  for (const char* level : {"-O0", "-O2"}) {
    std::string body = body_of(metered_ir(kLoops, level), "_Z3sumi");
    EXPECT_EQ(count(body, "@llvm.threadlocal.address"), 1) << level;
    EXPECT_GE(count(body, "xor i64"), 3) << level;  // several blocks, each metered
    std::string simple = body_of(metered_ir(kLoops, level + kPerBlockMemory), "_Z3sumi");
    EXPECT_EQ(count(simple, "@llvm.threadlocal.address"), 2) << level;
  }
}

TEST(FuelPass, CommitsBeforeNormalReturnsOnly) {
  std::string ir = metered_ir(R"(
#include <cstdlib>
#include <stdexcept>
[[noreturn]] void die() { std::abort(); }
void raise() { throw std::runtime_error("x"); }
int guarded(int x) { try { if (x) raise(); return 1; } catch (const std::logic_error&) { return 2; } }
int two_returns(volatile int* p) { if (*p) return 1; *p = 3; return 0; }
)",
                              "-O0");
  EXPECT_EQ(commits(body_of(ir, "_Z3diev")), 0);
  EXPECT_EQ(commits(body_of(ir, "_Z5raisev")), 0);
  for (const char* name : {"_Z7guardedi", "_Z11two_returnsPVi"}) {
    std::string body = body_of(ir, name);
    EXPECT_GT(count(body, "ret i32"), 0) << name;
    // the commit's last step, clearing the thread's signature word, right before each return
    EXPECT_EQ(count_matches(body, R"(store i64 0, ptr %\d+, align 8\n  ret )"),
              count(body, "ret i32"))
        << name;
    EXPECT_EQ(commits(body), count(body, "ret i32")) << name;
    EXPECT_EQ(count(body, "atomicrmw xor ptr @pelmo_word_runtime_signature"), commits(body))
        << name;
  }
  EXPECT_NE(body_of(ir, "_Z7guardedi").find("resume "), std::string::npos);
}

TEST(FuelPass, BlockCostIsTheBlocksOwnInstructionCount) {
  constexpr struct {
    const char* source;
    const char* name;
    int cost;  // 0: the block only returns and carries no metering
  } kCases[] = {
      {"void empty() {}", "_Z5emptyv", 0},
      {"int ident(int x) { return x; }", "_Z5identi", 0},
      {"int inc(int x) { return x + 1; }", "_Z3inci", 2},  // add, ret
  };
  for (const auto& c : kCases) {
    std::string body = body_of(metered_ir(c.source), c.name);
    std::vector<std::string> metering = metering_of(body);
    if (c.cost == 0) {
      EXPECT_TRUE(metering.empty()) << c.name;
    } else {
      ASSERT_EQ(metering.size(), 2u) << c.name;
      EXPECT_EQ(metering[0], "add i64 , " + std::to_string(c.cost)) << c.name;
    }
    EXPECT_EQ(commits(body), 1) << c.name;
  }
}

// Call-free paths add up in registers; the thread's words are written only right before a call
// (the commit before a return among them), and nothing is flushed twice in a row.
TEST(FuelPass, PendingAmountsStayInRegistersBetweenCalls) {
  const std::string source = R"(
volatile int sink;
int branchy(int x) { if (x > 3) x = x * 7 + sink; else x = x - sink; return x; }
void ext(int);
void calls(int x) { ext(1); ext(3); if (x) ext(2); }
)";
  for (const char* level : {"-O0", "-O2"}) {
    std::string ir = metered_ir(source, level);
    std::string branchy = body_of(ir, "_Z7branchyi");
    // no flush: the commit at the return takes the amounts from registers, and only it writes
    // the thread's words (both on the normal path, both again on the exhausted path, the fuel
    // word at load time)
    EXPECT_EQ(count(branchy, "store i64"), 5) << level;
    EXPECT_EQ(count(branchy, "call void"), 1) << level;  // the exhausted path's
    EXPECT_EQ(commits(branchy), 1) << level;
    std::string calls = body_of(ir, "_Z5callsi");
    std::vector<std::string> lines;
    for (std::size_t at = 0, end; at < calls.size(); at = end + 1) {
      end = calls.find('\n', at);
      if (end == std::string::npos) end = calls.size();
      lines.push_back(calls.substr(at, end - at));
    }
    int flushed_calls = 0;
    for (std::size_t i = 1; i < lines.size(); ++i) {
      if (lines[i].find("call void @_Z3exti(i32 noundef 3)") != std::string::npos) {
        EXPECT_EQ(lines[i - 1].find("store i64"), std::string::npos) << level;  // flushed before ext(1)
      } else if (lines[i].find("call void @_Z3exti(") != std::string::npos) {
        EXPECT_NE(lines[i - 1].find("store"), std::string::npos) << level << lines[i - 1];
        ++flushed_calls;
      }
    }
    EXPECT_EQ(flushed_calls, 2) << level;
  }
  // AArch64: a flush loads its folded signature constant instead of building it from four moves.
  std::string path = write_source("aarch64.cc", "void ext(int);\nvoid once(int x) { ext(x); }\n");
  std::string ir = run(std::string(CLANGXX) + " --target=aarch64-linux-gnu -O2 -fpass-plugin=" +
                       FUEL_PASS + " -S -emit-llvm -o - " + path);
  EXPECT_NE(ir.find("@pelmo.constant = private unnamed_addr constant i64"), std::string::npos);
  EXPECT_NE(body_of(ir, "_Z4oncei").find("load i64, ptr @pelmo.constant"), std::string::npos);
}

TEST(FuelPass, LoopHeadersCommitAtTheThreshold) {
  std::string body = body_of(metered_ir(kLoops), "_Z7foreverv");
  EXPECT_EQ(count(body, "icmp sge i64"), 1);
  EXPECT_NE(body.find(", 1048576"), std::string::npos);
  EXPECT_EQ(count(body, "call void @__commit_tls()"), 1);
  EXPECT_EQ(count(body, "ret "), 0);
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

TEST(FuelPass, ConstantsDependOnlyOnSeedFileNameAndBlock) {
  const std::string f = "int f(int x) { return x > 2 ? x * 7 : x - 1; }\n";
  const std::string g = "int g(volatile int* p) { int s = 0; while (*p) s += *p; return s; }\n";
  std::string first = metered_ir(f + g, "-O2", "constants.cc");
  std::string again = metered_ir(f + g, "-O2", "constants.cc");
  std::string reordered = metered_ir(g + f, "-O2", "constants.cc");
  for (const char* name : {"_Z1fi", "_Z1gPVi"}) {
    std::vector<std::string> metering = metering_of(body_of(first, name));
    EXPECT_GE(metering.size(), 2u) << name;
    EXPECT_EQ(metering_of(body_of(again, name)), metering) << name;
    EXPECT_EQ(metering_of(body_of(reordered, name)), metering) << name;
  }
  EXPECT_NE(metering_of(body_of(first, "_Z1fi")), metering_of(body_of(first, "_Z1gPVi")));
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

TEST(FuelPass, AllocationInterfaceGoesToTheAccountedFront) {
  std::string ir = metered_ir(R"(
#include <cstdlib>
#include <new>
void* work(unsigned long n) {
  int* a = new int[n]; delete[] a;
  long* b = new long(3); delete b;
  void* c = std::malloc(n); c = std::realloc(c, 2 * n); std::free(c);
  void* d = ::operator new(n, std::align_val_t{64}); ::operator delete(d, n, std::align_val_t{64});
  return std::calloc(n, 4);
}
)",
                              "-O0");
  std::string body = body_of(ir, "_Z4workm");
  for (const char* name : {"_Znam", "_ZdaPv", "_Znwm", "_ZdlPvm", "malloc", "realloc", "free",
                           "_ZnwmSt11align_val_t", "_ZdlPvmSt11align_val_t", "calloc"}) {
    EXPECT_NE(body.find(std::string("@__pelmo_accounted_") + name + "("), std::string::npos)
        << name;
    EXPECT_EQ(body.find(std::string(" @") + name + "("), std::string::npos) << name;
  }
  EXPECT_NE(ir.find("declare hidden ptr @__pelmo_accounted_malloc(i64"), std::string::npos);
}

TEST(FuelPass, MetersAModuleOnce) {
  std::string ir =
      metered_ir("int inc(int x) { return x + 1; }", std::string("-O2 -fpass-plugin=") + FUEL_PASS);
  std::string body = body_of(ir, "_Z3inci");
  EXPECT_EQ(count(body, "@llvm.threadlocal.address"), 1);
  EXPECT_EQ(commits(body), 1);
}

}  // namespace
