#include "credentials.hpp"

#include <csignal>
#include <cstdlib>
#include <mutex>

#include "agent_files.hpp"
#include "app/settings/keychain.hpp"
#include "app/settings/profile_publication.hpp"
#include "app/settings/text.hpp"
#include "base/process.hpp"
#include "journal_format.hpp"
#include "local_hosts.hpp"
#include "local_models.hpp"
#include "provider_endpoints.hpp"
#include "session_paths.hpp"
#include "session_runtime.hpp"

namespace velinto::native {
namespace {

using command::CommandFailure;
using settings::VelintoKeychain;

constexpr std::size_t kCredentialOutputCap = 64 * 1024;

std::mutex& cloudReaderLock() {
  static std::mutex m;
  return m;
}
std::function<std::optional<std::string>()>& cloudReader() {
  static std::function<std::optional<std::string>()> reader;
  return reader;
}

std::optional<std::string> env(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

bool isDefaultAgentDir(const std::optional<std::string>& agentDir) {
  const std::string home = settings::homeDirectory();
  if (home.empty()) return false;
  return VelintoKeychain::canonicalAgentDir(agentDir) == VelintoKeychain::canonicalAgentDir(home + "/.pi/agent");
}

bool isAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isNameStart(char c) { return isAsciiLetter(c) || c == '_'; }
bool isNameChar(char c) { return isNameStart(c) || (c >= '0' && c <= '9'); }

// Every character an upper-case ASCII letter, digit or "_", with at least one "_".
bool looksLikeVariableName(const std::string& s) {
  if (s.find('_') == std::string::npos) return false;
  for (char c : s) {
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

std::optional<std::string> keychainKey(const std::string& provider, const std::optional<std::string>& agentDir) {
  auto account = VelintoKeychain::account(provider, agentDir);
  if (!account) return std::nullopt;
  return VelintoKeychain::loadAccount(*account);
}

std::vector<std::string> keyVariables(const std::string& provider) {
  if (provider == "openai") return {"OPENAI_API_KEY"};
  if (provider == "anthropic") return {"ANTHROPIC_API_KEY"};
  if (provider == "openrouter") return {"OPENROUTER_API_KEY"};
  if (provider == "tolvane") return {"TOLVANE_API_KEY"};
  if (provider == "kestrum") return {"KESTRUM_LLM_API_KEY"};
  return {};  // the provider catalog's variables, once the catalog exists
}

std::string runCredentialCommand(const std::string& command, const std::string& provider,
                                 const std::optional<std::string>& agentDir) {
  base::process::Options o;
  o.argv = {"/bin/sh", "-c", command};
  o.env_set["PI_CODING_AGENT_DIR"] = VelintoKeychain::canonicalAgentDir(agentDir).string();
  o.stdout_mode = base::process::Stdio::pipe;
  o.stderr_mode = base::process::Stdio::null;
  o.new_process_group = true;  // the watchdog kills everything the command started
  auto child = base::process::spawn(o);
  if (!child) throw CommandFailure("Could not start credential command for " + provider + ": " + child.error().message);

  std::string out;
  bool overCap = false;
  auto collect = [&](base::process::Stream, std::string_view data) {
    if (out.size() + data.size() > kCredentialOutputCap) {
      overCap = true;
      return;
    }
    out.append(data);
  };
  auto ended = child->communicate(collect, std::chrono::duration_cast<std::chrono::milliseconds>(kCredentialCommandTimeout));
  base::process::ExitStatus status;
  if (ended) {
    status = *ended;
  } else {
    // The watchdog: the whole group goes, and reading stops here.
    (void)child->kill_group(SIGKILL);
    auto reaped = child->wait_for(std::chrono::seconds(2));
    status = reaped ? *reaped : base::process::ExitStatus{0, SIGKILL};
  }
  const int code = status.signal ? status.signal : status.code;
  std::string key = settings::trimmed(out);
  while (!key.empty() && (key.back() == '\n' || key.back() == '\r')) key.pop_back();
  if (!ended || code != 0 || overCap || key.empty() || !kc::is_valid_utf8(key)) {
    throw CommandFailure("Credential command for " + provider + " failed or returned no key (exit " + std::to_string(code) + ").");
  }
  return key;
}

// "$NAME", "${NAME}", "$$" and "$!" expanded; a missing variable fails.
std::string expandReferences(const std::string& value, const std::string& provider) {
  std::string out;
  auto lookup = [&](const std::string& name) {
    auto v = env(name);
    if (!v) throw MissingCredential(provider, "Environment variable " + name + " is not set for " + provider + ".");
    return *v;
  };
  for (std::size_t i = 0; i < value.size();) {
    char c = value[i];
    if (c != '$' || i + 1 >= value.size()) {
      out.push_back(c);
      ++i;
      continue;
    }
    char next = value[i + 1];
    if (next == '$' || next == '!') {
      out.push_back(next);
      i += 2;
    } else if (next == '{') {
      std::size_t close = value.find('}', i + 2);
      if (close == std::string::npos) {
        out.push_back('$');
        ++i;
        continue;
      }
      std::string name = value.substr(i + 2, close - i - 2);
      bool valid = !name.empty() && isNameStart(name[0]);
      for (char n : name) valid = valid && isNameChar(n);
      out += valid ? lookup(name) : value.substr(i, close - i + 1);
      i = close + 1;
    } else if (isNameStart(next)) {
      std::size_t end = i + 1;
      while (end < value.size() && isNameChar(value[end])) ++end;
      out += lookup(value.substr(i + 1, end - i - 1));
      i = end;
    } else {
      out.push_back('$');
      ++i;
    }
  }
  if (out.empty()) throw CommandFailure("Empty credential for " + provider + ".");
  return out;
}

}  // namespace

void NativeSessionRuntime::setCloudAccountTokenReader(std::function<std::optional<std::string>()> reader) {
  std::lock_guard<std::mutex> guard(cloudReaderLock());
  cloudReader() = std::move(reader);
}

std::string NativeSessionRuntime::resolveConfigValue(const std::string& value, const std::string& provider,
                                                     const std::optional<std::string>& agentDir) {
  if (value == R"(!cat "$HOME/.config/tavrel/serve.token")") return LocalModelHosts::token("tavrel");
  if (value == R"(!cat "$HOME/.config/corvantis/serve.token")") return LocalModelHosts::token("corvantis");
  if (!value.empty() && value[0] == '!') {
    std::string command = value.substr(1);
    if (command.empty()) throw CommandFailure("Empty credential command for " + provider + ".");
    return runCredentialCommand(command, provider, agentDir);
  }
  return expandReferences(value, provider);
}

std::optional<std::string> NativeSessionRuntime::authFileKey(const std::string& provider, const kc::Json& auth,
                                                             const std::optional<std::string>& agentDir) {
  const kc::Json* entry = lastMember(auth, provider);
  if (!entry) return std::nullopt;
  if (entry->is_string()) return resolveConfigValue(entry->text, provider, agentDir);
  if (!entry->is_object()) throw CommandFailure("Invalid auth.json entry for " + provider + ".");
  if (const std::string* type = stringMember(*entry, "type"); type && *type != "api_key") {
    throw NativeTransportUnavailable("Native auth for " + provider + " does not support credential type " + *type +
                                     ". Use its Pi session.");
  }
  const std::string* key = stringMember(*entry, "key");
  if (!key) key = stringMember(*entry, "apiKey");
  if (!key || key->empty()) throw CommandFailure("Invalid API key entry for " + provider + " in auth.json.");
  return resolveConfigValue(*key, provider, agentDir);
}

std::string NativeSessionRuntime::resolveStoredAPIKey(const std::string& provider, const std::optional<std::string>& agentDir,
                                                      const std::optional<std::string>& configuredSpec) {
  if (provider.empty()) throw CommandFailure("No provider selected.");
  if (settings::lower(provider).rfind("velinto-local-", 0) == 0) {
    throw CommandFailure("Discovered models use credential-free native chat.");
  }

  std::optional<std::string> localToken;
  const int localPort = provider == "tavrel"                ? LocalModelHosts::kTavrelPort
                        : provider == "corvantis"           ? LocalModelHosts::kCorvantisPort
                        : provider == "corvantis-companion" ? LocalModelHosts::kCorvantisCompanionPort
                                                            : 0;
  if (localPort) {
    try {
      auto endpoint = resolveProviderEndpoint(provider, std::nullopt, agentDir);
      if (LocalModelHosts::serves(endpoint.baseURL, localPort)) localToken = LocalModelHosts::token(provider);
    } catch (const std::exception&) {
      // No local token; the other sources decide.
    }
  }

  if (provider == "kestrum-cloud") {
    std::function<std::optional<std::string>()> reader;
    {
      std::lock_guard<std::mutex> guard(cloudReaderLock());
      reader = cloudReader();
    }
    if (reader) {
      if (auto token = reader(); token && !token->empty()) return *token;
    }
  }

  if (auto key = keychainKey(provider, agentDir)) return *key;
  const kc::Json auth = jsonObjectIfPresent(NativeSessionStore::agentRootURL(agentDir) / "auth.json");
  if (auto key = authFileKey(provider, auth, agentDir)) return *key;
  if (provider == "tolvane" || provider == "kestrum") {
    const std::string alias = provider == "tolvane" ? "kestrum" : "tolvane";
    if (auto key = keychainKey(alias, agentDir)) return *key;
    if (auto key = authFileKey(alias, auth, agentDir)) return *key;
  }

  const kc::Json providerObject = providerConfig(provider, agentDir);
  if (const std::string* apiKey = stringMember(providerObject, "apiKey"); apiKey && !apiKey->empty()) {
    return resolveConfigValue(*apiKey, provider, agentDir);
  }

  const std::string setting = configuredSpec ? settings::trimmed(*configuredSpec) : "";
  std::string upper = setting;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const bool usableSetting = !setting.empty() && upper != "NONE";
  if (usableSetting) {
    if (looksLikeVariableName(setting)) {
      if (!isDefaultAgentDir(agentDir)) {
        throw MissingCredential(provider, "Configure " + provider + "'s credential in the selected Pi profile.");
      }
      return resolveConfigValue("$" + setting, provider, agentDir);
    }
    return resolveConfigValue(setting, provider, agentDir);
  }
  if (isDefaultAgentDir(agentDir)) {
    for (const auto& name : keyVariables(provider)) {
      if (auto v = env(name)) return *v;
    }
  }
  if (localToken) return *localToken;
  throw MissingCredential(provider);
}

std::string NativeSessionRuntime::chatCredential(const std::string& provider, const std::optional<std::string>& agentDir,
                                                 const std::optional<std::string>& spec, const std::optional<std::string>& url,
                                                 const std::optional<std::string>& modelId) {
  const std::string p = trimmed(provider);
  try {
    if (p == "tolvane-gateway") {
      std::lock_guard<std::mutex> guard(settings::tolvanePairingLock());
      if (url) {
        const std::string base = resolveProviderEndpoint(p, modelId, agentDir).baseURL;
        // The request URL is the base URL with the API path appended.
        if (url->rfind(base, 0) != 0 || (url->size() > base.size() && (*url)[base.size()] != '/')) {
          throw CommandFailure("The Tolvane endpoint changed. Try again.");
        }
      }
      return resolveStoredAPIKey(p, agentDir, spec);
    }
    return resolveStoredAPIKey(p, agentDir, spec);
  } catch (const MissingCredential&) {
    if (url && NativeLocalModels::isLoopbackURL(*url)) return "";
    throw;
  }
}

std::string NativeSessionRuntime::resolveAPIKey(const std::string& provider, const std::optional<std::string>& agentDir,
                                                const std::optional<std::string>& configuredSpec,
                                                const std::optional<std::string>& endpoint,
                                                const std::optional<std::string>& modelId) {
  const std::string p = trimmed(provider);
  if (p != "tolvane-gateway") return resolveStoredAPIKey(p, agentDir, configuredSpec);
  std::lock_guard<std::mutex> guard(settings::tolvanePairingLock());
  if (endpoint && resolveProviderEndpoint(p, modelId, agentDir).baseURL != *endpoint) {
    throw CommandFailure("The Tolvane endpoint changed. Try again.");
  }
  return resolveStoredAPIKey(p, agentDir, configuredSpec);
}

bool NativeSessionRuntime::hasChatCredential(const std::string& provider, const std::optional<std::string>& agentDir) {
  if (provider == "kestrum-auto") return true;
  std::optional<std::string> url;
  try {
    ProviderEndpoint ep = resolveProviderEndpoint(provider, std::nullopt, agentDir);
    if (!ep.baseURL.empty()) url = ep.baseURL;
    const std::optional<std::string> spec = ep.apiKeyEnv.empty() ? std::nullopt : std::optional<std::string>(ep.apiKeyEnv);
    resolveAPIKey(provider, agentDir, spec, url, std::nullopt);
    return true;
  } catch (const MissingCredential&) {
    return url && NativeLocalModels::isLoopbackURL(*url);
  } catch (const MissingProvider&) {
    return false;
  } catch (const NativeTransportUnavailable&) {
    return false;
  }
}

}  // namespace velinto::native
