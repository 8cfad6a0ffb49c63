#include "app/workspace/session_inventory.hpp"

#include <boost/json.hpp>

#include "app/command/saved_workspaces.hpp"
#include "app/settings/keychain.hpp"
#include "app/settings/text.hpp"
#include "app/workspace/uuid_text.hpp"
#include "base/atomic_file.hpp"

namespace velinto::workspace {
namespace json = boost::json;

namespace {

// A member of another JSON type than text counts as absent.
const json::string* text(const json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  return v && v->is_string() ? &v->get_string() : nullptr;
}

std::string str(const json::string& s) { return std::string(s.data(), s.size()); }

}  // namespace

std::map<base::Uuid, std::string> parseSessionInventory(std::string_view input) {
  std::error_code ec;
  json::value root = json::parse(input, ec);
  if (ec || !root.is_object()) return {};
  const auto* sessions = root.get_object().if_contains("sessions");
  if (!sessions || !sessions->is_object()) return {};
  for (const auto& member : sessions->get_object())
    if (!member.value().is_object()) return {};  // not an object of objects

  std::map<base::Uuid, std::pair<std::string, std::string>> best;  // tab → (cwd, stamp)
  for (const auto& member : sessions->get_object()) {
    const auto& entry = member.value().get_object();
    const auto* cwdText = text(entry, "cwd");
    if (!cwdText) continue;
    std::string cwd = settings::trimmed(str(*cwdText));
    if (cwd.empty()) continue;
    const auto* sessionText = text(entry, "sessionId");
    const std::string sessionId = sessionText ? str(*sessionText) : std::string(member.key());

    const json::object* zuzi = nullptr;
    if (const auto* z = entry.if_contains("zuzi"); z && z->is_object()) zuzi = &z->get_object();
    const json::string* tabText = zuzi ? text(*zuzi, "surface_id") : nullptr;
    if (!tabText) tabText = text(entry, "surfaceId");
    std::optional<base::Uuid> tab = tabText ? parseUuid(str(*tabText)) : std::nullopt;
    if (!tab) tab = command::zuzi::deterministicUUID("surface:" + sessionId);

    std::string stamp;
    for (const json::string* candidate : {text(entry, "updated_at"), text(entry, "updatedAt"),
                                          zuzi ? text(*zuzi, "bound_at") : nullptr, text(entry, "created_at"),
                                          text(entry, "startedAt")}) {
      if (candidate) {
        stamp = str(*candidate);
        break;
      }
    }
    auto it = best.find(*tab);
    if (it == best.end() || !(it->second.second > stamp)) best[*tab] = {std::move(cwd), std::move(stamp)};
  }
  std::map<base::Uuid, std::string> out;
  for (auto& [tab, value] : best) out.emplace(tab, std::move(value.first));
  return out;
}

std::map<base::Uuid, std::string> loadDiscoveredSurfaceCwds(const std::optional<std::string>& agentDir) {
  const auto path = settings::VelintoKeychain::canonicalAgentDir(agentDir) / "state" / "pi-sessions.json";
  auto content = base::read_private_file(path, 64u << 20);
  if (!content) return {};
  return parseSessionInventory(*content);
}

}  // namespace velinto::workspace
