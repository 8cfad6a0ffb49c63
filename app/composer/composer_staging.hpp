// Attachment staging: what the user pastes, drops or picks becomes attachments of a draft.
// Files on the clipboard are attached where they lie; an image that exists only on the
// clipboard is written as a PNG into a private staging folder first. Removed staged files
// are deleted later, and only ever inside that folder.
//
//   Clipboard board{.fileUrls = {"file:///home/me/a.txt"}};
//   Staged s = stage(board);           // one file attachment, no notice
//   discard({"/home/me/a.txt"});       // outside the staging folder: left alone
//
// Qt-free: the views read a QMimeData into a `Clipboard`, converting an image to PNG
// bytes only when staging needs them.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/conversation/conversation_model.hpp"
#include "base/result.hpp"

namespace velinto::composer {

using conversation::ComposerAttachment;
using Kind = ComposerAttachment::Kind;

// The kind of a file from its lower-cased extension: png, jpg, jpeg, webp, gif are images;
// mp4, mov, m4v, webm videos; anything else (no extension included) a file.
Kind classify(const std::string& path);

// What a clipboard (or a drop) holds, as staging reads it.
struct Clipboard {
  std::vector<std::string> urls{};  // as offered: file URLs, web links, ...
  std::optional<std::string> text{};  // the plain text flavour, if any
  // Set when an image can be made from the clipboard: gives its PNG bytes, or nothing
  // when the image cannot be decoded.
  std::function<std::optional<std::string>()> png{};
};

// The local paths of the file URLs among `urls`, in order; other URLs are dropped.
std::vector<std::string> filePaths(const std::vector<std::string>& urls);
// The plain text, or none when absent or empty.
std::optional<std::string> plainText(const Clipboard& board);
// Whether staging would find something: file URLs; else not when there is text; else an image.
bool canStage(const Clipboard& board);

// The result of staging one clipboard: attachments or a notice or neither, never both.
struct Staged {
  std::vector<ComposerAttachment> attachments{};
  std::optional<std::string> notice{};
};

// The staging folder: "Velinto/paste" under the user's data folder. Not created here.
std::filesystem::path stagingDirectory();
// Writes one pasted image: the folder made private (0700, refused when it is a link or
// another user's), a new "paste-<uuid>.png" written atomically with mode 0600.
base::Result<std::filesystem::path> writeStaged(const std::string& png);

// Stages a clipboard: file URLs win (attached in place, any kind, no copy); plain text is
// left to the text field; an image is written as a staged PNG.
Staged stage(const Clipboard& board);

// Deletes those of `paths` that lie inside the staging folder; a failed deletion is
// logged. Anything outside the folder is never touched.
void discard(const std::vector<std::string>& paths);

// Two attachment paths name one file when their normalised absolute forms are equal.
bool sameFile(const std::string& a, const std::string& b);

}  // namespace velinto::composer
