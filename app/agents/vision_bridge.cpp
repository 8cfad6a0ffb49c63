#include "app/agents/vision_bridge.hpp"

#include "app/agents/text_util.hpp"

namespace velinto::agents {

std::string buildTextOnlyVisionBridgeText(const std::string& prompt,
                                          const std::vector<ACPImageAttachment>& images,
                                          const std::optional<std::string>&) {
  std::vector<std::string> parts;
  const std::string trimmedPrompt = text::trimmed(prompt);
  if (!trimmedPrompt.empty()) parts.push_back(trimmedPrompt);
  std::vector<std::string> names;
  for (const auto& image : images)
    names.push_back(image.fileName.empty() ? image.mimeType : image.fileName);
  if (!images.empty())
    parts.push_back("[" + std::to_string(images.size()) + " image" +
                    (images.size() == 1 ? "" : "s") + " attached (" + text::joined(names, ", ") +
                    "); this model does not accept images, so they were not sent.]");
  return text::joined(parts, "\n\n");
}

}  // namespace velinto::agents
