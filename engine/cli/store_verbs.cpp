#include "engine/cli/store_verbs.hpp"

#include "engine/cli/output.hpp"
#include "engine/records/value.hpp"
#include "engine/records/codec.hpp"
#include "engine/store/brisel_uri.hpp"
#include "engine/store/handoff.hpp"
#include "engine/store/vector_index.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <ctime>

namespace brisel::cli {

using base::Error;
using base::Result;
using records::Value;
using store::RecallResult;

namespace {

Error usage_failure(std::string text) { return Error{"USAGE", std::move(text)}; }

std::string join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) out += (i ? std::string(sep) : std::string()) + items[i];
  return out;
}

Value texts(const std::vector<std::string>& items) {
  Value a = Value::array();
  for (const auto& t : items) a.as_array().emplace_back(t);
  return a;
}

size_t item_count(const RecallResult& r) {
  switch (r.kind) {
    case RecallResult::Kind::skill: return r.skill ? 1 : 0;
    case RecallResult::Kind::note: return r.note ? 1 : 0;
    case RecallResult::Kind::team_messages: return r.messages.size();
    default: return r.memories.size();
  }
}

bool is_memories(const RecallResult& r) {
  return r.kind == RecallResult::Kind::user_memories || r.kind == RecallResult::Kind::global_memories ||
         r.kind == RecallResult::Kind::project_memories;
}

// The scope's name: the key of its memories, else the last segment of the URI.
std::string scope_name(const RecallResult& r) {
  auto parsed = store::parse_brisel_uri(r.uri);
  if (auto* u = std::get_if<store::BriselUri>(&parsed)) return u->first;
  return r.uri;
}

Value skill_json(const store::SkillRecord& s) {
  Value v = Value::object();
  v.set("description", s.description);
  v.set("id", s.id);
  v.set("name", s.name);
  v.set("pitfalls", texts(s.pitfalls));
  v.set("procedure_steps", texts(s.procedure_steps));
  v.set("project", s.project);
  v.set("required_capabilities", texts(s.required_capabilities));
  v.set("scope", s.scope);
  v.set("updated_at", s.updated_at);
  v.set("verification_steps", texts(s.verification_steps));
  v.set("when_to_use", s.when_to_use);
  return v;
}

Value note_json(const store::VaultNote& n) {
  Value v = Value::object();
  v.set("category", n.category);
  v.set("content_md", n.content_md);
  v.set("frontmatter_json", n.frontmatter_json);
  v.set("id", n.id);
  v.set("slug", n.slug);
  v.set("title", n.title);
  v.set("updated_at", n.updated_at);
  return v;
}

Value read_json(const RecallResult& r) {
  Value v = Value::object();
  v.set("uri", r.uri);
  switch (r.kind) {
    case RecallResult::Kind::skill:
      v.set("kind", "skill");
      v.set("skill", r.skill ? skill_json(*r.skill) : Value());
      return v;
    case RecallResult::Kind::note:
      v.set("kind", "vault_note");
      v.set("note", r.note ? note_json(*r.note) : Value());
      return v;
    case RecallResult::Kind::team_messages: {
      v.set("kind", "team_channel");
      v.set("channel", scope_name(r));
      Value list = Value::array();
      for (const auto& m : r.messages) {
        Value e = Value::object();
        e.set("content", m.content);
        e.set("sender", m.sender);
        e.set("timestamp", m.timestamp);
        list.as_array().push_back(std::move(e));
      }
      v.set("messages", std::move(list));
      return v;
    }
    default: {
      v.set("kind", r.kind == RecallResult::Kind::user_memories      ? "user_memories"
                    : r.kind == RecallResult::Kind::project_memories ? "project_memories"
                                                                     : "global_memories");
      v.set("scope", scope_name(r));
      Value list = Value::array();
      for (const auto& m : r.memories) {
        Value e = Value::object();
        e.set("content", m.content);
        e.set("id", m.id);
        e.set("tags", texts(m.tags));
        list.as_array().push_back(std::move(e));
      }
      v.set("entries", std::move(list));
      return v;
    }
  }
}

