// ConversationProjection: frame parsing and dispatch, the hello, snapshots, resync,
// history pages, streamed messages and side state.
#include "app/conversation/projection.hpp"

#include <chrono>
#include <cmath>

#include "app/conversation/content_extraction.hpp"
#include "app/conversation/feed_texts.hpp"
#include "app/conversation/json_access.hpp"
#include "app/conversation/text_util.hpp"
#include "app/settings/keychain.hpp"

namespace velinto::conversation {

namespace {
std::int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

bool isObjectArray(const kc::Json* v) {
  if (!v || !v->is_array()) return false;
  for (const auto& e : v->items)
    if (!e.is_object()) return false;
  return true;
}

// The media preview of a "media_preview" frame, as far as the projection checks it: a
// "media" object with a reference object or an absolute original path. The media cards
// read the rest; the projection hands the object on as JSON text.
std::optional<std::string> readMediaPreview(const kc::Json& frame) {
  const kc::Json* media = json::obj(&frame, "media");
  if (!media) return std::nullopt;
  const std::string* original = json::str(media, "originalPath");
  if (original && (original->empty() || (*original)[0] != '/')) return std::nullopt;
  if (!json::obj(media, "reference") && !original) return std::nullopt;
  return json::sortedJson(media);
}
}  // namespace

Partial partialFromMessage(const kc::Json& message, const std::string& key) {
  Partial p;
  p.key = key;
  p.content = content(message.find("content"));
  p.thinking = extractThinking(message.find("content"));
  if (!p.thinking.empty()) p.thinkingStartedAtMs = json::optInt(&message, "timestamp").value_or(nowMs());
  p.model = json::optStr(&message, "model");
  p.text = joined(p.content).value_or("");
  p.errorMessage = json::optNonEmpty(&message, "errorMessage");
  return p;
}

ConversationProjection::ConversationProjection(Identity expectedIdentity, std::optional<std::string> dir)
    : expected(std::move(expectedIdentity)), agentDir(std::move(dir)) {}

SessionKey ConversationProjection::currentSessionKey() const {
  SessionKey key;
  key.project.profileRoot = settings::VelintoKeychain::canonicalAgentDir(agentDir).string();
  if (cwd) {
    std::string t = trimmed(*cwd);
    key.project.cwd = t.empty() ? *cwd : ProjectKey::canonicalDir(t);
  }
  key.sessionID = sessionId.value_or("");
  return key;
}

Outcome ConversationProjection::consume(std::string_view frame) {
  while (!frame.empty() && (frame.back() == '\n' || frame.back() == '\r' || frame.back() == ' ')) frame.remove_suffix(1);
  if (frame.empty()) return Outcome::ignored("frame is empty");
  kc::Json object;
  std::string error;
  if (!kc::parse_json(frame, object, error) || !object.is_object())
    return Outcome::failed("frame is not a JSON object: " + excerpt(frame));
  const std::string* type = json::str(&object, "type");
  if (!type) return Outcome::failed("frame has no type: " + excerpt(frame));
  return apply(*type, object);
}

Outcome ConversationProjection::apply(const std::string& type, const kc::Json& frame) {
  if (type == "hello") return receiveHello(frame);
  if (type == "error") {
    std::string code = json::optStr(&frame, "code").value_or("<none>");
    std::string message = describeError(code);
    phase = {Phase::Kind::closed, message};
    if (code == "snapshot_failed") return Outcome::applied(false);
    return Outcome::failed(message);
  }
  // A refused hello leaves no validated session: frames of a feed that presented the wrong
  // identity must not reach the rows of the session shown before it.
  if (phase.kind == Phase::Kind::awaitingHello || phase.kind == Phase::Kind::rejected || !connected)
    return Outcome::failed(type + " arrived before a validated hello");

  if (type == "snapshot_begin") {
    if (pending) return Outcome::ignored("snapshot_begin during an unfinished snapshot; kept the entries already applied");
    historyPaging = json::optBool(&frame, "historyPaging").value_or(false);
    historyBefore = json::optStr(&frame, "historyBefore");
    historyFirst = json::optStr(&frame, "historyFirst");
    pendingSnapshotLeafId = json::optStr(&frame, "leafId");
    historyLoading = false;
    historyPageFirst.reset();
    historyPage.reset();
    pending = Store(currentSessionKey());
    phase = {Phase::Kind::syncing, {}};
    return Outcome::applied(false);
  }
  if (type == "history_begin") {
    const std::string* before = json::str(&frame, "before");
    if (!historyPaging || historyLoading || !historyBefore || !before || *before != *historyBefore)
      return Outcome::failed("Earlier history does not match the active conversation.");
    historyPage = Store(currentSessionKey());
    historyPageFirst = json::optStr(&frame, "first");
    historyLoading = true;
    return Outcome::applied(true);
  }
  if (type == "history_entry") {
    const kc::Json* entry = json::obj(&frame, "entry");
    if (!entry || !historyPage) return Outcome::failed("Earlier history arrived without a page.");
    if (auto note = historyPage->merge(*entry)) return Outcome::ignored(*note);
    const kc::Json* message = json::obj(entry, "message");
    const std::string* role = json::str(message, "role");
    if (role && *role == "assistant") {
      std::vector<std::pair<std::string, ToolCall>> calls;
      for (const auto& c : toolCalls(message)) {
        ToolCall call;
        call.name = c.name;
        call.arguments = c.arguments;
        if (c.parentId) {
          std::string t = trimmed(*c.parentId);
          if (!t.empty()) call.parentToolCallId = t;
        }
        call.phase = ToolPhase::requested;
        calls.emplace_back(c.id, std::move(call));
      }
      historyPage->adoptTools(calls, json::optStr(entry, "id").value_or(""));
    }
    return Outcome::applied(false);
  }
  if (type == "history_end") {
    if (!historyPage) return Outcome::failed("Earlier history ended without a page.");
    if (const std::string* before = json::str(&frame, "before"); before && (!historyBefore || *before != *historyBefore))
      return Outcome::failed("Earlier history cursor changed during loading.");
    store.prepend(*historyPage);
    if (!enrichment.empty()) store.applyEnrichment(enrichment, currentSessionKey());
    store.earliestMutatedIndex = SIZE_MAX;
    store.didMutateExistingRow = false;
    displayDirty = true;
    forceFullRegroup = true;
    historyBefore = json::optStr(&frame, "historyBefore");
    if (historyPageFirst) historyFirst = historyPageFirst;
    historyPageFirst.reset();
    historyPage.reset();
    historyLoading = false;
    return Outcome::applied(true);
  }
  if (type == "history_aborted") {
    historyPage.reset();
    historyPageFirst.reset();
    historyLoading = false;
    return Outcome::applied(true);
  }
  if (type == "entry") {
    const kc::Json* entry = json::obj(&frame, "entry");
    if (!entry) return Outcome::ignored("entry frame has no entry object");
    if (auto note = commit(*entry)) return Outcome::ignored(*note);
    if (phase.kind == Phase::Kind::syncing) return Outcome::ignored("buffered in pending snapshot");
    return Outcome::applied(false);
  }
  if (type == "snapshot_end") {
    if (!pending) return Outcome::ignored("snapshot_end without snapshot_begin; kept the rows already shown");
    Store snapshot = std::move(*pending);
    pending.reset();
    if (pendingSnapshotLeafId) {
      activeLeafId = pendingSnapshotLeafId;
      pendingSnapshotLeafId.reset();
    }
    for (const auto& [id, overlay] : settledOverlayTools) {
      if (overlay.anchorId && !snapshot.committed.count(*overlay.anchorId)) continue;
      if (snapshot.rowIndex.count(id)) continue;
      ToolCall base = snapshot.toolCall(id).value_or(ToolCall::empty());
      ConversationItem row;
      row.id = id;
      row.role = base.merged(overlay.call);
      snapshot.write(std::move(row), id);
    }
    if (!enrichment.empty()) snapshot.applyEnrichment(enrichment, currentSessionKey());
    snapshot.earliestMutatedIndex = SIZE_MAX;
    snapshot.didMutateExistingRow = false;
    store = std::move(snapshot);
    displayDirty = true;
    forceFullRegroup = true;
    dropBoundMessages();
    phase = {Phase::Kind::live, {}};
    return Outcome::applied(true);
  }
  if (type == "resync") {
    pending.reset();
    pendingSnapshotLeafId.reset();
    historyPage.reset();
    historyLoading = false;
    historyPageFirst.reset();
    phase = {Phase::Kind::syncing, {}};
    return Outcome::applied(false);
  }
  if (type == "state") return receiveState(frame);
  if (type == "model_state") {
    applyModelState(frame);
    return Outcome::applied(true);
  }
  if (type == "collaboration_state") {
    applyCollaborationState(frame);
    return Outcome::applied(true);
  }
  if (type == "work_changed") {
    auto work = decodeLiveWork(frame);
    if (!work) return Outcome::failed("Work change has invalid data");
    if (work != liveWork) {
      liveWork = std::move(work);
      ++workUpdate;
    }
    return Outcome::applied(true);
  }
  if (type == "input_routing") {
    const kc::Json* receipts = json::member(&frame, "receipts");
    if (!isObjectArray(receipts)) return Outcome::ignored("input routing has no receipts");
    routedInputs = decodeRoutedInputs(*receipts);
    return Outcome::applied(true);
  }
  if (type == "side_answers") {
    const kc::Json* items = json::member(&frame, "items");
    if (!isObjectArray(items)) return Outcome::ignored("side_answers has no items");
    withStore([&](Store& s) { s.applyLiveSideAnswers(*items); });
    return Outcome::applied(true);
  }
  if (type == "workers") {
    const kc::Json* items = json::member(&frame, "items");
    if (!isObjectArray(items)) return Outcome::ignored("workers has no items");
    managedWorkers = decodeManagedWorkers(*items);
    return Outcome::applied(true);
  }
  if (type == "monitor") {
    const kc::Json* source = json::obj(&frame, "monitor");
    if (auto stats = decodeMonitor(source ? *source : frame)) monitor = stats;
    return Outcome::applied(true);
  }
  if (type == "ui_prompt") {
    if (json::isTrue(&frame, "active")) {
      uiPrompt = decodeUIPrompt(frame);
    } else {
      uiPrompt.reset();
    }
    return Outcome::applied(true);
  }
  if (type == "media_preview") {
    const std::string* id = json::nonEmptyStr(&frame, "id");
    if (!id) return Outcome::ignored("media_preview has no id");
    if (auto preview = readMediaPreview(frame)) {
      pendingMedia.emplace_back(*id, *preview);
    } else {
      pendingResults.push_back(
          {*id, false, std::nullopt, "Pi answered the media preview request with media this build cannot read."});
    }
    return Outcome::applied(true);
  }
  if (type == "result") {
    const std::string* id = json::nonEmptyStr(&frame, "id");
    if (!id) return Outcome::ignored("result has no id");
    CommandResult r;
    r.id = *id;
    r.ok = json::optBool(&frame, "ok").value_or(false);
    r.disposition = json::optStr(&frame, "disposition");
    if (const kc::Json* error = json::obj(&frame, "error")) {
      r.error = json::optStr(error, "message");
      if (!r.error) r.error = json::optStr(error, "code");
    }
    pendingResults.push_back(std::move(r));
    return Outcome::applied(true);
  }
  if (type == "message_start") return receiveMessageStart(frame);
  if (type == "delta") return receiveDelta(frame);
  if (type == "message_end") return Outcome::ignored("message_end content handled by committed entry");
  if (type == "message_bound") return receiveMessageBound(frame);
  if (type == "tool_start" || type == "tool_update" || type == "tool_end") return receiveTool(type, frame);
  if (type == "closed") {
    phase = {Phase::Kind::closed, json::optStr(&frame, "reason").value_or("<none>")};
    return Outcome::applied(false);
  }
  return Outcome::ignored("unhandled frame " + type);
}

Outcome ConversationProjection::receiveHello(const kc::Json& frame) {
  const std::string workspace = uppercased(json::optStr(&frame, "workspaceId").value_or(""));
  const std::string surface = uppercased(json::optStr(&frame, "surfaceId").value_or(""));
  const std::int64_t protocol = json::optInt(&frame, "protocol").value_or(-1);
  const std::string session = json::optStr(&frame, "sessionId").value_or("");
  const std::string expectedSurface = uppercased(expected.surfaceId);
  std::vector<std::string> reasons;
  if (protocol != expected.protocolVersion)
    reasons.push_back("protocol " + std::to_string(protocol) + " != " + std::to_string(expected.protocolVersion));
  if (surface != expectedSurface) reasons.push_back("surface " + surface + " != " + expectedSurface);
  if (workspace.empty()) reasons.push_back("missing workspaceId");
  if (session.empty()) reasons.push_back("missing sessionId");
  if (!reasons.empty()) {
    std::string text;
    for (std::size_t i = 0; i < reasons.size(); ++i) text += (i ? "; " : "") + reasons[i];
    phase = {Phase::Kind::rejected, text};
    return Outcome::failed(text);
  }
  bool strict = false, retained = false;
  if (const kc::Json* caps = json::arr(&frame, "capabilities"))
    for (const auto& c : caps->items) {
      if (!c.is_string()) continue;
      if (c.text == "pi-commands-snapshot-v1") strict = true;
      if (c.text == "retained-image-input-v1") retained = true;
    }
  auto decoded = decodeCommands(json::member(&frame, "commands"), strict);
  if (!decoded) {
    phase = {Phase::Kind::rejected, "Invalid Pi command snapshot"};
    return Outcome::failed("Invalid Pi command snapshot");
  }
  connected = Identity{workspace, surface, static_cast<int>(protocol)};
  sessionId = session;
  hasCommandSnapshot = strict;
  commands = std::move(*decoded);
  retainedImageInput = retained;
  cwd = json::optStr(&frame, "cwd");
  pid = json::optInt(&frame, "pid");
  busy = json::optBool(&frame, "busy").value_or(false);
  hasPendingMessages = json::optBool(&frame, "hasPendingMessages").value_or(false);
  if (const kc::Json* m = json::obj(&frame, "monitor")) monitor = decodeMonitor(*m);
  applyModelState(frame);
  applyCollaborationState(frame);
  if (const kc::Json* work = frame.find("work")) {
    auto decodedWork = work->is_object() ? decodeLiveWork(*work) : std::nullopt;
    if (!decodedWork) {
      phase = {Phase::Kind::rejected, "Invalid work snapshot"};
      return Outcome::failed("Invalid work snapshot");
    }
    liveWork = std::move(decodedWork);
  } else {
    liveWork.reset();
  }
  const kc::Json* routing = json::arr(&frame, "inputRouting");
  routedInputs = routing ? decodeRoutedInputs(*routing) : std::vector<RoutedInput>{};
  const kc::Json* workers = json::arr(&frame, "workers");
  managedWorkers = workers ? decodeManagedWorkers(*workers) : std::vector<ManagedWorker>{};
  const kc::Json* prompt = json::obj(&frame, "uiPrompt");
  if (prompt && json::str(prompt, "kind")) {
    uiPrompt = decodeUIPrompt(*prompt);
  } else {
    uiPrompt.reset();
  }
  pendingResults.clear();
  pendingMedia.clear();
  pendingToolObservations.clear();
  live.clear();
  activeRunToolIds.clear();
  settledOverlayTools.clear();
  enrichment = {};
  store = Store(currentSessionKey());
  pending.reset();
  historyPage.reset();
  activeLeafId.reset();
  pendingSnapshotLeafId.reset();
  historyBefore.reset();
  historyFirst.reset();
  historyPageFirst.reset();
  historyPaging = false;
  historyLoading = false;
  displayDirty = true;
  forceFullRegroup = true;
  phase = {Phase::Kind::syncing, {}};
  return Outcome::applied(false);
}

void ConversationProjection::applyModelState(const kc::Json& frame) {
  if (const kc::Json* model = frame.find("model")) {
    currentModel = model->is_object() ? decodeModelOption(*model) : std::nullopt;
  }
  if (const std::string* level = json::nonEmptyStr(&frame, "thinkingLevel")) thinkingLevel = *level;
  if (const kc::Json* list = json::member(&frame, "models"); isObjectArray(list)) {
    models.clear();
    for (const auto& m : list->items)
      if (auto option = decodeModelOption(m)) models.push_back(std::move(*option));
  }
}

void ConversationProjection::applyCollaborationState(const kc::Json& frame) {
  if (const kc::Json* contacts = json::member(&frame, "recentContacts"); isObjectArray(contacts))
    recentContacts = decodeRecentContacts(*contacts);
  if (const kc::Json* sessions = json::member(&frame, "agentSessions"); isObjectArray(sessions))
    agentSessions = decodeAgentSessions(*sessions);
}

Outcome ConversationProjection::receiveState(const kc::Json& frame) {
  if (auto b = json::optBool(&frame, "busy")) {
    const bool wasBusy = busy;
    busy = *b;
    if (!*b) {
      if (phase.kind == Phase::Kind::live && (wasBusy || !activeRunToolIds.empty())) {
        settleActiveRunToolsOnIdle();
      } else {
        dropAllMessages();
      }
    }
  }
  if (auto p = json::optBool(&frame, "hasPendingMessages")) hasPendingMessages = *p;
  if (const kc::Json* m = json::obj(&frame, "monitor")) monitor = decodeMonitor(*m);
  applyCollaborationState(frame);
  return Outcome::applied(true);
}

std::optional<std::string> ConversationProjection::commit(const kc::Json& entry) {
  std::optional<std::string> note;
  withStore([&](Store& s) { note = s.merge(entry); });
  adoptLiveTools(entry);
  dropBoundMessages();
  return note;
}

// ---- streamed messages ----

std::optional<std::size_t> ConversationProjection::partialIndex(const std::string& key) const {
  for (std::size_t i = live.size(); i-- > 0;)
    if (live[i].message && live[i].message->key == key) return i;
  return std::nullopt;
}

void ConversationProjection::setPartial(Partial partial) {
  if (auto i = partialIndex(partial.key)) {
    live[*i].message = std::move(partial);
  } else {
    live.push_back(Live{std::move(partial), std::nullopt});
  }
}

void ConversationProjection::dropBoundMessages() {
  std::erase_if(live, [&](const Live& l) {
    return l.message && l.message->boundEntryId && store.committed.count(*l.message->boundEntryId);
  });
}

void ConversationProjection::dropAllMessages() {
  std::erase_if(live, [](const Live& l) { return l.message.has_value(); });
}

Outcome ConversationProjection::receiveMessageStart(const kc::Json& frame) {
  const kc::Json* message = json::obj(&frame, "message");
  if (!message) return Outcome::ignored("message_start has no message");
  const std::string* role = json::str(message, "role");
  const std::string* key = json::nonEmptyStr(&frame, "key");
  if (!role || *role != "assistant" || !key) return Outcome::ignored("non-assistant or unkeyed message_start");
  setPartial(partialFromMessage(*message, *key));
  return Outcome::applied(false);
}

Outcome ConversationProjection::receiveDelta(const kc::Json& frame) {
  const std::string* channel = json::str(&frame, "channel");
  const std::string* text = json::str(&frame, "text");
  if (!channel || !text) return Outcome::ignored("delta has no channel or text");
  const std::string* key = json::nonEmptyStr(&frame, "key");
  if ((*channel != "text" && *channel != "thinking") || !key) return Outcome::ignored("non-text/thinking or unkeyed delta");
  if (!partialIndex(*key)) {
    Partial fresh;
    fresh.key = *key;
    live.push_back(Live{std::move(fresh), std::nullopt});
  }
  auto index = partialIndex(*key);
  if (!index) return Outcome::ignored("missing partial slot");
  Partial& p = *live[*index].message;
  if (*channel == "text") {
    p.text += *text;
    if (!p.content.empty() && p.content.back().kind == ConversationContentPart::Kind::text) {
      p.content.back().text += *text;
    } else {
      p.content.push_back(ConversationContentPart::makeText(*text));
    }
  } else {
    if (!p.thinkingStartedAtMs) p.thinkingStartedAtMs = nowMs();
    p.thinking += *text;
  }
  return Outcome::applied(false);
}

Outcome ConversationProjection::receiveMessageBound(const kc::Json& frame) {
  const std::string* key = json::str(&frame, "key");
  const std::string* entryId = json::nonEmptyStr(&frame, "entryId");
  if (!key || !entryId) return Outcome::ignored("message_bound has no key or entryId");
  auto index = partialIndex(*key);
  if (!index) return Outcome::ignored("unbound key");
  live[*index].message->boundEntryId = *entryId;
  dropBoundMessages();
  return Outcome::applied(false);
}

std::vector<ConversationItem> ConversationProjection::liveItems() const {
  std::vector<ConversationItem> items;
  items.reserve(live.size());
  for (const auto& l : live) {
    if (l.tool) {
      items.push_back(*l.tool);
    } else if (l.message) {
      ConversationItem row;
      row.id = l.message->key;
      row.role = ConversationItem::Assistant{l.message->model, l.message->text, l.message->errorMessage, {}};
      row.content = l.message->content;
      items.push_back(std::move(row));
    }
  }
  return items;
}

std::string ConversationProjection::liveThinkingText() const {
  for (std::size_t i = live.size(); i-- > 0;)
    if (live[i].message && !live[i].message->thinking.empty()) return live[i].message->thinking;
  return {};
}

std::optional<std::int64_t> ConversationProjection::liveThinkingStartedAtMs() const {
  for (std::size_t i = live.size(); i-- > 0;)
    if (live[i].message && !live[i].message->thinking.empty()) return live[i].message->thinkingStartedAtMs;
  return std::nullopt;
}

void ConversationProjection::applyJournalEnrichment(const SessionJournalEnrichment& e) {
  enrichment = e;
  const SessionKey key = currentSessionKey();
  store.applyEnrichment(e, key);
  store.earliestMutatedIndex = SIZE_MAX;
  store.didMutateExistingRow = false;
  if (pending) pending->applyEnrichment(e, key);
  std::map<std::string, ChildWorkerSummary> byParent;
  for (const auto& [k, w] : e.workersByKey)
    if (w.parentToolCallID && !w.parentToolCallID->empty()) byParent.emplace(*w.parentToolCallID, w);
  for (auto& l : live) {
    if (!l.tool) continue;
    ToolCall* call = l.tool->toolCall();
    if (!call) continue;
    auto parent = e.nestedParentByCallID.find(l.tool->id);
    auto worker = byParent.find(l.tool->id);
    if (parent == e.nestedParentByCallID.end() && worker == byParent.end()) continue;
    if (parent != e.nestedParentByCallID.end()) {
      std::string t = trimmed(parent->second);
      if (!t.empty()) call->parentToolCallId = t;
    }
    call->worker = ToolCall::mergeWorker(call->worker, worker == byParent.end() ? std::nullopt
                                                                                : std::optional(worker->second));
  }
  displayDirty = true;
  forceFullRegroup = true;
}

}  // namespace velinto::conversation
