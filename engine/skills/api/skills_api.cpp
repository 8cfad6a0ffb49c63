#include "engine/skills/api/skills_api.hpp"

#include "engine/records/codec.hpp"
#include "engine/skills/check_helpers.hpp"
#include "engine/skills/api/replies.hpp"
#include "engine/skills/api/request_schema.hpp"
#include "engine/skills/api/skill_reads.hpp"
#include "engine/skills/blob_store.hpp"

#include <cerrno>
#include <cstring>
#include <string>
#include <unistd.h>

namespace brisel::skills::api {

namespace {

using records::Value;
using store::SkillError;
using store::SkillErrorCode;
using store::SkillResult;

enum class ContextNeed { none, request, session };
enum class RootNeed { none, text, present };
using VerbHandler = SkillResult<Value> (*)(const VerbCall&);

struct Route {
  std::string_view verb;
  ContextNeed context;
  RootNeed root;
  VerbHandler handler;  // null: not served by this build yet
};

SkillResult<Value> read_verb(const VerbCall& call) {
  TRY_ASSIGN(root, skill_engine_root(call.env));
  TRY_ASSIGN(blobs, SkillBlobStore::open(root));
  return run_skill_read_verb(call.env.db, blobs, call.context, call.verb, call.request);
}

// The verbs served here; sync, fetch, refresh and native-snapshot reach skill sharing
// before this entry, and inspect/validate/publish have their own steps below.
constexpr Route kRoutes[] = {
    {"get", ContextNeed::request, RootNeed::none, read_verb},
    {"file", ContextNeed::request, RootNeed::none, read_verb},
    {"find", ContextNeed::request, RootNeed::none, read_verb},
    {"status", ContextNeed::request, RootNeed::none, read_verb},
    {"catalog", ContextNeed::request, RootNeed::none, read_verb},
    {"run", ContextNeed::request, RootNeed::text, nullptr},
    {"load", ContextNeed::request, RootNeed::text, nullptr},
    {"resource", ContextNeed::request, RootNeed::text, nullptr},
    {"deactivate", ContextNeed::session, RootNeed::none, nullptr},
    {"authorize-tool", ContextNeed::session, RootNeed::none, nullptr},
    {"feedback", ContextNeed::request, RootNeed::none, nullptr},
    {"patch", ContextNeed::request, RootNeed::none, nullptr},
    {"import", ContextNeed::request, RootNeed::none, nullptr},
    {"delete", ContextNeed::request, RootNeed::none, nullptr},
    {"resolve", ContextNeed::request, RootNeed::none, nullptr},
    {"export", ContextNeed::request, RootNeed::present, nullptr},
    {"inspect", ContextNeed::request, RootNeed::none, nullptr},
    {"validate", ContextNeed::request, RootNeed::none, nullptr},
    {"publish", ContextNeed::request, RootNeed::none, nullptr},
};

const Route* find_route(std::string_view verb) {
  for (const auto& r : kRoutes)
    if (r.verb == verb) return &r;
  return nullptr;
}

bool is_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (size_t k = 1; k < n; ++k)
      if ((static_cast<unsigned char>(s[i + k]) >> 6) != 0x2) return false;
    i += n;
  }
  return true;
}

}  // namespace

SkillResult<Value> read_skill_request(int fd) {
  std::string text;
  char buffer[65536];
  while (text.size() <= kMaxRequestBytes) {
    const size_t want = std::min(sizeof buffer, kMaxRequestBytes + 1 - text.size());
    const ssize_t n = ::read(fd, buffer, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return SkillError::make(SkillErrorCode::INVALID_ARGUMENT, std::string("stdin read failed: ") + std::strerror(errno));
    if (n == 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  if (text.size() > kMaxRequestBytes) return SkillError::make(SkillErrorCode::LIMIT_EXCEEDED, "request exceeds 32 MiB");
  auto value = records::parse_value(text);
  if (!value)
    return SkillError::make(SkillErrorCode::INVALID_ARGUMENT, "request is not valid JSON: " + value.error().message);
  return std::move(*value);
}

SkillResult<std::filesystem::path> skill_engine_root(const SkillRequestEnv& env) {
  if (!env.db_path || !env.db_path->has_parent_path())
    return SkillError::make(SkillErrorCode::IO_ERROR, "store has no engine root on disk");
  return env.db_path->parent_path();
}

SkillResult<ContextHandle> require_context_handle(base::sqlite::Database& db,
                                                  const std::optional<std::filesystem::path>& context_file) {
  if (!context_file)
    return SkillError::make(SkillErrorCode::IDENTITY_REQUIRED, "--context-file is required for this request");
  return load_context_handle_file(db, *context_file, ContextMode::request);
}

SkillResult<Value> run_skill_request(SkillRequestEnv& env, std::string_view verb, const Value& request,
                                     const std::optional<std::filesystem::path>& context_file) {
  if (auto refused = validate_skill_request(verb, request)) return *refused;
  const std::string request_id = request["request_id"].as_string();
  std::optional<std::filesystem::path> root;
  if (auto r = skill_engine_root(env); std::holds_alternative<std::filesystem::path>(r))
    root = std::get<std::filesystem::path>(r);

  if (verb == "sync" || verb == "fetch" || verb == "refresh")
    return SkillError::make(SkillErrorCode::INVALID_ARGUMENT, "shared request requires async native CLI dispatch");
  const Route* route = find_route(verb);
  if (!route) return SkillError::make(SkillErrorCode::INVALID_ARGUMENT, "unknown skills verb '" + std::string(verb) + "'");

  SkillResult<ContextHandle> context = SkillError::make(SkillErrorCode::IDENTITY_REQUIRED, "");
  if (route->context == ContextNeed::session) {
    if (!context_file) return SkillError::make(SkillErrorCode::IDENTITY_REQUIRED, "--context-file is required");
    context = load_context_handle_file(env.db, *context_file, ContextMode::session);
  } else {
    context = require_context_handle(env.db, context_file);
  }
  if (auto* e = std::get_if<SkillError>(&context)) return *e;
  const ContextHandle& handle = std::get<ContextHandle>(context);
  if (route->root != RootNeed::none && (!root || (route->root == RootNeed::text && !is_utf8(root->string()))))
    return SkillError::make(SkillErrorCode::IO_ERROR, "engine root unavailable");

  SkillResult<Value> result = Value();
  if (verb == "publish") {
    if (!request.find("policy_id"))
      return SkillError::make(SkillErrorCode::AUTHORIZATION_REQUIRED,
                              "publication requires the owner CLI or a named learned_updates policy");
    result = env.shared.publish_with_named_policy(handle, request);
  } else if (!route->handler) {
    return SkillError::make(SkillErrorCode::PROTOCOL_UNSUPPORTED,
                            "skills " + std::string(verb) + " is not available in this build");
  } else {
    result = route->handler(VerbCall{env, verb, request, handle, root});
  }
  if (auto* e = std::get_if<SkillError>(&result)) return *e;
  return skill_success_reply(request_id, std::get<Value>(std::move(result)));
}

}  // namespace brisel::skills::api
