// Fetching the maker's installer script before it runs in the setup terminal. Safer than
// a plain GET: https only (plain http only to a loopback host, for tests), no redirects,
// at most 1 MiB, and refused when a SHA-256 pinned in the app defaults does not match.
//
//   auto script = fetchInstallerScript(InstallerSource::fromDefaults());  // throws CommandFailure
//   notice("Installer " + script.digest);                                  // "sha256:<hex>"
#pragma once

#include <optional>
#include <string>

namespace velinto::settings {

struct InstallerSource {
  std::string url;                    // app default "velinto.installerURL"
  std::optional<std::string> sha256;  // app default "velinto.installerSHA256": hex, or "sha256:<hex>"
  static InstallerSource fromDefaults();
};

struct InstallerScript {
  std::string text;    // the body, UTF-8 repaired
  std::string digest;  // "sha256:<hex>" of the bytes as downloaded
};

inline constexpr const char* kDefaultInstallerURL = "https://onboarding.kestrum.com/install.sh";
inline constexpr std::size_t kInstallerSizeLimit = 1 << 20;

// Throws CommandFailure: "The Kestrum installer could not be downloaded." for a status
// other than 200 or an empty body; the transport's own text for a network failure; and
// sentences for a refused address, an over-long body or a digest that does not match.
InstallerScript fetchInstallerScript(const InstallerSource& source);

}  // namespace velinto::settings
