#include "surface_identity.hpp"

#include "app/terminal/terminal_host.hpp"

namespace velinto::window {

namespace {

const char* boolean(bool value) { return value ? "true" : "false"; }

std::string orHyphen(const std::optional<std::string>& text) { return text ? *text : "-"; }

}  // namespace

const ExternalBindingFacts* activeBinding(const SurfaceFacts& facts) {
  if (facts.savedSessionOpen || !facts.selectedSurface || !facts.binding || !facts.binding->hasAdapter) return nullptr;
  return &*facts.binding;
}

bool isLive(const SurfaceFacts& facts) {
  return facts.showsActiveProfile && facts.selectedSurface && facts.conversation.boundToSelected;
}

std::string conversationId(const SurfaceFacts& facts) {
  std::string id = facts.surfaceKey + "/" + std::to_string(facts.readEpoch) + "/" + std::to_string(facts.profileEpoch) +
                   "/" + boolean(facts.showsActiveProfile) + "/";
  const ExternalBindingFacts* bound = activeBinding(facts);
  if (!bound) return id + "-";
  return id + bound->kind + ":" + bound->externalSessionId + ":" + orHyphen(bound->harnessPath);
}

std::string nativeModelReadId(const SurfaceFacts& facts) {
  const ConversationFacts& c = facts.conversation;
  const bool journal = c.journalProvider && c.journalModel;
  return conversationId(facts) + "/" + orHyphen(c.sessionId) + "/" + boolean(c.isNativeReady) + "/" +
         (journal ? *c.journalProvider : "-") + "/" + (journal ? *c.journalModel : "-") + "/" +
         std::to_string(c.nativeModelChoiceRevision) + "/" + std::string(rawValue(facts.routingMode)) + "/" +
         boolean(facts.smartRoutingEnabled) + "/" + boolean(facts.hasCloudAccount) + "/" +
         std::to_string(facts.nativeModelRefresh);
}

std::optional<SurfaceCwd> verifiedSurfaceCwd(const SurfaceFacts& facts) {
  if (!facts.showsActiveProfile || !facts.selectedSurface) return std::nullopt;
  const ConversationFacts& c = facts.conversation;
  if (c.boundToSelected && c.sessionId && c.sessionOfSelected == c.sessionId && c.cwd)
    return SurfaceCwd{*facts.selectedSurface, facts.profileEpoch, *c.sessionId, *c.cwd};
  if (const ExternalBindingFacts* bound = activeBinding(facts); bound && !bound->cwd.empty())
    return SurfaceCwd{*facts.selectedSurface, facts.profileEpoch, bound->externalSessionId, bound->cwd};
  return std::nullopt;
}

std::string codebaseId(const SurfaceFacts& facts) {
  const auto folder = verifiedSurfaceCwd(facts);
  return conversationId(facts) + "/" + (folder ? folder->session : "-") + "/" + (folder ? folder->path : "-");
}

bool liveConversationVisible(const SurfaceFacts& facts) {
  return facts.pane == CenterPane::chat && !facts.showingTerminal && !facts.savedSessionOpen &&
         facts.selectedSurfaceType.value_or("") != "browser";
}

SurfaceScope resolvedSurfaceScope(bool showsProfile, bool surfaceGiven, const terminal::OwnedSurface* owned,
                                  bool ownedByApp, const SurfaceScope& profileScope) {
  if (!showsProfile || !surfaceGiven) return profileScope;
  if (owned && owned->agentDir) return {owned->agentDir, owned->briselBind, owned->quenchetDir};
  if (ownedByApp) {
    if (!owned) return {};
    return {std::nullopt, owned->briselBind, owned->quenchetDir};
  }
  return profileScope;
}

}  // namespace velinto::window
