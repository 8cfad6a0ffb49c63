#include "context_discipline.hpp"

#include <unicode/ubrk.h>
#include <unicode/utext.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <sstream>
#include <unordered_set>

#include "anthropic_messages.hpp"
#include "app/command/command_failure.hpp"
#include "journal_format.hpp"
#include "kestrumcore.h"
#include "output_bounding.hpp"
#include "run_turn.hpp"
#include "session_paths.hpp"
#include "session_runtime.hpp"
#include "system_prompt.hpp"

namespace velinto::native {
namespace {

namespace NSR = NativeSessionRuntime;
using command::CommandFailure;
using kc::Json;

const Json* member(const Json* object, std::string_view key) {
  return object && object->is_object() ? lastMember(*object, key) : nullptr;
}
bool flag(const Json* object, std::string_view key, bool fallback = false) {
  const Json* v = member(object, key);
  return v && v->is_bool() ? v->is_true() : fallback;
}
std::optional<std::string> text(const Json* object, std::string_view key) {
  const Json* v = member(object, key);
  if (v && v->is_string()) return v->text;
  return std::nullopt;
}
std::optional<std::int64_t> integer(const Json* object, std::string_view key) {
  const Json* v = member(object, key);
  if (!v || !v->is_number() || !std::isfinite(v->number)) return std::nullopt;
  return static_cast<std::int64_t>(std::llround(v->number));
}
Json number(std::int64_t n) { return Json::number_value(static_cast<double>(n)); }

// User-perceived characters (extended grapheme clusters).
std::int64_t characterCount(std::string_view s) {
  if (s.empty()) return 0;
  UErrorCode status = U_ZERO_ERROR;
  UText* ut = utext_openUTF8(nullptr, s.data(), static_cast<std::int64_t>(s.size()), &status);
  UBreakIterator* it = ubrk_open(UBRK_CHARACTER, nullptr, nullptr, 0, &status);
  std::int64_t count = 0;
  if (U_SUCCESS(status)) {
    ubrk_setUText(it, ut, &status);
    if (U_SUCCESS(status)) {
      ubrk_first(it);
      while (ubrk_next(it) != UBRK_DONE) ++count;
    }
  }
  if (it) ubrk_close(it);
  if (ut) utext_close(ut);
  return U_SUCCESS(status) ? count : static_cast<std::int64_t>(s.size());
}

std::int64_t imagesIn(const Json* content) {
  if (!content || !content->is_array()) return 0;
  return std::count_if(content->items.begin(), content->items.end(), [](const Json& b) {
    const std::string* type = b.is_object() ? stringMember(b, "type") : nullptr;
    return type && *type == "image";
  });
}

// The ids of the branch from the first kept entry to the leaf; empty when either is unknown.
std::unordered_set<std::string> keptEntryIds(const IndexedSession& s, const std::optional<std::string>& firstKept) {
  std::unordered_set<std::string> kept;
  if (!firstKept || firstKept->empty() || !s.leafId || !s.find(*s.leafId)) return kept;
  std::vector<std::string> branch;
  std::unordered_set<std::string> seen;
  for (std::optional<std::string> at = s.leafId; at && seen.insert(*at).second;) {
    const EntryIndex* e = s.find(*at);
    if (!e) break;
    branch.push_back(e->id);
    at = e->parentId;
  }
  std::reverse(branch.begin(), branch.end());
  auto from = std::find(branch.begin(), branch.end(), *firstKept);
  kept.insert(from, branch.end());
  return kept;
}

// Whether the branch since its latest compaction already holds the nudge for this key.
bool alreadyNudged(const IndexedSession& s, const std::string& key) {
  std::unordered_set<std::string> seen;
  for (std::optional<std::string> at = s.leafId; at && seen.insert(*at).second;) {
    const EntryIndex* e = s.find(*at);
    if (!e || e->type == "compaction") break;
    if (e->type == "custom_message") {
      try {
        Json entry = NativeSessionStore::readEntry(s, *e);
        const Json* details = member(&entry, "details");
        if (text(&entry, "customType").value_or("") == "kestrum-context-nudge" && text(details, "thrashKey") == key) return true;
      } catch (const std::exception&) {
      }
    }
    at = e->parentId;
  }
  return false;
}

}  // namespace

CompactionSettings NSR::compactionSettings(const std::optional<std::string>& agentDir) {
  CompactionSettings out;
  std::ifstream in(NativeSessionStore::agentRootURL(agentDir) / "settings.json", std::ios::binary);
  if (!in) return out;
  std::stringstream bytes;
  bytes << in.rdbuf();
  Json doc;
  std::string error;
  if (!kc::parse_json(bytes.str(), doc, error) || !doc.is_object()) return out;
  const Json* compaction = lastMember(doc, "compaction");
  if (!compaction || !compaction->is_object()) return out;
  out.enabled = flag(compaction, "enabled", true);
  auto whole = [&](std::string_view key, std::int64_t fallback) {
    const Json* v = member(compaction, key);
    if (!v || !v->is_number() || !std::isfinite(v->number)) return fallback;
    return std::max<std::int64_t>(0, static_cast<std::int64_t>(std::trunc(v->number)));
  };
  out.reserveTokens = whole("reserveTokens", 27200);
  out.keepRecentTokens = whole("keepRecentTokens", 0);
  return out;
}

Json NSR::disciplineOptions(const DisciplineRequest& r, const CompactionSettings& settings) {
  const std::string cwd = r.session.cwd;
  Json o = Json::object();
  o.put("contextWindowTokens", number(std::max<std::int64_t>(1024, r.contextWindow)));
  o.put("regime", Json::string(r.isLocal ? "local" : "cloud"));
  o.put("providerFamily", Json::string_value(r.providerFamily));
  o.put("systemPromptTokens", number(static_cast<std::int64_t>(buildSystemPrompt(cwd, r.agentDir, true).size() / 4)));
  o.put("reserveTokens", number(settings.reserveTokens));
  o.put("enableFolding", Json::boolean_value(r.enableFolding && !r.forceCompact));
  o.put("enableCompaction", Json::boolean_value(true));
  o.put("includeWorkSnapshot", Json::boolean_value(true));
  o.put("forceCompact", Json::boolean_value(r.forceCompact));
  o.put("allowSelfRetaining", Json::boolean_value(true));
  if (settings.keepRecentTokens >= 1 && !r.isLocal) o.put("keepRecentTokens", number(settings.keepRecentTokens));
  if (r.focus) {
    std::string focus = trimmed(*r.focus);
    if (!focus.empty()) o.put("focus", Json::string_value(focus));
  }
  return o;
}

DisciplinePass NSR::runContextDisciplineSync(const DisciplineRequest& r) {
  const CompactionSettings settings = compactionSettings(r.agentDir);
  DisciplinePass pass{r.session, std::nullopt};
  if (!r.forceCompact && !settings.enabled) return pass;
  if (!r.session.leafId || r.session.leafId->empty()) {
    if (r.forceCompact) throw CommandFailure("Nothing to compact in this session yet.");
    return pass;
  }

  const std::string options = kc::write_json_utf8_safe(disciplineOptions(r, settings));
  std::unique_ptr<char, void (*)(char*)> reply(
      kc_session_plan_discipline_json(r.session.file.c_str(), r.session.leafId->c_str(), options.c_str()), kc_free);
  if (!reply) throw CommandFailure("The context planner could not answer.");
  Json plan;
  std::string error;
  if (!kc::parse_json(reply.get(), plan, error) || !plan.is_object()) throw CommandFailure("The context planner gave no plan.");
  if (const Json* ok = lastMember(plan, "ok"); ok && ok->is_bool() && !ok->is_true()) {
    throw CommandFailure(text(member(&plan, "error"), "message").value_or("The context planner failed."));
  }

  const Json* compaction = member(&plan, "compaction");
  const bool shouldCompact = flag(compaction, "shouldCompact");
  const Json* fold = member(&plan, "fold");
  const Json* edits = member(fold, "edits");
  if (flag(fold, "shouldFold") && edits && edits->is_array() && !edits->items.empty()) {
    std::optional<std::unordered_set<std::string>> kept;
    if (shouldCompact) kept = keptEntryIds(pass.session, text(compaction, "firstKeptEntryId"));
    for (const Json& edit : edits->items) {
      auto target = text(&edit, "targetId");
      const Json* replacement = member(&edit, "replacement");
      if (!target || target->empty() || !replacement) continue;
      if (kept && !kept->count(*target)) continue;  // the compaction removes it anyway
      Json fields = Json::object();
      fields.put("targetId", Json::string_value(*target));
      fields.put("replacement", *replacement);
      pass.session = appendEntry(std::move(pass.session), "context_edit", fields);
    }
  }

  const std::optional<std::string> summary = text(compaction, "summary");
  if (shouldCompact && summary && !summary->empty()) {
    const Json* entry = member(compaction, "entry");
    const std::int64_t removed = integer(compaction, "removedMessages").value_or(0);
    Json fields = Json::object();
    fields.put("summary", Json::string_value(*summary));
    auto firstKept = text(entry, "firstKeptEntryId");
    fields.put("firstKeptEntryId", firstKept ? Json::string_value(*firstKept) : Json());
    if (const Json* tokens = member(entry, "tokensBefore")) {
      fields.put("tokensBefore", *tokens);
    } else {
      fields.put("tokensBefore", number(integer(compaction, "tokensBefore").value_or(0)));
    }
    if (const Json* details = member(entry, "details")) {
      fields.put("details", *details);
    } else {
      Json d = Json::object();
      d.put("mechanical", Json::boolean_value(true));
      d.put("version", Json::string("mechanical-v2"));
      d.put("removedMessages", number(removed));
      d.put("digestBytes", number(static_cast<std::int64_t>(summary->size())));
      fields.put("details", std::move(d));
    }
    pass.session = appendEntry(std::move(pass.session), "compaction", fields);
    pass.compacted = Compacted{*summary, removed};
    return pass;
  }
  if (r.forceCompact) {
    throw CommandFailure("Session does not yet have enough messages to compact (" +
                         text(compaction, "reason").value_or("already_compact") + ").");
  }

  const Json* thrash = member(&plan, "thrash");
  const std::optional<std::string> nudge = text(thrash, "nudge");
  if (!flag(thrash, "detected") || !nudge || nudge->empty()) return pass;
  std::vector<std::string> files;
  if (const Json* list = member(thrash, "repeatedReadFiles"); list && list->is_array()) {
    for (const Json& f : list->items) {
      if (f.is_string()) files.push_back(f.text);
    }
  }
  const std::int64_t streak = integer(thrash, "thrashStreak").value_or(0);
  std::string key = text(thrash, "latestCompactionId").value_or("") + "|";
  for (std::size_t i = 0; i < files.size(); ++i) key += (i ? "," : "") + files[i];
  key += "|" + std::to_string(streak);
  if (alreadyNudged(pass.session, key)) return pass;
  Json details = Json::object();
  details.put("thrashKey", Json::string_value(key));
  details.put("thrashStreak", number(streak));
  Json list = Json::array();
  for (const auto& f : files) list.push(Json::string_value(f));
  details.put("repeatedReadFiles", std::move(list));
  details.put("suppressed", Json::boolean_value(flag(thrash, "suppressed")));
  details.put("backoffThresholdTokens", number(integer(thrash, "backoffThresholdTokens").value_or(0)));
  Json fields = Json::object();
  fields.put("customType", Json::string("kestrum-context-nudge"));
  fields.put("content", Json::string_value(*nudge));
  fields.put("display", Json::boolean_value(false));
  fields.put("details", std::move(details));
  pass.session = appendEntry(std::move(pass.session), "custom_message", fields);
  return pass;
}

std::int64_t NSR::estimateContextTokens(const SessionContext& context, const std::string& cwd,
                                        const std::optional<std::string>& agentDir) {
  std::int64_t chars = characterCount(buildSystemPrompt(cwd, agentDir, true));
  std::int64_t images = 0;
  for (const Json& m : context.messages) {
    const std::string role = text(&m, "role").value_or("");
    const Json* content = member(&m, "content");
    if (role == "compactionSummary" || role == "branchSummary") {
      chars += characterCount(text(&m, "summary").value_or("")) + 96;
    } else if (role == "toolResult") {
      chars += characterCount(capOversizedToolOutput(extractText(content))) + 32;
      images += imagesIn(content);
    } else if (role == "assistant") {
      chars += characterCount(extractText(content)) + 32;
      if (content && content->is_array()) {
        for (const Json& block : content->items) {
          if (text(&block, "type").value_or("") != "toolCall") continue;
          chars += characterCount(text(&block, "name").value_or("")) + 24;
          if (const Json* args = member(&block, "arguments"); args && args->is_object()) {
            chars += static_cast<std::int64_t>(kc::write_json_utf8_safe(*args).size());
          }
        }
      }
    } else {
      chars += characterCount(extractText(content)) + 24;
      images += imagesIn(content);
    }
  }
  return (chars <= 3 ? 1 : chars / 4) + 1200 * images;
}

}  // namespace velinto::native
