#include "engine/cli/skills_verbs.hpp"

#include "engine/cli/output.hpp"
#include "engine/records/value.hpp"
#include "engine/skills/api/local_commands.hpp"
#include "engine/skills/api/replies.hpp"
#include "engine/skills/api/request_schema.hpp"
#include "engine/skills/api/skills_api.hpp"
#include "engine/skills/blob_store.hpp"
#include "engine/skills/local_identity.hpp"

#include <cstdlib>
#include <optional>
#include <unistd.h>

namespace brisel::cli {

namespace {

using records::Value;
using store::SkillError;
using store::SkillErrorCode;
using store::SkillResult;

// One line of compact JSON; the status of an error reply is its code's.
int print_skill_reply(const Value& reply, int status) {
  write_out(records::to_text(reply) + "\n");
  return status;
}

int print_error(const SkillError& error) {
  auto [reply, status] = skills::api::skill_error_reply(error);
  return print_skill_reply(reply, status);
}

SkillError invalid(std::string message) { return SkillError::make(SkillErrorCode::INVALID_ARGUMENT, std::move(message)); }

struct TypedCommand {
  std::string verb;
  std::optional<std::string> request_json;
  std::optional<std::filesystem::path> context_file;
};

SkillResult<TypedCommand> parse_typed_command(const std::vector<std::string>& rest) {
  TypedCommand c;
  c.verb = rest[0];
  for (size_t i = 1; i < rest.size(); ++i) {
    const std::string& a = rest[i];
    std::optional<std::string>* text_slot = a == "--request-json" ? &c.request_json : nullptr;
    if (!text_slot && a != "--context-file") return invalid("unexpected argument '" + a + "'");
    if (i + 1 >= rest.size()) return invalid("a value is required for '" + a + "'");
    if (text_slot) *text_slot = rest[++i];
    else c.context_file = rest[++i];
  }
  return c;
}

SkillResult<Value> dispatch_typed_skills_verb(const StoreLocation& location, const TypedCommand& c) {
  if (c.request_json != "-")
    return invalid("--request-json must read the request document from stdin ('-')");
  auto request = skills::api::read_skill_request(STDIN_FILENO);
  if (auto* e = std::get_if<SkillError>(&request)) return *e;
  const Value& document = std::get<Value>(request);
  // Checked before the store is opened, so a refused request creates and changes nothing.
  if (auto refused = skills::api::validate_skill_request(c.verb, document)) return *refused;

  auto shared = skills::api::unavailable_shared_skill_verbs();
  if (c.verb == "native-snapshot" || c.verb == "sync" || c.verb == "fetch" || c.verb == "refresh")
    return shared->serve(c.verb, document, c.context_file);

  auto s = open_cli_store(location);
  if (!s) return SkillError::make(SkillErrorCode::DB_ERROR, "database error: " + s.error().message);
  if (!s->path() || !s->path()->has_parent_path())
    return SkillError::make(SkillErrorCode::IO_ERROR, "store has no engine root on disk");
  auto blobs = skills::SkillBlobStore::open(s->path()->parent_path());
  if (auto* e = std::get_if<SkillError>(&blobs)) return *e;
  skills::api::SkillRequestEnv env{s->db(), s->path(), std::get<skills::SkillBlobStore>(blobs).directory(), *shared};
  return skills::api::run_skill_request(env, c.verb, document, c.context_file);
}

// Runs a command that answers with a bare object on the opened store.
template <typename Command>
int with_skills_store(const StoreLocation& location, Command command) {
  auto s = open_cli_store(location);
  if (!s) return print_error(SkillError::make(SkillErrorCode::DB_ERROR, "database error: " + s.error().message));
  auto [reply, status] = command(*s);
  return print_skill_reply(reply, status);
}

// `skills context [--cwd DIR]`: issues a context handle for the directory's project.
int run_context_verb(const StoreLocation& location, const std::vector<std::string>& rest) {
  std::optional<std::filesystem::path> cwd;
  for (size_t i = 1; i < rest.size(); ++i) {
    if (rest[i] != "--cwd") return print_error(invalid("unexpected argument '" + rest[i] + "'"));
    if (i + 1 >= rest.size()) return print_error(invalid("a value is required for '--cwd'"));
    cwd = rest[++i];
  }
  if (!cwd) {
    std::error_code ec;
    cwd = std::filesystem::current_path(ec);
    if (ec) cwd = ".";
  }
  return with_skills_store(location, [&](store::BriselStore& s) {
    if (!s.path() || !s.path()->has_parent_path())
      return skills::api::skill_error_reply(
          SkillError::make(SkillErrorCode::IO_ERROR, "store has no engine root on disk"));
    return skills::api::run_skills_context(s.db(), s.path()->parent_path(), *cwd);
  });
}

}  // namespace

int run_identity_verb(const StoreLocation& location, const store::IdentityAction& action) {
  using namespace store::identity_action;
  if (auto* init = std::get_if<Init>(&action)) {
    if (!init->local)
      return print_error(SkillError::make(SkillErrorCode::POLICY_UNSUPPORTED,
                                          "identity enrollment uses the Quenchet authority; run 'identity init "
                                          "--local' for a local identity"));
    return run_identity_init_verb(location, *init);
  }
  if (auto* name = std::get_if<Name>(&action)) {
    if (!name->user_name && !name->device_name)
      return print_error(invalid("at least one name is required"));
    return print_error(SkillError::make(SkillErrorCode::REQUIREMENT_UNAVAILABLE,
                                        "shared names are kept by the Quenchet authority, which this build does not "
                                        "reach yet"));
  }
  if (std::get<Show>(action).shared)
    return print_error(SkillError::make(SkillErrorCode::REQUIREMENT_UNAVAILABLE,
                                        "shared names are kept by the Quenchet authority, which this build does not "
                                        "reach yet"));
  return with_skills_store(location, [&](store::BriselStore& s) -> skills::api::CommandReply {
    auto identity = skills::load_local_identity(s.db());
    if (auto* e = std::get_if<SkillError>(&identity)) return skills::api::skill_error_reply(*e);
    const auto& found = std::get<std::optional<skills::LocalIdentity>>(identity);
    if (!found)
      return skills::api::skill_error_reply(
          SkillError::make(SkillErrorCode::IDENTITY_REQUIRED, "no local identity initialized"));
    Value result = Value::object();
    result.set("device_id", found->device_id);
    result.set("display_name", found->display_name);
    result.set("user_id", found->user_id);
    return {std::move(result), 0};
  });
}

int run_identity_init_verb(const StoreLocation& location, const store::identity_action::Init& init) {
  std::string name = "local-owner";
  if (init.display_name) name = *init.display_name;
  else if (const char* user = std::getenv("USER"); user && *user) name = user;
  return with_skills_store(location, [&](store::BriselStore& s) { return skills::api::run_identity_init(s.db(), name); });
}

int run_project_verb(const StoreLocation& location, const store::ProjectAction& action) {
  return with_skills_store(location,
                           [&](store::BriselStore& s) { return skills::api::run_skills_project_command(action, s.db()); });
}

std::string skills_help() {
  return "Typed skill requests: one JSON request on standard input, one JSON reply on standard output\n\n"
         "Usage: brisel skills <VERB> --request-json - [--context-file <FILE>]\n"
         "       brisel skills context [--cwd <DIR>]   (issue a context handle)\n\n"
         "Verbs:\n"
         "  get, file, find, status, catalog, load, resource, run, deactivate, authorize-tool,\n"
         "  feedback, patch, import, delete, resolve, export, inspect, validate, publish,\n"
         "  sync, fetch, refresh, native-snapshot\n\n"
         "Options:\n"
         "  --request-json -        Read the request document from standard input\n"
         "  --context-file <FILE>   The issued skills context handle\n\n"
         "Exit status: 0 success, 2 bad request, 3 identity or authorization, 4 not found,\n"
         "5 conflict or stale, 6 I/O or database, 7 cancelled, 8 try again later.\n";
}

int run_skills_verb(const StoreLocation& location, const std::vector<std::string>& rest) {
  if (rest.empty()) {
    write_err(skills_help());
    return 2;
  }
  if (rest[0] == "context") return run_context_verb(location, rest);
  auto command = parse_typed_command(rest);
  if (auto* e = std::get_if<SkillError>(&command)) return print_error(*e);
  auto reply = dispatch_typed_skills_verb(location, std::get<TypedCommand>(command));
  if (auto* e = std::get_if<SkillError>(&reply)) return print_error(*e);
  return print_skill_reply(std::get<Value>(reply), 0);
}

}  // namespace brisel::cli
