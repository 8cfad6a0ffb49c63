#include "bridge/prompt.hpp"

#include "base/atomic_file.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <iostream>
#include <regex>

namespace bridge {

namespace fs = std::filesystem;

namespace {

const char* kOutputFormat = "[output_format]\nRespond with a single valid JSON object only, with no markdown fences.";

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

ErrorAnswer render_error(const std::string& m) { return {400, "invalid_request_error", m, {}}; }

std::string client_tools_contract(const TurnRequest& r, bool agy) {
  std::string s =
      "[client_tools_contract]\nBuilt-in CLI tools are off: the client owns files, shell and integrations. Call client "
      "tools only via MCP server `caller` tool `run_client_tool` with {\"name\":\"<tool>\",\"arguments\":{...}";
  if (agy) s += ",\"turn_token\":\"<turn_token from the end of the latest message>\"";
  s += "} (arguments is a JSON object).\nDeclared client tools:";
  for (const auto& t : r.tools.tools)
    s += "\n- " + t.name + ": " + t.description + "\n  schema: " + json_text(t.parameters);
  return s;
}

// The length of the longest prefix of `s` of at most n bytes that ends on a character
// boundary.
size_t utf8_prefix_length(const std::string& s, size_t n) {
  if (s.size() <= n) return s.size();
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return n;
}

ErrorAnswer client_left() { return {499, "server_error", "client disconnected", {}}; }

bool role_is(const json::value& m, std::string_view role) {
  auto r = get_string(m, "role");
  return r && *r == role;
}

}  // namespace

size_t prompt_ceiling(std::string_view backend) { return backend == "claude" ? 0x48000 : 0x28000; }

void truncate_archive(PromptArchive& archive, size_t position) {
  if (position <= archive.text.size()) archive.text.resize(position);
}

std::string persist_archive(PromptArchive& archive) {
  if (!archive.folder || archive.text.empty() || archive.written) return {};
  std::error_code ec;
  fs::create_directories(*archive.folder, ec);
  if (!ec && ::chmod(archive.folder->c_str(), 0700) != 0) ec = std::error_code(errno, std::generic_category());
  if (ec) return "archive dir " + archive.folder->string() + ": " + ec.message();
  auto path = *archive.folder / archive.archive_id;
  if (auto w = base::write_private_file(path, archive.text); !w) return "archive " + path.string() + ": " + w.error().message;
  archive.written = true;
  return {};
}

std::variant<ColdPrompt, ErrorAnswer> build_cold_prompt(const ColdPromptInput& in, const ImagePolicy& policy,
                                                        PromptArchive& archive) {
  const auto& msgs = in.messages;
  size_t tail_start = 0;
  for (size_t i = msgs.size(); i-- > 0;)
    if (role_is(*msgs[i], "user")) {
      tail_start = i;
      break;
    }
  std::vector<std::string> stable;
  if (!in.contract.empty()) stable.push_back(in.contract);
  if (!in.system.empty()) stable.push_back("[system]\n" + in.system);
  std::vector<std::string> tail;
  for (size_t i = tail_start; i < msgs.size(); ++i) {
    auto r = render_message(*msgs[i], policy);
    if (r.index() == 1) return render_error(std::get<1>(r));
    tail.push_back(std::get<0>(r));
  }
  if (in.choice_line) tail.push_back(*in.choice_line);
  if (in.json_only) tail.push_back(kOutputFormat);
  if (in.turn_token_line) tail.push_back(*in.turn_token_line);
  std::string stable_text = join(stable, "\n\n"), tail_text = join(tail, "\n\n");
  size_t core = stable_text.size() + tail_text.size() + 4;
  auto too_large = [&](size_t bytes, bool breakdown) {
    json::object details{{"backend", in.backend}, {"bytes", bytes}, {"limit", in.limit}};
    if (breakdown)
      details["breakdown"] = json::object{
          {"contract", in.contract.size()}, {"system", in.system.size()}, {"active_tail", tail_text.size()}};
    ErrorAnswer e{413, "invalid_request_error",
                  "prompt core of " + std::to_string(bytes) + " bytes exceeds the " + in.backend + " CLI's " +
                      std::to_string(in.limit) + "-byte single-message limit; nothing was sent",
                  {}};
    e.extra["code"] = "prompt_too_large";
    e.extra["details"] = std::move(details);
    return e;
  };
  if (core > in.limit) return too_large(core, true);
  size_t tail_blocks = msgs.size() - tail_start;
  if (msgs.size() == 1 && stable.empty() && tail.size() == tail_blocks + (in.turn_token_line ? 1 : 0) &&
      !in.choice_line && !in.json_only) {
    std::string text = tail[0];
    if (starts_with(text, "[user]\n")) text = text.substr(7);
    if (in.turn_token_line) text += "\n\n" + *in.turn_token_line;
    return ColdPrompt{text, 0};
  }
  // Older messages, grouped at each user message.
  ImagePolicy omit = ImagePolicy::omit(in.backend);
  std::vector<std::string> rendered;
  std::vector<size_t> group_start;
  struct Record {
    std::string role, body, calls, refs;
  };
  std::vector<Record> records;
  std::vector<size_t> checkpoints;
  static const std::regex handle(R"(obs_recall\(\{ ?id: ?"[A-Za-z0-9_-]{1,64}" ?\}\))");
  for (size_t i = 0; i < tail_start; ++i) {
    if (in.stop && i % 1024 == 1023 && in.stop()) return client_left();
    const auto& m = *msgs[i];
    auto r = render_message(m, omit);
    if (r.index() == 1) return render_error(std::get<1>(r));
    rendered.push_back(std::get<0>(r));
    if (i == 0 || role_is(m, "user")) group_start.push_back(i);
    Record rec;
    rec.role = get_string(m, "role").value_or("user");
    auto nl = rendered.back().find('\n');
    rec.body = nl == std::string::npos ? "" : rendered.back().substr(nl + 1);
    if (role_is(m, "tool")) {
      rec.calls = " #" + get_string(m, "tool_call_id").value_or("");
    } else if (auto* calls = get_member(m, "tool_calls"); calls && calls->is_array() && !calls->get_array().empty()) {
      std::vector<std::string> labels;
      for (const auto& c : calls->get_array()) {
        auto* n = pointer(c, "/function/name");
        labels.push_back((n && n->is_string() ? std::string(n->get_string()) : "?") + "#" + get_string(c, "id").value_or(""));
      }
      rec.calls = " calls " + join(labels, ", ");
    }
    std::vector<std::string> found;
    for (std::sregex_iterator it(rec.body.begin(), rec.body.end(), handle), end; it != end; ++it) found.push_back(it->str());
    if (!found.empty()) {
      rec.refs = " [" + join(found, ", ") + "]";
    } else if (in.archive_enabled) {
      if (!archive.folder)
        return ErrorAnswer{500, "server_error", "recall archive requires a session identity", {}};
      size_t offset = archive.text.size();
      archive.text += rec.body + "\n";
      rec.refs = " [recall_bridge_archive archive_id=" + archive.archive_id + " offset=" + std::to_string(offset) +
                 " limit=" + std::to_string(rec.body.size()) + " sha256=" + sha256_hex(rec.body).substr(0, 16) + "]";
    }
    checkpoints.push_back(archive.text.size());
    records.push_back(std::move(rec));
  }
  size_t groups = group_start.size();
  std::vector<std::string> group_text(groups);
  for (size_t g = 0; g < groups; ++g) {
    size_t end = g + 1 < groups ? group_start[g + 1] : tail_start;
    std::vector<std::string> parts(rendered.begin() + group_start[g], rendered.begin() + end);
    group_text[g] = join(parts, "\n\n");
  }
  if (in.stop && in.stop()) return client_left();
  size_t budget = in.limit - core;
  size_t k = groups, used = 0;
  while (k > 0 && used + group_text[k - 1].size() + 2 <= budget) {
    used += group_text[k - 1].size() + 2;
    --k;
  }
  // The outline of the first c records at each excerpt length, sized through prefix sums
  // of its line lengths, so that trying every split point costs one step each; the text is
  // built once, for the split that fits.
  constexpr size_t kExcerpts[] = {240, 80, 0};
  const std::string kOutlineTitle = "[conversation_outline]\n";
  std::vector<std::array<size_t, 3>> line_sum(records.size() + 1, {0, 0, 0});
  for (size_t i = 0; i < records.size(); ++i)
    for (size_t e = 0; e < 3; ++e) {
      const auto& rec = records[i];
      size_t ex = utf8_prefix_length(rec.body, kExcerpts[e]);
      size_t line = 3 + rec.role.size() + rec.calls.size() + 2 + ex + (ex < rec.body.size() ? 3 : 0) + rec.refs.size();
      line_sum[i + 1][e] = line_sum[i][e] + line;
    }
  auto header_of = [&](size_t count) {
    return in.archive_enabled
               ? std::to_string(count) +
                     " older messages are summarized below; fetch any exact original with caller tool "
                     "`recall_bridge_archive` (or the listed obs_recall handle)."
               : std::to_string(count) + " older messages are summarized below. Their full text is not recallable this turn.";
  };
  std::string outline;
  size_t c = 0;
  while (true) {
    c = k < groups ? group_start[k] : tail_start;
    size_t room = budget - used;
    if (c == 0) break;
    std::string header = header_of(c);
    std::optional<size_t> excerpt;
    for (size_t e = 0; e < 3 && !excerpt; ++e)
      if (kOutlineTitle.size() + header.size() + line_sum[c][e] + 2 <= room) excerpt = e;
    if (excerpt) {
      outline = kOutlineTitle + header;
      outline.reserve(outline.size() + line_sum[c][*excerpt]);
      for (size_t i = 0; i < c; ++i) {
        const auto& rec = records[i];
        size_t n = utf8_prefix_length(rec.body, kExcerpts[*excerpt]);
        outline += "\n- " + rec.role + rec.calls + ": ";
        size_t from = outline.size();
        outline.append(rec.body, 0, n);
        std::replace(outline.begin() + static_cast<long>(from), outline.end(), '\n', ' ');
        if (n < rec.body.size()) outline += "\xE2\x80\xA6";
        outline += rec.refs;
      }
      break;
    }
    if (k < groups) {
      used -= group_text[k].size() + 2;
      ++k;
      continue;
    }
    std::string last = kOutlineTitle + header + "\n- " + std::to_string(c) + " earlier messages omitted" +
                       (records.empty() ? "" : records[0].refs);
    if (last.size() + 2 <= room) outline = last;
    break;
  }
  truncate_archive(archive, c == 0 ? 0 : checkpoints[c - 1]);
  if (auto err = persist_archive(archive); !err.empty()) return ErrorAnswer{500, "server_error", err, {}};
  std::vector<std::string> parts;
  if (!stable_text.empty()) parts.push_back(stable_text);
  if (!outline.empty()) parts.push_back(outline);
  std::vector<std::string> verbatim(group_text.begin() + static_cast<long>(k), group_text.end());
  if (!verbatim.empty()) parts.push_back(join(verbatim, "\n\n"));
  parts.push_back(tail_text);
  std::string prompt = join(parts, "\n\n");
  if (prompt.size() > in.limit) return too_large(prompt.size(), false);
  return ColdPrompt{prompt, c};
}

PlanResult plan_turn_prompt(const PlannerContext& ctx, const TurnRequest& r, const std::optional<WarmResume>& warm) {
  TurnPlan plan;
  plan.token = uuid_hex(32) + uuid_hex(16);
  std::optional<std::string> token_line;
  if (ctx.backend == "agy" && r.tools.tools_enabled) token_line = "[turn_token] " + plan.token;
  if (r.session_key) plan.archive_key = archive_session_id(ctx.backend, ctx.account, *r.session_key);
  size_t ceiling = prompt_ceiling(ctx.backend);
  auto conversation = conversation_messages(*r.messages);
  ImagePolicy policy = ImagePolicy::omit(ctx.backend);
  bool has_images = false;
  for (const auto& m : *r.messages)
    if (auto* c = get_member(m, "content"); c && c->is_array())
      for (const auto& b : c->get_array())
        if (get_string(b, "type") == std::optional<std::string>("image_url")) has_images = true;
  if (ctx.backend == "codex" && has_images) {
    auto dir = fs::temp_directory_path() / ("cli-bridge-img-" + uuid_hex(16));
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (!ec && ::chmod(dir.c_str(), 0700) != 0) ec = std::error_code(errno, std::generic_category());
    if (ec) return ErrorAnswer{500, "server_error", "image dir: " + ec.message(), {}};
    plan.image_dir = dir;
    policy = ImagePolicy{true, dir, &plan.images, ctx.backend};
  }
  auto fail = [&](ErrorAnswer e) -> PlanResult {
    if (plan.image_dir) {
      std::error_code ec;
      fs::remove_all(*plan.image_dir, ec);
    }
    return e;
  };
  if (warm) {
    std::vector<std::pair<const json::value*, bool>> to_send;
    for (size_t pos : warm->undelivered)
      if (pos < conversation.size()) to_send.emplace_back(conversation[pos], true);
    for (size_t i = warm->tail_position; i < conversation.size(); ++i) to_send.emplace_back(conversation[i], false);
    std::vector<std::string> parts;
    if (warm->row.volatile_digest != r.volatile_digest)
      parts.push_back(r.system.volatile_text.empty()
                          ? "[system_update]\nThe per-turn system state from earlier turns no longer applies."
                          : "[system_update]\nCurrent per-turn system state (replaces any earlier one):\n" + r.system.volatile_text);
    bool shortcut = parts.empty() && warm->undelivered.empty() && to_send.size() == 1 && role_is(*to_send[0].first, "user") &&
                    warm->row.tool_choice == r.tool_choice_label && !r.json_object && !r.json_schema;
    if (shortcut) {
      auto t = message_text(*to_send[0].first, policy);
      if (t.index() == 1) return fail(render_error(std::get<1>(t)));
      plan.prompt = std::get<0>(t) + (token_line ? "\n\n" + *token_line : "");
    } else {
      for (size_t i = 0; i < to_send.size(); ++i) {
        const auto& m = *to_send[i].first;
        if (role_is(m, "system") || role_is(m, "developer")) {
          bool later_same = false;
          for (size_t j = i + 1; j < to_send.size(); ++j) {
            const auto& o = *to_send[j].first;
            auto* a = get_member(m, "content");
            auto* b = get_member(o, "content");
            bool same_content = (!a && !b) || (a && b && *a == *b);
            if (get_string(o, "role") == get_string(m, "role") && same_content) later_same = true;
          }
          if (later_same) continue;
        }
        auto block = render_message(m, policy);
        if (block.index() == 1) return fail(render_error(std::get<1>(block)));
        parts.push_back((to_send[i].second ? "[earlier client message, not delivered before]\n" : "") + std::get<0>(block));
      }
      if (warm->row.tool_choice != r.tool_choice_label) parts.push_back(tool_choice_line(r.tool_choice_label));
      if (r.json_object || r.json_schema) {
        parts.push_back(kOutputFormat);
      }
      if (token_line) parts.push_back(*token_line);
      plan.prompt = join(parts, "\n\n");
    }
    if (plan.prompt.size() > ceiling) {
      std::fprintf(stderr, "[bridge] warm suffix %zu bytes exceeds %zu; cold start\n", plan.prompt.size(), ceiling);
      if (plan.image_dir) {
        std::error_code ec;
        fs::remove_all(*plan.image_dir, ec);
      }
      return Declined{};
    }
    std::fprintf(stderr, "[bridge] warm prompt %zu bytes (ceiling %zu)\n", plan.prompt.size(), ceiling);
    plan.warm = true;
    plan.resume = warm->row.conversation_id;
    return plan;
  }
  PromptArchive archive;
  archive.archive_id = uuid_hex(24);
  if (plan.archive_key) archive.folder = ctx.archive_root / *plan.archive_key;
  ColdPromptInput in;
  if (r.tools.tools_enabled) {
    in.contract = client_tools_contract(r, ctx.backend == "agy");
    if (r.tool_choice_label != "auto") in.choice_line = tool_choice_line(r.tool_choice_label);
  }
  in.system = ctx.backend == "claude" ? "" : r.system.system;
  in.messages = conversation;
  in.json_only = r.json_object || r.json_schema.has_value();
  in.turn_token_line = token_line;
  in.backend = ctx.backend;
  in.limit = ceiling;
  in.archive_enabled = r.session_key && r.tools.tools_enabled && !r.tools.forced_tool;
  in.stop = r.client_gone;
  auto built = build_cold_prompt(in, policy, archive);
  if (built.index() == 1) return fail(std::get<1>(built));
  auto& cold = std::get<0>(built);
  plan.prompt = std::move(cold.text);
  plan.summarized = cold.summarized;
  if (ctx.backend == "claude" && !r.system.system.empty()) plan.system_prompt = r.system.system;
  std::fprintf(stderr, "[bridge] cold prompt %zu bytes (ceiling %zu), %zu older messages outlined\n", plan.prompt.size(),
               ceiling, plan.summarized);
  return plan;
}

std::variant<std::vector<std::string>, std::string> build_cli_argv(const CliCommandSpec& s) {
  std::vector<std::string> a{s.program};
  auto write = [&](const fs::path& p, const std::string& content) -> std::string {
    auto w = base::write_private_file(p, content);
    return w ? std::string() : w.error().message;
  };
  if (s.backend == "claude") {
    auto cfg = s.file_dir / "velinto-mcp.json";
    json::object servers;
    if (s.caller_mcp) servers["caller"] = json::object{{"type", "http"}, {"url", s.mcp_url}};
    if (auto e = write(cfg, json_text(json::object{{"mcpServers", servers}})); !e.empty()) return e;
    a.insert(a.end(), {"-p", "--output-format", "stream-json", "--verbose", "--include-partial-messages", "--tools", "",
                       "--strict-mcp-config", "--mcp-config", cfg.string(), "--permission-mode", "bypassPermissions",
                       "--disable-slash-commands"});
    if (s.model) a.insert(a.end(), {"--model", *s.model});
    if (s.effort) a.insert(a.end(), {"--effort", *s.effort});
    if (s.resume) a.insert(a.end(), {"--resume", *s.resume});
    if (!s.resume && s.system_prompt) {
      auto p = s.file_dir / "system-prompt.txt";
      if (auto e = write(p, *s.system_prompt); !e.empty()) return e;
      a.insert(a.end(), {"--system-prompt-file", p.string()});
    }
    if (s.output_schema) a.insert(a.end(), {"--json-schema", json_text(*s.output_schema)});
    return a;
  }
  if (s.backend == "cursor") {
    if (s.caller_mcp) {
      auto dir = s.file_dir / ".cursor";
      std::error_code ec;
      fs::create_directories(dir, ec);
      if (!ec && ::chmod(dir.c_str(), 0700) != 0) ec = std::error_code(errno, std::generic_category());
      if (ec) return ec.message();
      json::object cfg{{"mcpServers", json::object{{"caller", json::object{{"url", s.mcp_url}}}}}};
      if (auto e = write(dir / "mcp.json", json_text(cfg)); !e.empty()) return e;
    }
    a.insert(a.end(), {"-p", "--output-format", "stream-json", "--stream-partial-output", "--approve-mcps", "--trust",
                       "--force", "--workspace", s.file_dir.string()});
    if (s.model) a.insert(a.end(), {"--model", *s.model});
    if (s.resume) a.insert(a.end(), {"--resume", *s.resume});
    return a;
  }
  if (s.backend == "agy") {
    a.insert(a.end(), {"--output-format", "stream-json", "--disable-slash-commands", "--dangerously-skip-permissions"});
    if (s.model) a.insert(a.end(), {"--model", *s.model});
    if (s.effort) a.insert(a.end(), {"--effort", *s.effort});
    if (s.resume) a.insert(a.end(), {"--conversation", *s.resume});
    if (s.output_schema) a.insert(a.end(), {"--json-schema", json_text(*s.output_schema)});
    a.insert(a.end(), {"--print-timeout", std::to_string(s.print_timeout) + "s"});
    return a;
  }
  if (s.backend == "codex") {
    std::optional<fs::path> schema_file;
    if (s.output_schema) {
      schema_file = s.file_dir / "output-schema.json";
      if (auto e = write(*schema_file, json_text(*s.output_schema)); !e.empty()) return e;
    }
    // The client owns files, shell and integrations: Codex's shell, image viewer, sub-agents
    // and web search are switched off, and its catalog (below) drops apply_patch and the
    // tool search, so the caller's tools are offered directly.
    std::vector<std::string> opts{"--json", "--skip-git-repo-check", "--ignore-user-config", "--ignore-rules",
                                  "--disable", "shell_tool", "--disable", "view_image", "--disable", "multi_agent",
                                  "-c", "web_search=\"disabled\""};
    if (!s.codex_model_catalog.empty()) {
      auto catalog = s.file_dir / "codex-models.json";
      if (auto e = write(catalog, s.codex_model_catalog); !e.empty()) return e;
      opts.insert(opts.end(), {"-c", "model_catalog_json=" + json_text(json::value(json::string(catalog.string())))});
    }
    if (s.caller_mcp)
      opts.insert(opts.end(), {"-c", "mcp_servers.caller.url=\"" + s.mcp_url + "\"", "-c", "mcp_servers.caller.required=true",
                               "-c", "mcp_servers.caller.tools.run_client_tool.approval_mode=\"approve\""});
    if (s.model) opts.insert(opts.end(), {"-m", *s.model});
    if (s.effort) opts.insert(opts.end(), {"-c", "model_reasoning_effort=\"" + *s.effort + "\""});
    for (const auto& img : s.images) opts.insert(opts.end(), {"-i", img});
    if (schema_file) opts.insert(opts.end(), {"--output-schema", schema_file->string()});
    if (s.resume) {
      a.insert(a.end(), {"exec", "resume"});
      a.insert(a.end(), opts.begin(), opts.end());
      a.insert(a.end(), {"-c", "sandbox_mode=\"read-only\"", *s.resume, "-"});
    } else {
      a.push_back("exec");
      a.insert(a.end(), opts.begin(), opts.end());
      a.insert(a.end(), {"-s", "read-only", "-C", s.file_dir.string(), "-"});
    }
    return a;
  }
  return "unsupported backend: " + s.backend;
}

}  // namespace bridge
