// The simulated NVRTC: programs, compilation (nvrtc/compiler.h) with recorded options, the PTX
// and log getters, name expressions, and the version queries.
#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/core.h"
#include "core/handle_table.h"
#include "core/status_texts.h"
#include "gpu/nvrtc/sys/status.h"
#include "gpu/nvrtc/sys/types.h"
#include "nvrtc/compiler.h"
#include "simdev/nvrtc_control.h"

using namespace pelmo::gpu::nvrtc::sys;
namespace simdev = pelmo::simdev;

// C linkage keeps the names unmangled, so that a loader can look the entry points up by name.
#define SIMDEV_EXPORT extern "C" PELMO_SIMDEV_API

// Reports the call's name and arguments to the simulator and, if that yields a nonzero status,
// returns it before the body runs. It therefore belongs first in an entry point, and that entry
// point must return nvrtcResult. The variadic form lets the commas inside the braced arguments
// pass through the macro.
#define SIMDEV_ENTER(...)                                                                 \
  if (int injected = simdev::enter(__func__, simdev::args({__VA_ARGS__})); injected != 0) \
  return static_cast<nvrtcResult>(injected)

namespace {

// The state behind one nvrtcProgram handle. Source and name are set before the handle is given out
// and stay as they are; the other fields change under the mutex. Callers hold a shared_ptr while
// they work, so destroying the handle on another thread does not free a program in use.
struct Program {
  std::mutex mutex;
  std::string source;
  std::string name;
  std::vector<std::string> name_expressions;
  // Also the switch for name expressions: they can be added while this is false and their lowered
  // names read while it is true.
  bool compiled = false;  // the last compilation succeeded
  std::string log;
  std::string ptx;
  // Lowered names by name expression, stable for the program's life (handed out as pointers).
  std::map<std::string, std::string> lowered;
};

// Allocated once and deliberately not destroyed, so that calls made while the process exits still
// find a table.
simdev::HandleTable<Program>& programs() {
  static auto* table = new simdev::HandleTable<Program>(0xA7);
  return *table;
}

// The options of the latest nvrtcCompileProgram call that passed its argument checks, whichever
// program it was for. They have a lock of their own, apart from the programs' locks.
struct RecordedOptions {
  std::mutex mutex;
  std::vector<std::string> options;
};
RecordedOptions& recorded_options() {
  static auto* recorded = new RecordedOptions;
  return *recorded;
}

// "&f<int>" and " ::ns::g " both name their function; the lowered form drops the address-of
// and the surrounding blanks (no mangling is simulated).
std::string lower(std::string_view expression) {
  // " & f<int> " gives "f<int>": outer blanks go, then one `&`, then the blanks behind it. Blanks
  // inside the name stay, and a text of blanks alone ends up empty.
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n'; };
  while (!expression.empty() && blank(expression.front())) expression.remove_prefix(1);
  if (expression.starts_with('&')) expression.remove_prefix(1);
  while (!expression.empty() && blank(expression.front())) expression.remove_prefix(1);
  while (!expression.empty() && blank(expression.back())) expression.remove_suffix(1);
  return std::string(expression);
}

// Runs `body` on the program of a handle under its lock.
template <class Body>
nvrtcResult with_program(nvrtcProgram prog, Body body) {
  // Declared before the lock, so it is released after it: the mutex stays alive until it is
  // unlocked, even if the handle is destroyed meanwhile.
  std::shared_ptr<Program> p = programs().find(prog);
  if (!p) return NVRTC_ERROR_INVALID_PROGRAM;
  std::lock_guard lock(p->mutex);
  return body(*p);
}

// Size and copy of a text output (PTX, log), zero-terminated.
nvrtcResult text_size(const std::string& text, size_t* size) {
  // The size counts the terminator, so an empty text has size 1 and "abc" has size 4.
  if (size == nullptr) return NVRTC_ERROR_INVALID_INPUT;
  *size = text.size() + 1;
  return NVRTC_SUCCESS;
}
// No length is passed, so the caller must provide the room that text_size reports.
nvrtcResult text_copy(const std::string& text, char* out) {
  if (out == nullptr) return NVRTC_ERROR_INVALID_INPUT;
  std::memcpy(out, text.c_str(), text.size() + 1);
  return NVRTC_SUCCESS;
}

}  // namespace

// A compilation between this call and simdev_nvrtc_last_option can change the list; an index past
// its new end then gives null.
SIMDEV_EXPORT size_t simdev_nvrtc_last_option_count(void) {
  RecordedOptions& r = recorded_options();
  std::lock_guard lock(r.mutex);
  return r.options.size();
}

SIMDEV_EXPORT const char* simdev_nvrtc_last_option(size_t index) {
  // The copy keeps the returned pointer valid after the lock is released and apart from other
  // threads. The next successful call on the same thread overwrites it, so callers must copy the
  // text first.
  thread_local std::string copy;
  RecordedOptions& r = recorded_options();
  std::lock_guard lock(r.mutex);
  if (index >= r.options.size()) return nullptr;
  copy = r.options[index];
  return copy.c_str();
}

