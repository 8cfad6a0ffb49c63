// The discipline planner's digest: reads the previous compaction's digest back, merges it
// with the facts of the span being removed, and renders the next digest text and its
// structured "v2State" under a byte budget.
#include <algorithm>

#include "planners/discipline.hpp"

namespace kc {

namespace {

constexpr const char* kOwnedTags[] = {"</objective-turn-1>", "</user-turns>",      "</dead-ends>", "</round-conclusions>",
                                      "</read-files>",       "</modified-files>", "</work-state>", "</legacy-summary>"};
constexpr std::pair<std::uint64_t, std::uint64_t> kTiers[] = {{4096, 1536}, {2048, 1024}, {1024, 512}, {512, 256}, {256, 192}};

std::vector<std::string> split_on(std::string_view text, std::string_view sep) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    std::size_t cut = text.find(sep, pos);
    std::string piece = trim(text.substr(pos, cut == std::string_view::npos ? std::string_view::npos : cut - pos));
    if (!piece.empty()) out.push_back(std::move(piece));
    if (cut == std::string_view::npos) break;
    pos = cut + sep.size();
  }
  return out;
}

std::string join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += sep;
    out += items[i];
  }
  return out;
}

void keep_last(std::vector<std::string>& v, std::size_t n) {
  if (v.size() > n) v.erase(v.begin(), v.end() - static_cast<std::ptrdiff_t>(n));
}

struct Merged {
  std::string objective;
  std::vector<std::string> user_turns, dead_ends, conclusions;
  std::set<std::string> read, modified;
};

std::string body(std::string_view text, std::uint64_t cap) { return sanitize_xml_body(excerpt_bytes(text, cap)); }

void append_capped_section(std::vector<std::string>& parts, std::string part, std::uint64_t hard_cap) {
  if (part.empty()) return;
  if (hard_cap == 0) {
    parts.push_back(std::move(part));
    return;
  }
  std::int64_t used = 0;
  for (const auto& p : parts) used += static_cast<std::int64_t>(p.size()) + 2;
  std::int64_t remaining = static_cast<std::int64_t>(hard_cap) - used;
  if (remaining <= 130) return;
  std::int64_t allowance = remaining - 130;
  if (static_cast<std::int64_t>(part.size()) > allowance) {
    parts.push_back(excerpt_bytes(part, static_cast<std::uint64_t>(allowance)));
  } else {
    parts.push_back(std::move(part));
  }
}

