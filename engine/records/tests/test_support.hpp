// Helpers shared by the record tests: decode a text and say what came out.
#pragma once

#include "engine/records/codec.hpp"

#include <string>
#include <string_view>

namespace brisel::records::testing {

// The compact text of the record decoded from `text`, or its error message.
template <typename T>
std::string through_text(std::string_view text) {
  auto r = decode_text<T>(text);
  return r ? encode_text(*r) : r.error().message;
}

// The same, decoding from the JSON value of `text`.
template <typename T>
std::string through_value(std::string_view text) {
  auto v = parse_value(text);
  if (!v) return "parse: " + v.error().message;
  auto r = decode_value<T>(*v);
  return r ? encode_text(*r) : r.error().message;
}

// Text written from the record's JSON value (members in key order).
template <typename T>
std::string value_text(std::string_view text) {
  auto r = decode_text<T>(text);
  return r ? to_text(encode_value(*r)) : r.error().message;
}

}  // namespace brisel::records::testing
