#include "json_text.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <algorithm>

#include "app/settings/json_files.hpp"

namespace velinto::native::tools {

kc::Json sortedKeys(kc::Json value) {
  for (auto& item : value.items) item = sortedKeys(std::move(item));
  for (auto& member : value.members) member.second = sortedKeys(std::move(member.second));
  std::stable_sort(value.members.begin(), value.members.end(),
                   [](const kc::Json::Member& a, const kc::Json::Member& b) { return a.first < b.first; });
  return value;
}

std::string compactSortedJson(const kc::Json& value) { return kc::write_json_utf8_safe(sortedKeys(value)); }

std::string prettySortedJson(const kc::Json& value) {
  return settings::prettySortedJson(boost::json::parse(kc::write_json_utf8_safe(value)));
}

}  // namespace velinto::native::tools
