#include "model-server/server/orn_json.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <cmath>
#include <fstream>
#include <sstream>

#include "model-server/decision/prompt.hpp"

namespace qx11::orn {

bool readJsonFile(const std::string& path, boost::json::value& value, std::string& error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = "cannot read " + path;
    return false;
  }
  std::stringstream buffer;
  buffer << in.rdbuf();
  if (in.bad()) {
    error = "cannot read " + path;
    return false;
  }
  boost::system::error_code ec;
  boost::json::value parsed = boost::json::parse(buffer.str(), ec);
  if (ec || !(parsed.is_object() || parsed.is_array())) {
    error = "invalid JSON in " + path;
    return false;
  }
  value = std::move(parsed);
  return true;
}

bool parseJsonObject(std::string_view text, boost::json::object& out) {
  boost::system::error_code ec;
  boost::json::value parsed = boost::json::parse(text, ec);
  if (ec || !parsed.is_object()) return false;
  out = std::move(parsed.as_object());
  return true;
}

bool utf8Of(const boost::json::value* value, std::string& out) {
  if (value == nullptr || !value->is_string()) return false;
  const boost::json::string& s = value->get_string();
  std::string text(s.data(), s.size());
  std::string why;
  // NUL is a valid JSON character; only the encoding itself is judged here.
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\0') text[i] = ' ';
  }
  if (!validUtf8(text, why)) return false;
  out.assign(s.data(), s.size());
  return true;
}

bool jsonNumber(const boost::json::value* value, double& out) {
  if (value == nullptr || !value->is_number()) return false;
  out = value->to_number<double>();
  return std::isfinite(out);
}

bool jsonPositiveInteger(const boost::json::value* value, double& out) {
  double d = 0;
  if (!jsonNumber(value, d) || d < 1 || std::floor(d) != d) return false;
  out = d;
  return true;
}

std::string lossyUtf8(std::string_view text) {
  std::string out;
  std::string why;
  size_t i = 0;
  while (i < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    const size_t len = c < 0x80 ? 1 : c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
    if (len != 0 && i + len <= text.size()) {
      std::string piece(text.substr(i, len));
      if (c == 0 || validUtf8(piece, why)) {
        out += piece;
        i += len;
        continue;
      }
    }
    out += "\xEF\xBF\xBD";
    ++i;
  }
  return out;
}

std::string jsonFromObject(const boost::json::value& value) {
  try {
    return boost::json::serialize(value);
  } catch (...) {
    return "{\"error\":\"response is not serializable\"}";
  }
}

bool jsonFlag(const boost::json::value* value) {
  if (value == nullptr) return false;
  if (value->is_bool()) return value->get_bool();
  if (value->is_number()) return value->to_number<double>() != 0;
  if (value->is_string()) {
    const auto& s = value->get_string();
    return !(s.empty() || s == "0" || s == "false" || s == "no");
  }
  return false;
}

}  // namespace qx11::orn
