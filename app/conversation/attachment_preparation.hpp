// Preparing a submission's staged files for an agent: every image becomes inline Base64
// bytes with its MIME type, after its digest is checked against the one recorded when it
// was staged. Runs off the main executor (it reads and encodes whole files).
//
//   auto images = prepareAttachments(attachments, /*retainedImageInput=*/false, cancel);
#pragma once

#include <string>
#include <vector>

#include "app/conversation/conversation_model.hpp"

namespace velinto::conversation {

inline constexpr std::size_t kImageAttachmentLimit = 10u * 1024u * 1024u;

// Throws CommandFailure for a changed file, a non-image or empty or oversized image, or a
// file that cannot be read; TransportCancelled when `cancel` is raised between files.
std::vector<EncodedImageAttachment> prepareAttachments(const std::vector<ComposerAttachment>& attachments,
                                                       bool retainedImageInput, const base::CancelToken& cancel);

// "image/png" for .png, "image/webp" for .webp, "image/jpeg" otherwise (case-insensitive).
std::string imageMimeType(const std::string& path);

// "[Attached <kind>: <path>]".
std::string attachmentLine(const ComposerAttachment& attachment);

}  // namespace velinto::conversation
