#include "plugin/hyperparameters.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <utility>

namespace pelmo::plugin {
namespace {

using nlohmann::json;

bool is_json_whitespace(std::uint8_t b) { return b == ' ' || b == '\t' || b == '\n' || b == '\r'; }

// Line and column of the byte at `offset`, counted the way the JSON reader counts them in its own
// messages: lines are ended by line feeds, columns count bytes from 1.
std::string position_of(std::span<const std::uint8_t> text, std::size_t offset) {
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return "line " + std::to_string(line) + ", column " + std::to_string(offset - line_start + 1);
}

// Offset of the bracket that opens nesting level `level`, for a text that the reader has accepted
// up to that bracket (so strings are well formed there).
std::size_t offset_of_level(std::span<const std::uint8_t> text, std::size_t level) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const std::uint8_t b = text[i];
    if (in_string) {
      if (b == '\\') {
        ++i;
      } else if (b == '"') {
        in_string = false;
      }
    } else if (b == '"') {
      in_string = true;
    } else if (b == '{' || b == '[') {
      if (++depth == level) return i;
    } else if (b == '}' || b == ']') {
      --depth;
    }
  }
  return text.size();
}

// Builds the document through the reader's own DOM builder and refuses a container that would
// open a level beyond the limit before anything of it is built.
class DepthLimitedBuilder {
 public:
  explicit DepthLimitedBuilder(json& root) : dom_(root, /*allow_exceptions_=*/false) {}

  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  bool number_integer(json::number_integer_t v) { return dom_.number_integer(v); }
  bool number_unsigned(json::number_unsigned_t v) { return dom_.number_unsigned(v); }
  bool number_float(json::number_float_t v, const json::string_t& s) {
    return dom_.number_float(v, s);
  }
  bool string(json::string_t& v) { return dom_.string(v); }
  bool binary(json::binary_t& v) { return dom_.binary(v); }
  bool start_object(std::size_t n) { return open() && dom_.start_object(n); }
  bool key(json::string_t& k) { return dom_.key(k); }
  bool end_object() {
    --depth_;
    return dom_.end_object();
  }
  bool start_array(std::size_t n) { return open() && dom_.start_array(n); }
  bool end_array() {
    --depth_;
    return dom_.end_array();
  }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& e) {
    reader_message_ = e.what();
    error_position_ = position;
    return false;
  }

  bool too_deep() const { return too_deep_; }
  std::optional<std::string>& reader_message() { return reader_message_; }
  // Bytes the reader had consumed when it failed.
  std::size_t error_position() const { return error_position_; }

 private:
  bool open() {
    if (depth_ == kMaxNesting) {
      too_deep_ = true;
      return false;
    }
    ++depth_;
    return true;
  }

  nlohmann::detail::json_sax_dom_parser<json> dom_;
  std::size_t depth_ = 0;
  bool too_deep_ = false;
  std::optional<std::string> reader_message_;
  std::size_t error_position_ = 0;
};

// The reader quotes the token it failed on ("last read: '...'", "number overflow parsing
// '...'"), however long it is; a quoted part beyond kMaxQuotedBytes keeps its start and says how
// long it was, so a report stays short while its line and column still point at the token.
constexpr std::size_t kMaxQuotedBytes = 40;

std::string shorten_quoted(const std::string& message) {
  std::string out;
  std::size_t at = 0;
  while (true) {
    const std::size_t open = message.find('\'', at);
    const std::size_t close =
        open == std::string::npos ? std::string::npos : message.find('\'', open + 1);
    if (close == std::string::npos) return out + message.substr(at);
    const std::size_t length = close - open - 1;
    out += message.substr(at, open + 1 - at);
    if (length > kMaxQuotedBytes) {
      out += message.substr(open + 1, kMaxQuotedBytes) + "...' (" + std::to_string(length) +
             " bytes)";
    } else {
      out += message.substr(open + 1, length + 1);
    }
    at = close + 1;
  }
}

std::unexpected<HyperparameterError> refuse(std::string message) {
  return std::unexpected(HyperparameterError{std::move(message)});
}

}  // namespace

std::expected<HyperparameterMap, HyperparameterError> parse_hyperparameters(
    std::span<const std::uint8_t> text) {
  // The first byte after the whitespace decides whether the top-level value is an object; this
  // also refuses a leading byte-order mark, which the reader would otherwise skip.
  std::size_t first = 0;
  while (first < text.size() && is_json_whitespace(text[first])) ++first;
  if (first < text.size() && text[first] != '{') {
    return refuse("expected an object as the top-level value at " + position_of(text, first));
  }

  json root;
  {
    DepthLimitedBuilder builder(root);
    // A present text of capacity 0 may come with a null address.
    static constexpr std::uint8_t kNothing = 0;
    const std::uint8_t* begin = text.empty() ? &kNothing : text.data();
    const bool accepted = json::sax_parse(begin, begin + text.size(), &builder,
                                          json::input_format_t::json, /*strict=*/true);
    if (!accepted) {
      if (builder.too_deep()) {
        return refuse("nesting deeper than " + std::to_string(kMaxNesting) + " levels at " +
                      position_of(text, offset_of_level(text, kMaxNesting + 1)));
      }
      std::string message =
          shorten_quoted(std::move(builder.reader_message()).value_or("malformed JSON text"));
      // Syntax errors carry their position; range errors (a number too large) do not.
      if (message.find(" at line ") == std::string::npos) {
        const std::size_t consumed = std::min(builder.error_position(), text.size());
        message += " at " + position_of(text, consumed == 0 ? 0 : consumed - 1);
      }
      return refuse(std::move(message));
    }
  }
  // The reader takes a NUL byte for the end of the input, so a text that goes on after one was
  // accepted without its rest; a NUL anywhere else would have been refused already.
  if (const void* nul = std::memchr(text.data(), 0, text.size())) {
    const auto offset =
        static_cast<std::size_t>(static_cast<const std::uint8_t*>(nul) - text.data());
    return refuse("trailing characters at " + position_of(text, offset));
  }
  return std::move(*root.get_ptr<json::object_t*>());
}

}  // namespace pelmo::plugin
