// Small per-element steps of engine operations that work on these records and whose
// enclosing functions are not built elsewhere yet: picking a session out of a peer's
// directory, a skill's lint rules for a candidate line, the keyword terms of a skills
// search, and a consolidation "keep" step.
//
//   auto match = records::sanitize_search_query("\"foo bar\" baz");  // "\"foo bar\" OR \"baz\""
#pragma once

#include "base/result.hpp"
#include "engine/records/memory_records.hpp"
#include "engine/records/mesh_records.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brisel::records {

// The first session whose id equals `session_id` exactly; none when no session has it.
std::optional<Session> find_session(std::vector<Session> sessions, std::string_view session_id);

// One skill's lint rules in finding order joined with "," (repeats kept), or "clean".
std::string lint_rules_text(const std::vector<LintFinding>& findings);

// A skills search query as a full-text MATCH expression: the query split into terms
// (white space outside double quotes separates; a double quote opens or closes a quoted
// span and ends the current term), terms without any letter or digit dropped, each
// remaining term quoted with its double quotes doubled, joined with " OR ".
// Error "INVALID_ARGUMENT" "query contains no keyword terms" when nothing remains.
base::Result<std::string> sanitize_search_query(std::string_view query);

// The consolidation step that keeps one entry unchanged.
Operation keep_operation(int64_t id);

}  // namespace brisel::records
