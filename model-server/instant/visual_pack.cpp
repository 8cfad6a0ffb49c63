#include "model-server/instant/visual_pack.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace qx11 {

namespace fs = std::filesystem;

const std::vector<std::string> kInstantCodecMembers = {"codebook.safetensors", "visual_head.safetensors",
                                                       "pixel_decoder.safetensors"};
const std::vector<std::string> kInstantPackMembers = {"lora_full42_r128.safetensors",
                                                      "injector_and_head_lora.safetensors", "text_bridge.safetensors"};

std::string qx11InstantDefaultCodecRef() { return "~/Models/kestrum-instant-codec-current"; }
std::string qx11InstantDefaultPackRef() { return "~/Models/corvantis-instant-current"; }

void resolvePackRef(Qx11InstantPackRef& ref, const std::string& reference, const std::vector<std::string>& members) {
  ref.reference = reference;
  std::string expanded = reference;
  const char* home = std::getenv("HOME");
  if (reference.starts_with("~/") && home != nullptr && *home != '\0') expanded = home + reference.substr(1);
  std::error_code ec;
  const fs::path canonical = fs::canonical(expanded, ec);
  ref.path = ec ? expanded : canonical.string();
  ref.missing.clear();
  ref.present = fs::is_directory(ref.path, ec);
  if (!ref.present) return;
  for (const std::string& member : members) {
    if (!fs::is_regular_file(ref.path + "/" + member, ec)) {
      ref.missing = member;
      return;
    }
  }
}

static bool complete(const Qx11InstantPackRef& r) { return r.present && r.missing.empty(); }

void qx11InstantResolve(Qx11InstantVisual& v, const std::string& codecDir, const std::string& packDir) {
  resolvePackRef(v.codecRef, codecDir.empty() ? qx11InstantDefaultCodecRef() : codecDir, kInstantCodecMembers);
  resolvePackRef(v.packRef, packDir.empty() ? qx11InstantDefaultPackRef() : packDir, kInstantPackMembers);
  v.resolved = true;
  if (complete(v.codecRef) && complete(v.packRef)) {
    if (v.state == "absent") v.state = "not_opened";
  } else if (v.state == "not_opened" || v.state == "ready") {
    v.state = "absent";
  }
}

bool qx11InstantInstalled(const Qx11InstantVisual& v, std::string& message) {
  message.clear();
  const auto check = [&](const Qx11InstantPackRef& r, const char* pack) {
    if (!r.present) {
      message = std::string(pack) + " is absent: " + r.path + " (reference " + r.reference + ")";
    } else if (!r.missing.empty()) {
      message = std::string(pack) + " holds no " + r.missing + " (reference " + r.reference + ")";
    }
    return message.empty();
  };
  return check(v.codecRef, "kestrum-instant-codec") && check(v.packRef, "corvantis-instant");
}

std::string qx11InstantNotInstalledError(const std::string& installMessage) {
  return "instant visual is not installed: " + installMessage +
         ". Install both packs at those references, or point --instant-codec-dir / --instant-pack-dir "
         "(KESTRUM_INSTANT_CODEC_DIR / KESTRUM_INSTANT_PACK_DIR) at them.";
}

std::string jsonEscape(const std::string& text) {
  std::string out;
  out.reserve(text.size() + 8);
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      default:
        if (c < 0x20) {
          char esc[8];
          std::snprintf(esc, sizeof esc, "\\u%04x", c);
          out += esc;
        } else {
          out += ch;
        }
    }
  }
  return out;
}

static std::string jsonString(const std::string& s) { return "\"" + jsonEscape(s) + "\""; }
static const char* boolText(bool b) { return b ? "true" : "false"; }

static std::string packRefJson(const Qx11InstantPackRef& r) {
  return "{\"reference\":" + jsonString(r.reference) + ",\"path\":" + jsonString(r.path) + ",\"present\":" +
         boolText(r.present) + ",\"missing\":" + jsonString(r.missing) + "}";
}

std::string qx11InstantHealthJson(const Qx11InstantVisual& v) {
  std::string missing;
  const bool installed = qx11InstantInstalled(v, missing);
  const bool ready = v.state == "ready";
  std::string out = "{\"installed\":" + std::string(boolText(installed)) + ",\"loaded\":" + boolText(ready) +
                    ",\"state\":" + jsonString(v.state) + ",\"codec_dir\":" + jsonString(v.codecRef.path) +
                    ",\"pack_dir\":" + jsonString(v.packRef.path) + ",\"codec\":" + packRefJson(v.codecRef) +
                    ",\"pack\":" + packRefJson(v.packRef);
  if (!missing.empty()) out += ",\"missing\":" + jsonString(missing);
  if (!v.lastError.empty()) out += ",\"last_error\":" + jsonString(v.lastError);
  if (ready) {
    out += ",\"geometry\":{\"tokens\":" + std::to_string(v.codecTokens) +
           ",\"state_dim\":" + std::to_string(v.codecTokenWidth) +
           ",\"codebook_size\":" + std::to_string(v.codebookSize) + ",\"pixels\":[" + std::to_string(v.imageWidth) +
           "," + std::to_string(v.imageHeight) + "],\"queries\":" + std::to_string(v.bridgeQueries) +
           ",\"adapter_rank\":" + std::to_string(v.adapterRank) + ",\"head_lora\":" + boolText(v.headLora != 0) +
           ",\"head_lora_rank\":" + std::to_string(v.headLoraRank) + "}";
  }
  return out + "}";
}

}  // namespace qx11
