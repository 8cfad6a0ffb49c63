#include "json_text.hpp"

#include <boost/json.hpp>

#include <algorithm>
#include <string_view>
#include <vector>

namespace velinto::control {

namespace json = boost::json;

namespace {

void pretty(std::string& out, const json::value& v, int depth) {
  const std::string pad(static_cast<size_t>(depth) * 2, ' ');
  if (v.is_object()) {
    const auto& o = v.as_object();
    if (o.empty()) {
      out += "{\n\n" + pad + "}";
      return;
    }
    std::vector<std::string_view> keys;
    for (const auto& kv : o) keys.push_back(kv.key());
    std::sort(keys.begin(), keys.end());
    out += "{\n";
    for (size_t i = 0; i < keys.size(); ++i) {
      out += pad + "  " + json::serialize(json::string(keys[i])) + " : ";
      pretty(out, o.at(keys[i]), depth + 1);
      out += i + 1 < keys.size() ? ",\n" : "\n";
    }
    out += pad + "}";
  } else if (v.is_array()) {
    const auto& a = v.as_array();
    if (a.empty()) {
      out += "[\n\n" + pad + "]";
      return;
    }
    out += "[\n";
    for (size_t i = 0; i < a.size(); ++i) {
      out += pad + "  ";
      pretty(out, a[i], depth + 1);
      out += i + 1 < a.size() ? ",\n" : "\n";
    }
    out += pad + "]";
  } else {
    out += json::serialize(v);
  }
}

}  // namespace

std::string prettyJson(const json::value& v) {
  std::string out;
  pretty(out, v, 0);
  size_t pos = 0;
  while ((pos = out.find("\\/", pos)) != std::string::npos) out.replace(pos, 2, "/");
  return out;
}

}  // namespace velinto::control
