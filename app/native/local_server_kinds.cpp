// The probe of one port: which kind of server answers there, and which of its models are
// listed, with the capabilities known for that kind.
#include <algorithm>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "journal_format.hpp"
#include "list_predicates.hpp"
#include "local_models.hpp"

namespace velinto::native {

namespace CLILocalBridges {

namespace {
const std::vector<CLILocalBridgeKind>& kinds() {
  static const std::vector<CLILocalBridgeKind> kKinds = {
      {"agy", "Antigravity (agy)", "google-antigravity", 1000000},
      {"claude", "Claude Code (claude)", "claude-code", 200000},
      {"codex", "Codex (codex)", "openai-codex", 272000},
      {"cursor", "Cursor (cursor-agent)", "cursor-agent", 200000},
  };
  return kKinds;
}
}  // namespace

std::optional<CLILocalBridgeKind> kind(int port) {
  if (port < 18090 || port > 18093) return std::nullopt;
  return kinds()[static_cast<std::size_t>(port - 18090)];
}

std::optional<CLILocalBridgeKind> kindForProvider(std::string_view provider) {
  for (int port = 18090; port <= 18093; ++port) {
    auto k = kind(port);
    if (provider == "velinto-local-" + k->rawValue + "-" + std::to_string(port)) return k;
  }
  return std::nullopt;
}

}  // namespace CLILocalBridges

namespace NativeLocalModels {
namespace {

using kc::Json;

const Json* member(const std::optional<Json>& doc, std::string_view key) {
  return doc ? lastMember(*doc, key) : nullptr;
}
bool isString(const Json* v) { return v && v->is_string(); }
bool isBool(const Json* v) { return v && v->is_bool(); }
bool isList(const Json* v) { return v && v->is_array(); }
bool isObject(const Json* v) { return v && v->is_object(); }
std::optional<std::int64_t> integer(const Json* v) {
  if (!v || !v->is_number() || v->number != static_cast<double>(static_cast<std::int64_t>(v->number))) {
    return std::nullopt;
  }
  return static_cast<std::int64_t>(v->number);
}
bool stringEquals(const Json* v, std::string_view s) { return isString(v) && v->text == s; }
std::optional<std::vector<std::string>> strings(const Json* v) {
  if (!isList(v)) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& i : v->items) {
    if (!i.is_string()) return std::nullopt;
    out.push_back(i.text);
  }
  return out;
}
bool contains(const std::vector<std::string>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}
// The objects of a list (other items are passed over), or nothing when not a list.
std::optional<std::vector<const Json*>> objects(const Json* v) {
  if (!isList(v)) return std::nullopt;
  std::vector<const Json*> out;
  for (const auto& i : v->items) {
    if (i.is_object()) out.push_back(&i);
  }
  return out;
}
// A list made only of objects.
std::optional<std::vector<const Json*>> onlyObjects(const Json* v) {
  if (!isList(v)) return std::nullopt;
  std::vector<const Json*> out;
  for (const auto& i : v->items) {
    if (!i.is_object()) return std::nullopt;
    out.push_back(&i);
  }
  return out;
}

struct Flags {
  std::optional<std::int64_t> context;
  bool tools = false;
  bool streaming = true;
  bool reasoning = false;
  bool automatic = false;
  bool hostedBridge = false;
  bool allowHostedPrefix = false;
};

// One probe's results and the record rule every listed model goes through.
class Listing {
 public:
  explicit Listing(int port) : port_(port) {}

  void add(const Json* candidate, const std::string& serverId, const std::optional<std::string>& serverName,
           const std::optional<std::string>& displayName, const Flags& f) {
    if (!isString(candidate)) return;
    const std::string& id = candidate->text;
    if (!isEligibleModelId(id, f.allowHostedPrefix)) return;
    if (!listed_.insert(id).second) return;
    Model m;
    m.provider = "velinto-local-" + serverId + "-" + std::to_string(port_);
    m.modelId = id;
    if (displayName) {
      std::string t = displayName->substr(0);
      auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
      while (!t.empty() && ws(t.front())) t.erase(t.begin());
      while (!t.empty() && ws(t.back())) t.pop_back();
      if (!t.empty()) m.displayName = t;
    }
    m.serverName = serverName ? *serverName : "Server on this Mac :" + std::to_string(port_);
    m.baseURL = "http://127.0.0.1:" + std::to_string(port_) + "/v1";
    if (f.context && *f.context > 0) m.contextWindow = f.context;
    m.supportsTools = f.tools;
    m.supportsStreaming = f.streaming;
    m.supportsReasoning = f.reasoning;
    m.isAutomaticCandidate = f.automatic;
    m.isHostedBridge = f.hostedBridge;
    models_.push_back(std::move(m));
  }
  void addGeneric(const Json& entry) { add(lastMember(entry, "id"), "server", std::nullopt, std::nullopt, Flags{}); }

