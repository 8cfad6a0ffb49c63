#include "app/workspace/executor_bindings.hpp"

#include <boost/json.hpp>

namespace velinto::workspace {
namespace json = boost::json;

namespace {

std::optional<json::object> storedObject(const settings::DefaultsStore& defaults) {
  auto text = defaults.jsonText(ExecutorBindingStore::kKey);
  if (!text) return std::nullopt;
  std::error_code ec;
  json::value value = json::parse(*text, ec);
  if (ec || !value.is_object()) return std::nullopt;
  return value.get_object();
}

std::optional<std::string> optionalText(const json::object& o, const char* key) {
  auto* v = o.if_contains(key);
  if (!v || !v->is_string()) return std::nullopt;
  return std::string(v->get_string());
}

}  // namespace

std::optional<ExecutorBinding> ExecutorBindingStore::binding(const base::Uuid& tab) const {
  auto object = storedObject(defaults_);
  if (!object) return std::nullopt;
  auto* entry = object->if_contains(tab.str_upper());
  if (!entry || !entry->is_object()) return std::nullopt;
  const auto& o = entry->get_object();
  auto kind = optionalText(o, "kind");
  auto session = optionalText(o, "externalSessionId");
  if (!kind || !session) return std::nullopt;  // not a binding this app wrote
  return ExecutorBinding{*kind,
                         *session,
                         optionalText(o, "cwd").value_or(""),
                         optionalText(o, "zuziSurfaceId"),
                         optionalText(o, "title").value_or(""),
                         optionalText(o, "sessionFilePath")};
}

void ExecutorBindingStore::save(const ExecutorBinding& b, const base::Uuid& tab) {
  json::object object = storedObject(defaults_).value_or(json::object{});
  json::object entry{{"kind", b.kind}, {"externalSessionId", b.externalSessionId}, {"cwd", b.cwd}, {"title", b.title}};
  if (b.zuziSurfaceId) entry["zuziSurfaceId"] = *b.zuziSurfaceId;
  if (b.sessionFilePath) entry["sessionFilePath"] = *b.sessionFilePath;
  object[tab.str_upper()] = std::move(entry);
  defaults_.setJsonText(kKey, json::serialize(object));
}

void ExecutorBindingStore::remove(const base::Uuid& tab) {
  auto object = storedObject(defaults_);
  if (!object || !object->erase(tab.str_upper())) return;
  defaults_.setJsonText(kKey, json::serialize(*object));
}

}  // namespace velinto::workspace
