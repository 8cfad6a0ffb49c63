// skill_find: the local skills that match the query, plus the engine's search through
// brisel's skills context and its "find" verb; a failed exchange is reported next to the
// local matches instead of hiding them.
#include <algorithm>
#include <cmath>

#include "app/command/command_runner.hpp"
#include "app/command/search_paths.hpp"
#include "app/terminal/brisel_identity.hpp"
#include "base/uuid.hpp"
#include "engine/records/member_forms.hpp"
#include "json_text.hpp"
#include "local_skills.hpp"
#include "tool_arguments.hpp"
#include "tool_branches.hpp"

namespace velinto::native::tools {
using command::CommandFailure;

namespace {

// A finished answer that goes to the model with the error flag set.
struct FlaggedAnswer : CommandFailure {
  using CommandFailure::CommandFailure;
};

constexpr const char* kLocalNotice = "Partial local scan; project and configured skills may be absent.";
constexpr std::size_t kReportBytes = 4096;

kc::Json str(std::string s) { return kc::Json::string_value(std::move(s)); }

// The engine failure report of an exchange that ended with `error`.
kc::Json failureReport(const std::exception& error, const std::string& operation, const std::optional<std::string>& requestId) {
  kc::Json reported = kc::Json::object();
  reported.put("code", str("ENGINE_CLIENT_ERROR"));
  reported.put("message", str(error.what()));
  reported.put("retryable", kc::Json::boolean_value(false));
  kc::Json report = kc::Json::object();
  report.put("ok", kc::Json::boolean_value(false));
  const auto* exit = dynamic_cast<const command::CommandExitFailure*>(&error);
  if (exit) {
    reported.put("message", str("Brisel " + operation + " ended with " + (exit->exitedNormally ? "exit status" : "signal") + " " +
                                std::to_string(exit->exitCode) + ". Output: " + exit->outputDirectory.string()));
    kc::Json failure = kc::Json::object();
    failure.put("operation", str(operation));
    failure.put("output_directory", str(exit->outputDirectory.string()));
    failure.put("status", kc::Json::number_value(exit->exitCode));
    failure.put("exited_normally", kc::Json::boolean_value(exit->exitedNormally));
    failure.put("stdout_base64", str(brisel::records::base64_encode(std::string_view(exit->stdoutBytes).substr(0, kReportBytes))));
    failure.put("stdout_complete", kc::Json::boolean_value(exit->stdoutComplete && exit->stdoutBytes.size() <= kReportBytes));
    failure.put("stderr_base64", str(brisel::records::base64_encode(std::string_view(exit->stderrBytes).substr(0, kReportBytes))));
    failure.put("stderr_complete", kc::Json::boolean_value(exit->stderrComplete && exit->stderrBytes.size() <= kReportBytes));
    report.put("command_failure", std::move(failure));
    // The engine's own refusal, when it printed a small, sound error envelope.
    kc::Json envelope;
    std::string parseError;
    if (exit->exitedNormally && exit->stdoutComplete && exit->stdoutBytes.size() <= kReportBytes &&
        kc::parse_json(exit->stdoutBytes, envelope, parseError) && envelope.is_object()) {
      const kc::Json* schema = envelope.find("schema_version");
      const kc::Json* id = envelope.find("request_id");
      const kc::Json* ok = envelope.find("ok");
      const kc::Json* e = envelope.find("error");
      const bool idOk = id && (id->is_null() || (requestId && id->is_string() && id->text == *requestId));
      const bool errorOk = e && e->is_object() && e->find("code") && e->find("code")->is_string() && !e->find("code")->text.empty() &&
                           e->find("message") && e->find("message")->is_string() && !e->find("message")->text.empty() &&
                           e->find("retryable") && e->find("retryable")->is_bool();
      if (schema && schema->is_number() && schema->number == 1 && idOk && ok && ok->is_bool() && !ok->is_true() && errorOk) {
        reported = *e;
        reported.put("exit_code", kc::Json::number_value(exit->exitCode));
      }
    }
  }
  report.put("error", std::move(reported));
  return report;
}

// The local skills whose slug and description hold the query whole, or every word of it
// of two or more letters or digits; the first `limit`, in discovery order.
kc::Json localMatches(const std::string& query, int limit, const ToolCall& call) {
  std::string normalised = trimmedText(query);
  for (char& c : normalised) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::vector<std::string> terms;
  std::string run;
  for (std::size_t i = 0; i <= normalised.size(); ++i) {
    const unsigned char c = i < normalised.size() ? static_cast<unsigned char>(normalised[i]) : ' ';
    if (std::isalnum(c) || c >= 0x80) {
      run += static_cast<char>(c);
      continue;
    }
    if (run.size() >= 2) terms.push_back(run);
    run.clear();
  }
  kc::Json out = kc::Json::array();
  int kept = 0;
  for (const LocalSkill& skill : NativeSessionRuntime::discoverLocalSkills(call.context.agentDir, std::nullopt, call.context.cwd.string())) {
    if (kept == limit) break;
    std::string haystack = skill.slug + " " + skill.description;
    for (char& c : haystack) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const bool whole = haystack.find(normalised) != std::string::npos;
    const bool everyTerm = !terms.empty() && std::all_of(terms.begin(), terms.end(), [&](const std::string& t) {
      return haystack.find(t) != std::string::npos;
    });
    if (!whole && !everyTerm) continue;
    kc::Json item = kc::Json::object();
    item.put("slug", str(skill.slug));
    item.put("description", str(skill.description));
    item.put("filePath", str(skill.path));
    out.push(std::move(item));
    ++kept;
  }
  return out;
}

}  // namespace

std::string skillFindTool(const ToolCall& call) {
  kc::Json args = kc::Json::object();
  for (const auto& m : call.args.members) {
    if (!m.second.is_null()) args.put(m.first, m.second);
  }
  for (const auto& m : args.members) {
    if (m.first != "query" && m.first != "mode" && m.first != "limit") throw CommandFailure("skill_find received an unsupported argument.");
  }
  auto query = stringArgument(args, "query");
  if (!query || trimmedText(*query).empty()) throw CommandFailure("skill_find requires a non-empty query.");
  const kc::Json* modeArg = args.find("mode");
  if (modeArg && !modeArg->is_string()) throw CommandFailure("skill_find mode must be keywords or semantic.");
  const std::string mode = modeArg ? modeArg->text : "keywords";
  if (mode != "keywords" && mode != "semantic") throw CommandFailure("skill_find mode must be keywords or semantic.");
  const kc::Json* limitArg = args.find("limit");
  if (limitArg && (!limitArg->is_number() || std::trunc(limitArg->number) != limitArg->number || limitArg->number < 1 ||
                   limitArg->number > 100)) {
    throw CommandFailure("skill_find limit must be an integer from 1 to 100.");
  }

  kc::Json localSkills = localMatches(*query, limitArg ? static_cast<int>(limitArg->number) : 20, call);

  std::filesystem::path brisel;
  try {
    brisel = command::locate("brisel");
  } catch (const CommandFailure&) {
    kc::Json answer = kc::Json::object();
    kc::Json engine = kc::Json::object();
    engine.put("available", kc::Json::boolean_value(false));
    answer.put("engine", std::move(engine));
    answer.put("local_skills", std::move(localSkills));
    return compactSortedJson(answer);
  }

  std::optional<std::string> requestId;
  try {
    const std::string contextText = terminal::runBriselSkillsContext(
        brisel, call.base.string(),
        {.agentDir = call.context.agentDir, .briselBind = call.context.briselBind, .quenchetDir = call.context.quenchetDir},
        call.base);
    kc::Json context;
    std::string error;
    if (!kc::parse_json(contextText, context, error)) throw CommandFailure(error);
    const kc::Json* handle = context.is_object() ? context.find("context_handle") : nullptr;
    if (!handle || !handle->is_string() || handle->text.empty()) {
      throw CommandFailure("Brisel skills context returned no context handle: " + lossyPrefix(contextText, contextText.size()));
    }
    requestId = base::Uuid::v4().str_upper();
    kc::Json request = kc::Json::object();
    request.put("schema_version", kc::Json::number_value(1));
    request.put("request_id", str(*requestId));
    request.put("query", str(*query));
    request.put("mode", str(mode));
    if (limitArg) request.put("limit", kc::Json::number_value(limitArg->number));
    const std::string output = command::run(brisel, {"skills", "find", "--request-json", "-", "--json", "--context-file", handle->text},
                                            {.timeout = 15,
                                             .agentDir = call.context.agentDir,
                                             .briselBind = call.context.briselBind,
                                             .quenchetDir = call.context.quenchetDir,
                                             .workingDirectory = call.base,
                                             .maxOutputBytes = 4194304,
                                             .stdinData = kc::write_json(request),
                                             .cancel = call.context.cancel});
    const std::string quoted = lossyPrefix(output, output.size());
    kc::Json envelope;
    if (!kc::parse_json(output, envelope, error)) {
      throw CommandFailure("Invalid Brisel skills find response: " + error + ". " + quoted);
    }
    const kc::Json* schema = envelope.find("schema_version");
    const kc::Json* id = envelope.find("request_id");
    const kc::Json* ok = envelope.find("ok");
    const kc::Json* result = envelope.find("result");
    const kc::Json* failure = envelope.find("error");
    const bool valid = envelope.is_object() && schema && schema->is_number() && schema->number == 1 && id && id->is_string() &&
                       id->text == *requestId && ok && ok->is_bool() &&
                       (ok->is_true() ? result && result->is_object() : failure && failure->is_object());
    if (!valid) throw CommandFailure("Brisel skills find returned an invalid response: " + quoted);
    bool authority = false;
    if (result && result->is_object()) {
      const kc::Json* cursor = result->find("next_cursor");
      if (cursor && !cursor->is_null()) {
        envelope.put("pagination_notice", str("Brisel has more results. Native session pagination is not yet available."));
      }
      const kc::Json* omitted = result->find("omitted_shared_authority");
      const kc::Json* authorityError = result->find("authority_error");
      authority = (omitted && !omitted->is_null()) || (authorityError && !authorityError->is_null());
    }
    const bool isError = !envelope.find("ok")->is_true() || authority;
    envelope.put("local_skills", localSkills);
    envelope.put("local_notice", str(kLocalNotice));
    const std::string text = compactSortedJson(envelope);
    if (call.context.cancel.cancelled()) throw command::CommandCancelled();
    if (isError) throw FlaggedAnswer(text);
    return text;
  } catch (const command::CommandCancelled&) {
    throw;
  } catch (const FlaggedAnswer&) {
    throw;
  } catch (const std::exception& error) {
    kc::Json answer = kc::Json::object();
    answer.put("engine", failureReport(error, requestId ? "find" : "context", requestId));
    answer.put("local_notice", str(kLocalNotice));
    answer.put("local_skills", std::move(localSkills));
    const std::string text = compactSortedJson(answer);
    if (call.context.cancel.cancelled()) throw command::CommandCancelled();
    throw CommandFailure(text);
  }
}

}  // namespace velinto::native::tools
