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
  std::optional<bool> ftz;
  std::optional<bool> prec_sqrt;
  std::optional<bool> prec_div;
  std::optional<bool> fmad;
  // Adds "--fmad=true" when true (in addition to what `fmad` adds).
  std::optional<bool> force_fmad;
  std::optional<unsigned> maxrregcount;
  std::vector<std::string> include_paths;
  std::optional<std::string> gpu_architecture;
  // Passed unchanged, after all of the above.
  std::vector<std::string> extra_options;

  // The option texts, in the order the compiler receives them.
  [[nodiscard]] std::vector<std::string> build() const;
};

namespace compile_error {
struct CreationError {
  NvrtcError nvrtc;
};
struct CompileError {
  NvrtcError nvrtc;
  std::vector<std::string> options;
  std::string log;
};
struct GetLogError {
  NvrtcError nvrtc;
};
struct GetPtxError {
  NvrtcError nvrtc;
};
struct DestroyError {
  NvrtcError nvrtc;
};
}  // namespace compile_error

// One of the five ways a compilation can fail; each form is a struct of compile_error.
class CompileError : public std::variant<compile_error::CreationError, compile_error::CompileError,
                                         compile_error::GetLogError, compile_error::GetPtxError,
                                         compile_error::DestroyError> {
 public:
  using Forms = std::variant<compile_error::CreationError, compile_error::CompileError,
                             compile_error::GetLogError, compile_error::GetPtxError,
                             compile_error::DestroyError>;
  using Forms::Forms;

  [[nodiscard]] const Forms& form() const noexcept { return *this; }
};

// E.g. GetPtxError(NvrtcError(NVRTC_ERROR_INVALID_PROGRAM)), or
// CompileError { nvrtc: NvrtcError(NVRTC_ERROR_COMPILATION), options: ["--ftz=true"], log: "..." }
// with the options and the log quoted like error descriptions.
[[nodiscard]] std::string to_string(const CompileError& error);
std::ostream& operator<<(std::ostream& out, const CompileError& error);

// Device code: a compiled image (zero-terminated text in memory), source text, or a file path.
class Ptx {
 public:
  struct Image {
    std::vector<char> bytes;
  };
  struct Src {
    std::string text;
  };
  struct File {
    std::filesystem::path path;
  };

  [[nodiscard]] static Ptx from_image(std::vector<char> bytes) {
    return Ptx(Image{std::move(bytes)});
  }
  [[nodiscard]] static Ptx from_src(std::string text) { return Ptx(Src{std::move(text)}); }
  [[nodiscard]] static Ptx from_file(std::filesystem::path path) {
    return Ptx(File{std::move(path)});
  }

  // The code as text: an image up to its terminating zero (fatal unless it is UTF-8), a copy of
  // the source, or the whole file (fatal if it cannot be read).
  [[nodiscard]] std::string to_src() const;

  [[nodiscard]] const std::variant<Image, Src, File>& form() const noexcept { return form_; }

 private:
  explicit Ptx(std::variant<Image, Src, File> form) : form_(std::move(form)) {}

  std::variant<Image, Src, File> form_;
};

class Program {
 public:
  // A program of `source` (named `name`, if given), without headers.
  [[nodiscard]] static std::expected<Program, NvrtcError> create(
      std::string_view source, std::optional<std::string_view> name = std::nullopt);

  Program(Program&&) noexcept = default;
  Program& operator=(Program&&) noexcept = default;
  ~Program() = default;

  // Compiles and consumes the program, which is destroyed before this returns on every path. A
  // failed compilation gives the options and the compiler's log; a failed log fetch, and an
  // option holding a zero byte, are fatal.
  [[nodiscard]] std::expected<Ptx, CompileError> compile(const ProgramOptions& options) &&;

  // Destroys the program now (if still held); a failure is fatal.
  void release() { handle_.reset(); }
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
