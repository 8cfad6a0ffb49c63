// The app's settings file "velinto-settings.json" in the agent folder: loaded or created
// on first start, saved back, and never overwritten while it cannot be read or parsed.
//
//   auto s = VelintoAgentSettings::loadOrCreate();   // never throws
//   if (s.loadError) show(*s.loadError);             // running on defaults; save() refuses
//   s.activeTheme = "solar-dusk"; s.save();          // throws CommandFailure or I/O errors
//
// The record keeps the whole JSON document it was read from, so keys that other parts of
// the app own (voice, workspace, providers, models, themes) survive a save untouched.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace velinto::settings {

class VelintoAgentSettings {
 public:
  VelintoAgentSettings();  // a new document's values

  int schemaVersion = 2;
  std::string appearance = "system";
  std::string activeTheme = "kestrum-rainbow";
  // Set when the file could not be read, parsed or created; never stored.
  std::optional<std::string> loadError;

  // PI_CODING_AGENT_DIR as it is when set, else ~/.pi/agent; a leading tilde expanded.
  static std::filesystem::path agentDirURL();
  static std::filesystem::path fileURL() { return agentDirURL() / "velinto-settings.json"; }

  static VelintoAgentSettings loadOrCreate();
  // Parses a document; throws std::runtime_error naming what does not match.
  static VelintoAgentSettings decode(const std::string& text);
  // Pretty-printed, keys sorted, slashes unescaped.
  std::string encode() const;
  void save() const;

  // The theme key a first start records: the themes model installs its reader; without
  // one (or when it answers none) the file starts with "default".
  static void setActiveThemeReader(std::function<std::optional<std::string>()> reader);

 private:
  std::string document_;  // the JSON object as read ("{}" for a new document)
};

struct ModelEntry {
  std::string id;
  std::string provider;
  std::string qualifiedID() const { return provider + "/" + id; }
};

}  // namespace velinto::settings
