/*
 * Turns source text into PTX through the result layer and describes what went wrong. compile_ptx
 * creates a Program and consumes it in Program::compile, which builds the option texts, hands
 * their pointers to the compiler and then fetches the PTX or, after a rejection, the log. Ordinary
 * failures come back as a CompileError, while a log that cannot be fetched, a zero byte in an
 * option and unreadable code in Ptx::to_src panic.
 */
#include "gpu/nvrtc/safe/program.h"

#include <cstdio>

#include "common/panic.h"
#include "gpu/common/text.h"
#include "gpu/nvrtc/result/result.h"

namespace pelmo::gpu::nvrtc::safe {
namespace {

std::string flag(std::string_view name, bool value) {
  return std::string(name) + (value ? "true" : "false");
}

// The text of a library buffer: its bytes up to the first zero byte (all of them if none).
std::string_view text_of(const std::vector<char>& buffer) {
  const std::string_view bytes(buffer.data(), buffer.size());
  // Without a zero byte find gives npos, and substr then keeps everything: ".ver\0x" becomes
  // ".ver" and "ab" stays "ab". The result points into `buffer` and must not outlive it.
  return bytes.substr(0, bytes.find('\0'));
}

std::string single_field_form(std::string_view name, const NvrtcError& error) {
  std::string out(name);
  out += '(';
  out += to_string(error);
  out += ')';
  return out;
}

}  // namespace

std::vector<std::string> ProgramOptions::build() const {
  std::vector<std::string> options;
  // This tests whether the option was given, not its value: false still adds "--ftz=false", and
  // only an unset option adds nothing.
  if (ftz) options.push_back(flag("--ftz=", *ftz));
  if (prec_sqrt) options.push_back(flag("--prec-sqrt=", *prec_sqrt));
  if (prec_div) options.push_back(flag("--prec-div=", *prec_div));
  if (fmad) options.push_back(flag("--fmad=", *fmad));
  // Here false counts as unset. With fmad false and force_fmad true the compiler receives
  // "--fmad=false" and later "--fmad=true".
  if (force_fmad.value_or(false)) options.emplace_back("--fmad=true");
  if (maxrregcount) options.push_back("--maxrregcount=" + std::to_string(*maxrregcount));
  for (const std::string& path : include_paths) options.push_back("--include-path=" + path);
  if (gpu_architecture) options.push_back("--gpu-architecture=" + *gpu_architecture);
  options.insert(options.end(), extra_options.begin(), extra_options.end());
  return options;
}

std::string to_string(const CompileError& error) {
  // One overload per form: std::visit does not compile if a form of the variant has none.
  struct Printer {
    std::string operator()(const compile_error::CreationError& e) const {
      return single_field_form("CreationError", e.nvrtc);
    }
    std::string operator()(const compile_error::CompileError& e) const {
      std::string out = "CompileError { nvrtc: " + to_string(e.nvrtc) + ", options: [";
      for (std::size_t i = 0; i < e.options.size(); ++i) {
        if (i != 0) out += ", ";
        common::append_quoted(out, e.options[i]);
      }
      out += "], log: ";
      common::append_quoted(out, e.log);
      out += " }";
      return out;
    }
    std::string operator()(const compile_error::GetLogError& e) const {
      return single_field_form("GetLogError", e.nvrtc);
    }
    std::string operator()(const compile_error::GetPtxError& e) const {
      return single_field_form("GetPtxError", e.nvrtc);
    }
    std::string operator()(const compile_error::DestroyError& e) const {
      return single_field_form("DestroyError", e.nvrtc);
    }
  };
  return std::visit(Printer{}, error.form());
}

std::ostream& operator<<(std::ostream& out, const CompileError& error) {
  return out << to_string(error);
}

std::string Ptx::to_src() const {
  struct Reader {
    std::string operator()(const Image& image) const {
      const std::string_view text = text_of(image.bytes);
      // Only the bytes before the first zero are checked, since only they are returned.
      if (!common::is_well_formed_utf8(text)) {
        panic("Unable to convert bytes to str.: the compiled image is not valid UTF-8");
      }
      return std::string(text);
    }
    std::string operator()(const Src& src) const { return src.text; }
    std::string operator()(const File& file) const {
      // stdio reports read errors (a directory, an I/O error) that a stream would hide.
      std::FILE* in = std::fopen(file.path.c_str(), "rb");
      if (in == nullptr) panic("Unable to read ptx from file.: cannot open " + file.path.string());
      std::string content;
      char chunk[4096];
      std::size_t got = 0;
      while ((got = std::fread(chunk, 1, sizeof chunk, in)) > 0) content.append(chunk, got);
      // fread returns 0 at the end of the file and on an error alike; ferror tells them apart and
      // has to be asked before fclose ends the stream. The panic waits until after fclose so that
      // the file is not left open.
      const bool failed = std::ferror(in) != 0;
      std::fclose(in);
      if (failed) panic("Unable to read ptx from file.: cannot read " + file.path.string());
      return content;
    }
  };
  return std::visit(Reader{}, form_);
}

std::expected<void, NvrtcError> Program::HandleTraits::destroy(Handle program) {
  return result::destroy_program(program);
}

std::expected<Program, NvrtcError> Program::create(std::string_view source,
                                                   std::optional<std::string_view> name) {
  auto program = result::create_program(source, name);
  if (!program) return std::unexpected(program.error());
  return Program(*program);
}

std::expected<Ptx, CompileError> Program::compile(const ProgramOptions& options) && {
  // Moving into a local takes the program from the caller at once, and the local destroys it if a
  // panic unwinds through this function.
  Program program = std::move(*this);
  std::vector<std::string> texts = options.build();
  std::vector<const char*> pointers;
  pointers.reserve(texts.size());
  for (const std::string& text : texts) {
    // The compiler reads an option only up to its first zero byte, so "-DA\0B" would silently
    // arrive as "-DA".
    if (text.find('\0') != std::string::npos) panic("A compile option contains a zero byte");
    // The pointer refers to the string inside `texts`, which must not be changed or moved from
    // until the compiler call has returned.
    pointers.push_back(text.c_str());
  }

  if (auto compiled = result::compile_program(program.handle(), pointers); !compiled) {
    // The log belongs to the program, so it has to be fetched before the release below.
    auto log = result::get_program_log(program.handle());
    if (!log) panic(to_string(log.error()));
    program.release();
    // The compiler is done with `pointers` by now, so the texts can be moved into the error.
    return std::unexpected(CompileError(compile_error::CompileError{
        compiled.error(), std::move(texts), std::string(text_of(*log))}));
  }
  auto ptx = result::get_ptx(program.handle());
  // get_ptx has already copied the image into its own buffer, so one release serves success and
  // failure. If destroying fails, that panic takes the place of either result.
  program.release();
  if (!ptx) return std::unexpected(CompileError(compile_error::GetPtxError{ptx.error()}));
  return Ptx::from_image(std::move(*ptx));
}

std::expected<Ptx, CompileError> compile_ptx(std::string_view source,
                                             const ProgramOptions& options) {
  auto program = Program::create(source);
  if (!program) return std::unexpected(CompileError(compile_error::CreationError{program.error()}));
  // compile can be called only on an rvalue, hence the move: the program is used up by it.
  return std::move(*program).compile(options);
}

}  // namespace pelmo::gpu::nvrtc::safe
