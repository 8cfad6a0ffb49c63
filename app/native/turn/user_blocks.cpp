#include "user_blocks.hpp"

#include <algorithm>
#include <array>
#include <future>
#include <mutex>

#include "app/command/command_runner.hpp"
#include "base/atomic_file.hpp"
#include "base/uuid.hpp"
#include "base/xdg.hpp"
#include "engine/records/member_forms.hpp"

namespace velinto::native {
namespace {

namespace NSR = NativeSessionRuntime;
namespace fs = std::filesystem;
using command::CommandFailure;

constexpr std::size_t kInspectedImages = 4;
constexpr std::size_t kVisionRequestChars = 800;
constexpr const char* kCallVision = "call vision(path: \"...\", prompt: \"...\")";

std::string trim(std::string_view s, std::string_view space = " \t\r\n\f\v") {
  const auto b = s.find_first_not_of(space);
  if (b == std::string_view::npos) return {};
  return std::string(s.substr(b, s.find_last_not_of(space) - b + 1));
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// The extension of an accepted media type; none for any other.
std::optional<std::string> extensionOf(const std::string& mimeType) {
  if (mimeType == "image/png") return "png";
  if (mimeType == "image/jpeg") return "jpg";
  if (mimeType == "image/gif") return "gif";
  if (mimeType == "image/webp") return "webp";
  return std::nullopt;
}

// Strict base64: padded, no white space.
std::optional<std::string> decoded(const std::string& data) {
  if (data.empty() || data.find_first_of(" \t\r\n") != std::string::npos) return std::nullopt;
  return brisel::records::base64_decode(data);
}

kc::Json textBlock(const std::string& text) {
  kc::Json b = kc::Json::object();
  b.put("type", kc::Json::string("text"));
  b.put("text", kc::Json::string_value(text));
  return b;
}

struct InstalledRoute {
  std::mutex lock;
  NSR::VisionRoute route;
};
InstalledRoute& installedRoute() {
  static InstalledRoute r;
  return r;
}

}  // namespace

void NSR::setVisionRoute(VisionRoute route) {
  std::lock_guard guard(installedRoute().lock);
  installedRoute().route = std::move(route);
}

std::vector<fs::path> NSR::attachedImagePaths(const std::string& text) {
  static constexpr std::string_view kOpen = "[Attached image:";
  std::vector<fs::path> out;
  for (const std::string& raw : lines(text)) {
    const std::string line = trim(raw, " \t");
    if (line.size() <= kOpen.size() || line.rfind(kOpen, 0) != 0 || line.back() != ']') continue;
    const std::string path = trim(std::string_view(line).substr(kOpen.size(), line.size() - kOpen.size() - 1), " \t");
    std::error_code ec;
    if (!path.empty() && fs::is_regular_file(path, ec)) out.emplace_back(path);
  }
  return out;
}

NSR::RetainedImages NSR::retainImagesOnDisk(const std::string& text, const std::vector<ImageAttachment>& images) {
  if (auto tagged = attachedImagePaths(text); !tagged.empty()) return {std::move(tagged), {}};
  RetainedImages out;
  const auto dataHome = base::xdg::data_home();
  if (!dataHome) return out;
  const fs::path folder = *dataHome / "Velinto" / "paste";
  (void)base::create_private_dir(folder);  // a failure shows as failed writes below
  for (const auto& image : images) {
    const auto extension = extensionOf(image.mimeType);
    const auto bytes = extension ? decoded(image.data) : std::nullopt;
    if (!bytes) continue;
    const fs::path file = folder / ("retained-" + base::Uuid::v4().str_upper() + "." + *extension);
    if (!base::write_file_atomic(file, *bytes, 0600)) continue;
    out.files.push_back(file);
    out.addedTags.push_back("[Attached image: " + file.string() + "]");
  }
  return out;
}

std::string NSR::visionPrompt(const std::string& text) {
  std::string request;
  for (const std::string& line : lines(text)) {
    if (line.empty() || trim(line, " \t").rfind("[Attached ", 0) == 0) continue;
    request += (request.empty() ? "" : " ") + line;
  }
  request = trim(request);
  if (request.empty()) {
    return "Describe this image accurately and concisely for a coding assistant. Transcribe all visible UI labels, text, error "
           "messages, numbers, and layout faithfully. State plainly if any fine detail is illegible.";
  }
  return "Describe this image accurately and concisely for a text-only coding assistant answering the user's request below. "
         "Transcribe visible UI labels, text, numbers, errors, status indicators, and layout faithfully; do not invent illegible "
         "fine print.\nUser request: " +
         request.substr(0, kVisionRequestChars);
}

std::string NSR::buildTextOnlyVisionBridgeText(const std::string& text, const std::vector<ImageAttachment>& images,
                                               const std::optional<std::string>& agentDir) {
  const std::string trimmed = trim(text);
  const RetainedImages retained = retainImagesOnDisk(trimmed, images);
  std::vector<std::string> parts;
  if (!retained.addedTags.empty()) {
    std::string tags;
    for (const auto& t : retained.addedTags) tags += (tags.empty() ? "" : "\n") + t;
    parts.push_back(std::move(tags));
  }
  if (!trimmed.empty()) parts.push_back(trimmed);
  auto joined = [&] {
    std::string out;
    for (const auto& p : parts) out += (out.empty() ? "" : "\n\n") + p;
    return out;
  };
  if (retained.files.empty()) {
    parts.push_back("[Note: The active model does not accept native image input. Call vision(path: \"...\", prompt: \"...\") "
                    "to inspect attached images.]");
    return joined();
  }

  VisionRoute route;
  {
    std::lock_guard guard(installedRoute().lock);
    route = installedRoute().route;
  }
  const std::string prompt = visionPrompt(trimmed);
  const std::size_t inspected = std::min(retained.files.size(), kInspectedImages);
  // One inspection per image at the same time; the answers are read in image order.
  std::vector<std::future<VisionAnswer>> answers;
  for (std::size_t i = 0; i < inspected && route; ++i) {
    answers.push_back(std::async(std::launch::async, route, retained.files[i], prompt, agentDir));
  }
  bool anySucceeded = false;
  std::optional<std::string> lastError;
  for (std::size_t i = 0; i < answers.size(); ++i) {
    try {
      VisionAnswer a = answers[i].get();
      const fs::path& file = retained.files[i];
      parts.push_back("[Automatic visual inspection of image " + std::to_string(i + 1) + " (" + file.filename().string() +
                      ") via " + a.route + " \u2014 active model is text-only; call vision(path: \"" + file.string() +
                      "\", prompt: \"...\") for targeted follow-ups or fine-detail checks]\n" + a.content);
      anySucceeded = true;
    } catch (const std::exception& e) {
      lastError = e.what();
    }
  }
  if (retained.files.size() > kInspectedImages) {
    std::string rest;
    for (std::size_t i = kInspectedImages; i < retained.files.size(); ++i)
      rest += (rest.empty() ? "" : ", ") + retained.files[i].string();
    parts.push_back("[Note: " + std::to_string(retained.files.size() - kInspectedImages) +
                    " additional attached image(s) were not auto-inspected (" + rest + "); " + kCallVision + " as needed.]");
  }
  if (!anySucceeded) {
    parts.push_back(
        "[Note: The active model does not accept native image input and automatic visual inspection was unavailable (" +
        lastError.value_or("no vision route configured") +
        "). Attached image(s) are retained on disk at the path(s) above; " + kCallVision + " if a vision route is available.]");
  }
  return joined();
}

std::vector<kc::Json> NSR::buildUserBlocks(const std::string& text, const std::vector<ImageAttachment>& images,
                                           bool supportsImages, const std::optional<std::string>& agentDir) {
  const std::string trimmed = trim(text);
  if (!images.empty() && !supportsImages) return {textBlock(buildTextOnlyVisionBridgeText(trimmed, images, agentDir))};
  std::vector<kc::Json> blocks;
  if (!trimmed.empty()) blocks.push_back(textBlock(trimmed));
  for (const auto& image : images) {
    if (!extensionOf(image.mimeType) || !decoded(image.data)) {
      throw CommandFailure("Image attachment has invalid or unsupported data.");
    }
    kc::Json b = kc::Json::object();
    b.put("type", kc::Json::string("image"));
    b.put("mimeType", kc::Json::string_value(image.mimeType));
    b.put("data", kc::Json::string_value(image.data));
    blocks.push_back(std::move(b));
  }
  if (blocks.empty()) throw CommandFailure("Prompt cannot be empty.");
  return blocks;
}

}  // namespace velinto::native
