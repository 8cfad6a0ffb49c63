#include "subagent_tool.hpp"

#include <chrono>
#include <mutex>

#include "app/command/command_failure.hpp"
#include "app/conversation/ledger_types.hpp"
#include "base/uuid.hpp"
#include "native_tool_dispatcher.hpp"
#include "ready_model.hpp"
#include "run_turn.hpp"
#include "session_paths.hpp"
#include "session_runtime.hpp"
#include "tool_dispatcher.hpp"
#include "turn_coordinator.hpp"

namespace velinto::native {
namespace {

namespace NSR = NativeSessionRuntime;
using command::CommandFailure;
using kc::Json;

std::string trimmedOrEmpty(const std::optional<std::string>& s) { return s ? trimmed(*s) : std::string(); }

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string roleDefaultModel(const std::string& role) {
  if (role == "quick") return "kestrum-flash";
  if (role == "planner" || role == "researcher") return "kestrum-reasoning";
  if (role == "builder" || role == "critic" || role == "operator") return "kestrum-max";
  return "kestrum-fast";
}

// "<provider>/<model id>" (leading slashes skipped; later ones stay in the id), or a bare id
// under "tolvane".
std::pair<std::string, std::string> splitModel(const std::string& model) {
  std::size_t start = model.find_first_not_of('/');
  if (start != std::string::npos) {
    std::size_t slash = model.find('/', start);
    if (slash != std::string::npos && slash + 1 < model.size()) {
      return {model.substr(start, slash - start), model.substr(slash + 1)};
    }
  }
  return {"tolvane", model};
}

struct Worker {
  std::string handle, agentName, model, sessionFile, childSessionId, parentSessionId, parentToolCallId, task;
  Json record(const std::string& status) const {
    Json o = Json::object();
    for (const auto& [key, value] : {std::pair<const char*, const std::string*>{"handle", &handle},
                                     {"agentName", &agentName},
                                     {"model", &model},
                                     {"sessionFile", &sessionFile},
                                     {"childSessionId", &childSessionId},
                                     {"parentSessionId", &parentSessionId},
                                     {"parentToolCallId", &parentToolCallId},
                                     {"task", &task}}) {
      o.put(key, Json::string_value(*value));
    }
    o.put("status", Json::string_value(status));
    return o;
  }
};

// Appends custom entries to the parent's journal through the turn coordinator, so they
// join the parent turn's own writes in order. Nothing when the parent is unknown.
void appendParentCustomEntries(const std::string& parentSessionId, const std::string& cwd,
                               const std::optional<std::string>& agentDir,
                               const std::vector<std::pair<std::string, Json>>& entries) {
  if (parentSessionId.empty() || entries.empty()) return;
  auto file = locateSessionFile(parentSessionId, cwd, std::nullopt, agentDir);
  if (!file) return;
  IndexedSession indexed = NativeSessionStore::index(*file);
  auto& co = NativeTurnCoordinator::shared();
  co.mutateSession(co.latestSession(indexed), [&](IndexedSession s) {
    for (const auto& [customType, payload] : entries) {
      if (!payload.is_object()) throw CommandFailure("Invalid subagent custom entry payload.");
      Json fields = Json::object();
      fields.put("customType", Json::string_value(customType));
      fields.put("data", payload);
      s = NSR::appendEntry(std::move(s), "custom", fields);
    }
    return s;
  });
}

std::int64_t elapsedMs(std::chrono::steady_clock::time_point start) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  return std::max<std::int64_t>(0, ms);
}

// The settlement and its usage receipt.
std::vector<std::pair<std::string, Json>> settlement(const Worker& w, const std::string& status, std::int64_t elapsed,
                                                     const std::optional<std::string>& error,
                                                     const std::optional<Json>& usage) {
  Json settled = w.record(status);
  settled.put("outcome", Json::string_value(status == "completed" ? "success" : status));
  settled.put("elapsedMs", Json::number_value(static_cast<double>(elapsed)));
  if (error) settled.put("error", Json::string_value(*error));
  Json receipt = settled;
  receipt.put("receiptId", Json::string_value(base::Uuid::v4().str()));
  if (usage) receipt.put("usage", *usage);
  return {{"subagent-worker-settlement", std::move(settled)}, {"subagent-usage-receipt", std::move(receipt)}};
}

ToolResult runSubagent(const std::string&, const std::string& argumentsJSON, const ToolCallContext& call) {
  if (!call.allowSubagent) throw CommandFailure("Nested subagent delegation is not permitted inside a subagent.");
  Json args;
  std::string parseError;
  if (!kc::parse_json(argumentsJSON, args, parseError) || !args.is_object()) args = Json::object();
  const Json* taskArg = args.find("task");
  if (!taskArg || !taskArg->is_string() || trimmed(taskArg->text).empty()) throw CommandFailure("subagent requires task.");
  const Json* agentArg = args.find("agent");
  const std::string agentName = lower(agentArg && agentArg->is_string() ? agentArg->text : "scout");
  const Json* modelArg = args.find("model");
  auto [provider, modelId] = modelArg && modelArg->is_string() && !modelArg->text.empty()
                                 ? splitModel(modelArg->text)
                                 : std::pair<std::string, std::string>{"tolvane", roleDefaultModel(agentName)};

  Worker w;
  w.agentName = agentName;
  w.model = provider + "/" + modelId;
  w.parentSessionId = trimmedOrEmpty(call.sessionId);
  w.parentToolCallId = trimmedOrEmpty(call.toolCallId);
  w.task = taskArg->text;
  const std::string cwd = call.cwd.string();
  NativeModelServices services;
  IndexedSession child = NSR::createSession({.cwd = cwd,
                                             .agentDir = call.agentDir,
                                             .provider = provider,
                                             .modelId = modelId,
                                             .destinationSubagent = NSR::DestinationSubagent{w.parentSessionId, w.parentToolCallId}},
                                            services);
  w.childSessionId = child.sessionId;
  w.sessionFile = child.file.string();
  w.handle = agentName + "-" + child.sessionId.substr(0, 8);
  appendParentCustomEntries(w.parentSessionId, cwd, call.agentDir, {{"subagent-managed-child", w.record("running")}});

  const auto start = std::chrono::steady_clock::now();
  try {
    NativeToolDispatcher tools;
    TurnOutcome out = NSR::runTurn({.session = child,
                                    .prompt = "[Role: " + agentName + "]\n" + w.task,
                                    .agentDir = call.agentDir,
                                    .briselBind = call.briselBind,
                                    .quenchetDir = call.quenchetDir,
                                    .allowSubagent = false,
                                    .cancel = call.cancel},
                                   {.tools = &tools});
    appendParentCustomEntries(w.parentSessionId, cwd, call.agentDir,
                              settlement(w, "completed", elapsedMs(start), std::nullopt, NSR::aggregateSessionUsage(out.session)));
    return {"Subagent (" + agentName + ", " + w.model + ") completed:\n" + out.reply, false};
  } catch (...) {
    std::exception_ptr first = std::current_exception();
    bool interrupted = false;
    std::string description = "The subagent failed.";
    try {
      std::rethrow_exception(first);
    } catch (const command::CommandCancelled& e) {
      interrupted = true;
      description = e.what();
    } catch (const TurnFailure& e) {
      interrupted = e.cancelled;
      description = e.what();
    } catch (const std::exception& e) {
      description = e.what();
    } catch (...) {
    }
    try {
      std::optional<Json> usage;
      try {
        usage = NSR::aggregateSessionUsage(NativeSessionStore::index(child.file));
      } catch (const std::exception&) {
      }
      const std::string status = interrupted ? "interrupted" : "failed";
      appendParentCustomEntries(w.parentSessionId, cwd, call.agentDir,
                                settlement(w, status, elapsedMs(start),
                                           interrupted ? std::nullopt : std::optional<std::string>(description), usage));
    } catch (...) {
      // The first error is the one the caller needs; the worker stays "running".
    }
    // A cancelled call ends as a cancellation, so the parent records it as one.
    if (interrupted && call.cancel.cancelled()) throw command::CommandCancelled();
    std::rethrow_exception(first);
  }
}

}  // namespace

