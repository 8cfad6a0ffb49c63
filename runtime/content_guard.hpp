// The Google-route content guard ("gemini-tos-guard"): on a Google/Gemini model route,
// tool calls whose input names adult datasets or uses explicit vocabulary are refused
// before they run, and (for Antigravity) blanked out of finished calls. The rule table
// is data: ordered (category id, pattern) pairs, compiled once with RE2.
//
//   if (is_google_route(model, harness))
//     if (auto cat = policy_category(prompt)) deny(content_guard_denial(tool, model, *cat));
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/json_util.hpp"

namespace velinto_rt {

bool is_google_route(const std::optional<std::string>& model, std::string_view harness);
// The first rule of the dataset list that matches, else the vocabulary rule's id.
std::optional<std::string> policy_category(std::string_view text);
// The dataset list alone (paths, and Antigravity's finished calls).
std::optional<std::string> tos_category(std::string_view text);
// Every non-empty string of a JSON value, depth first, at most six levels below the root;
// a "data" member holding a string over 512 bytes is skipped (inline file contents).
void collect_input_strings(const json::value& value, std::vector<std::string>& out, int depth = 0);

std::string content_guard_denial(const std::string& tool, const std::string& route, const std::string& category);
std::string content_guard_redaction(const std::string& route, const std::string& category);

}  // namespace velinto_rt