  std::vector<Model> take() { return std::move(models_); }

 private:
  int port_;
  std::set<std::string> listed_;
  std::vector<Model> models_;
};

std::vector<Model> probeBridge(int port, const CLILocalBridgeKind& kind, const std::optional<std::string>& checking,
                               bool force) {
  const std::string query = force ? "?refresh=1" : "";
  auto health = json(port, "/healthz" + query, std::nullopt);
  if (!health || !lastMember(*health, "ok") || !lastMember(*health, "ok")->is_true() ||
      !stringEquals(lastMember(*health, "service"), kind.serviceName()) || !lastMember(*health, "authenticated") ||
      !lastMember(*health, "authenticated")->is_true()) {
    return {};
  }
  Listing listing(port);
  auto list = json(port, "/v1/models" + query, std::nullopt);
  auto data = objects(member(list, "data"));
  if (!data) return {};
  for (const Json* entry : *data) {
    if (!stringEquals(lastMember(*entry, "owned_by"), kind.ownedBy)) continue;
    const std::string* id = stringMember(*entry, "id");
    if (!id || (checking && *id != *checking)) continue;
    Flags f;
    if (const Json* r = lastMember(*entry, "reasoning"); isBool(r)) {
      f.reasoning = r->is_true();
    } else {
      std::string lowered = *id;
      for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      f.reasoning = lowered.find("flash") == std::string::npos && lowered.find("fast") == std::string::npos &&
                    lowered.find("haiku-3") == std::string::npos;
    }
    f.context = integer(lastMember(*entry, "context_window"));
    if (!f.context) f.context = kind.defaultContextWindow;
    f.tools = true;
    f.hostedBridge = true;
    f.allowHostedPrefix = true;
    std::optional<std::string> display;
    if (const std::string* d = stringMember(*entry, "display_name")) display = *d;
    listing.add(lastMember(*entry, "id"), kind.rawValue, kind.displayName, display, f);
  }
  return listing.take();
}

// The file name, less its extension, lower-cased, of a modelfile's first "FROM " line.
std::optional<std::string> modelfileSourceName(const std::string& modelfile) {
  std::size_t start = 0;
  while (start < modelfile.size()) {
    std::size_t end = modelfile.find_first_of("\n\r\v\f", start);
    if (end == std::string::npos) end = modelfile.size();
    std::string line = modelfile.substr(start, end - start);
    start = end + 1;
    if (line.empty() || line.rfind("FROM ", 0) != 0) continue;
    std::string path = line.substr(5);
    auto ws = [](char c) { return c == ' ' || c == '\t'; };
    while (!path.empty() && ws(path.front())) path.erase(path.begin());
    while (!path.empty() && ws(path.back())) path.pop_back();
    std::string name = path.substr(path.find_last_of('/') == std::string::npos ? 0 : path.find_last_of('/') + 1);
    if (auto dot = name.rfind('.'); dot != std::string::npos && dot > 0) name.resize(dot);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return name;
  }
  return std::nullopt;
}

std::optional<std::vector<Model>> tryLocalAI(int port, const std::vector<const Json*>& list,
                                             const std::optional<std::string>& checking) {
  auto caps = json(port, "/v1/models/capabilities", std::nullopt);
  auto capData = objects(member(caps, "data"));
  if (!stringEquals(member(caps, "object"), "list") || !capData) return std::nullopt;
  if (!ListPredicates::hasCapabilityLists(*capData)) return std::nullopt;
  auto system = json(port, "/system", std::nullopt);
  if (!isList(member(system, "backends")) || !isList(member(system, "loaded_models"))) return std::nullopt;
  std::unordered_map<std::string, const Json*> byId;
  for (const Json* e : *capData) {
    if (const std::string* id = stringMember(*e, "id")) byId[*id] = e;
  }
  Listing listing(port);
  for (const Json* h : list) {
    if (!stringEquals(lastMember(*h, "object"), "model") || isRemote(*h) || !isChat(*h)) continue;
    const std::string* id = stringMember(*h, "id");
    if (!id || (checking && *id != *checking) || !isEligibleModelId(*id, false)) continue;
    auto it = byId.find(*id);
    std::optional<std::vector<std::string>> capabilities;
    if (it != byId.end()) capabilities = strings(lastMember(*it->second, "capabilities"));
    if (!capabilities) {
      listing.addGeneric(*h);
      continue;
    }
    const Json& cap = *it->second;
    if (isRemote(cap) || !isChat(cap) || !contains(*capabilities, "chat")) continue;
    if (contains(*capabilities, "embeddings")) {
      auto show = json(port, "/api/show", *id);
      if (const Json* mf = member(show, "modelfile"); isString(mf)) {
        if (auto name = modelfileSourceName(mf->text); name && isKnownNonChatName(*name)) continue;
      }
    }
    Flags f;
    f.context = integer(lastMember(cap, "context_size"));
    f.tools = contains(*capabilities, "tools");
    listing.add(lastMember(*h, "id"), "localai", "LocalAI", std::nullopt, f);
  }
  return listing.take();
}

std::optional<std::vector<Model>> tryOllama(int port) {
  auto tags = json(port, "/api/tags", std::nullopt);
  auto models = onlyObjects(member(tags, "models"));
  if (!models) return std::nullopt;
  if (!models->empty() && !ListPredicates::hasDigestAndSize(*models)) return std::nullopt;
  Listing listing(port);
  for (const Json* e : *models) {
    if (isRemote(*e) || !isChat(*e)) continue;
    auto size = integer(lastMember(*e, "size"));
    const std::string* digest = stringMember(*e, "digest");
    if (!size || *size <= 0 || !digest || digest->empty()) continue;
    const Json* id = lastMember(*e, "model");
    if (!id) id = lastMember(*e, "name");
    Flags f;
    if (auto caps = strings(lastMember(*e, "capabilities"))) f.tools = contains(*caps, "tools");
    f.automatic = *size > 1048576;
    listing.add(id, "ollama", "Ollama", std::nullopt, f);
  }
  return listing.take();
}

std::optional<std::vector<Model>> tryJan(int port, const std::vector<const Json*>& chat) {
  auto api = json(port, "/openapi.json", std::nullopt);
  const Json* info = member(api, "info");
  const Json* paths = member(api, "paths");
  if (!isObject(info) || !isString(lastMember(*info, "title")) || !isObject(paths) ||
      !lastMember(*paths, "/chat/completions") || !lastMember(*paths, "/models")) {
    return std::nullopt;
  }
  const std::string& title = lastMember(*info, "title")->text;
  std::string serverId, name;
  if (title == "Jan API Server Endpoints") {
    serverId = "jan", name = "Jan";
  } else if (title == "Atomic Chat API Server Endpoints") {
    serverId = "atomic-chat", name = "Atomic Chat";
  } else {
    return std::nullopt;
  }
  Listing listing(port);
  for (const Json* e : chat) {
    Flags f;
    f.context = integer(lastMember(*e, "context_length"));
    listing.add(lastMember(*e, "id"), serverId, name, std::nullopt, f);
  }
  return listing.take();
}

std::optional<std::vector<Model>> tryLMStudio(int port, const std::vector<const Json*>& chat) {
  auto v1 = json(port, "/api/v1/models", std::nullopt);
  if (auto models = objects(member(v1, "models"));
      models && ListPredicates::hasStringUnder(*models, "key")) {
    Listing listing(port);
    for (const Json* f : chat) {
      const std::string* id = stringMember(*f, "id");
      if (!id) continue;
      const Json* found = nullptr;
      for (const Json* e : *models) {
        bool byKey = stringEquals(lastMember(*e, "key"), *id);
        bool byInstance = false;
        if (auto inst = objects(lastMember(*e, "loaded_instances"))) {
          byInstance = std::any_of(inst->begin(), inst->end(),
                                   [&](const Json* i) { return stringEquals(lastMember(*i, "id"), *id); });
        }
        if (byKey || byInstance) {
          found = e;
          break;
        }
      }
      if (!found) {
        listing.addGeneric(*f);
        continue;
      }
      if (isRemote(*found) || !stringEquals(lastMember(*found, "type"), "llm")) continue;
      const Json* instance = nullptr;
      if (auto inst = objects(lastMember(*found, "loaded_instances"))) {
        for (const Json* i : *inst) {
          if (stringEquals(lastMember(*i, "id"), *id)) {
            instance = i;
            break;
          }
        }
      }
      if (instance && isRemote(*instance)) continue;
      Flags fl;
      if (instance) {
        if (const Json* config = lastMember(*instance, "config"); isObject(config)) {
          fl.context = integer(lastMember(*config, "context_length"));
        }
      }
      if (!fl.context) fl.context = integer(lastMember(*found, "max_context_length"));
      if (const Json* caps = lastMember(*found, "capabilities"); isObject(caps)) {
        const Json* tool = lastMember(*caps, "trained_for_tool_use");
        fl.tools = isBool(tool) && tool->is_true();
      }
      listing.add(lastMember(*f, "id"), "lm-studio", "LM Studio", std::nullopt, fl);
    }
    return listing.take();
  }
  auto v0 = json(port, "/api/v0/models", std::nullopt);
  auto data = objects(member(v0, "data"));
  if (!data || !ListPredicates::hasStringUnder(*data, "state")) {
    return std::nullopt;
  }
  Listing listing(port);
  for (const Json* f : chat) {
    const std::string* id = stringMember(*f, "id");
    if (!id) continue;
    auto it = std::find_if(data->begin(), data->end(), [&](const Json* e) { return stringEquals(lastMember(*e, "id"), *id); });
    if (it == data->end()) {
      listing.addGeneric(*f);
      continue;
    }
    if (isRemote(**it) || !isChat(**it)) continue;
    Flags fl;
    fl.context = integer(lastMember(**it, "max_context_length"));
    listing.add(lastMember(*f, "id"), "lm-studio", "LM Studio", std::nullopt, fl);
  }
  return listing.take();
}

struct KindContext {
  std::optional<Json> health;                       // H
  std::set<std::string> available;                  // A
  std::unordered_map<std::string, Json> status;     // S
  std::set<std::string> exoRunning;                 // E
  std::optional<Json> props;                        // P
};

void classify(const Json& t, const KindContext& k, Listing& listing) {
  const std::string* owner = stringMember(t, "owned_by");
  const std::string o = owner ? *owner : std::string();
  const Json* id = lastMember(t, "id");
  const Json* H = k.health ? &*k.health : nullptr;
  Flags f;
  if (o == "mtplx" && H && isBool(lastMember(*H, "mtp_enabled")) && isString(lastMember(*H, "generation_mode"))) {
    const Json* required = lastMember(*H, "api_key_required");
    if (!isString(id) || !stringEquals(lastMember(*H, "model"), id->text) || !isBool(required) || required->is_true()) return;
    if (const Json* w = lastMember(*H, "execution_window"); isObject(w)) {
      if (auto tokens = integer(lastMember(*w, "tokens")); tokens && *tokens > 0) f.context = tokens;
    }
    if (!f.context) f.context = integer(lastMember(t, "context_length"));
    if (!f.context) f.context = integer(lastMember(*H, "context_window"));
    f.tools = f.automatic = true;
    listing.add(id, "mtplx", "MTPLX", std::nullopt, f);
    return;
  }
  if (o == "exo") {
    auto tasks = strings(lastMember(t, "tasks"));
    if (!isString(id) || !k.exoRunning.count(id->text) || !tasks || !contains(*tasks, "TextGeneration")) return;
    f.context = integer(lastMember(t, "context_length"));
    listing.add(id, "exo", "exo", std::nullopt, f);
    return;
  }
  if (o == "vllm-mlx-embedding" || o == "vllm-mlx-reranker") return;
  if (o == "vllm-mlx" && H && isString(lastMember(*H, "engine_type")) && isBool(lastMember(*H, "model_loaded"))) {
    if (!isString(id) || !k.available.count(id->text)) return;
    listing.add(id, "vllm-mlx", "vllm-mlx", std::nullopt, f);
    return;
  }
  if (o == "humanity") {
    const Json* root = lastMember(t, "root");
    bool same = (!isString(root) && !isString(id)) || (isString(root) && isString(id) && root->text == id->text);
    auto perms = objects(lastMember(t, "permissions"));
    bool placeholder = perms && ListPredicates::hasPlaceholderPermission(*perms);
    if (same && isList(lastMember(t, "permissions")) && placeholder) {
      f.streaming = false;
      listing.add(id, "gpt4all", "GPT4All", std::nullopt, f);
      return;
    }
  }
  if (o == "mlx-serve") {
    auto engines = strings(lastMember(t, "engines"));
    auto caps = strings(lastMember(t, "capabilities"));
    if (engines && caps) {
      if (!contains(*caps, "chat")) return;
      f.context = integer(lastMember(t, "context_length"));
      f.tools = contains(*caps, "tool_use");
      listing.add(id, "mlx-serve", "MLX-Serve", std::nullopt, f);
      return;
    }
  }
  if (o == "osaurus" && H && isObject(lastMember(*H, "local_model_scan")) && isList(lastMember(*H, "resident_models"))) {
    listing.add(id, "osaurus", "Osaurus", std::nullopt, f);
    return;
  }
  if (o == "swama" && stringEquals(lastMember(t, "object"), "model")) {
    if (auto size = integer(lastMember(t, "size_in_bytes")); size && *size > 0) {
      listing.add(id, "swama", "Swama", std::nullopt, f);
      return;
    }
  }
  if (o == "omlx" && H && isObject(lastMember(*H, "engine_pool"))) {
    if (!isString(id)) return;
    auto s = k.status.find(id->text);
    if (s != k.status.end()) {
      if (!isChat(s->second) || isRemote(s->second)) return;
      f.context = integer(lastMember(s->second, "max_context_window"));
    }
    if (!f.context) f.context = integer(lastMember(t, "max_model_len"));
    listing.add(id, "omlx", "oMLX", std::nullopt, f);
    return;
  }
  if (o == "llamacpp" && k.props && isObject(lastMember(*k.props, "default_generation_settings")) &&
      isString(lastMember(*k.props, "model_path"))) {
    f.automatic = true;
    listing.add(id, "llama-cpp", "llama.cpp", std::nullopt, f);
    return;
  }
  listing.addGeneric(t);
}

}  // namespace

std::vector<Model> probe(int port, const std::optional<std::string>& checking, bool forceRefresh) {
  if (auto bridge = CLILocalBridges::kind(port)) return probeBridge(port, *bridge, checking, forceRefresh);

  auto list = json(port, "/v1/models", std::nullopt);
  std::optional<std::vector<const Json*>> L = onlyObjects(member(list, "data"));
  const bool haveList = L && !L->empty();
  if (haveList && (port == 8080 || port == 11434)) {
    if (auto local = tryLocalAI(port, *L, checking)) return *local;
  }
  if (port == 11434) {
    bool skip = L && ListPredicates::ownedByMlxServerOrExo(*L);
    if (!skip) {
      if (auto ollama = tryOllama(port)) return *ollama;
    }
  }
  if (!haveList) return {};
  bool openAIList = stringEquals(member(list, "object"), "list") ||
                    std::all_of(L->begin(), L->end(), [](const Json* e) { return stringEquals(lastMember(*e, "object"), "model"); });
  if (!openAIList) return {};

  std::set<std::string> remoteIds;
  for (const Json* e : *L) {
    if (const std::string* id = stringMember(*e, "id"); id && isRemote(*e)) remoteIds.insert(*id);
  }
  std::vector<const Json*> F;
  for (const Json* e : *L) {
    const std::string* id = stringMember(*e, "id");
    if (!id || remoteIds.count(*id) || !isChat(*e)) continue;
    F.push_back(e);
  }
  if (F.empty()) return {};

  if (ListPredicates::hasPlaceholderCreationTime(F)) {
    if (auto jan = tryJan(port, F)) return *jan;
  }
  if (port == 1234) {
    if (auto lm = tryLMStudio(port, F)) return *lm;
  }

  std::set<std::string> owners;
  for (const Json* e : F) {
    if (const std::string* o = stringMember(*e, "owned_by")) owners.insert(*o);
  }
  KindContext k;
  if (owners.count("omlx") || owners.count("osaurus") || owners.count("vllm-mlx") || owners.count("mtplx")) {
    k.health = json(port, "/health", std::nullopt);
    if (k.health) {
      if (auto available = strings(lastMember(*k.health, "available_models"))) {
        k.available.insert(available->begin(), available->end());
      }
    }
    if (owners.count("omlx") && k.health && isObject(lastMember(*k.health, "engine_pool"))) {
      auto status = json(port, "/v1/models/status", std::nullopt);
      if (auto entries = objects(member(status, "models"))) {
        for (const Json* e : *entries) {
          if (const std::string* id = stringMember(*e, "id")) k.status[*id] = *e;
        }
      }
    }
  }
  if (owners.count("exo")) {
    auto ps = json(port, "/ollama/api/ps", std::nullopt);
    if (auto models = objects(member(ps, "models"))) {
      for (const Json* m : *models) {
        if (const std::string* name = stringMember(*m, "model")) k.exoRunning.insert(*name);
      }
    }
  }
  if (owners.count("llamacpp")) k.props = json(port, "/props", std::nullopt);

  Listing listing(port);
  for (const Json* t : F) classify(*t, k, listing);
  return listing.take();
}

}  // namespace NativeLocalModels
}  // namespace velinto::native