void installSubagentTool() {
  static std::once_flag once;
  std::call_once(once, [] { NSR::setForwardedTool("subagent", runSubagent); });
}

std::optional<Json> NSR::aggregateSessionUsage(const IndexedSession& session) {
  std::optional<conversation::UsageValue> total;
  for (const EntryIndex& e : session.entries) {
    if (e.type != "message" || !e.role || *e.role != "assistant") continue;
    Json entry;
    try {
      entry = NativeSessionStore::readEntry(session, e);
    } catch (const std::exception&) {
      continue;
    }
    const Json* message = entry.find("message");
    if (!message || !message->is_object()) continue;
    const Json* source = message->find("providerUsage");
    if (!source) source = message->find("usage");
    auto value = conversation::UsageValue::decode(source);
    if (!value) continue;
    total = total ? total->adding(*value) : *value;
  }
  if (!total) return std::nullopt;
  Json out = Json::object();
  auto count = [&](const char* key, const std::optional<std::int64_t>& n) {
    if (n) out.put(key, Json::number_value(static_cast<double>(*n)));
  };
  count("input", total->input);
  count("output", total->output);
  count("cacheRead", total->cacheRead);
  count("cacheWrite", total->cacheWrite);
  count("reasoning", total->reasoning);
  count("totalTokens", total->effectiveTotal());
  if (total->cost) {
    Json cost = Json::object();
    cost.put("total", Json::number_value(*total->cost));
    if (total->currency) cost.put("currency", Json::string_value(*total->currency));
    out.put("cost", std::move(cost));
  }
  if (out.members.empty()) return std::nullopt;
  return out;
}

}  // namespace velinto::native
