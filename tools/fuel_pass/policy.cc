// Build-time refusals for metered code and the marks of compiled functions (policy.h).
#include "policy.h"

#include <dlfcn.h>

#include <optional>
#include <string>

#include "llvm/ADT/STLExtras.h"
#include "llvm/ADT/SmallVector.h"
#include "llvm/ADT/StringMap.h"
#include "llvm/ADT/StringRef.h"
#include "llvm/ADT/StringSet.h"
#include "llvm/Demangle/Demangle.h"
#include "llvm/IR/Constants.h"
#include "llvm/IR/DebugInfoMetadata.h"
#include "llvm/IR/DiagnosticInfo.h"
#include "llvm/IR/DiagnosticPrinter.h"
#include "llvm/IR/Function.h"
#include "llvm/IR/GlobalIFunc.h"
#include "llvm/IR/GlobalVariable.h"
#include "llvm/IR/InlineAsm.h"
#include "llvm/IR/Instructions.h"
#include "llvm/IR/IntrinsicInst.h"
#include "llvm/IR/LLVMContext.h"
#include "llvm/IR/Module.h"
#include "llvm/Support/CommandLine.h"
#include "llvm/Support/FileSystem.h"
#include "llvm/Support/Path.h"
#include "llvm/Transforms/Utils/ModuleUtils.h"

#ifndef PELMO_SOURCE_ROOT
#error "PELMO_SOURCE_ROOT must be defined by the build"
#endif

using namespace llvm;

namespace pelmo::fuel {
namespace {

cl::opt<bool> mark_unmetered(
    "fuel-mark-unmetered", cl::init(false),
    cl::desc("Meter nothing; mark every defined function as the package's own unmetered code"));

// The exported counters, by their exported names.
const StringSet<>& exported_counters() {
  static const StringSet<> names = {
#define PELMO_EXPORTED_COUNTER(type, name, owner, initial) "__" #name,
#include "abi/exports.inc"
#undef PELMO_EXPORTED_COUNTER
  };
  return names;
}

// The metering runtime's words and functions. Metered code never names them: the pass adds the
// references it needs after this check.
bool is_metering_internal(StringRef name) {
  return name.starts_with("pelmo_word_") || name.starts_with("__thread_local_") ||
         name == "pelmo_loading_depth" || name.starts_with("__pelmo") || name == "__commit_tls" ||
         name == "__check_fuel";
}

// Process control and code loading: ways to run code that the pass never saw, to leave the
// metered path without a commit, or to end or reshape the process around the meter.
const StringMap<StringRef>& refused_interfaces() {
  static const StringMap<StringRef> names = [] {
    StringMap<StringRef> table;
    auto add = [&](std::initializer_list<StringRef> group, StringRef what) {
      for (StringRef name : group) table[name] = what;
    };
    add({"dlopen", "dlmopen", "dlsym", "dlvsym", "dlinfo", "dl_iterate_phdr", "__libc_dlopen_mode",
         "__libc_dlsym", "__libc_dlvsym"},
        "code loading");
    add({"mmap", "mmap64", "mremap", "munmap", "mprotect", "pkey_mprotect", "memfd_create",
         "remap_file_pages", "madvise", "process_vm_readv", "process_vm_writev"},
        "memory mapping");
    add({"syscall"}, "raw system calls");
    add({"fork", "vfork", "_Fork", "clone", "clone3", "__clone", "execve", "execv", "execvp",
         "execvpe", "execl", "execlp", "execle", "execveat", "fexecve", "posix_spawn",
         "posix_spawnp", "system", "popen", "daemon"},
        "process creation");
    add({"setjmp", "_setjmp", "__sigsetjmp", "sigsetjmp", "longjmp", "_longjmp", "siglongjmp",
         "__longjmp_chk", "getcontext", "setcontext", "swapcontext", "makecontext"},
        "non-local jumps");
    add({"exit", "_exit", "_Exit", "quick_exit", "atexit", "at_quick_exit",
         "on_exit", "pthread_atfork", "__cxa_thread_atexit", "__cxa_thread_atexit_impl"},
        "process exit and exit handlers");
    add({"signal", "sigaction", "bsd_signal", "sysv_signal", "sigset", "__sysv_signal",
         "sigaltstack", "kill", "tgkill", "tkill", "raise", "pthread_kill", "sigqueue",
         "pthread_sigqueue"},
        "signals");
    add({"ptrace", "prctl", "arch_prctl", "personality", "setrlimit", "prlimit", "prlimit64",
         "seccomp", "unshare", "setns", "chroot"},
        "process control");
    return table;
  }();
  return names;
}

// Intrinsics that jump without a return, as setjmp and longjmp do.
bool is_refused_intrinsic(Intrinsic::ID id) {
  return id == Intrinsic::eh_sjlj_setjmp || id == Intrinsic::eh_sjlj_longjmp ||
         id == Intrinsic::eh_sjlj_setup_dispatch;
}

StringRef plain_name(const GlobalValue& value) {
  StringRef name = value.getName();
  name.consume_front("\1");
  return name;
}

std::string demangled(StringRef name) { return demangle(name.str()); }

// The only code of the package's headers that metered code instantiates and that touches an
// exported word: the GPU layer's counter accessors, inlined into its typed-buffer operations and
// the metered launch (RTSigFuel).
constexpr StringLiteral kCounterAccessors = "gpu/counters.h";
constexpr StringLiteral kCounterOperations = "gpu/driver/safe/rtsig/rtsig_fuel.h";

// Folders that hold the package's headers: the source tree the pass was built from, and the
// installed headers next to an installed pass (<prefix>/include/pelmo, from <prefix>/lib/...).
const SmallVector<std::string, 2>& package_header_roots() {
  static const SmallVector<std::string, 2> roots = [] {
    SmallVector<std::string, 2> found;
    auto add = [&](const Twine& folder) {
      SmallString<256> real;
      if (!sys::fs::real_path(folder, real) && sys::fs::is_directory(real)) {
        found.push_back(real.str().str() + "/");
      }
    };
    add(Twine(PELMO_SOURCE_ROOT) + "/src");
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&check_policy), &info) != 0 && info.dli_fname != nullptr) {
      SmallString<256> folder(sys::path::parent_path(info.dli_fname));
      for (int up = 0; up < 4 && !folder.empty(); ++up) {
        SmallString<256> candidate(folder);
        sys::path::append(candidate, "include", "pelmo", kCounterAccessors);
        if (sys::fs::exists(candidate)) {
          add(sys::path::parent_path(sys::path::parent_path(candidate)));
          break;
        }
        folder = sys::path::parent_path(folder).str();  // a copy: folder is the source
      }
    }
    return found;
  }();
  return roots;
}