void print_human(const RecallResult& r, uint64_t limit) {
  std::string out;
  const std::string name = scope_name(r);
  if (is_memories(r)) {
    const size_t total = r.memories.size();
    const size_t shown = std::min<size_t>(limit, total);
    const std::string head = r.kind == RecallResult::Kind::global_memories ? "=== Global Memories: "
                             : r.kind == RecallResult::Kind::user_memories ? "=== Memories for User: "
                                                                           : "=== Context for Project: ";
    out = head + name + " (showing " + std::to_string(shown) + " of " + std::to_string(total) + " entries) ===\n";
    for (size_t i = 0; i < shown; ++i) {
      const auto& m = r.memories[i];
      out += "• " + m.content + (m.tags.empty() ? "" : " [" + join(m.tags, ", ") + "]") + "\n";
    }
  } else if (r.kind == RecallResult::Kind::skill) {
    if (!r.skill) {
      out = "Skill not found\n";
    } else {
      out = "Skill: " + r.skill->name + "\nDescription: " + r.skill->description +
            "\nCapabilities: " + join(r.skill->required_capabilities, ", ") + "\nProcedure Steps:\n";
      for (size_t i = 0; i < r.skill->procedure_steps.size(); ++i)
        out += "  " + std::to_string(i + 1) + ". " + r.skill->procedure_steps[i] + "\n";
    }
  } else if (r.kind == RecallResult::Kind::note) {
    out = r.note ? "# " + r.note->title + "\n\n" + r.note->content_md + "\n" : "Vault note not found\n";
  } else {
    const size_t total = r.messages.size();
    const size_t shown = std::min<size_t>(limit, total);
    out = "=== Team Channel: #" + name + " (showing " + std::to_string(shown) + " of " + std::to_string(total) +
          " messages) ===\n";
    for (size_t i = 0; i < shown; ++i)
      out += "[" + std::to_string(r.messages[i].timestamp) + "] <" + r.messages[i].sender + "> " +
             r.messages[i].content + "\n";
  }
  write_out(out);
}

void print_raw(const RecallResult& r, uint64_t limit) {
  std::string out;
  auto add = [&](const std::string& line) { out += line + "\n"; };
  if (is_memories(r)) {
    for (size_t i = 0; i < std::min<size_t>(limit, r.memories.size()); ++i) add(r.memories[i].content);
  } else if (r.kind == RecallResult::Kind::skill) {
    if (r.skill)
      for (size_t i = 0; i < std::min<size_t>(limit, r.skill->procedure_steps.size()); ++i)
        add(r.skill->procedure_steps[i]);
  } else if (r.kind == RecallResult::Kind::note) {
    if (r.note && limit > 0) add(r.note->content_md);
  } else {
    for (size_t i = 0; i < std::min<size_t>(limit, r.messages.size()); ++i) add(r.messages[i].content);
  }
  write_out(out);
}

