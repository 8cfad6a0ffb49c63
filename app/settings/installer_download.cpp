#include "app/settings/installer_download.hpp"
#include "app/settings/text.hpp"

#include <curl/curl.h>

#include <boost/url/parse.hpp>

#include "app/command/command_failure.hpp"
#include "app/settings/app_defaults.hpp"
#include "base/digest.hpp"
#include "base/utf8.hpp"

namespace velinto::settings {
using command::CommandFailure;

namespace {

struct Body {
  std::string bytes;
  bool tooLong = false;
};

size_t collect(char* data, size_t size, size_t count, void* user) {
  auto* body = static_cast<Body*>(user);
  const size_t n = size * count;
  if (body->bytes.size() + n > kInstallerSizeLimit) {
    body->tooLong = true;
    return 0;  // aborts the transfer
  }
  body->bytes.append(data, n);
  return n;
}

void checkAddress(const std::string& text) {
  auto url = boost::urls::parse_absolute_uri(text);
  const std::string refused = "The installer address " + text + " is not an https address.";
  if (!url) throw CommandFailure(refused);
  const std::string scheme = lower(std::string(url->scheme()));
  const std::string host = lower(std::string(url->encoded_host()));
  const bool loopback = host == "127.0.0.1" || host == "localhost" || host == "[::1]";
  if (scheme != "https" && !(scheme == "http" && loopback)) throw CommandFailure(refused);
}

}  // namespace

InstallerSource InstallerSource::fromDefaults() {
  AppDefaults defaults = AppDefaults::load();
  InstallerSource source;
  source.url = defaults.string("velinto.installerURL").value_or(kDefaultInstallerURL);
  source.sha256 = defaults.string("velinto.installerSHA256");
  return source;
}

InstallerScript fetchInstallerScript(const InstallerSource& source) {
  checkAddress(source.url);
  CURL* curl = curl_easy_init();
  if (!curl) throw CommandFailure("The Kestrum installer could not be downloaded.");
  Body body;
  char error[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(curl, CURLOPT_URL, source.url.c_str());
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https,http");
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 20L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
  const CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(curl);
  if (body.tooLong) throw CommandFailure("The Kestrum installer is larger than 1 MiB; it was not run.");
  if (rc != CURLE_OK) throw CommandFailure(error[0] ? std::string(error) : std::string(curl_easy_strerror(rc)));
  if (status != 200 || body.bytes.empty()) throw CommandFailure("The Kestrum installer could not be downloaded.");

  const std::string digest = base::digest::sha256(body.bytes);
  if (source.sha256 && !source.sha256->empty()) {
    std::string pinned = lower(*source.sha256);
    if (pinned.rfind("sha256:", 0) != 0) pinned = "sha256:" + pinned;
    if (pinned != digest)
      throw CommandFailure("The Kestrum installer does not match its pinned digest (got " + digest + "); it was not run.");
  }
  return {base::utf8::lossy(body.bytes), digest};
}

}  // namespace velinto::settings