std::string file_of(const DIScope* scope) {
  if (scope == nullptr || scope->getFile() == nullptr) return {};
  const DIFile* file = scope->getFile();
  SmallString<256> path;
  if (sys::path::is_absolute(file->getFilename())) {
    path = file->getFilename();
  } else {
    path = file->getDirectory();
    sys::path::append(path, file->getFilename());
  }
  sys::path::remove_dots(path, /*remove_dot_dot=*/true);
  return path.str().str();
}

// The package folder that `path` lies in, if any, as the path below that folder.
std::optional<std::string> package_relative(const std::string& path) {
  // A plug-in's build maps the package's prefix to /pelmo in file names (pelmo_add_plugin's
  // -ffile-prefix-map), so the source tree's headers appear as /pelmo/src/... and an installed
  // package's as /pelmo/include/pelmo/....
  for (StringRef root : {StringRef("/pelmo/src/"), StringRef("/pelmo/include/pelmo/")}) {
    if (StringRef(path).starts_with(root)) return path.substr(root.size());
  }
  SmallString<256> real;
  if (sys::fs::real_path(path, real)) return std::nullopt;
  for (const std::string& root : package_header_roots()) {
    if (real.str().starts_with(root)) return real.str().substr(root.size()).str();
  }
  return std::nullopt;
}

// A reference to a GPU-layer counter is the package's when it is made in the counter accessors
// (gpu/counters.h, RTSigFuel) and reached, through the inlined frames around them, from the
// package's own headers (the GPU layer's typed buffers and metered launch), not from the solver's
// code. Frames of the standard library inside the accessors (std::atomic_ref) do not count. Where
// the accessors were not inlined (an unoptimised build), the frames outside them are unknown and
// the reference is the accessor's own.
bool is_package_counter_accessor(const Instruction& instruction) {
  bool in_accessors = false;
  for (const DILocation* frame = instruction.getDebugLoc().get(); frame != nullptr;
       frame = frame->getInlinedAt()) {
    std::optional<std::string> relative = package_relative(file_of(frame->getScope()));
    bool accessor = relative && (*relative == kCounterAccessors.str() ||
                                 *relative == kCounterOperations.str());
    if (!in_accessors) {
      in_accessors = accessor;
      continue;
    }
    if (!accessor) return relative.has_value();
  }
  return in_accessors;
}

class PolicyDiagnostic : public DiagnosticInfo {
 public:
  explicit PolicyDiagnostic(const Twine& message)
      : DiagnosticInfo(kind(), DS_Error), message_(message.str()) {}
  void print(DiagnosticPrinter& printer) const override { printer << message_; }
  static int kind() {
    static const int id = getNextAvailablePluginDiagnosticKind();
    return id;
  }