SIMDEV_EXPORT nvrtcResult nvrtcCreateProgram(nvrtcProgram* prog, const char* src, const char* name,
                                             int numHeaders, const char* const* headers,
                                             const char* const* includeNames) {
  SIMDEV_ENTER({"prog", prog}, {"name", name}, {"headers", numHeaders});
  if (prog == nullptr || src == nullptr || numHeaders < 0) return NVRTC_ERROR_INVALID_INPUT;
  // With no headers both arrays may be null; otherwise the arrays and their entries must be
  // present.
  if (numHeaders > 0) {
    if (headers == nullptr || includeNames == nullptr) return NVRTC_ERROR_INVALID_INPUT;
    for (int i = 0; i < numHeaders; ++i) {
      if (headers[i] == nullptr || includeNames[i] == nullptr) return NVRTC_ERROR_INVALID_INPUT;
    }
  }
  auto program = std::make_shared<Program>();
  program->source = src;
  // NVRTC's name for an unnamed program.
  program->name = name != nullptr ? name : "default_program";
  *prog = programs().insert<nvrtcProgram>(std::move(program));
  // The handle exists only now, so it could not be among the arguments reported on entry.
  simdev::annotate(simdev::args({{"created", *prog}}));
  return NVRTC_SUCCESS;
}

SIMDEV_EXPORT nvrtcResult nvrtcDestroyProgram(nvrtcProgram* prog) {
  // The entry report comes before the null check below, so it must not dereference a null `prog`.
  SIMDEV_ENTER({"prog", prog != nullptr ? *prog : nullptr});
  if (prog == nullptr || !programs().erase(*prog)) return NVRTC_ERROR_INVALID_PROGRAM;
  *prog = nullptr;
  return NVRTC_SUCCESS;
}

SIMDEV_EXPORT nvrtcResult nvrtcCompileProgram(nvrtcProgram prog, int numOptions,
                                              const char* const* options) {
  SIMDEV_ENTER({"prog", prog}, {"options", numOptions});
  std::shared_ptr<Program> p = programs().find(prog);
  if (!p) return NVRTC_ERROR_INVALID_PROGRAM;
  if (numOptions < 0 || (numOptions > 0 && options == nullptr)) return NVRTC_ERROR_INVALID_INPUT;
  // Options are copied and checked before anything is stored, so a null entry leaves both the
  // recorded options and the program as they were.
  std::vector<std::string> texts;
  for (int i = 0; i < numOptions; ++i) {
    if (options[i] == nullptr) return NVRTC_ERROR_INVALID_INPUT;
    texts.emplace_back(options[i]);
  }
  {
    // This scope ends before the program's lock is taken, so the two locks are not held together
    // and a long compilation does not block readers of the options. Recording comes before
    // compiling, so refused options can be inspected too.
    RecordedOptions& r = recorded_options();
    std::lock_guard lock(r.mutex);
    r.options = texts;
  }
  // Held through the whole compilation: getters for this program wait and see either the old
  // result or the new one, not a mixture.
  std::lock_guard lock(p->mutex);
  simdev::nvrtc::CompileResult result = simdev::nvrtc::compile(p->source, p->name, texts);
  // Replaced after a failure as well, so the log explains the latest attempt and no PTX of an
  // earlier success remains.
  p->log = std::move(result.log);
  p->ptx = std::move(result.ptx);
  p->compiled = result.outcome == simdev::nvrtc::CompileResult::Outcome::kSuccess;
  switch (result.outcome) {
    case simdev::nvrtc::CompileResult::Outcome::kSuccess:
      for (const std::string& expression : p->name_expressions) {
        // emplace leaves entries of an earlier compilation alone, and map nodes do not move on
        // insertion, so pointers handed out by nvrtcGetLoweredName remain valid.
        p->lowered.emplace(expression, lower(expression));
      }
      return NVRTC_SUCCESS;
    case simdev::nvrtc::CompileResult::Outcome::kInvalidOption:
      return NVRTC_ERROR_INVALID_OPTION;
    case simdev::nvrtc::CompileResult::Outcome::kCompilationError:
      return NVRTC_ERROR_COMPILATION;
  }
  return NVRTC_ERROR_INTERNAL_ERROR;
}

SIMDEV_EXPORT nvrtcResult nvrtcGetPTXSize(nvrtcProgram prog, size_t* ptxSizeRet) {
  SIMDEV_ENTER({"prog", prog});
  return with_program(prog, [&](Program& p) {
    // As NVIDIA's NVRTC: a program without PTX (not compiled, or its compilation failed) has the
    // empty text, size 1.
    return text_size(p.compiled ? p.ptx : std::string(), ptxSizeRet);
  });
}

