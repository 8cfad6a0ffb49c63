#include "planners/salience.hpp"

#include <algorithm>

#include "json/json.hpp"
#include "platform/platform.hpp"

namespace kc {

namespace {
Json num(std::int64_t v) { return Json::number_value(static_cast<double>(v)); }
}  // namespace

bool read_scores(const Json* doc, SalienceScores& out, Error& error) {
  if (!doc || doc->is_null()) return true;
  if (!doc->is_object()) {
    error.set("invalid_salience", "salience scores must be a JSON object");
    return false;
  }
  const Json* entries = doc->find("entries");
  const Json* tools = doc->find("tools");
  if (entries && entries->is_object()) {
    for (const auto& m : entries->members) {
      if (m.second.is_number()) out.entries[m.first] = m.second.number;
    }
  }
  if (tools && tools->is_object()) {
    for (const auto& m : tools->members) {
      if (m.second.is_number()) out.tools[lowercase(m.first)] = m.second.number;
    }
  }
  if (const Json* v = doc->find("keepThreshold"); v && v->is_number()) out.keep_threshold = v->number;
  if (const Json* v = doc->find("force"); v && v->is_bool()) out.force = v->boolean != 0;
  if (const Json* v = doc->find("leafId"); v && v->is_string()) out.leaf_id = v->text;
  if (const Json* v = doc->find("focus"); v && v->is_string()) out.focus = v->text;
  if (const Json* v = doc->find("systemPromptTokens"); v && v->is_number()) {
    out.system_prompt_tokens = std::max<std::int64_t>(0, round_half_away(v->number));
  }
  if (const Json* v = doc->find("includeWorkSnapshot"); v && v->is_bool()) out.include_work_snapshot = v->boolean != 0;
  if (!entries && !tools) {
    for (const auto& m : doc->members) {
      if (!m.second.is_number() || m.first == "keepThreshold" || m.first == "systemPromptTokens") continue;
      out.entries[m.first] = m.second.number;
    }
  }
  return true;
}

bool is_message_type(std::string_view type) {
  for (auto t : kMessageTypes) {
    if (t == type) return true;
  }
  return false;
}

bool is_system_message_entry(const Json& entry) {
  if (string_field(entry, "type", "") != "message") return false;
  const Json* msg = entry.find("message");
  return msg && msg->is_object() && string_field(*msg, "role", "") == "system";
}

std::string entry_id(const Json& entry) { return string_field(entry, "id", ""); }

std::string entry_role(const Json& entry) {
  if (string_field(entry, "type", "") != "message") return std::string();
  const Json* msg = entry.find("message");
  return msg && msg->is_object() ? string_field(*msg, "role", "") : std::string();
}

std::string tool_name_of(const Json& message) { return string_field(message, "toolName", "tool"); }

bool resolve_edit(const std::unordered_map<std::string, const Json*>& edits, const std::string& id,
                  const Json** replacement) {
  *replacement = nullptr;
  if (id.empty()) return true;
  auto it = edits.find(id);
  if (it == edits.end()) return true;
  const Json* rep = it->second->find("replacement");
  if (!rep || rep->is_null()) return false;
  if (rep->is_object()) *replacement = rep->find("content");
  return true;
}

double score_for(const SalienceScores& scores, const std::string& id, const std::string& tool_name) {
  double score = -1;
  auto it = scores.entries.find(id);
  if (it != scores.entries.end()) score = std::max(it->second, -1.0);
  if (!tool_name.empty()) {
    auto t = scores.tools.find(lowercase(tool_name));
    if (t != scores.tools.end()) score = std::max(score, t->second);
  }
  return score;
}

std::string trim(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  std::size_t b = 0, e = s.size();
  while (b < e && ws(s[b])) ++b;
  while (e > b && ws(s[e - 1])) --e;
  return std::string(s.substr(b, e - b));
}

void note_file_tool_call(SummarizedFacts& facts, const std::string& name, const std::string& path) {
  facts.tool_call_index.push_back(name + " " + excerpt_bytes(path, 200));
  if (name == "read" || name == "fast_read") facts.read_files.insert(path);
  if (name == "write" || name == "fast_write" || name == "edit") facts.modified_files.insert(path);
}

std::string excerpt_bytes(std::string_view s, std::uint64_t cap) {
  if (s.size() <= cap) return std::string(s);
  std::uint64_t head = std::max<std::uint64_t>(2 * cap / 3, 32);
  std::uint64_t tail = std::max<std::uint64_t>(cap / 3, 16);
  return utf8_excerpt(s, head, tail);
}

void extract_string_set(const Json* value, std::set<std::string>& out) {
  if (!value || !value->is_array()) return;
  for (const Json& item : value->items) {
    if (item.is_string() && !item.text.empty()) out.insert(item.text);
  }
}

ActiveSpanInfo collect_active_span(const std::vector<ResolvedEntry>& branch) {
  ActiveSpanInfo span;
  span.compaction_index = branch.size();
  for (std::size_t i = 0; i < branch.size(); ++i) {
    const Json& e = branch[i].entry;
    if (string_field(e, "type", "") != "compaction") continue;
    span.has_compaction = true;
    span.compaction_index = i;
    span.v2_state = nullptr;
    span.previous_summary = string_field(e, "summary", "");
    span.first_kept_entry_id = string_field(e, "firstKeptEntryId", "");
    const Json* details = e.find("details");
    if (details && details->is_object()) {
      extract_string_set(details->find("readFiles"), span.read_files);
      extract_string_set(details->find("modifiedFiles"), span.modified_files);
      const Json* v2 = details->find("v2State");
      if (v2 && v2->is_object()) span.v2_state = v2;
    }
  }
  if (span.has_compaction) {
    bool keeping = false;
    for (std::size_t i = 0; i < span.compaction_index; ++i) {
      if (!keeping && !span.first_kept_entry_id.empty() && entry_id(branch[i].entry) == span.first_kept_entry_id) {
        keeping = true;
      }
      if (keeping && !is_system_message_entry(branch[i].entry)) span.active.push_back(i);
    }
    for (std::size_t i = span.compaction_index + 1; i < branch.size(); ++i) {
      if (!is_system_message_entry(branch[i].entry)) span.active.push_back(i);
    }
  } else {
    for (std::size_t i = 0; i < branch.size(); ++i) {
      if (!is_system_message_entry(branch[i].entry)) span.active.push_back(i);
    }
  }
  for (std::uint64_t pos : span.active) {
    const Json& e = branch[pos].entry;
    if (string_field(e, "type", "") != "context_edit") continue;
    std::string target = string_field(e, "targetId", "");
    if (!target.empty()) span.edits[target] = &e;
  }
  std::size_t from = span.has_compaction ? span.compaction_index + 1 : 0;
  for (std::size_t i = from; i < branch.size(); ++i) {
    const Json& e = branch[i].entry;
    if (is_system_message_entry(e)) continue;
    if (entry_role(e) == "bashExecution") {
      const Json* exclude = e.find("message")->find("excludeFromContext");
      if (exclude && exclude->is_true()) continue;
    }
    if (!is_message_type(string_field(e, "type", ""))) continue;
    auto it = span.edits.find(entry_id(e));
    if (it == span.edits.end()) {
      ++span.messages_since_compaction;
      continue;
    }
    const Json* rep = it->second->find("replacement");
    if (rep && !rep->is_null()) ++span.messages_since_compaction;
  }
  return span;
}

Json build_entry(const std::string& summary, const std::string& first_kept_id, std::int64_t tokens_before,
                 const SummarizedFacts& facts, const std::string& version, std::int64_t compacted_at,
                 bool collapsed_overflow_tail, const Json* v2_state) {
  Json details = Json::object();
  details.put("mechanical", Json::boolean_value(true));
  details.put("version", Json::string_value(version));
  details.put("removedMessages", num(facts.removed_messages));
  details.put("digestBytes", num(static_cast<std::int64_t>(summary.size())));
  details.put("userMessages", num(facts.user_messages));
  details.put("deadEndsCount", num(static_cast<std::int64_t>(facts.dead_ends.size())));
  if (collapsed_overflow_tail) details.put("collapsedOverflowTail", Json::boolean_value(true));
  if (v2_state && v2_state->is_object()) details.put("v2State", *v2_state);
  Json read = Json::array();
  for (const auto& f : facts.read_files) read.push(Json::string_value(f));
  Json modified = Json::array();
  for (const auto& f : facts.modified_files) modified.push(Json::string_value(f));
  details.put("readFiles", std::move(read));
  details.put("modifiedFiles", std::move(modified));
  details.put("compactedAt", num(compacted_at));
  Json entry = Json::object();
  entry.put("type", Json::string("compaction"));
  entry.put("summary", Json::string_value(summary));
  entry.put("firstKeptEntryId", first_kept_id.empty() ? Json() : Json::string_value(first_kept_id));
  entry.put("tokensBefore", num(tokens_before));
  entry.put("details", std::move(details));
  return entry;
}

void sort_salience_items(std::vector<std::pair<double, std::string>>& items) {
  std::stable_sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
}

}  // namespace kc
