// Tool-output folding: old tool outputs become one-line stubs that say what the output was
// and how to recall it. Duplicates fold at any age; stale outputs fold only behind a chunk
// boundary that advances every few assistant turns, so the provider's prompt cache is
// rewritten seldom; a gain gate weighs the saving against that rewrite.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <tuple>

#include "context/context.hpp"
#include "planners/discipline.hpp"
#include "platform/platform.hpp"

namespace kc {

namespace {

constexpr const char* kPrefixes[] = {"export function ", "export async function ", "export class ", "export interface ",
                                     "export type ", "function ", "async function ", "class ", "struct ", "enum ",
                                     "protocol ", "actor ", "func ", "public func ", "private func ", "nonisolated ",
                                     "def ", "async def ", "impl ", "fn ", "pub fn "};
constexpr const char* kDot = " \xC2\xB7 ";

struct DupKey {
  std::string tool, label;
  std::size_t length;
  std::string head, tail;
  bool operator<(const DupKey& o) const {
    return std::tie(tool, label, length, head, tail) < std::tie(o.tool, o.label, o.length, o.head, o.tail);
  }
};

struct PendingFold {
  std::size_t row;
  std::string id;
  Json replacement;
  std::int64_t saved_tokens;
  std::string kind;
  std::int64_t original_chars;
  std::string preview;
};

struct Candidate {
  std::size_t row;
  std::string text;
  CallMeta call;
  DupKey key;
  const Json* message;
};

std::int64_t text_tokens(std::string_view s) { return std::max<std::int64_t>(1, utf8_codepoints(s) / 4); }

std::string names_of(const Json& object, std::size_t max) {
  std::string out;
  std::size_t i = 0;
  for (const auto& m : object.members) {
    if (i == max) {
      out += ",...";
      break;
    }
    if (i++) out += ",";
    out += m.first;
  }
  return out;
}

CallMeta meta_for_call(const Json& part) {
  CallMeta meta;
  meta.name = string_field(part, "name", "tool");
  const Json* args = part.find("arguments");
  if (!args || !args->is_object()) return meta;
  std::string path = string_field(*args, "path", "");
  if (!path.empty()) {
    meta.label = path;
    meta.files.push_back(path);
    const Json* offset = args->find("offset");
    if (offset && offset->is_number()) meta.label += ":" + std::to_string(round_half_away(offset->number));
    const Json* limit = args->find("limit");
    if (limit && limit->is_number()) meta.label += "+" + std::to_string(round_half_away(limit->number));
    return meta;
  }
  if (lowercase(meta.name) == "codemode") {
    const Json* code = args->find("code");
    if (code && code->is_string()) {
      CodemodeIO io = extract_codemode_io(code->text);
      meta.files.insert(meta.files.end(), io.read_files.begin(), io.read_files.end());
      meta.files.insert(meta.files.end(), io.written_files.begin(), io.written_files.end());
      if (!meta.files.empty()) meta.label = short_file_label(meta.files.front());
    }
    return meta;
  }
  if (std::string c = string_field(*args, "command", ""); !c.empty()) {
    meta.label = one_line_clean(c, 80);
  } else if (std::string p = string_field(*args, "pattern", ""); !p.empty()) {
    meta.label = one_line_clean(p, 60);
  } else if (std::string img = string_field(*args, "image_path", ""); !img.empty()) {
    meta.label = img;
    meta.files.push_back(img);
  }
  return meta;
}

std::int64_t row_cost(const Json& entry, const std::string& type, const Json* replacement) {
  if (type == "message") {
    const Json* message = entry.find("message");
    if (!message || !message->is_object()) return 0;
    MessageCost cost;
    if (replacement) {
      Json copy = *message;
      copy.put("content", *replacement);
      cost = message_cost(copy, 160000);
    } else {
      cost = message_cost(*message, 160000);
    }
    return std::max<std::int64_t>(1, cost.chars / 4) + cost.image_tokens;
  }
  if (type == "branch_summary") {
    const Json* s = entry.find("summary");
    return s && s->is_string() ? (utf8_codepoints(s->text) + 96) / 4 : 0;
  }
  const Json* content = replacement ? replacement : entry.find("content");
  if (!content) return 6;
  return (content_chars(content) + 24) / 4;
}

}  // namespace

std::string tool_call_id_of(const Json& message) { return string_field(message, "toolCallId", ""); }

bool is_folded_stub(std::string_view text) {
  return text.substr(0, 9) == "[folded: " || text.substr(0, 19) == "[folded duplicate: ";
}

std::string structural_preview(std::string_view text) {
  std::string t = trim(text);
  if (t.empty()) return "empty";
  if (t[0] == '[' || t[0] == '{') {
    Json parsed;
    std::string err;
    if (parse_json(t, parsed, err)) {
      if (parsed.is_object()) return "JSON object{" + names_of(parsed, 6) + "}";
      if (parsed.is_array()) {
        std::string out = "JSON array[" + std::to_string(parsed.items.size()) + "]";
        if (!parsed.items.empty() && parsed.items[0].is_object()) out += " of {" + names_of(parsed.items[0], 5) + "}";
        return out;
      }
    }
  }
  std::string head;
  std::vector<std::string> symbols;
  std::size_t pos = 0;
  for (int n = 0; n < 400 && pos <= t.size(); ++n) {
    std::size_t nl = t.find('\n', pos);
    std::string line = trim(std::string_view(t).substr(pos, nl == std::string::npos ? std::string::npos : nl - pos));
    pos = nl == std::string::npos ? t.size() + 1 : nl + 1;
    if (line.empty()) continue;
    if (head.empty()) head = one_line_clean(line, 120);
    if (symbols.size() < 3) {
      for (const char* prefix : kPrefixes) {
        std::size_t len = std::strlen(prefix);
        if (line.size() > len && line.compare(0, len, prefix) == 0) {
          symbols.push_back(one_line_clean(line, 64));
          break;
        }
      }
    }
  }
  if (!symbols.empty()) {
    std::string out = "symbols: ";
    for (std::size_t i = 0; i < symbols.size(); ++i) {
      if (i) out += "; ";
      out += symbols[i];
    }
    return out;
  }
  if (!head.empty()) return "head: " + head;
  return "text";
}

FoldOutcome plan_folding(const std::vector<ResolvedEntry>& branch, const DisciplineOptions& options,
                         const ActiveSpanInfo& span, const ThrashAnalysis& thrash, Json& fold) {
  FoldOutcome outcome;
  // 1. Call metadata of the span's tool calls.
  for (std::uint64_t pos : span.active) {
    const Json& e = branch[pos].entry;
    if (entry_role(e) != "assistant") continue;
    const Json* content = e.find("message")->find("content");
    if (!content || !content->is_array()) continue;
    for (const Json& part : content->items) {
      if (!part.is_object() || string_field(part, "type", "") != "toolCall") continue;
      std::string id = string_field(part, "id", "");
      if (id.empty()) continue;
      outcome.calls[id] = meta_for_call(part);
    }
  }
  // 2. Span rows.
  std::int32_t turn = 0;
  std::int32_t prior_watermark = 0;
  for (std::uint64_t pos : span.active) {
    const Json& e = branch[pos].entry;
    std::string type = string_field(e, "type", "");
    if (!is_message_type(type)) continue;
    std::string role = entry_role(e);
    if (role == "bashExecution") {
      const Json* exclude = e.find("message")->find("excludeFromContext");
      if (exclude && exclude->is_true()) continue;
    }
    std::string id = entry_id(e);
    const Json* replacement = nullptr;
    if (!resolve_edit(span.edits, id, &replacement)) continue;
    if (role == "assistant") ++turn;
    SpanRow row;
    row.position = pos;
    row.id = id;
    row.role = role;
    row.turn = turn;
    row.cost = row_cost(e, type, replacement);
    row.has_edit = !id.empty() && span.edits.count(id) > 0;
    if (role == "toolResult" && row.has_edit && replacement) {
      std::string text = content_text(replacement);
      if (is_folded_stub(text)) row.already_folded = true;
      if (text.rfind("[folded: ", 0) == 0) prior_watermark = std::max(prior_watermark, turn);
    }
    outcome.rows.push_back(std::move(row));
  }
  // 3-5. Parameters, gates and the watermark.
  bool cloud_defaults = options.regime == "cloud";
  std::int32_t wide = options.context_window_tokens >= 500000 ? 6 : 4;
  std::int32_t keep = !options.fold_keep_recent_turns_set && cloud_defaults ? wide : options.fold_keep_recent_turns;
  std::int32_t chunk = !options.fold_chunk_turns_set && cloud_defaults ? wide : options.fold_chunk_turns;
  if (!options.enable_folding) return outcome;
  fold.put("totalTurns", Json::number_value(turn));
  if (turn <= keep) {
    fold.put("reason", Json::string("too_few_turns"));
    return outcome;
  }
  std::int32_t watermark = ((turn - keep) / chunk) * chunk;
  fold.put("watermarkTurn", Json::number_value(watermark));
  bool advanced = watermark > prior_watermark && watermark > 0;

  // 6. Candidates and the duplicate map.
  std::vector<Candidate> candidates;
  std::map<DupKey, std::size_t> last_with_key;
  for (std::size_t r = 0; r < outcome.rows.size(); ++r) {
    const SpanRow& row = outcome.rows[r];
    if (row.role != "toolResult" || row.has_edit || row.already_folded || row.id.empty()) continue;
    const Json* message = branch[row.position].entry.find("message");
    const Json* is_error = message->find("isError");
    if (is_error && is_error->is_true()) continue;
    std::string tool = tool_name_of(*message);
    if (lowercase(tool) == "obs_recall") continue;
    const Json* content = message->find("content");
    if (!content) continue;
    std::string text = content_text(content);
    if (text.size() < 1024 || is_folded_stub(text)) continue;
    Candidate c;
    c.row = r;
    c.message = message;
    auto known = outcome.calls.find(tool_call_id_of(*message));
    if (known != outcome.calls.end()) {
      c.call = known->second;
    } else {
      c.call.name = tool;
    }
    c.key = DupKey{lowercase(c.call.name), c.call.label, text.size(), text.substr(0, 128),
                   text.size() <= 128 ? text : text.substr(text.size() - 128)};
    c.text = std::move(text);
    last_with_key[c.key] = r;
    candidates.push_back(std::move(c));
  }

  // 7. Decide each candidate.
  std::vector<PendingFold> pending;
  std::int64_t saving = 0;
  std::size_t first_folded = SIZE_MAX;
  std::unordered_map<std::size_t, const Candidate*> by_row;
  for (const auto& c : candidates) by_row[c.row] = &c;
  for (const auto& c : candidates) {
    std::size_t newer = last_with_key[c.key];
    bool duplicate = newer > c.row && by_row.at(newer)->text == c.text;
    bool is_protected = false;
    if (thrash.detected && !thrash.repeated_set.empty()) {
      for (const auto& f : c.call.files) {
        if (thrash.repeated_set.count(f)) is_protected = true;
      }
    }
    const SpanRow& row = outcome.rows[c.row];
    bool stale = advanced && !is_protected && row.turn <= watermark &&
                 static_cast<std::int64_t>(c.text.size()) >= options.fold_min_bytes;
    if (!duplicate && !stale) continue;
    std::string obs_id;
    const Json* details = c.message->find("details");
    if (details && details->is_object()) obs_id = string_field(*details, "kestrumObsId", "");
    if (obs_id.empty()) obs_id = row.id;
    std::string call_part = c.call.name + (c.call.label.empty() ? "" : " " + c.call.label);
    std::string recall = "obs_recall({ id: \"" + obs_id + "\" })]";
    std::string stub, preview;
    const std::string& newer_id = outcome.rows[newer].id;
    if (duplicate) {
      preview = "superseded by " + newer_id;
      stub = "[folded duplicate: " + call_part + " (" + std::to_string(c.text.size()) + " B) superseded by newer result " +
             newer_id + "; recall: " + recall;
    } else {
      preview = structural_preview(c.text);
      std::size_t lines = 1 + static_cast<std::size_t>(std::count(c.text.begin(), c.text.end(), '\n'));
      stub = "[folded: " + call_part + kDot + std::to_string(lines) + " lines / " + std::to_string(c.text.size()) +
             " B" + kDot + preview + kDot + "recall: " + recall;
    }
    std::int64_t out_tokens = text_tokens(c.text);
    std::int64_t stub_tokens = text_tokens(stub);
    if (stub_tokens + 32 >= out_tokens) continue;
    Json parts = Json::array();
    Json text_part = Json::object();
    text_part.put("type", Json::string("text"));
    text_part.put("text", Json::string_value(stub));
    parts.push(std::move(text_part));
    const Json* content = c.message->find("content");
    if (content && content->is_array()) {
      for (const Json& item : content->items) {
        if (item.is_object() && string_field(item, "type", "") == "image") parts.push(item);
      }
    }
    Json replacement = Json::object();
    replacement.put("content", std::move(parts));
    pending.push_back(PendingFold{c.row, row.id, std::move(replacement), out_tokens - stub_tokens,
                                  duplicate ? "duplicate" : "stale", utf8_codepoints(c.text), preview});
    saving += out_tokens - stub_tokens;
    first_folded = std::min(first_folded, c.row);
  }

  // 9. The gain gate.
  std::int64_t cache_cost = 0;
  if (first_folded != SIZE_MAX) {
    for (std::size_t r = first_folded; r < outcome.rows.size(); ++r) cache_cost += outcome.rows[r].cost;
  }
  std::int64_t gate = 0;
  if (options.fold_min_gain_tokens > 0) {
    gate = options.fold_min_gain_tokens;
  } else if (options.regime == "local") {
    gate = 2000;
  } else {
    double g = ((options.cache_write_read_ratio - 1) / 20.0) *
               static_cast<double>(std::max<std::int64_t>(0, cache_cost - saving));
    gate = std::max<std::int64_t>(round_half_away(g), 4000);
  }
  fold.put("minGainTokens", Json::number_value(static_cast<double>(gate)));

  // 10. Outcome.
  if (pending.empty()) {
    fold.put("reason", Json::string(advanced ? "no_eligible_outputs" : "awaiting_chunk_boundary"));
    return outcome;
  }
  fold.put("savedTokens", Json::number_value(static_cast<double>(saving)));
  if (saving < gate) {
    fold.put("reason", Json::string("below_gain_gate"));
    return outcome;
  }
  fold.put("shouldFold", Json::boolean_value(true));
  fold.put("reason", Json::string("gain_gate_passed"));
  Json edits = Json::array();
  for (auto& p : pending) {
    Json edit = Json::object();
    edit.put("targetId", Json::string_value(p.id));
    edit.put("replacement", p.replacement);
    edit.put("savedTokens", Json::number_value(static_cast<double>(p.saved_tokens)));
    edit.put("reason", Json::string_value(p.kind));
    edit.put("originalChars", Json::number_value(static_cast<double>(p.original_chars)));
    edit.put("preview", Json::string_value(p.preview));
    edits.push(std::move(edit));
    outcome.replacements[p.id] = std::move(p.replacement);
  }
  fold.put("edits", std::move(edits));
  outcome.saving = saving;
  return outcome;
}

}  // namespace kc
