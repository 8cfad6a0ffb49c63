#include "tool_arguments.hpp"

#include <cmath>

#include "base/utf8.hpp"

namespace velinto::native::tools {

std::optional<std::string> stringArgument(const kc::Json& args, std::string_view key) {
  const kc::Json* v = args.find(key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->text;
}

std::optional<std::string> nonEmptyString(const kc::Json& args, std::string_view key) {
  auto s = stringArgument(args, key);
  if (!s || s->empty()) return std::nullopt;
  return s;
}

bool boolArgument(const kc::Json& args, std::string_view key, bool fallback) {
  const kc::Json* v = args.find(key);
  return v && v->is_bool() ? v->is_true() : fallback;
}

std::optional<std::int64_t> integerArgument(const kc::Json& args, std::string_view key) {
  const kc::Json* v = args.find(key);
  if (!v) return std::nullopt;
  if (v->is_bool()) return v->is_true() ? 1 : 0;
  if (!v->is_number() || std::isnan(v->number)) return std::nullopt;
  const double d = std::trunc(v->number);
  if (d >= 9.2e18) return INT64_MAX;
  if (d <= -9.2e18) return INT64_MIN;
  return static_cast<std::int64_t>(d);
}

std::int64_t clampedInteger(const kc::Json& args, std::string_view key, std::int64_t fallback, std::int64_t low,
                            std::int64_t high) {
  const auto v = integerArgument(args, key);
  if (!v) return fallback;
  return *v < low ? low : *v > high ? high : *v;
}

std::string trimmedText(std::string_view text) {
  constexpr std::string_view kBlank = " \t\n\r\v\f";
  const auto first = text.find_first_not_of(kBlank);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(kBlank);
  return std::string(text.substr(first, last - first + 1));
}

std::string lossyPrefix(std::string_view bytes, std::size_t cap) { return base::utf8::lossy(bytes.substr(0, cap)); }

}  // namespace velinto::native::tools
