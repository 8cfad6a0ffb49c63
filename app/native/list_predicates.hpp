// The small fixed tests that neighbouring code runs over lists of JSON objects: which
// kind of local model server a listing comes from (local server discovery), entries by
// id, the first model-definition line of a modelfile, header names, and the strings under
// one key. One predicate each, so every caller decides alike. A member counts as a string
// only when it is a JSON string; comparisons are exact.
//
//   if (ListPredicates::hasDigestAndSize(models)) probeOllama();
//   auto ids = ListPredicates::stringValues(models, "id");
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.hpp"

namespace velinto::native::ListPredicates {

using List = std::vector<const kc::Json*>;

// Some object has a list of strings under "capabilities" and under "input_modalities".
bool hasCapabilityLists(const List& list);
// Some object's "owned_by" is "mlx-serve" or "exo".
bool ownedByMlxServerOrExo(const List& list);
// Some object has a string "digest" and a numeric "size".
bool hasDigestAndSize(const List& list);
// Some object has "created" equal to the integer 1 and a string "owned_by".
bool hasPlaceholderCreationTime(const List& list);
// Some object has a string under `key`.
bool hasStringUnder(const List& list, std::string_view key);
// Some object's "owned_by" is exactly `owner` ("omlx", "llamacpp", "osaurus", "vllm-mlx",
// "mtplx", "exo").
bool ownedBy(const List& list, std::string_view owner);
// Some object's "object" is "model_permission" and its "id" is "placeholder".
bool hasPlaceholderPermission(const List& list);

// The first object whose "id" is the string `id`.
const kc::Json* entryWithId(const List& list, std::string_view id);
// With an id as above; without one, the first object that has no string "id".
const kc::Json* entryWithOptionalId(const List& list, const std::optional<std::string>& id);
// The first line that starts with "FROM ".
std::optional<std::string> firstModelDefinitionLine(const std::vector<std::string>& lines);
// The header names in lower case, in the map's order.
std::vector<std::string> lowerCasedHeaderNames(const std::map<std::string, std::string>& headers);
// The strings under `key`, in list order; objects without a string there are skipped.
std::vector<std::string> stringValues(const List& list, std::string_view key);

}  // namespace velinto::native::ListPredicates
