// The user message of a prompt with images: blocks for a model that takes images, files
// and tag lines plus the vision route's answers for a text-only one.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "app/command/command_runner.hpp"
#include "base/tests/test_support.hpp"
#include "journal_format.hpp"
#include "user_blocks.hpp"

namespace velinto::native {
namespace {

namespace NSR = NativeSessionRuntime;
namespace fs = std::filesystem;

constexpr const char* kPng = "iVBORw0KGgo=";  // the eight bytes of the PNG signature
const std::string kPngBytes("\x89PNG\r\n\x1a\n", 8);

class NativeUserBlocks : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("XDG_DATA_HOME", dir_.path().c_str(), 1);
    NSR::setVisionRoute({});
  }
  void TearDown() override { NSR::setVisionRoute({}); }
  fs::path paste() const { return dir_.path() / "Velinto" / "paste"; }
  std::size_t pasted() const {
    std::error_code ec;
    return fs::exists(paste(), ec) ? std::distance(fs::directory_iterator(paste()), {}) : 0;
  }
  static std::string text(const kc::Json& block) { return *stringMember(block, "text"); }
  base::testing::ScopedTempDir dir_{"native-user-blocks"};
};

TEST_F(NativeUserBlocks, BlocksForAModelThatTakesImages) {
  auto blocks = NSR::buildUserBlocks("  look at this\n", {{"image/png", kPng}}, true, std::nullopt);
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(kc::write_json(blocks[0]), R"({"type":"text","text":"look at this"})");
  EXPECT_EQ(kc::write_json(blocks[1]), R"({"type":"image","mimeType":"image/png","data":"iVBORw0KGgo="})");
  EXPECT_EQ(NSR::buildUserBlocks("", {{"image/webp", kPng}}, true, std::nullopt).size(), 1u);

  struct Case {
    const char* name;
    std::string text;
    std::vector<ImageAttachment> images;
    const char* error;
  };
  const Case cases[] = {
      {"blank text", " \n\t\n", {}, "Prompt cannot be empty."},
      {"bmp", "x", {{"image/bmp", kPng}}, "Image attachment has invalid or unsupported data."},
      {"not base64", "x", {{"image/png", "%%%"}}, "Image attachment has invalid or unsupported data."},
      {"line break in base64", "x", {{"image/png", "iVBORw0K\nGgo="}}, "Image attachment has invalid or unsupported data."},
      {"empty data", "x", {{"image/jpeg", ""}}, "Image attachment has invalid or unsupported data."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      NSR::buildUserBlocks(c.text, c.images, true, std::nullopt);
      ADD_FAILURE() << "no error";
    } catch (const command::CommandFailure& e) {
      EXPECT_STREQ(e.what(), c.error);
    }
  }
  EXPECT_EQ(pasted(), 0u);  // a model that takes images gets no files
}