// Size and copy are separate calls, each under its own lock. The program must not be recompiled
// between them, or the buffer may no longer fit the text.
SIMDEV_EXPORT nvrtcResult nvrtcGetPTX(nvrtcProgram prog, char* ptx) {
  SIMDEV_ENTER({"prog", prog});
  return with_program(prog, [&](Program& p) {
    return text_copy(p.compiled ? p.ptx : std::string(), ptx);
  });
}

SIMDEV_EXPORT nvrtcResult nvrtcGetProgramLogSize(nvrtcProgram prog, size_t* logSizeRet) {
  SIMDEV_ENTER({"prog", prog});
  // Unlike the PTX, the log is given whether or not compilation succeeded, since a failure is when
  // it is needed.
  return with_program(prog, [&](Program& p) { return text_size(p.log, logSizeRet); });
}

SIMDEV_EXPORT nvrtcResult nvrtcGetProgramLog(nvrtcProgram prog, char* log) {
  SIMDEV_ENTER({"prog", prog});
  return with_program(prog, [&](Program& p) { return text_copy(p.log, log); });
}

SIMDEV_EXPORT nvrtcResult nvrtcAddNameExpression(nvrtcProgram prog,
                                                 const char* const name_expression) {
  SIMDEV_ENTER({"prog", prog}, {"expression", name_expression});
  std::shared_ptr<Program> p = programs().find(prog);
  if (!p) return NVRTC_ERROR_INVALID_PROGRAM;
  if (name_expression == nullptr) return NVRTC_ERROR_INVALID_INPUT;
  std::lock_guard lock(p->mutex);
  // Expressions are lowered during compilation, so one added after a success would have no entry.
  // After a failed compilation, adding is still allowed.
  if (p->compiled) return NVRTC_ERROR_NO_NAME_EXPRESSIONS_AFTER_COMPILATION;
  p->name_expressions.emplace_back(name_expression);
  return NVRTC_SUCCESS;
}

SIMDEV_EXPORT nvrtcResult nvrtcGetLoweredName(nvrtcProgram prog, const char* const name_expression,
                                              const char** lowered_name) {
  SIMDEV_ENTER({"prog", prog}, {"expression", name_expression});
  std::shared_ptr<Program> p = programs().find(prog);
  if (!p) return NVRTC_ERROR_INVALID_PROGRAM;
  if (name_expression == nullptr || lowered_name == nullptr) return NVRTC_ERROR_INVALID_INPUT;
  std::lock_guard lock(p->mutex);
  if (!p->compiled) return NVRTC_ERROR_NO_LOWERED_NAMES_BEFORE_COMPILATION;
  // The lookup uses the exact text that was added: "&f<int>" is not found as "f<int>", although it
  // lowers to that.
  auto it = p->lowered.find(name_expression);
  if (it == p->lowered.end()) return NVRTC_ERROR_NAME_EXPRESSION_NOT_VALID;
  *lowered_name = it->second.c_str();
  return NVRTC_SUCCESS;
}

namespace {

// The texts of every status of the list; a status's description is its name.
const simdev::StatusTexts<nvrtcResult>& texts() {
  // The included list expands to one pair per PELMO_STATUS line, the value and its spelled name,
  // so a status added there gets its text here without further work.
  static const auto* table = new simdev::StatusTexts<nvrtcResult>(
      {
#define PELMO_STATUS(name, value) {name, #name},
#include "gpu/nvrtc/sys/status.inc"
#undef PELMO_STATUS
      },
      {}, nullptr, "NVRTC_ERROR unknown", "NVRTC_ERROR unknown");
  return *table;
}

}  // namespace

// Returns a text, not a status, so it calls simdev::enter directly and ignores an injected result
// instead of using SIMDEV_ENTER.
SIMDEV_EXPORT const char* nvrtcGetErrorString(nvrtcResult result) {
  (void)simdev::enter(__func__, simdev::args({{"result", result}}));
  return texts().description(result);
}

SIMDEV_EXPORT nvrtcResult nvrtcVersion(int* major, int* minor) {
  SIMDEV_ENTER();
  if (major == nullptr || minor == nullptr) return NVRTC_ERROR_INVALID_INPUT;
  *major = 12;
  *minor = 6;
  return NVRTC_SUCCESS;
}

SIMDEV_EXPORT nvrtcResult nvrtcGetNumSupportedArchs(int* numArchs) {
  SIMDEV_ENTER();
  if (numArchs == nullptr) return NVRTC_ERROR_INVALID_INPUT;
  *numArchs = static_cast<int>(simdev::nvrtc::supported_architectures().size());
  return NVRTC_SUCCESS;
}

SIMDEV_EXPORT nvrtcResult nvrtcGetSupportedArchs(int* supportedArchs) {
  SIMDEV_ENTER();
  if (supportedArchs == nullptr) return NVRTC_ERROR_INVALID_INPUT;
  const auto archs = simdev::nvrtc::supported_architectures();
  // Writes as many entries as nvrtcGetNumSupportedArchs reports; the caller must size the array by
  // that, as no length is passed.
  std::copy(archs.begin(), archs.end(), supportedArchs);
  return NVRTC_SUCCESS;
}
