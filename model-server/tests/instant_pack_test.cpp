// Instant pack references under ~/Models: home expansion, links, members in order, the
// state moves of a resolve, the install messages and the one-line health report.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>

#include "model-server/instant/visual_pack.hpp"
#include "model-server/tests/test_support.hpp"

namespace qx11 {
namespace {

namespace fs = std::filesystem;

void makePack(const fs::path& dir, const std::vector<std::string>& members) {
  fs::create_directories(dir);
  for (const auto& m : members) std::ofstream(dir / m) << "x";
}

// Sets HOME for one scope (unset for nullopt) and puts the old value back.
class HomeScope {
 public:
  explicit HomeScope(const std::optional<std::string>& home) {
    if (const char* h = std::getenv("HOME")) old_ = h;
    if (home) ::setenv("HOME", home->c_str(), 1);
    else ::unsetenv("HOME");
  }
  ~HomeScope() {
    if (old_) ::setenv("HOME", old_->c_str(), 1);
    else ::unsetenv("HOME");
  }

 private:
  std::optional<std::string> old_;
};

TEST(OrnInstantPacks, ReferencesResolveAgainstHomeAndLinks) {
  testing_support::TempDir dir;
  const fs::path home = fs::canonical(dir.path());
  makePack(home / "Models" / "kestrum-instant-codec-current", kInstantCodecMembers);
  makePack(home / "Models" / "corvantis-v3", kInstantPackMembers);
  fs::create_directory_symlink(home / "Models" / "corvantis-v3", home / "Models" / "corvantis-instant-current");

  {
    HomeScope scope(home.string());
    Qx11InstantVisual v;
    qx11InstantResolve(v, "", "");
    EXPECT_TRUE(v.resolved);
    EXPECT_EQ(v.codecRef.reference, "~/Models/kestrum-instant-codec-current");
    EXPECT_EQ(v.codecRef.path, (home / "Models" / "kestrum-instant-codec-current").string());
    EXPECT_EQ(v.packRef.path, (home / "Models" / "corvantis-v3").string());  // the link resolved
    std::string message = "stale";
    EXPECT_TRUE(qx11InstantInstalled(v, message));
    EXPECT_EQ(message, "");
    EXPECT_EQ(v.state, "not_opened");
  }
  const struct {
    std::optional<std::string> home;
    std::string reference;
    std::string path;
  } unexpanded[] = {
      {"", "~/Models/x", "~/Models/x"},
      {std::nullopt, "~/Models/x", "~/Models/x"},
      {home.string(), "~", "~"},
      {home.string(), "~Models/x", "~Models/x"},
  };
  for (const auto& c : unexpanded) {
    HomeScope scope(c.home);
    Qx11InstantPackRef ref;
    resolvePackRef(ref, c.reference, kInstantCodecMembers);
    EXPECT_EQ(ref.path, c.path) << c.reference;
    EXPECT_FALSE(ref.present) << c.reference;
  }
}

TEST(OrnInstantPacks, InstallMessagesAndStateMoves) {
  testing_support::TempDir dir;
  const fs::path root = fs::canonical(dir.path());
  const std::string codec = (root / "codec").string(), pack = (root / "pack").string();
  Qx11InstantVisual v;
  std::string message;

  qx11InstantResolve(v, codec, pack);
  EXPECT_EQ(v.state, "absent");
  EXPECT_FALSE(qx11InstantInstalled(v, message));
  EXPECT_EQ(message, "kestrum-instant-codec is absent: " + codec + " (reference " + codec + ")");

  fs::create_directory(codec);  // all three members absent: the first in list order is named
  qx11InstantResolve(v, codec, pack);
  EXPECT_FALSE(qx11InstantInstalled(v, message));
  EXPECT_EQ(message, "kestrum-instant-codec holds no codebook.safetensors (reference " + codec + ")");

  makePack(codec, {"codebook.safetensors", "pixel_decoder.safetensors"});
  fs::create_directory(root / "codec" / "visual_head.safetensors");  // a folder is not a member file
  qx11InstantResolve(v, codec, pack);
  EXPECT_FALSE(qx11InstantInstalled(v, message));
  EXPECT_EQ(message, "kestrum-instant-codec holds no visual_head.safetensors (reference " + codec + ")");

  fs::remove(root / "codec" / "visual_head.safetensors");
  makePack(codec, kInstantCodecMembers);
  qx11InstantResolve(v, codec, pack);
  EXPECT_FALSE(qx11InstantInstalled(v, message));
  EXPECT_EQ(message, "corvantis-instant is absent: " + pack + " (reference " + pack + ")");
  makePack(pack, {"lora_full42_r128.safetensors", "text_bridge.safetensors"});
  qx11InstantResolve(v, codec, pack + "/");
  EXPECT_FALSE(qx11InstantInstalled(v, message));
  EXPECT_EQ(message, "corvantis-instant holds no injector_and_head_lora.safetensors (reference " + pack + "/)");
  EXPECT_EQ(v.state, "absent");

  makePack(pack, kInstantPackMembers);
  qx11InstantResolve(v, codec, pack);
  EXPECT_TRUE(qx11InstantInstalled(v, message));
  EXPECT_EQ(v.state, "not_opened");

  // A pack that goes away: "ready" falls back to "absent", "error" is left for the open to clear.
  fs::remove(root / "pack" / "text_bridge.safetensors");
  v.state = "ready";
  qx11InstantResolve(v, codec, pack);
  EXPECT_EQ(v.state, "absent");
  v.state = "error";
  qx11InstantResolve(v, codec, pack);
  EXPECT_EQ(v.state, "error");

  EXPECT_EQ(qx11InstantNotInstalledError("corvantis-instant holds no x (reference y)"),
            "instant visual is not installed: corvantis-instant holds no x (reference y). Install both packs at "
            "those references, or point --instant-codec-dir / --instant-pack-dir (KESTRUM_INSTANT_CODEC_DIR / "
            "KESTRUM_INSTANT_PACK_DIR) at them.");
}

TEST(OrnInstantPacks, HealthReportKeysAndEscapes) {
  Qx11InstantVisual v;
  v.codecRef = {"~/c", "/m/c", "", true};
  v.packRef = {"~/p", "/m/p", "", true};
  v.state = "ready";
  v.codecTokens = 128, v.codecTokenWidth = 64, v.codebookSize = 4096;
  v.imageWidth = 512, v.imageHeight = 384;
  v.bridgeQueries = 77, v.adapterRank = 128, v.headLora = 1, v.headLoraRank = 16;
  EXPECT_EQ(qx11InstantHealthJson(v),
            R"({"installed":true,"loaded":true,"state":"ready","codec_dir":"/m/c","pack_dir":"/m/p",)"
            R"("codec":{"reference":"~/c","path":"/m/c","present":true,"missing":""},)"
            R"("pack":{"reference":"~/p","path":"/m/p","present":true,"missing":""},)"
            R"("geometry":{"tokens":128,"state_dim":64,"codebook_size":4096,"pixels":[512,384],"queries":77,)"
            R"("adapter_rank":128,"head_lora":true,"head_lora_rank":16}})");

  Qx11InstantVisual absent;
  absent.codecRef = {"~/c", "/nowhere/c", "", false};
  absent.packRef = {"~/p", "/m/p", "text_bridge.safetensors", true};
  absent.state = "error";
  absent.lastError = std::string("bad\tstep \"x\" \x1f\\ end\x7f \xc3\xa9");
  EXPECT_EQ(qx11InstantHealthJson(absent),
            R"({"installed":false,"loaded":false,"state":"error","codec_dir":"/nowhere/c","pack_dir":"/m/p",)"
            R"("codec":{"reference":"~/c","path":"/nowhere/c","present":false,"missing":""},)"
            R"("pack":{"reference":"~/p","path":"/m/p","present":true,"missing":"text_bridge.safetensors"},)"
            R"J("missing":"kestrum-instant-codec is absent: /nowhere/c (reference ~/c)",)J"
            "\"last_error\":\"bad\\tstep \\\"x\\\" \\u001f\\\\ end\x7f \xc3\xa9\"}");
  EXPECT_EQ(jsonEscape(std::string("\x01\n\r", 3)), "\\u0001\\n\\r");
}

}  // namespace
}  // namespace qx11