 private:
  std::string message_;
};

class Checker {
 public:
  explicit Checker(Module& module) : module_(module) {}

  bool run() {
    if (!module_.getModuleInlineAsm().empty()) {
      refuse(unit_location(), "module-level assembly");
    }
    for (GlobalIFunc& ifunc : module_.ifuncs()) {
      refuse(unit_location(), "an indirect function (ifunc) `" + demangled(ifunc.getName()) + "`");
    }
    for (Function& function : module_) {
      if (function.isDeclaration()) continue;
      if (function.hasFnAttribute(Attribute::Naked)) {
        refuse(function_location(function), "a naked function `" + demangled(function.getName()) +
                                                "`");
      }
      for (BasicBlock& block : function) {
        for (Instruction& instruction : block) check_instruction(instruction);
      }
    }
    for (GlobalObject& object : module_.global_objects()) check_section(object);
    for (GlobalValue& value : module_.global_values()) check_name(value);
    return clean_;
  }

 private:
  void check_instruction(Instruction& instruction) {
    auto* call = dyn_cast<CallBase>(&instruction);
    if (call == nullptr) return;
    if (auto* assembly = dyn_cast<InlineAsm>(call->getCalledOperand())) {
      if (!is_barrier(*assembly)) refuse(location(instruction), "inline assembly");
      return;
    }
    if (const Function* callee = call->getCalledFunction();
        callee != nullptr && is_refused_intrinsic(callee->getIntrinsicID())) {
      refuse(location(instruction), "a built-in non-local jump (" + callee->getName() + ")");
    }
  }

  // Sections that the loader runs, that hold code, or that the audit of a plug-in reads: metered
  // code may not place anything there itself.
  void check_section(const GlobalObject& object) {
    if (!object.hasSection() || plain_name(object).starts_with("llvm.")) return;
    StringRef section = object.getSection();
    static constexpr StringLiteral kReserved[] = {
        ".init", ".fini", ".preinit_array", ".ctors", ".dtors", ".text", ".plt", ".got",
        ".pelmo", ".note.pelmo", ".dynamic"};
    for (StringRef reserved : kReserved) {
      // Functions belong in code sections (the compiler's own .text.startup and the like).
      if (reserved == ".text" && isa<Function>(object)) continue;
      if (section == reserved || section.starts_with((reserved + ".").str()) ||
          section.starts_with((reserved + "_").str())) {
        refuse(isa<Function>(object) ? function_location(cast<Function>(object)) : unit_location(),
               "the section `" + section + "` (for `" + demangled(plain_name(object)) + "`)");
        return;
      }
    }
  }

  // `asm volatile("" ::: "memory")`, a compiler barrier, emits nothing. The clobbers that clang
  // adds on its own for x86 are allowed beside the memory clobber.
  static bool is_barrier(const InlineAsm& assembly) {
    if (!StringRef(assembly.getAsmString()).trim().empty()) return false;
    SmallVector<StringRef, 4> constraints;
    StringRef(assembly.getConstraintString()).split(constraints, ',', -1, false);
    return all_of(constraints, [](StringRef constraint) {
      return constraint == "~{memory}" || constraint == "~{dirflag}" ||
             constraint == "~{fpsr}" || constraint == "~{flags}";
    });
  }

  void check_name(GlobalValue& value) {
    StringRef name = plain_name(value);
    if (name.starts_with("llvm.")) return;
    std::string what;
    bool gpu_counter = false;
    if (exported_counters().contains(name)) {
      what = "the exported counter `" + name.str() + "`";
      gpu_counter = name.starts_with("__gravik_");
    } else if (is_metering_internal(name)) {
      what = "the metering runtime's `" + name.str() + "`";
    } else if (auto found = refused_interfaces().find(name);
               found != refused_interfaces().end() && isa<Function>(value)) {
      what = "`" + name.str() + "` (" + found->second.str() + ")";
    } else {
      return;
    }
    if (!value.isDeclaration()) {
      refuse(unit_location(), "a definition of " + what);
      return;
    }
    SmallVector<const User*, 8> pending(value.users().begin(), value.users().end());
    SmallPtrSet<const User*, 8> seen;
    while (!pending.empty()) {
      const User* user = pending.pop_back_val();
      if (!seen.insert(user).second) continue;
      if (const auto* instruction = dyn_cast<Instruction>(user)) {
        if (gpu_counter && is_package_counter_accessor(*instruction)) continue;
        refuse(location(*instruction), what);
      } else if (const auto* variable = dyn_cast<GlobalVariable>(user)) {
        if (variable->getName().starts_with("llvm.")) continue;
        refuse(unit_location(), what + " in the initialiser of `" +
                                    demangled(plain_name(*variable)) + "`");
      } else if (isa<GlobalValue>(user)) {
        refuse(unit_location(), what + " in `" + demangled(plain_name(*cast<GlobalValue>(user))) +
                                    "`");
      } else {
        pending.append(user->user_begin(), user->user_end());
      }
    }
  }