std::string render_tier(const Merged& m, const ParsedPriorDigest& prior, const SummarizedFacts& facts,
                        const std::string& work_state, const std::string& focus, const std::string& version,
                        std::uint64_t budget, std::uint64_t turn_cap, std::uint64_t conclusion_cap,
                        std::uint64_t hard_cap) {
  std::vector<std::string> parts;
  parts.push_back("Mechanical context digest (" + version + "). Span: " + std::to_string(facts.removed_messages) +
                  " messages (" + std::to_string(facts.user_messages) + " user, " +
                  std::to_string(facts.assistant_messages) + " assistant, " + std::to_string(facts.tool_results) +
                  " tool results, " + std::to_string(facts.tool_calls) + " tool calls) compacted with zero model calls.");
  auto add = [&](std::string part) { append_capped_section(parts, std::move(part), hard_cap); };
  if (!focus.empty()) add("## Focus\n" + body(focus, std::min<std::uint64_t>(budget / 6, 2048)));
  if (!m.objective.empty()) {
    add("<objective-turn-1>\n" + body(m.objective, std::min<std::uint64_t>(std::max<std::uint64_t>(budget, 2051) / 4, 4096)) +
        "\n</objective-turn-1>");
  }
  if (!work_state.empty()) {
    add("<work-state>\n" + body(work_state, std::min<std::uint64_t>(budget / 4, 3072)) + "\n</work-state>");
  }
  if (!m.user_turns.empty()) {
    std::uint64_t allowance = std::max<std::uint64_t>(budget * 35 / 100, 1024);
    std::vector<std::string> taken;
    std::uint64_t used = 0;
    for (auto it = m.user_turns.rbegin(); it != m.user_turns.rend(); ++it) {
      std::string item = "User: " + body(*it, turn_cap);
      if (!taken.empty() && used + item.size() + 2 > allowance) break;
      used += item.size() + 2;
      taken.push_back(std::move(item));
    }
    std::reverse(taken.begin(), taken.end());
    add("<user-turns>\n" + join(taken, "\n\n") + "\n</user-turns>");
  }
  if (!m.dead_ends.empty()) {
    std::vector<std::string> items;
    for (const auto& d : m.dead_ends) items.push_back(body(d, 512));
    add("<dead-ends>\n" + join(items, "\n\n") + "\n</dead-ends>");
  }
  if (!m.conclusions.empty()) {
    std::vector<std::string> items;
    for (const auto& c : m.conclusions) items.push_back(body(c, conclusion_cap));
    add("<round-conclusions>\n" + join(items, "\n\n") + "\n</round-conclusions>");
  }
  if (!facts.salience_items.empty()) {
    std::vector<std::string> items;
    for (std::size_t i = 0; i < facts.salience_items.size() && i < 16; ++i) {
      items.push_back(sanitize_xml_body(facts.salience_items[i].second));
    }
    add("## High-salience evidence\n" + join(items, "\n\n"));
  }
  auto file_list = [](const std::set<std::string>& files) {
    std::vector<std::string> items;
    for (const auto& f : files) {
      if (items.size() == 150) break;
      items.push_back(sanitize_xml_body(f));
    }
    return join(items, "\n");
  };
  if (!m.modified.empty()) add("<modified-files>\n" + file_list(m.modified) + "\n</modified-files>");
  if (!m.read.empty()) add("<read-files>\n" + file_list(m.read) + "\n</read-files>");
  if (!prior.legacy_summary.empty()) {
    add("<legacy-summary>\n" + body(prior.legacy_summary, std::min<std::uint64_t>(budget / 4, 4096)) +
        "\n</legacy-summary>");
  }
  add("Recovery: stripped content remains in original session history. Recall outputs via obs_recall({ id }) or "
      "re-read files; never replay mutations or paid jobs.");
  return join(parts, "\n\n");
}

}  // namespace

std::string sanitize_xml_body(std::string_view text) {
  std::string out(text);
  for (const char* tag : kOwnedTags) {
    std::string_view t(tag);
    std::string replacement = "&lt;" + std::string(t.substr(1));
    std::size_t pos = 0;
    while ((pos = out.find(t, pos)) != std::string::npos) {
      out.replace(pos, t.size(), replacement);
      pos += replacement.size();
    }
  }
  return out;
}

std::string extract_xml_section(std::string_view text, std::string_view name) {
  std::string open = "<" + std::string(name) + ">";
  std::string close = "</" + std::string(name) + ">";
  std::size_t o = text.find(open);
  if (o == std::string_view::npos) return std::string();
  std::size_t c = text.find(close, o + open.size());
  if (c == std::string_view::npos) return std::string();
  return trim(text.substr(o + open.size(), c - o - open.size()));
}

std::vector<std::string> split_blocks(std::string_view text) { return split_on(text, "\n\n"); }
std::vector<std::string> split_lines(std::string_view text) { return split_on(text, "\n"); }

void extract_string_vec(const Json* value, std::vector<std::string>& out) {
  if (!value || !value->is_array()) return;
  for (const Json& item : value->items) {
    if (item.is_string() && !item.text.empty()) out.push_back(item.text);
  }
}