void print_block(const RecallResult& r, uint64_t limit, uint64_t budget) {
  std::string out;
  const std::string name = scope_name(r);
  if (is_memories(r)) {
    const size_t total = r.memories.size();
    const size_t shown = std::min<size_t>(limit, total);
    const std::string head = r.kind == RecallResult::Kind::global_memories ? "## Global Directives: brisel://memory/"
                             : r.kind == RecallResult::Kind::user_memories ? "## User Context: brisel://user/"
                                                                           : "## Project Directives & Memory: brisel://project/";
    out = head + name + " (showing " + std::to_string(shown) + " of " + std::to_string(total) + " memories)\n";
    uint64_t printed = 0;
    for (size_t i = 0; i < shown; ++i) {
      const std::string line = "- " + r.memories[i].content;
      if (printed + line.size() > budget) {
        out += "... [truncated: " + std::to_string(shown - i) + " memories omitted (byte budget reached)]\n";
        write_out(out);
        return;
      }
      out += line + "\n";
      printed += line.size();
    }
    if (limit < total)
      out += "... [truncated: " + std::to_string(total - limit) + " older memories omitted (limit reached)]\n";
  } else if (r.kind == RecallResult::Kind::skill) {
    if (r.skill) {
      out = "## Skill: " + r.skill->name + "\n" + r.skill->description + "\n\n";
      for (size_t i = 0; i < r.skill->procedure_steps.size(); ++i)
        out += std::to_string(i + 1) + ". " + r.skill->procedure_steps[i] + "\n";
    }
  } else if (r.kind == RecallResult::Kind::note) {
    if (r.note) out = "# " + r.note->title + "\n\n" + r.note->content_md + "\n";
  } else {
    const size_t total = r.messages.size();
    const size_t shown = std::min<size_t>(limit, total);
    out = "## Team Broadcasts: brisel://team/" + name + " (showing " + std::to_string(shown) + " of " +
          std::to_string(total) + " messages)\n";
    for (size_t i = 0; i < shown; ++i)
      out += "- [" + std::to_string(r.messages[i].timestamp) + "] " + r.messages[i].sender + ": " +
             r.messages[i].content + "\n";
  }
  write_out(out);
}

Result<void> recall_search(const store::RecallArgs& a, store::BriselStore& s, bool json) {
  store::SearchFilters filters{a.target, a.project, a.category, a.user};
  std::optional<std::string> scope_uri;
  if (a.uri) {
    auto parsed = store::parse_brisel_uri(*a.uri);
    if (auto* e = std::get_if<store::UriError>(&parsed)) return Error{"URI", "URI error: " + e->message};
    const auto& u = std::get<store::BriselUri>(parsed);
    std::string target;
    if (u.kind == store::BriselUri::Kind::user) target = "user";
    else if (u.kind == store::BriselUri::Kind::memory) target = "memory";
    else if (u.kind == store::BriselUri::Kind::project) target = "project";
    else return usage_failure("Query URI must identify a memory scope");
    if (a.target && *a.target != target) return usage_failure("URI and target disagree");
    if (u.kind == store::BriselUri::Kind::project && a.project && *a.project != u.first)
      return usage_failure("URI and project disagree");
    filters.target = target;
    if (u.kind == store::BriselUri::Kind::project) filters.project = u.first;
    scope_uri = store::brisel_uri_text(u);
  }
  auto hits = store::search_filtered(s, *a.query, static_cast<int64_t>(a.limit), filters);
  if (!hits) return hits.error();
  if (scope_uri) std::erase_if(*hits, [&](const store::SearchHit& h) { return h.uri != *scope_uri; });
  std::string out;
  if (json) {
    Value list = Value::array();
    for (const auto& h : *hits) {
      // Members in the order id, uri, title, snippet, timestamp.
      list.as_array().push_back(Value::unsorted_object({{"id", h.id},
                                                        {"uri", h.uri},
                                                        {"title", h.title},
                                                        {"snippet", h.snippet},
                                                        {"timestamp", h.timestamp}}));
    }
    out = records::to_pretty_text(list) + "\n";
  } else if (a.block) {
    out = "## Recalled Context for Query: \"" + *a.query + "\"\n";
    for (const auto& h : *hits) out += "- [" + h.uri + "] " + h.snippet + "\n";
  } else {
    for (const auto& h : *hits) out += (a.raw ? "" : "[" + h.uri + "] ") + h.snippet + "\n";
  }
  write_out(out);
  return {};
}

}  // namespace

std::string local_device_name() {
  if (const char* d = std::getenv("BRISEL_DEVICE")) return d;
  if (const char* u = std::getenv("USER")) return u;
  return "local-surface";
}

