#include "challenges/vector_search/decode_error.h"

#include <nlohmann/json.hpp>

namespace pelmo::challenges::vector_search {
namespace {

// Describes a JSON value the way the refusal names it: its kind and, for scalars, the value.
std::string describe(const nlohmann::json& value) {
  using Kind = nlohmann::json::value_t;
  // Text from the outside may hold invalid UTF-8; the refusal must still be printable.
  auto dump = [&] { return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); };
  switch (value.type()) {
    case Kind::null:
      return "null";
    case Kind::boolean:
      return "boolean `" + dump() + "`";
    case Kind::number_integer:
    case Kind::number_unsigned:
      return "integer `" + dump() + "`";
    case Kind::number_float:
      return "floating point `" + dump() + "`";
    case Kind::string:
      return "string " + dump();
    case Kind::array:
      return "sequence";
    case Kind::object:
      return "map";
    case Kind::binary:
      return "byte array";
    case Kind::discarded:
      break;
  }
  return "discarded value";
}

}  // namespace

DecodeError invalid_type(const nlohmann::json& value, std::string_view expected) {
  return DecodeError{"invalid type: " + describe(value) + ", expected " + std::string(expected)};
}

}  // namespace pelmo::challenges::vector_search