ParsedPriorDigest parse_prior_digest(std::string_view text, const Json* state) {
  ParsedPriorDigest p;
  if (state && state->is_object()) {
    p.objective_turn1 = string_field(*state, "objectiveTurn1", "");
    extract_string_vec(state->find("userTurns"), p.user_turns);
    extract_string_vec(state->find("deadEnds"), p.dead_ends);
    extract_string_vec(state->find("roundConclusions"), p.round_conclusions);
    extract_string_set(state->find("readFiles"), p.read_files);
    extract_string_set(state->find("modifiedFiles"), p.modified_files);
    p.legacy_summary = string_field(*state, "legacySummary", "");
    return p;
  }
  if (text.empty()) return p;
  p.objective_turn1 = extract_xml_section(text, "objective-turn-1");
  std::string turns = extract_xml_section(text, "user-turns");
  std::string dead = extract_xml_section(text, "dead-ends");
  std::string rounds = extract_xml_section(text, "round-conclusions");
  auto files = [](const std::string& section, std::set<std::string>& out) {
    for (auto& line : split_lines(section)) {
      if (line[0] != '[') out.insert(line);
    }
  };
  files(extract_xml_section(text, "read-files"), p.read_files);
  files(extract_xml_section(text, "modified-files"), p.modified_files);
  bool structured = !p.objective_turn1.empty() || !turns.empty() || !dead.empty() || !rounds.empty() ||
                    text.find("mechanical-v2") != std::string_view::npos;
  if (!structured) {
    p.legacy_summary = trim(text);
    return p;
  }
  for (auto& block : split_blocks(turns)) {
    p.user_turns.push_back(block.rfind("User: ", 0) == 0 ? block.substr(6) : block);
  }
  p.dead_ends = split_blocks(dead);
  p.round_conclusions = split_blocks(rounds);
  p.legacy_summary = extract_xml_section(text, "legacy-summary");
  return p;
}

std::string build_flat_v2_digest(const ParsedPriorDigest& prior, const SummarizedFacts& facts,
                                 const std::string& work_state, const std::string& focus, const std::string& version,
                                 std::uint64_t budget, Json& state_out) {
  Merged m;
  m.objective = prior.objective_turn1;
  std::size_t first_text = 0;
  if (m.objective.empty() && !facts.user_texts.empty()) {
    m.objective = facts.user_texts[0];
    first_text = 1;
  }
  m.user_turns = prior.user_turns;
  for (std::size_t i = first_text; i < facts.user_texts.size(); ++i) {
    const std::string& t = facts.user_texts[i];
    if (m.user_turns.empty() && t == m.objective) continue;
    if (!m.user_turns.empty() && t == m.user_turns.back()) continue;
    m.user_turns.push_back(t);
  }
  keep_last(m.user_turns, 16);
  m.dead_ends = prior.dead_ends;
  for (const auto& d : facts.dead_ends) {
    if (std::find(m.dead_ends.begin(), m.dead_ends.end(), d) == m.dead_ends.end()) m.dead_ends.push_back(d);
  }
  keep_last(m.dead_ends, 12);
  m.conclusions = prior.round_conclusions;
  for (const auto& c : facts.round_conclusions) {
    if (m.conclusions.empty() || m.conclusions.back() != c) m.conclusions.push_back(c);
  }
  keep_last(m.conclusions, 10);
  m.modified = prior.modified_files;
  m.modified.insert(facts.modified_files.begin(), facts.modified_files.end());
  m.read = prior.read_files;
  m.read.insert(facts.read_files.begin(), facts.read_files.end());
  for (const auto& f : m.modified) m.read.erase(f);

  auto strings = [](const std::vector<std::string>& v, std::uint64_t cap) {
    Json a = Json::array();
    for (const auto& s : v) a.push(Json::string_value(excerpt_bytes(s, cap)));
    return a;
  };
  auto set_array = [](const std::set<std::string>& s) {
    Json a = Json::array();
    for (const auto& f : s) a.push(Json::string_value(f));
    return a;
  };
  Json state = Json::object();
  if (!m.objective.empty()) state.put("objectiveTurn1", Json::string_value(excerpt_bytes(m.objective, 4096)));
  state.put("userTurns", strings(m.user_turns, 2048));
  state.put("deadEnds", strings(m.dead_ends, 512));
  state.put("roundConclusions", strings(m.conclusions, 1536));
  state.put("readFiles", set_array(m.read));
  state.put("modifiedFiles", set_array(m.modified));
  if (!prior.legacy_summary.empty()) {
    state.put("legacySummary", Json::string_value(excerpt_bytes(prior.legacy_summary, 4096)));
  }
  state_out = std::move(state);

  for (const auto& [turn_cap, conclusion_cap] : kTiers) {
    std::string text = render_tier(m, prior, facts, work_state, focus, version, budget, turn_cap, conclusion_cap, 0);
    if (text.size() <= budget) return text;
  }
  return render_tier(m, prior, facts, work_state, focus, version, budget, 256, 192, budget);
}

}  // namespace kc
