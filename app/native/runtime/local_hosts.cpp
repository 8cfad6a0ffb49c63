#include "local_hosts.hpp"

#include <sys/random.h>

#include <curl/curl.h>

#include <mutex>

#include "app/settings/text.hpp"
#include "base/atomic_file.hpp"
#include "base/digest.hpp"
#include "session_errors.hpp"

namespace velinto::native {
namespace {

// No local host is installed yet: nothing served, nothing to start.
class AbsentHost : public LocalModelHost {
 public:
  std::map<std::string, std::string> servedModels() override { return {}; }
  std::vector<std::string> installedModels() override { return {}; }
  std::optional<std::string> companionAdapterPath() override { return std::nullopt; }
  void ensureRunning() override {}
};

std::mutex& hostsLock() {
  static std::mutex m;
  return m;
}
std::map<std::string, std::shared_ptr<LocalModelHost>>& hosts() {
  static std::map<std::string, std::shared_ptr<LocalModelHost>> h;
  return h;
}

}  // namespace

std::string LocalModelHosts::tavrelBaseURL() { return "http://127.0.0.1:" + std::to_string(kTavrelPort) + "/v1"; }
std::string LocalModelHosts::corvantisBaseURL() { return "http://127.0.0.1:" + std::to_string(kCorvantisPort) + "/v1"; }

bool LocalModelHosts::serves(const std::optional<std::string>& url, int port) {
  if (!url) return false;
  CURLU* u = curl_url();
  if (!u) return false;
  bool ok = false;
  if (curl_url_set(u, CURLUPART_URL, url->c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
    char *scheme = nullptr, *host = nullptr, *portText = nullptr;
    curl_url_get(u, CURLUPART_SCHEME, &scheme, 0);
    curl_url_get(u, CURLUPART_HOST, &host, 0);
    curl_url_get(u, CURLUPART_PORT, &portText, 0);  // only an explicit port
    if (scheme && host && portText) {
      std::string h = settings::lower(host);
      ok = std::string(scheme) == "http" && (h == "127.0.0.1" || h == "localhost") && std::string(portText) == std::to_string(port);
    }
    curl_free(scheme);
    curl_free(host);
    curl_free(portText);
  }
  curl_url_cleanup(u);
  return ok;
}

LocalModelHost& LocalModelHosts::host(const std::string& provider) {
  std::lock_guard<std::mutex> guard(hostsLock());
  auto& slot = hosts()[provider];
  if (!slot) slot = std::make_shared<AbsentHost>();
  return *slot;
}

void LocalModelHosts::setHost(const std::string& provider, std::shared_ptr<LocalModelHost> host) {
  std::lock_guard<std::mutex> guard(hostsLock());
  hosts()[provider] = std::move(host);
}

std::string LocalModelHosts::token(const std::string& provider) {
  static std::mutex tokenLock;  // one reader or creator at a time
  std::lock_guard<std::mutex> guard(tokenLock);
  const std::string family = provider == "tavrel" ? "tavrel" : "corvantis";
  const std::string home = settings::homeDirectory();
  if (home.empty()) throw CommandFailure("Cannot find the home folder for the " + family + " server token.");
  const std::filesystem::path folder = std::filesystem::path(home) / ".config" / family;
  const std::filesystem::path file = folder / "serve.token";
  if (auto existing = base::read_private_file(file, 4096)) {
    std::string t = settings::trimmed(*existing);
    if (!t.empty()) return t;
  }
  unsigned char bytes[32];
  if (getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
    throw CommandFailure("Cannot create the " + family + " server token.");
  }
  std::string fresh = base::digest::to_hex(bytes);
  if (!base::create_private_dir(folder) || !base::write_private_file(file, fresh + "\n")) {
    throw CommandFailure("Cannot create the " + family + " server token.");
  }
  return fresh;
}

}  // namespace velinto::native
