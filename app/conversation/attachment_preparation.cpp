#include "app/conversation/attachment_preparation.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/settings/text.hpp"
#include "base/digest.hpp"
#include "engine/records/member_forms.hpp"

namespace velinto::conversation {
namespace fs = std::filesystem;

std::string imageMimeType(const std::string& path) {
  const std::string ext = settings::lower(fs::path(path).extension().string());
  if (ext == ".png") return "image/png";
  if (ext == ".webp") return "image/webp";
  return "image/jpeg";
}

std::string attachmentLine(const ComposerAttachment& attachment) {
  std::string kind = "file";
  if (attachment.selectionFor) {
    kind = "selection mask";
  } else if (attachment.kind == ComposerAttachment::Kind::image) {
    kind = "image";
  } else if (attachment.kind == ComposerAttachment::Kind::video) {
    kind = "video";
  }
  return "[Attached " + kind + ": " + attachment.url + "]";
}

std::vector<EncodedImageAttachment> prepareAttachments(const std::vector<ComposerAttachment>& attachments, bool,
                                                       const base::CancelToken& cancel) {
  std::vector<EncodedImageAttachment> images;
  for (const auto& attachment : attachments) {
    if (cancel.cancelled()) throw TransportCancelled();
    const std::string name = fs::path(attachment.url).filename().string();
    if (attachment.expectedDigest) {
      auto digest = base::digest::sha256_file(attachment.url);
      if (!digest) throw CommandFailure("Could not read the attachment " + name + ".");
      if (*digest != *attachment.expectedDigest)
        throw CommandFailure("The attachment " + name + " changed after it was added. Attach it again.");
    }
    if (attachment.kind != ComposerAttachment::Kind::image || attachment.selectionFor) continue;
    const std::string mime = imageMimeType(attachment.url);
    std::error_code ec;
    const auto size = fs::file_size(attachment.url, ec);
    if (ec) throw CommandFailure("Could not read the attachment " + name + ".");
    if (size == 0) throw CommandFailure("The image " + name + " is empty.");
    if (size > kImageAttachmentLimit) throw CommandFailure("The image " + name + " is larger than 10 MiB.");
    std::ifstream in(attachment.url, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    if (!in) throw CommandFailure("Could not read the attachment " + name + ".");
    images.push_back(EncodedImageAttachment::inlineBytes(mime, brisel::records::base64_encode(bytes.str())));
  }
  return images;
}

}  // namespace velinto::conversation