Result<void> handle_recall(const store::RecallArgs& a, store::BriselStore& s, bool json) {
  if (a.query) return recall_search(a, s, json);
  if (!a.uri) return usage_failure("Either a brisel:// URI or --query must be provided");
  auto r = s.recall(*a.uri);
  if (!r) return r.error();
  if (a.count) {
    if (json) {
      write_out(records::to_text(Value::unsorted_object(
                    {{"total_count", static_cast<uint64_t>(item_count(*r))}, {"uri", *a.uri}})) +
                "\n");
    } else {
      write_out(std::to_string(item_count(*r)) + "\n");
    }
  } else if (json) {
    write_out(records::to_pretty_text(read_json(*r)) + "\n");
  } else if (a.block) {
    print_block(*r, a.limit, a.max_chars);
  } else if (!a.raw) {
    print_human(*r, a.limit);
  } else {
    print_raw(*r, a.limit);
  }
  return {};
}

Result<void> handle_remember(const store::RememberArgs& a, store::BriselStore& s, bool json) {
  auto parsed = store::parse_brisel_uri(a.uri);
  if (auto* e = std::get_if<store::UriError>(&parsed)) return Error{"URI", "URI error: " + e->message};
  const auto& u = std::get<store::BriselUri>(parsed);
  const std::string device = local_device_name();
  Result<int64_t> id = int64_t{0};
  switch (u.kind) {
    case store::BriselUri::Kind::user: id = s.remember_user(u.first, a.content, a.tags, device); break;
    case store::BriselUri::Kind::memory: id = s.remember_global(u.first, a.content, a.tags, device); break;
    case store::BriselUri::Kind::project: id = s.remember_project(u.first, a.content, a.tags, device); break;
    case store::BriselUri::Kind::team: {
      const char* env = std::getenv("BRISEL_TEAM_SCOPE");
      auto scope = s.team_scope(env ? std::optional<std::string>(env) : std::nullopt);
      if (!scope) return scope.error();
      id = s.send_team_message(*scope, u.first, device, a.content, device);
      break;
    }
    default:
      return usage_failure("URI scheme '" + a.uri + "' does not support raw remember. Use 'brisel skill' or 'brisel note'.");
  }
  if (!id) return id.error();
  if (json)
    write_out(records::to_text(Value::unsorted_object({{"id", *id}, {"status", "ok"}, {"uri", a.uri}})) + "\n");
  else
    write_out("Stored: " + a.uri + " (id: " + std::to_string(*id) + ")\n");
  return {};
}

Result<void> handle_note(const store::NoteAction& action, store::BriselStore& s, bool json) {
  if (auto* list = std::get_if<store::note_action::List>(&action)) {
    auto notes = s.list_notes(list->category);
    if (!notes) return notes.error();
    if (json) {
      Value a = Value::array();
      for (const auto& n : *notes) a.as_array().push_back(note_json(n));
      write_out(records::to_pretty_text(a) + "\n");
      return {};
    }
    std::string out = "Vault Notes (" + std::to_string(notes->size()) + "):\n";
    for (const auto& n : *notes) out += "• brisel://vault/" + n.category + "/" + n.slug + " — " + n.title + "\n";
    write_out(out);
    return {};
  }
  if (auto* read = std::get_if<store::note_action::Read>(&action)) {
    auto note = s.get_note(read->category, read->slug);
    if (!note) return note.error();
    if (!*note) {
      write_out("Note 'brisel://vault/" + read->category + "/" + read->slug + "' not found\n");
    } else if (read->raw) {
      write_out((*note)->content_md);
    } else if (json) {
      write_out(records::to_pretty_text(note_json(**note)) + "\n");
    } else {
      write_out("# " + (*note)->title + "\n\n" + (*note)->content_md + "\n");
    }
    return {};
  }
  const auto& c = std::get<store::note_action::Create>(action);
  auto id = s.save_note(c.category, c.slug, c.title, c.content, "{}", local_device_name());
  if (!id) return id.error();
  const std::string uri = "brisel://vault/" + c.category + "/" + c.slug;
  if (json)
    write_out(records::to_text(Value::unsorted_object({{"id", *id}, {"status", "ok"}, {"uri", uri}})) + "\n");
  else
    write_out("Saved note: " + uri + " (id: " + std::to_string(*id) + ")\n");
  return {};
}

