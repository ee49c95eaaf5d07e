// Run-time compilation: Program (an NVRTC program), ProgramOptions, the compiled Ptx and the
// CompileError of a failed compilation.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "gpu/common/unique_handle.h"
#include "gpu/nvrtc/result/error.h"
#include "gpu/nvrtc/sys/types.h"

namespace pelmo::gpu::nvrtc::safe {

using result::NvrtcError;

// Compile options; each is passed only when given.
struct ProgramOptions {
  std::optional<bool> ftz;        ///< "--ftz=true|false": flush denormals to zero
  std::optional<bool> prec_sqrt;  ///< "--prec-sqrt=true|false": IEEE-rounded square roots
  std::optional<bool> prec_div;   ///< "--prec-div=true|false": IEEE-rounded division
  std::optional<bool> fmad;       ///< "--fmad=true|false": contraction into fused multiply-adds
  // Adds "--fmad=true" when true (in addition to what `fmad` adds).
  std::optional<bool> force_fmad;
  std::optional<unsigned> maxrregcount;         ///< "--maxrregcount=N": registers per thread
  std::vector<std::string> include_paths;       ///< one "--include-path=P" each, in order
  std::optional<std::string> gpu_architecture;  ///< "--gpu-architecture=A", e.g. "compute_80"
  // Passed unchanged, after all of the above.
  std::vector<std::string> extra_options;

  // The option texts, in the order the compiler receives them.
  [[nodiscard]] std::vector<std::string> build() const;
};

/// The forms of a CompileError, one struct each.
namespace compile_error {
/// The program could not be created (compile_ptx).
struct CreationError {
  NvrtcError nvrtc;  ///< what nvrtcCreateProgram returned
};
/// The compiler rejected the source.
struct CompileError {
  NvrtcError nvrtc;                  ///< what nvrtcCompileProgram returned
  std::vector<std::string> options;  ///< the option texts it was given (ProgramOptions::build)
  std::string log;                   ///< the compiler's log
};
/// Fetching the compiler's log failed. Program::compile treats that as fatal, so it never
/// returns this form; it exists for callers building their own errors.
struct GetLogError {
  NvrtcError nvrtc;  ///< what the log query returned
};
/// The program compiled but its PTX could not be fetched.
struct GetPtxError {
  NvrtcError nvrtc;  ///< what the PTX query returned
};
/// Destroying the program failed. Program treats that as fatal, so it never returns this form.
struct DestroyError {
  NvrtcError nvrtc;  ///< what nvrtcDestroyProgram returned
};
}  // namespace compile_error

// One of the five ways a compilation can fail; each form is a struct of compile_error.
class CompileError : public std::variant<compile_error::CreationError, compile_error::CompileError,
                                         compile_error::GetLogError, compile_error::GetPtxError,
                                         compile_error::DestroyError> {
 public:
  /// The variant this class is (and can be visited as).
  using Forms = std::variant<compile_error::CreationError, compile_error::CompileError,
                             compile_error::GetLogError, compile_error::GetPtxError,
                             compile_error::DestroyError>;
  using Forms::Forms;

  /// This error as its variant, for std::visit and std::get_if.
  [[nodiscard]] const Forms& form() const noexcept { return *this; }
};

// E.g. GetPtxError(NvrtcError(NVRTC_ERROR_INVALID_PROGRAM)), or
// CompileError { nvrtc: NvrtcError(NVRTC_ERROR_COMPILATION), options: ["--ftz=true"], log: "..." }
// with the options and the log quoted like error descriptions.
[[nodiscard]] std::string to_string(const CompileError& error);
/// Writes to_string(error).
std::ostream& operator<<(std::ostream& out, const CompileError& error);

// Device code: a compiled image (zero-terminated text in memory), source text, or a file path.
class Ptx {
 public:
  /// A compiled image in memory, as the compiler returns it (zero-terminated).
  struct Image {
    std::vector<char> bytes;  ///< the image, its terminating zero included
  };
  /// PTX source text.
  struct Src {
    std::string text;  ///< the source
  };
  /// A file holding the code, read when it is used.
  struct File {
    std::filesystem::path path;  ///< where the file is
  };

  /// Code held as a compiled image (what Program::compile returns).
  [[nodiscard]] static Ptx from_image(std::vector<char> bytes) {
    return Ptx(Image{std::move(bytes)});
  }
  /// Code held as source text.
  [[nodiscard]] static Ptx from_src(std::string text) { return Ptx(Src{std::move(text)}); }
  /// Code named by a file path; nothing is read until the code is used.
  [[nodiscard]] static Ptx from_file(std::filesystem::path path) {
    return Ptx(File{std::move(path)});
  }

  // The code as text: an image up to its terminating zero (fatal unless it is UTF-8), a copy of
  // the source, or the whole file (fatal if it cannot be read).
  [[nodiscard]] std::string to_src() const;

  /// Which of the three forms the code is held in.
  [[nodiscard]] const std::variant<Image, Src, File>& form() const noexcept { return form_; }

 private:
  explicit Ptx(std::variant<Image, Src, File> form) : form_(std::move(form)) {}

  std::variant<Image, Src, File> form_;
};

/// An NVRTC program: created from source, consumed by compile. Move-only; destroying it (or
/// release) destroys the program, and a failure to do so is fatal.
class Program {
 public:
  // A program of `source` (named `name`, if given), without headers.
  [[nodiscard]] static std::expected<Program, NvrtcError> create(
      std::string_view source, std::optional<std::string_view> name = std::nullopt);

  Program(Program&&) noexcept = default;             ///< Takes over the program.
  Program& operator=(Program&&) noexcept = default;  ///< Destroys the held program first.
  ~Program() = default;

  // Compiles and consumes the program, which is destroyed before this returns on every path. A
  // failed compilation gives the options and the compiler's log; a failed log fetch, and an
  // option holding a zero byte, are fatal.
  [[nodiscard]] std::expected<Ptx, CompileError> compile(const ProgramOptions& options) &&;

  // Destroys the program now (if still held); a failure is fatal.
  void release() { handle_.reset(); }
  /// The raw program handle (null once released); still owned by this object.
  [[nodiscard]] sys::nvrtcProgram handle() const noexcept { return handle_.get(); }

 private:
  struct HandleTraits {
    using Handle = sys::nvrtcProgram;
    static constexpr std::string_view kDestroyFailure = "";
    static std::expected<void, NvrtcError> destroy(Handle program);
  };
  explicit Program(sys::nvrtcProgram handle) noexcept : handle_(handle) {}

  common::UniqueHandle<HandleTraits> handle_;
};

// Creates a program of `source` and compiles it; a program that cannot be created is a
// CreationError.
[[nodiscard]] std::expected<Ptx, CompileError> compile_ptx(std::string_view source,
                                                           const ProgramOptions& options = {});

}  // namespace pelmo::gpu::nvrtc::safe
