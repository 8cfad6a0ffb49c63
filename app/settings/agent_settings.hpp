// The app's settings file "velinto-settings.json" in the agent folder: appearance and
// theme, voice, the providers and models the app offers, workspace preferences and the
// user's custom themes. Loaded or created on first start, saved back, and never
// overwritten while it cannot be read or parsed.
//
//   auto s = VelintoAgentSettings::loadOrCreate();   // never throws
//   if (s.loadError) show(*s.loadError);             // running on defaults; save() refuses
//   s.activeTheme = "solar-dusk"; s.save();          // throws CommandFailure or I/O errors
//
// Decoding is tolerant of missing keys (they keep the new-document values) and strict on
// types (a known key holding the wrong JSON type fails the whole document). Keys the
// document does not know are dropped on save.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace velinto::settings {

class VelintoAgentSettings {
 public:
  struct VoiceSettings {
    std::string provider = "kestrum-voice";  // "kestrum-voice" or "kestrum-talks"
    std::string kestrumVoice;
    std::string voiceDirection;
    std::string voiceEmotion;
    double speechSpeed = 1.0;
    std::string turnMode = "push-to-talk";
    bool autoSpeakReplies = false;
    friend bool operator==(const VoiceSettings&, const VoiceSettings&) = default;
  };

  struct ProviderEntry {
    std::string id;
    std::string name;
    std::string baseURL;
    std::string apiKeyEnv;  // an environment name, "!command", "$NAME" or a literal key
    std::string apiFormat;  // "openai-completions", "anthropic-messages", ...
    friend bool operator==(const ProviderEntry&, const ProviderEntry&) = default;
  };

  struct ModelEntry {
    std::string id;
    std::string provider;
    bool reasoning = true;
    std::string defaultThinking = "medium";
    std::optional<std::int64_t> contextWindow;
    std::optional<std::int64_t> maxTokens;
    bool supportsImages = true;
    std::string qualifiedID() const { return provider + "/" + id; }
    friend bool operator==(const ModelEntry&, const ModelEntry&) = default;
  };

  struct WorkspacePreferences {
    double maxConversationWidth = 1040.0;
    double textScale = 15.0;
    std::string defaultThinkingLevel = "high";
    bool showResourceMeters = true;
    bool compactToolRows = false;
    std::string sendKey = "return";            // or "cmd+return"
    std::string notifyOnCompletion = "off";    // "notification", "sound", "both"
    bool autoReapIdleHelpers = false;
    std::string zuziSyncMode = "manual";       // "ask", "auto" or "manual"; anything else reads "manual"
    std::optional<std::string> projectsHome;   // normalised; absent when blank
    friend bool operator==(const WorkspacePreferences&, const WorkspacePreferences&) = default;

    // "ask", "auto" and "manual" (exact case) stay; every other text becomes "manual".
    static std::string syncMode(const std::string& text);
    // Trimmed, "~" and "~user" expanded, made absolute and standardised without a
    // trailing "/"; none for no value or a blank one.
    static std::optional<std::string> normalizeProjectsHome(const std::optional<std::string>& path);
  };

  struct CustomThemeEntry {
    std::string id;
    std::string name;
    std::string font;                           // "system", "monospaced", "rounded", "serif"
    std::map<std::string, std::string> colors;  // theme role name -> hex colour
    friend bool operator==(const CustomThemeEntry&, const CustomThemeEntry&) = default;
  };

  VelintoAgentSettings();  // a new document's values

  int schemaVersion = 2;
  std::string appearance = "system";
  std::string activeTheme = "kestrum-rainbow";
  VoiceSettings voice;
  std::vector<ProviderEntry> providers;
  std::vector<ModelEntry> models;
  WorkspacePreferences workspace;
  std::vector<CustomThemeEntry> customThemes;
  // Set when the file could not be read, parsed or created; never stored.
  std::optional<std::string> loadError;

  friend bool operator==(const VelintoAgentSettings&, const VelintoAgentSettings&) = default;

  static std::vector<ProviderEntry> builtInProviders();
  static std::vector<ModelEntry> builtInModels();

  // PI_CODING_AGENT_DIR as it is when set, else ~/.pi/agent; a leading tilde expanded.
  static std::filesystem::path agentDirURL();
  static std::filesystem::path fileURL() { return agentDirURL() / "velinto-settings.json"; }

  // Never throws. A file that cannot be read or parsed gives a new document with
  // loadError set; a missing one is created, with the active theme of the saved themes
  // when they are stored and load ("default" when they name none).
  static VelintoAgentSettings loadOrCreate();
  // Parses a document; throws std::runtime_error naming what does not match.
  static VelintoAgentSettings decode(const std::string& text);
  // Pretty-printed, keys sorted, slashes unescaped; absent optionals are left out.
  std::string encode() const;
  void save() const;

  // "#1a2B3c", "0x1a2b3c", " 1a2b3c " -> 0x1A2B3C; none unless six hex digits remain once
  // every "#" and lower-case "0x" is removed.
  static std::optional<std::uint32_t> parseHex(const std::string& text);
  // WCAG contrast ratio of two 0xRRGGBB colours, from 1 to 21 in either order.
  static double contrastRatio(std::uint32_t first, std::uint32_t second);
};

using ModelEntry = VelintoAgentSettings::ModelEntry;
using ProviderEntry = VelintoAgentSettings::ProviderEntry;

}  // namespace velinto::settings
