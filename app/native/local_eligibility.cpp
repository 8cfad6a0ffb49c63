#include <algorithm>
#include <array>

#include "journal_format.hpp"
#include "local_models.hpp"

namespace velinto::native::NativeLocalModels {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

constexpr std::array<std::string_view, 14> kNonChatWords = {
    "embedding", "embeddings", "rerank", "reranker", "decision", "decisions", "markitdown",
    "audio", "audio_stt", "audio_tts", "audio_sts", "tts", "stt", "image"};
constexpr std::array<std::string_view, 3> kKindKeys = {"type", "model_type", "task"};
constexpr std::array<std::string_view, 5> kRemoteAddressKeys = {"remote_host", "remote_model", "upstream",
                                                                "upstream_url", "device_id"};
constexpr std::array<std::string_view, 5> kRemoteFlagKeys = {"remote", "is_remote", "cloud", "hosted", "is_cloud"};
constexpr std::array<std::string_view, 9> kHostedPrefixes = {"kestrum-", "claude-", "gemini-", "gpt-3.5", "gpt-4",
                                                             "gpt-5",    "o1-",     "o3-",     "o4-"};
constexpr std::array<std::string_view, 3> kHostedBareNames = {"o1", "o3", "o4"};
constexpr std::array<std::string_view, 2> kCloudMarkers = {":cloud", "-cloud"};
constexpr std::array<std::string_view, 6> kNonChatPrefixes = {"text-embedding-", "nomic-embed", "mxbai-embed",
                                                              "qwen3-embedding", "qwen3-reranker", "bge-"};
constexpr std::array<std::string_view, 7> kNonChatFamilies = {"qwen3-tts",    "qwen3-asr",  "embeddinggemma",
                                                              "whisper",      "faster-whisper", "pocket-tts",
                                                              "kitten-tts"};

bool isNonChatWord(std::string_view word) {
  std::string w = lower(word);
  return std::find(kNonChatWords.begin(), kNonChatWords.end(), w) != kNonChatWords.end();
}

// A non-empty list of strings, or nothing.
std::optional<std::vector<std::string>> stringList(const kc::Json* v) {
  if (!v || !v->is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& item : v->items) {
    if (!item.is_string()) return std::nullopt;
    out.push_back(item.text);
  }
  return out;
}

// Decodes one UTF-8 scalar at `i`; false for a malformed sequence.
bool nextScalar(std::string_view s, std::size_t& i, char32_t& cp) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  int len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
  if (len == 0 || i + len > s.size()) return false;
  cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
  for (int k = 1; k < len; ++k) {
    unsigned char cc = static_cast<unsigned char>(s[i + k]);
    if ((cc >> 6) != 2) return false;
    cp = (cp << 6) | (cc & 0x3F);
  }
  i += len;
  return true;
}

// Unicode categories Cc and Cf (the format characters a model id could hide).
bool isControlOrFormat(char32_t cp) {
  if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return true;
  static constexpr std::pair<char32_t, char32_t> kFormat[] = {
      {0x00AD, 0x00AD}, {0x0600, 0x0605}, {0x061C, 0x061C}, {0x06DD, 0x06DD}, {0x070F, 0x070F},
      {0x0890, 0x0891}, {0x08E2, 0x08E2}, {0x180E, 0x180E}, {0x200B, 0x200F}, {0x202A, 0x202E},
      {0x2060, 0x2064}, {0x2066, 0x206F}, {0xFEFF, 0xFEFF}, {0xFFF9, 0xFFFB}, {0x110BD, 0x110BD},
      {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
      {0xE0020, 0xE007F}};
  for (auto [lo, hi] : kFormat) {
    if (cp >= lo && cp <= hi) return true;
  }
  return false;
}

bool isSpaceScalar(char32_t cp) {
  return cp == ' ' || (cp >= 0x09 && cp <= 0x0D) || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

}  // namespace

bool isRemote(const kc::Json& entry) {
  if (const std::string* owner = stringMember(entry, "owned_by"); owner && *owner == "remote") return true;
  for (auto key : kRemoteAddressKeys) {
    const kc::Json* v = lastMember(entry, key);
    if (v && !v->is_null() && (!v->is_string() || !v->text.empty())) return true;
  }
  for (auto key : kRemoteFlagKeys) {
    const kc::Json* v = lastMember(entry, key);
    if (v && v->is_true()) return true;
  }
  return false;
}

bool isChat(const kc::Json& entry) {
  if (const std::string* owner = stringMember(entry, "owned_by"); owner && *owner == "atomic-embedding") return false;
  for (auto key : kKindKeys) {
    if (const std::string* kind = stringMember(entry, key); kind && isNonChatWord(*kind)) return false;
  }
  if (auto caps = stringList(lastMember(entry, "capabilities")); caps && !caps->empty()) {
    if (std::all_of(caps->begin(), caps->end(), [](const std::string& c) { return isNonChatWord(c); })) return false;
  }
  const kc::Json* modalities = lastMember(entry, "output_modalities");
  if (const kc::Json* arch = lastMember(entry, "architecture"); arch && arch->is_object()) {
    if (const kc::Json* inner = lastMember(*arch, "output_modalities")) modalities = inner;
  }
  if (auto mods = stringList(modalities); mods && !mods->empty()) {
    if (std::find(mods->begin(), mods->end(), "text") == mods->end()) return false;
  }
  return true;
}

bool isKnownNonChatName(std::string_view name) {
  for (auto p : kNonChatPrefixes) {
    if (startsWith(name, p)) return true;
  }
  for (auto f : kNonChatFamilies) {
    if (name == f) return true;
    if (startsWith(name, f) && name.size() > f.size() && name[f.size()] == '-') return true;
  }
  return false;
}

bool isEligibleModelId(std::string_view id, bool allowHostedPrefix) {
  if (id.empty() || id.size() > 512) return false;
  std::vector<char32_t> scalars;
  for (std::size_t i = 0; i < id.size();) {
    char32_t cp;
    if (!nextScalar(id, i, cp)) return false;  // not text at all
    scalars.push_back(cp);
  }
  if (isSpaceScalar(scalars.front()) || isSpaceScalar(scalars.back())) return false;
  for (char32_t cp : scalars) {
    if (isControlOrFormat(cp)) return false;
  }
  if (id.find("://") != std::string_view::npos) return false;

  const std::string lowered = lower(id);
  std::string last;
  for (std::size_t start = 0; start <= lowered.size();) {
    std::size_t slash = lowered.find('/', start);
    std::string piece = lowered.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (!piece.empty()) last = piece;
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  std::string base;
  for (std::size_t start = 0; start <= last.size();) {
    std::size_t colon = last.find(':', start);
    std::string piece = last.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    if (!piece.empty()) {
      base = piece;
      break;
    }
    if (colon == std::string::npos) break;
    start = colon + 1;
  }

  if (allowHostedPrefix) return !isKnownNonChatName(base);
  for (auto p : kHostedPrefixes) {
    if (startsWith(last, p)) return false;
  }
  if (std::find(kHostedBareNames.begin(), kHostedBareNames.end(), base) != kHostedBareNames.end()) return false;
  if (isKnownNonChatName(base)) return false;
  for (auto m : kCloudMarkers) {
    if (last.find(m) != std::string::npos) return false;
  }
  return true;
}

}  // namespace velinto::native::NativeLocalModels