  std::string unit_location() const { return module_.getSourceFileName(); }

  std::string function_location(const Function& function) const {
    if (const DISubprogram* program = function.getSubprogram()) {
      return file_of(program) + ":" + std::to_string(program->getLine());
    }
    return unit_location() + " (in `" + demangled(function.getName()) + "`)";
  }

  static std::string line_of(const DILocation* where) {
    std::string text = file_of(where->getScope()) + ":" + std::to_string(where->getLine());
    if (where->getColumn() != 0) text += ":" + std::to_string(where->getColumn());
    return text;
  }

  // Where the refused code ended up after inlining (the line of the function that holds it), and
  // where it was written when that differs.
  std::string location(const Instruction& instruction) const {
    const DILocation* written = instruction.getDebugLoc().get();
    if (written == nullptr) return function_location(*instruction.getFunction());
    const DILocation* outermost = written;
    while (outermost->getInlinedAt() != nullptr) outermost = outermost->getInlinedAt();
    if (outermost == written) return line_of(written);
    return line_of(outermost) + " (inlined from " + line_of(written) + ")";
  }

  void refuse(const std::string& where, const Twine& what) {
    std::string message;
    if (std::size_t inlined = where.find(" (inlined from "); inlined != std::string::npos) {
      message = where.substr(0, inlined) + ": metered code may not use " + what.str() +
                where.substr(inlined);
    } else {
      message = where + ": metered code may not use " + what.str();
    }
    if (!reported_.insert(message).second) return;
    module_.getContext().diagnose(PolicyDiagnostic(message));
    clean_ = false;
  }

  Module& module_;
  StringSet<> reported_;
  bool clean_ = true;
};

}  // namespace

bool check_policy(Module& module) { return Checker(module).run(); }

bool mark_only() { return mark_unmetered; }

void mark_function(Function& function, MarkKind kind) {
  Module& module = *function.getParent();
  LLVMContext& context = module.getContext();
  Type* word = Type::getInt32Ty(context);
  auto* record_type = StructType::get(word, word);
  auto* mark = new GlobalVariable(module, record_type, /*isConstant=*/true,
                                  GlobalValue::PrivateLinkage, nullptr,
                                  function.getName() + ".pelmo_mark");
  // An exported or interposable function is reached through a local alias, so that the offset
  // is fixed when the plug-in is linked (no dynamic relocation) and names this very body.
  Constant* target = &function;
  if (!function.hasLocalLinkage()) {
    target = GlobalAlias::create(GlobalValue::PrivateLinkage, function.getName() + ".pelmo_body",
                                 &function);
  }
  Type* address = Type::getInt64Ty(context);
  Constant* offset = ConstantExpr::getTrunc(
      ConstantExpr::getSub(ConstantExpr::getPtrToInt(target, address),
                           ConstantExpr::getPtrToInt(mark, address)),
      word);
  mark->setInitializer(ConstantStruct::get(
      record_type, {offset, ConstantInt::get(word, static_cast<std::uint32_t>(kind))}));
  mark->setSection(".pelmo.compiled");
  // The records are read as an array: no sanitizer may pad them.
  GlobalValue::SanitizerMetadata unsanitized;
  unsanitized.NoAddress = true;
  unsanitized.NoHWAddress = true;
  mark->setSanitizerMetadata(unsanitized);
  mark->setAlignment(Align(4));
  if (Comdat* group = function.getComdat()) mark->setComdat(group);
  appendToCompilerUsed(module, {mark});
}

bool admit(Module& module) {
  if (!mark_only()) return check_policy(module);
  for (Function& function : module) {
    if (!function.isDeclaration() && !function.hasAvailableExternallyLinkage()) {
      mark_function(function, MarkKind::kUnmetered);
    }
  }
  return false;
}

void mark_compiled(ArrayRef<Function*> metered, const SmallPtrSetImpl<Function*>& load_time,
                   const SmallPtrSetImpl<Function*>& unmetered_copies) {
  for (Function* function : metered) mark_function(*function, MarkKind::kMetered);
  for (Function* function : load_time) mark_function(*function, MarkKind::kLoadTime);
  for (Function* function : unmetered_copies) mark_function(*function, MarkKind::kUnmeteredCopy);
}

}  // namespace pelmo::fuel
