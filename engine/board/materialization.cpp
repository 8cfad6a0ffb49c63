#include "engine/board/materialization.hpp"

#include "engine/board/canonical_json.hpp"
#include "engine/board/private_files.hpp"
#include "engine/records/codec.hpp"

#include <algorithm>
#include <vector>

namespace brisel::board {

namespace {

using records::Value;

std::optional<std::string_view> payload_key(std::string_view type) {
  if (type == "device_label") return "label";
  if (type == "issues_replace") return "issues";
  if (type == "inventory_replace") return "workspaces";
  return std::nullopt;
}

}  // namespace

base::Result<std::string> canonical_text(const Value& value) {
  auto text = canonical_encode(value);
  if (!canonical_ok(text)) return board_failure(std::get<1>(text));
  return std::move(std::get<0>(text));
}

base::Result<std::optional<std::pair<std::string, std::string>>> materialization_of(const Value& operation) {
  const Value& type = operation["type"];
  if (!type.is_string()) return board_failure("Materialization type absent");
  auto key = payload_key(type.as_string());
  if (!key) return std::optional<std::pair<std::string, std::string>>();
  auto text = canonical_text(operation[*key]);
  if (!text) return text.error();
  return std::optional<std::pair<std::string, std::string>>(std::pair{type.as_string(), std::move(*text)});
}

base::Result<std::optional<std::string>> current_materialization(base::sqlite::Database& db, std::string_view type) {
  {
    auto st = db.prepare(
        "SELECT j.value FROM snapshots s,json_each(s.body,'$.operations') j WHERE s.published=0 AND "
        "json_extract(j.value,'$.type')=? ORDER BY s.rowid DESC LIMIT 1");
    if (!st) return board_failure(st.error().message);
    if (auto r = st->bind_all(type); !r) return board_failure(r.error().message);
    auto row = st->step();
    if (!row) return board_failure(row.error().message);
    if (*row) {
      auto op = records::parse_value(st->column_text(0));
      if (!op) return board_failure(op.error().message);
      auto m = materialization_of(*op);
      if (!m) return m.error();
      if (!*m) return std::optional<std::string>();
      return std::optional<std::string>((*m)->second);
    }
  }
  auto st = type == "inventory_replace" ? db.prepare("SELECT json FROM inventory")
                                        : db.prepare("SELECT json FROM materialization WHERE name=?");
  if (!st) return board_failure(st.error().message);
  if (type != "inventory_replace") {
    if (auto r = st->bind_all(type); !r) return board_failure(r.error().message);
  }
  auto row = st->step();
  if (!row) return board_failure(row.error().message);
  if (!*row) return std::optional<std::string>();
  return std::optional<std::string>(st->column_text(0));
}

base::Result<std::string> publication_identity(std::string_view type, std::string_view value) {
  auto parsed = records::parse_value(value);
  if (!parsed) return board_failure(parsed.error().message);
  if (type != "issues_replace") return canonical_text(*parsed);
  if (!parsed->is_array()) return board_failure("Issues materialization must be array");
  std::vector<std::string> texts;
  for (const Value& issue : parsed->as_array()) {
    if (!issue.is_object()) return board_failure("Issue must be object");
    Value::Object kept;
    for (const auto& member : issue.as_object())
      if (member.first != "firstObservedAt" && member.first != "lastObservedAt") kept.push_back(member);
    auto text = canonical_text(Value(std::move(kept)));
    if (!text) return text.error();
    texts.push_back(std::move(*text));
  }
  std::sort(texts.begin(), texts.end());
  Value::Array sorted;
  for (auto& t : texts) sorted.emplace_back(std::move(t));
  return canonical_text(Value(std::move(sorted)));
}

base::Result<bool> same_publication_identity(std::string_view type, std::string_view a, std::string_view b) {
  auto ia = publication_identity(type, a);
  if (!ia) return ia.error();
  auto ib = publication_identity(type, b);
  if (!ib) return ib.error();
  return *ia == *ib;
}

}  // namespace brisel::board