TEST_F(NativeUserBlocks, ATextOnlyModelGetsFilesTagsAndTheRoutesAnswersInImageOrder) {
  // No route: the image is kept and tagged, and the note says why nothing looked at it.
  // The unsupported one is skipped silently.
  auto blocks = NSR::buildUserBlocks(" what is wrong here? ", {{"image/png", kPng}, {"image/bmp", kPng}}, false, std::nullopt);
  ASSERT_EQ(blocks.size(), 1u);
  ASSERT_EQ(pasted(), 1u);
  const fs::path file = *fs::directory_iterator(paste());
  EXPECT_EQ(base::testing::read_file(file), kPngBytes);
  EXPECT_EQ(file.filename().string().rfind("retained-", 0), 0u);
  EXPECT_EQ(file.extension(), ".png");
  EXPECT_EQ(text(blocks[0]), "[Attached image: " + file.string() + "]\n\nwhat is wrong here?\n\n"
                             "[Note: The active model does not accept native image input and automatic visual inspection was "
                             "unavailable (no vision route configured). Attached image(s) are retained on disk at the path(s) "
                             "above; call vision(path: \"...\", prompt: \"...\") if a vision route is available.]");
  // Sent again: the tagged file is used, nothing new is written or tagged.
  EXPECT_EQ(NSR::attachedImagePaths(text(blocks[0])), std::vector<fs::path>{file});
  auto again = NSR::buildUserBlocks(text(blocks[0]), {{"image/png", kPng}}, false, std::nullopt);
  EXPECT_EQ(pasted(), 1u);
  EXPECT_EQ(text(again[0]).find("[Attached image: "), text(blocks[0]).find("[Attached image: "));

  // Six images, a route that answers slowly for the first: four inspected, in image order.
  std::atomic<int> calls{0};
  std::string seenPrompt;
  std::mutex lock;
  NSR::setVisionRoute([&](const fs::path& f, const std::string& prompt, const std::optional<std::string>&) {
    ++calls;
    { std::lock_guard g(lock); seenPrompt = prompt; }
    if (f.extension() == ".gif") std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return NSR::VisionAnswer{"saw " + f.extension().string(), "test-route"};
  });
  std::vector<ImageAttachment> six = {{"image/gif", kPng},  {"image/jpeg", kPng}, {"image/webp", kPng},
                                      {"image/png", kPng},  {"image/png", kPng},  {"image/png", kPng}};
  const std::string longRequest(900, 'q');
  std::string bridged = text(NSR::buildUserBlocks(longRequest, six, false, "/agent")[0]);
  EXPECT_EQ(calls.load(), 4);
  EXPECT_EQ(pasted(), 7u);
  const auto tagged = NSR::attachedImagePaths(bridged);
  ASSERT_EQ(tagged.size(), 6u);
  std::size_t at = 0;
  for (const char* ext : {".gif", ".jpg", ".webp", ".png"}) {
    const std::size_t next = bridged.find(std::string("]\nsaw ") + ext, at);
    ASSERT_NE(next, std::string::npos) << ext << "\n" << bridged;
    at = next + 1;
  }
  EXPECT_NE(bridged.find("[Automatic visual inspection of image 1 (" + tagged[0].filename().string() +
                         ") via test-route \u2014 active model is text-only; call vision(path: \"" + tagged[0].string() + "\""),
            std::string::npos);
  EXPECT_NE(bridged.find("[Note: 2 additional attached image(s) were not auto-inspected (" + tagged[4].string() + ", " +
                         tagged[5].string() + "); call vision"),
            std::string::npos);
  EXPECT_EQ(bridged.find("automatic visual inspection was unavailable"), std::string::npos);
  EXPECT_NE(bridged.find(longRequest), std::string::npos);  // the stored text keeps it all
  EXPECT_EQ(seenPrompt.substr(seenPrompt.find("User request: ") + 14), std::string(800, 'q'));

  // Every inspection fails: the last failure is named.
  NSR::setVisionRoute([](const fs::path& f, const std::string&, const std::optional<std::string>&) -> NSR::VisionAnswer {
    throw std::runtime_error("route down for " + f.extension().string());
  });
  bridged = text(NSR::buildUserBlocks("", {{"image/png", kPng}, {"image/jpeg", kPng}}, false, std::nullopt)[0]);
  EXPECT_NE(bridged.find("inspection was unavailable (route down for .jpg)"), std::string::npos) << bridged;
}

TEST_F(NativeUserBlocks, TheVisionPrompt) {
  EXPECT_EQ(NSR::visionPrompt("[Attached image: /a.png]\n  [Attached image reference: x]\n"),
            "Describe this image accurately and concisely for a coding assistant. Transcribe all visible UI labels, text, error "
            "messages, numbers, and layout faithfully. State plainly if any fine detail is illegible.");
  EXPECT_EQ(NSR::visionPrompt("[Attached image: /a.png]\n\nwhy\nred?"),
            "Describe this image accurately and concisely for a text-only coding assistant answering the user's request below. "
            "Transcribe visible UI labels, text, numbers, errors, status indicators, and layout faithfully; do not invent "
            "illegible fine print.\nUser request: why red?");
  // Tags of missing files, reference tags and malformed lines name no file.
  EXPECT_TRUE(NSR::attachedImagePaths("[Attached image: /no/such.png]\n[Attached image reference: a]\n[Attached image:]").empty());
}

}  // namespace
}  // namespace velinto::native
