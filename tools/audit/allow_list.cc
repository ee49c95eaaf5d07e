// The allow-lists of the plug-in audit. A plug-in consists of its solver (metered), the package's
// metered libraries and the package's unmetered runtime and GPU layer; what those need from the
// process is listed here, and nothing else. An entry ending in `*` matches every name it begins.
// The C and C++ library routines that a plug-in may call are deliberately few: a routine listed
// here runs unmetered, so a bulk routine (searching, sorting, formatting) belongs here only once
// metered code cannot reach it for free.
#include "allow_list.h"

#include <algorithm>
#include <initializer_list>

namespace pelmo::audit {
namespace {

bool matches(std::string_view name, std::initializer_list<std::string_view> patterns) {
  return std::ranges::any_of(patterns, [&](std::string_view pattern) {
    if (pattern.ends_with('*')) return name.starts_with(pattern.substr(0, pattern.size() - 1));
    return name == pattern;
  });
}

// libstdc++'s out-of-line failure raisers: std::__throw_bad_alloc() and the like. Those with a
// message of the caller's are the metering runtime's in metered code (they count it); the stream
// failure's, which the runtime does not have, is refused with the streams.
bool is_failure_raiser(std::string_view name) {
  if (!name.starts_with("_ZSt")) return false;
  name.remove_prefix(4);
  while (!name.empty() && name.front() >= '0' && name.front() <= '9') name.remove_prefix(1);
  return name.starts_with("__throw_") && !name.starts_with("__throw_ios_failure");
}

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define PELMO_AUDIT_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define PELMO_AUDIT_SANITIZED 1
#endif

// A sanitizer build of the package instruments its plug-ins as well; their runtime is in the
// host executable. An audit built without sanitizers refuses these imports.
bool is_sanitizer_import(std::string_view name) {
#ifdef PELMO_AUDIT_SANITIZED
  return matches(name, {"__asan_*", "__ubsan_*", "__sanitizer_*", "__lsan_*"});
#else
  (void)name;
  return false;
#endif
}

// The constructors and destructors that AddressSanitizer adds to every instrumented object (they
// register its globals); like the imports, accepted only by an audit of a sanitizer build.
bool is_sanitizer_function(std::string_view name) {
#ifdef PELMO_AUDIT_SANITIZED
  // Also the memory-check thunks that the sanitizer's static runtime links into every instrumented
  // shared object, with the local labels inside them.
  return matches(name, {"asan.module_ctor", "asan.module_dtor", "__asan_check_*",
                        "__asan_report_*", ".check_*", ".return_*", ".fail_*"});
#else
  (void)name;
  return false;
#endif
}

}  // namespace

bool is_allowed_library(std::string_view soname) {
  return matches(soname, {
      "libc.so.6", "libm.so.6", "libstdc++.so.6", "libgcc_s.so.1",
      "ld-linux-x86-64.so.2", "ld-linux-aarch64.so.1",
      "libz.so.1",  // the challenge library's instance data
  });
}

bool is_allowed_import(std::string_view name) {
  return matches(name, {
      // The host's allocation primitives (the accounted allocation front calls them).
      "pelmo_host_alloc", "pelmo_host_release", "pelmo_host_resize", "pelmo_host_alloc_error",
      // Start files and the dynamic loader.
      "__cxa_finalize", "__gmon_start__", "_ITM_deregisterTMCloneTable",
      "_ITM_registerTMCloneTable", "__tls_get_addr",
      // libgcc's AArch64 outline atomics ask the kernel's hardware capabilities at load time.
      "__getauxval",
      // Fuel exhaustion: the signature line and the exit (metering runtime).
      "printf", "exit", "_Exit", "fflush", "stdout",
      // ... and the exit functions the runtime defines for the plug-in's own code, which end the
      // process with the exhaustion status once the budget is spent (versioned references to the
      // C library's).
      "_exit", "quick_exit",
      // The help text on standard output, failure reports on standard error.
      "puts", "fprintf", "fwrite", "fputs", "fputc", "stderr", "strerror", "__errno_location",
      // The GPU layer's library loading (the pass refuses these in metered code).
      "dlopen", "dlsym", "dlerror", "dlclose", "syscall", "close", "sched_yield",
      // Threads and locks (metered through their callers; a thread's code is metered code).
      "pthread_*", "__pthread_*",
      // Small primitives the compiler itself emits calls to.
      "memcpy", "memmove", "memset", "memcmp", "strlen", "memchr",
      // std::type_info's name comparison; libstdc++'s single-thread shortcut of shared counts.
      "strcmp", "__libc_single_threaded",
      // Number conversion and formatting primitives of the JSON reader and error texts.
      "strtod", "strtof", "strtold", "strtol", "strtoll", "strtoul", "strtoull", "snprintf",
      "localeconv", "malloc_usable_size",
      // The allocation front's page size; the GPU layer's descriptor for the facts of a
      // device-memory limit breach, which a supervising host reads.
      "sysconf", "getenv",
      // The C library routines behind the metered runtime (src/metering/runtime): metered code's
      // calls reach them only through its __pelmo_rt_* functions, which charge for the bytes.
      "__isoc99_vsscanf", "mempcpy", "__memcpy_chk", "__memmove_chk", "__mempcpy_chk", "__memset_chk",
      "__stpcpy_chk", "__strcat_chk", "__strcpy_chk", "__strncat_chk", "__strncpy_chk",
      "__vdprintf_chk", "__vfprintf_chk", "__vsnprintf_chk", "__vsprintf_chk", "bcmp",
      "explicit_bzero", "memccpy", "memmem", "memrchr", "qsort_r", "rawmemchr", "stpcpy",
      "strcasecmp", "strcasestr", "strcat", "strchr", "strcpy", "strcspn", "strncasecmp",
      "strncat", "strncmp", "strncpy", "strnlen", "strpbrk", "strrchr", "strspn", "strstr",
      "vdprintf", "vfprintf", "vsnprintf", "vsprintf", "wcslen", "wmemcpy", "wmemmove",
      "wmemset", "write",
      // Math routines (libm).
      "sqrt", "sqrtf", "exp", "expf", "log", "logf", "pow", "powf", "floor", "floorf", "ceil",
      "ceilf", "fabs", "fabsf", "fmod", "fmodf", "sin", "sinf", "cos", "cosf", "log2", "log2f",
      "exp2", "exp2f", "round", "roundf", "trunc", "truncf", "ldexp", "frexp", "nan", "nanf",
      // The C++ runtime: allocation operators (redirected to the accounted front in metered
      // code), exceptions, guards of function-local statics, type information.
      "_Znwm*", "_Znam*", "_ZdlPv*", "_ZdaPv*", "_Unwind_Resume", "__gxx_personality_v0",
      "__cxa_allocate_exception", "__cxa_free_exception", "__cxa_throw", "__cxa_rethrow",
      "__cxa_init_primary_exception",
      "__cxa_begin_catch", "__cxa_end_catch", "__cxa_get_exception_ptr",
      "__cxa_current_exception_type", "__cxa_guard_acquire", "__cxa_guard_release",
      "__cxa_guard_abort", "__cxa_pure_virtual", "__cxa_deleted_virtual", "__cxa_atexit",
      "__cxa_call_terminate", "__cxa_bad_cast", "__cxa_bad_typeid",
      "_ZSt9terminatev", "_ZSt17current_exceptionv", "_ZSt17rethrow_exceptionNSt15__exception_ptr13exception_ptrE",
      "_ZNSt15__exception_ptr13exception_ptr*", "_ZTI*", "_ZTS*", "_ZTV*",
      // Members of the standard exception classes.
      "_ZNSt9exception*", "_ZNKSt9exception*", "_ZNSt9bad_alloc*", "_ZNKSt9bad_alloc*",
      "_ZNSt20bad_array_new_length*", "_ZNSt13runtime_error*", "_ZNKSt13runtime_error*",
      "_ZNSt11logic_error*", "_ZNKSt11logic_error*", "_ZNSt12length_error*",
      "_ZNSt12out_of_range*", "_ZNSt16invalid_argument*", "_ZNSt12system_error*",
      "_ZNSt12domain_error*", "_ZNSt11range_error*", "_ZNSt14overflow_error*",
      "_ZNSt15underflow_error*",
      "_ZNSt3_V215system_category*", "_ZNSt3_V216generic_category*",
      // Red-black tree rebalancing of std::map and std::set (logarithmic, out of line).
      "_ZSt18_Rb_tree_decrementPSt18_Rb_tree_node_base", "_ZSt18_Rb_tree_decrementPKSt18_Rb_tree_node_base",
      "_ZSt18_Rb_tree_incrementPSt18_Rb_tree_node_base", "_ZSt18_Rb_tree_incrementPKSt18_Rb_tree_node_base",
      "_ZSt29_Rb_tree_insert_and_rebalancebPSt18_Rb_tree_node_baseS0_RS_",
      "_ZSt28_Rb_tree_rebalance_for_erasePSt18_Rb_tree_node_baseRS_",
      // An unoptimised build (assertions on): the assertion failure, and std::allocator<char>'s
      // constructors and destructors, which libstdc++ instantiates out of line and an unoptimised
      // build calls instead of inlining.
      "__assert_fail", "_ZNSaIcEC1Ev", "_ZNSaIcEC2Ev", "_ZNSaIcEC1ERKS_", "_ZNSaIcEC2ERKS_",
      "_ZNSaIcED1Ev", "_ZNSaIcED2Ev",
  }) || is_failure_raiser(name) || is_sanitizer_import(name);
}

bool is_toolchain_function(std::string_view name) {
  return is_toolchain_initialiser(name) || is_sanitizer_function(name) ||
         matches(name, {"_init", "_fini", "deregister_tm_clones", "register_tm_clones",
                        "call_weak_fn", "__aarch64_cas*", "__aarch64_swp*", "__aarch64_ldadd*",
                        "__aarch64_ldclr*", "__aarch64_ldeor*", "__aarch64_ldset*"});
}

bool is_sanitized_build() {
#ifdef PELMO_AUDIT_SANITIZED
  return true;
#else
  return false;
#endif
}

bool is_toolchain_initialiser(std::string_view name) {
  return matches(name, {"frame_dummy", "__do_global_dtors_aux", "init_have_lse_atomics"}) ||
         is_sanitizer_function(name);
}

}  // namespace pelmo::audit