Result<void> handle_team_read(const store::team_action::Read& a, store::BriselStore& s, bool json) {
  auto scope = s.team_scope(a.scope && !a.scope->empty() ? a.scope : std::nullopt);
  if (!scope) return scope.error();
  auto messages = s.get_team_messages(*scope, a.channel, static_cast<int64_t>(a.limit));
  if (!messages) return messages.error();
  if (json) {
    Value list = Value::array();
    for (const auto& m : *messages)
      list.as_array().push_back(Value::unsorted_object({{"id", m.id},
                                                        {"scope", m.scope},
                                                        {"channel", m.channel},
                                                        {"sender", m.sender},
                                                        {"content", m.content},
                                                        {"timestamp", m.timestamp}}));
    write_out(records::to_pretty_text(list) + "\n");
    return {};
  }
  std::string out = "=== Channel #" + a.channel + " in " + *scope + " (" + std::to_string(messages->size()) +
                    " messages) ===\n";
  // Newest first from the store; people read them oldest first.
  for (auto it = messages->rbegin(); it != messages->rend(); ++it)
    out += "[" + clock_text(it->timestamp) + "] " + it->sender + ": " + it->content + "\n";
  write_out(out);
  return {};
}

namespace {

constexpr size_t kHandoffRequestLimit = 1 << 20;

// A text member: absent or null is nothing; anything but text is refused.
Result<std::optional<std::string>> optional_text(const Value& request, std::string_view key) {
  const Value* v = request.find(key);
  if (v == nullptr || v->is_null()) return std::optional<std::string>();
  if (!v->is_string()) return Error{"INVALID_REQUEST", "invalid handoff request: " + std::string(key) + " must be text"};
  return std::optional<std::string>(v->as_string());
}

Result<store::HandoffRequest> read_handoff_request() {
  std::string text;
  char buf[65536];
  while (text.size() <= kHandoffRequestLimit) {
    const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error{"INVALID_REQUEST", std::string("cannot read standard input: ") + std::strerror(errno)};
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  if (text.size() > kHandoffRequestLimit) return Error{"INVALID_REQUEST", "handoff request exceeds 1 MiB"};
  auto parsed = records::parse_value(text);
  if (!parsed) return Error{"INVALID_REQUEST", "invalid handoff request: " + parsed.error().message};
  if (!parsed->is_object()) return Error{"INVALID_REQUEST", "invalid handoff request: expected a JSON object"};
  store::HandoffRequest r;
  auto action = optional_text(*parsed, "action");
  if (!action) return action.error();
  if (!*action || **action == "read") r.action = store::HandoffAction::read;
  else if (**action == "record") r.action = store::HandoffAction::record;
  else if (**action == "supersede") r.action = store::HandoffAction::supersede;
  else return Error{"INVALID_REQUEST", "invalid handoff request: unknown action " + **action};
  for (const auto& [key, slot] : {std::pair<std::string_view, std::optional<std::string>*>{"task", &r.task},
                                  {"topic", &r.topic},
                                  {"next", &r.next},
                                  {"source", &r.source}}) {
    auto v = optional_text(*parsed, key);
    if (!v) return v.error();
    *slot = *v;
  }
  for (const auto& [key, slot] :
       {std::pair<std::string_view, std::string*>{"decision", &r.decision}, {"replaces", &r.replaces}}) {
    auto v = optional_text(*parsed, key);
    if (!v) return v.error();
    *slot = v->value_or("");
  }
  return r;
}

Value optional_json(const std::optional<std::string>& v) { return v ? Value(*v) : Value(); }

}  // namespace

Result<void> handle_handoff(const store::HandoffArgs& args, const std::optional<std::string>& db) {
  if (!db) return Error{"USAGE", "handoff requires an explicit --db profile path"};
  auto request = read_handoff_request();
  if (!request) return request.error();
  auto result = store::run_handoff(*db, args.cwd, args.session, *request);
  if (!result) return result.error();
  Value decisions = Value::array();
  for (const auto& d : result->decisions) {
    Value v = Value::object();
    v.set("decision", d.decision);
    v.set("id", d.id);
    v.set("next", optional_json(d.next));
    v.set("replaces", optional_json(d.replaces));
    v.set("source", optional_json(d.source));
    v.set("topic", d.topic);
    decisions.as_array().push_back(std::move(v));
  }
  Value out = Value::object();
  out.set("decisions", std::move(decisions));
  out.set("task", result->task);
  write_out(records::to_text(out) + "\n");
  return {};
}

Result<void> handle_skill(const store::SkillAction& action, store::BriselStore& s, bool json) {
  using namespace store::skill_action;
  if (std::holds_alternative<List>(action)) {
    auto skills = s.list_skills();
    if (!skills) return skills.error();
    if (json) {
      Value a = Value::array();
      for (const auto& k : *skills) a.as_array().push_back(skill_json(k));
      write_out(records::to_pretty_text(a) + "\n");
      return {};
    }
    std::string out = "Registered Secretless Skills (" + std::to_string(skills->size()) + "):\n";
    for (const auto& k : *skills) out += "• " + k.name + " — " + k.description + "\n";
    write_out(out);
    return {};
  }
  if (auto* show = std::get_if<Show>(&action)) {
    auto skill = s.get_skill(show->name);
    if (!skill) return skill.error();
    if (!*skill) {
      write_out(json ? std::string("null\n") : "Skill '" + show->name + "' not found\n");
      return {};
    }
    const auto& k = **skill;
    if (json) {
      write_out(records::to_pretty_text(skill_json(k)) + "\n");
      return {};
    }
    std::string out = "Name:         " + k.name + "\nDescription:  " + k.description +
                      "\nCapabilities: " + join(k.required_capabilities, ", ") + "\nSteps:\n";
    for (size_t i = 0; i < k.procedure_steps.size(); ++i)
      out += "  " + std::to_string(i + 1) + ". " + k.procedure_steps[i] + "\n";
    write_out(out);
    return {};
  }
  if (auto* add = std::get_if<Add>(&action)) {
    auto id = s.save_skill_extended(add->name, add->description, add->scope, add->project, add->when_to_use,
                                    add->capabilities, add->steps, add->pitfalls, add->verification,
                                    local_device_name());
    if (!id) return id.error();
    if (json)
      write_out(records::to_text(Value::unsorted_object({{"id", *id}, {"skill", add->name}, {"status", "ok"}})) + "\n");
    else
      write_out("Skill saved: " + add->name + " (id: " + std::to_string(*id) + ")\n");
    return {};
  }
  if (auto* del = std::get_if<Delete>(&action)) {
    auto deleted = s.delete_skill(del->name, local_device_name());
    if (!deleted) return deleted.error();
    if (json)
      write_out(records::to_text(Value::unsorted_object(
                    {{"deleted", *deleted}, {"status", *deleted ? "ok" : "not_found"}})) +
                "\n");
    else
      write_out(*deleted ? "Skill deleted: " + del->name + "\n" : "Skill '" + del->name + "' not found\n");
    return {};
  }
  const auto& audit = std::get<Audit>(action);
  auto skill = s.get_skill(audit.name);
  if (!skill) return skill.error();
  if (!*skill) return Error{"NOT_FOUND", "Skill '" + audit.name + "' not found"};
  return Error{"UNBUILT", "Skill '" + audit.name + "' was not audited: the secret scan of skill definitions is not "
                          "built yet"};
}

}  // namespace brisel::cli
