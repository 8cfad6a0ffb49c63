#include "engine/cli/archive_verbs.hpp"

#include "engine/cli/cli_error.hpp"
#include "engine/cli/output.hpp"
#include "engine/records/memory_records.hpp"

#include <boost/json.hpp>

#include <cstdio>

namespace brisel::cli {

using base::Result;
namespace json = boost::json;

Result<void> handle_import(const store::ImportArgs& args, store::BriselStore& s, bool as_json) {
  const auto agent_dir = store::BriselStore::resolve_agent_dir();
  const std::filesystem::path source = args.from_ostrel ? std::filesystem::path(*args.from_ostrel) : agent_dir / "pi-ostrel-memory";
  const std::filesystem::path projects = args.from_projects ? std::filesystem::path(*args.from_projects) : agent_dir / "projects-memory";
  auto report = s.import_ostrel(source, projects, args.verbose);
  if (!report) return store_failure(report.error());
  const std::pair<const char*, uint64_t> counters[] = {
      {"user_memories", report->user_memories},       {"global_memories", report->global_memories},
      {"project_memories", report->project_memories}, {"skills", report->skills},
      {"session_messages", report->session_messages}, {"skipped_duplicates", report->skipped_duplicates},
      {"events", report->events},                     {"team_messages", report->team_messages},
      {"vault_notes", report->vault_notes},           {"vault_files", report->vault_files}};
  if (as_json) {
    json::object o;
    for (const auto& [name, n] : counters) o[name] = n;
    write_out(json::serialize(o) + "\n");
    return {};
  }
  std::string out = "Import finished from " + source.string() + "\n";
  for (const auto& [name, n] : counters) out += "  " + std::string(name) + ": " + std::to_string(n) + "\n";
  write_out(out);
  return {};
}

Result<void> handle_session_archive(const store::SessionAction& action, store::BriselStore& s, bool as_json) {
  if (const auto* index = std::get_if<store::session_action::Index>(&action)) {
    auto added = s.index_session_file(index->file, index->project);
    if (!added) return store_failure(added.error());
    if (as_json) {
      json::object o;
      o["file"] = index->file;
      o["indexed"] = *added;
      write_out(json::serialize(o) + "\n");
    } else {
      write_out("Indexed " + std::to_string(*added) + " new messages from " + index->file + "\n");
    }
    return {};
  }
  if (const auto* search = std::get_if<store::session_action::Search>(&action)) {
    const auto limit = static_cast<int64_t>(std::min<uint64_t>(search->limit, INT64_MAX));
    auto hits = s.search_sessions(search->query, search->project, search->role, limit,
                                  static_cast<size_t>(search->snippet_chars));
    if (!hits) return store_failure(hits.error());
    if (as_json) {
      std::vector<records::SessionSearchHit> out;
      for (const auto& h : *hits) out.push_back({h.session_id, h.session_file, h.project, h.role, h.content, h.timestamp});
      write_out(records::encode_text(out) + "\n");
      return {};
    }
    std::string out;
    if (hits->empty()) out = "No matching session messages.\n";
    for (const auto& h : *hits)
      out += "[" + h.project + "] " + h.role + " in " + h.session_id + ":\n  " + h.content + "\n";
    write_out(out);
    return {};
  }
  return arguments_failure("peer session requests are not available in this build");
}

}  // namespace brisel::cli
