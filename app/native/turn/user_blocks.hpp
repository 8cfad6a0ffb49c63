// The content of a user message: the prompt text and its images as blocks for a model that
// takes images; for a text-only model, the images kept as files in the support folder and
// named by tag lines in the text, with what the vision route saw in them (at most four).
//
//   auto blocks = NativeSessionRuntime::buildUserBlocks(prompt, images, acceptsImages, agentDir);
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "json/json.hpp"
#include "turn_services.hpp"

namespace velinto::native::NativeSessionRuntime {

// Throws CommandFailure "Image attachment has invalid or unsupported data." and "Prompt
// cannot be empty." (only when the model takes images or there are none).
std::vector<kc::Json> buildUserBlocks(const std::string& text, const std::vector<ImageAttachment>& images, bool supportsImages,
                                      const std::optional<std::string>& agentDir);

// The text that stands for the images before a text-only model; never fails.
std::string buildTextOnlyVisionBridgeText(const std::string& text, const std::vector<ImageAttachment>& images,
                                          const std::optional<std::string>& agentDir);

struct RetainedImages {
  std::vector<std::filesystem::path> files;
  std::vector<std::string> addedTags;
};
// Writes each valid image to "<data home>/Velinto/paste/retained-<UUID>.<ext>", unless the
// text already tags existing files (a prompt sent again): then those files, no new tags.
RetainedImages retainImagesOnDisk(const std::string& text, const std::vector<ImageAttachment>& images);
// The "[Attached image: <path>]" lines of a text whose files exist.
std::vector<std::filesystem::path> attachedImagePaths(const std::string& text);
// The instruction sent with each image to the vision route.
std::string visionPrompt(const std::string& text);

// Looks at one image file: returns the description and the route's name, or throws.
struct VisionAnswer {
  std::string content, route;
};
using VisionRoute = std::function<VisionAnswer(const std::filesystem::path& file, const std::string& prompt,
                                               const std::optional<std::string>& agentDir)>;
// Installed by the vision tool's owner; without one the bridge says no route is configured.
// Thread-safe; an empty route removes it.
void setVisionRoute(VisionRoute route);

}  // namespace velinto::native::NativeSessionRuntime
