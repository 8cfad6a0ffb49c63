// The text sent in place of images to an agent that takes none. The native runtime owns
// the full form (saving the images and describing them through a vision route); until it
// exists this stand-in keeps the prompt and says how many images the agent cannot see.
//
//   std::string text = buildTextOnlyVisionBridgeText(prompt, images, agentDir);
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "app/agents/agent_events.hpp"

namespace velinto::agents {

std::string buildTextOnlyVisionBridgeText(const std::string& text,
                                          const std::vector<ACPImageAttachment>& images,
                                          const std::optional<std::string>& agentDir);

}  // namespace velinto::agents
