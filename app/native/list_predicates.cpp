#include "list_predicates.hpp"

#include <algorithm>
#include <cctype>

#include "journal_format.hpp"

namespace velinto::native::ListPredicates {
namespace {

const std::string* text(const kc::Json& object, std::string_view key) { return stringMember(object, key); }

bool isStringList(const kc::Json* v) {
  return v && v->is_array() && std::all_of(v->items.begin(), v->items.end(), [](const kc::Json& i) { return i.is_string(); });
}

template <class Test>
bool some(const List& list, Test test) {
  return std::any_of(list.begin(), list.end(), [&](const kc::Json* e) { return e && test(*e); });
}

}  // namespace

bool hasCapabilityLists(const List& list) {
  return some(list, [](const kc::Json& e) {
    return isStringList(lastMember(e, "capabilities")) && isStringList(lastMember(e, "input_modalities"));
  });
}

bool ownedBy(const List& list, std::string_view owner) {
  return some(list, [&](const kc::Json& e) {
    const std::string* o = text(e, "owned_by");
    return o && *o == owner;
  });
}

bool ownedByMlxServerOrExo(const List& list) { return ownedBy(list, "mlx-serve") || ownedBy(list, "exo"); }

bool hasDigestAndSize(const List& list) {
  return some(list, [](const kc::Json& e) {
    const kc::Json* size = lastMember(e, "size");
    return text(e, "digest") && size && size->is_number();
  });
}

bool hasPlaceholderCreationTime(const List& list) {
  return some(list, [](const kc::Json& e) {
    const kc::Json* created = lastMember(e, "created");
    return created && created->is_number() && created->number == 1 && text(e, "owned_by");
  });
}

bool hasStringUnder(const List& list, std::string_view key) {
  return some(list, [&](const kc::Json& e) { return text(e, key) != nullptr; });
}

bool hasPlaceholderPermission(const List& list) {
  return some(list, [](const kc::Json& e) {
    const std::string* object = text(e, "object");
    const std::string* id = text(e, "id");
    return object && *object == "model_permission" && id && *id == "placeholder";
  });
}

const kc::Json* entryWithId(const List& list, std::string_view id) {
  for (const kc::Json* e : list) {
    if (const std::string* v = e ? text(*e, "id") : nullptr; v && *v == id) return e;
  }
  return nullptr;
}

const kc::Json* entryWithOptionalId(const List& list, const std::optional<std::string>& id) {
  if (id) return entryWithId(list, *id);
  for (const kc::Json* e : list) {
    if (e && !text(*e, "id")) return e;
  }
  return nullptr;
}

std::optional<std::string> firstModelDefinitionLine(const std::vector<std::string>& lines) {
  for (const auto& line : lines)
    if (line.rfind("FROM ", 0) == 0) return line;
  return std::nullopt;
}

std::vector<std::string> lowerCasedHeaderNames(const std::map<std::string, std::string>& headers) {
  std::vector<std::string> out;
  for (const auto& [name, value] : headers) {
    std::string lowered = name;
    for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    out.push_back(std::move(lowered));
  }
  return out;
}

std::vector<std::string> stringValues(const List& list, std::string_view key) {
  std::vector<std::string> out;
  for (const kc::Json* e : list)
    if (const std::string* v = e ? text(*e, key) : nullptr) out.push_back(*v);
  return out;
}

}  // namespace velinto::native::ListPredicates
