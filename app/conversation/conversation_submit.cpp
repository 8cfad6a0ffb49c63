// Turn submission and model selection of the conversation model: what the user typed goes
// to exactly one destination, with the checks repeated after every wait.
#include <fstream>
#include <sstream>
#include <thread>

#include "app/conversation/attachment_preparation.hpp"
#include "app/conversation/conversation_model.hpp"
#include "app/conversation/failure_text.hpp"
#include "app/settings/text.hpp"
#include "engine/records/member_forms.hpp"

namespace velinto::conversation {

namespace {

std::string upperUuid() {
  std::string text = base::Uuid::v4().str();
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

bool startsWith(const std::string& text, std::string_view prefix) { return text.rfind(prefix, 0) == 0; }

constexpr std::size_t kExternalImageLimit = 20u * 1024u * 1024u;

}  // namespace

std::string imageModeTitle(ConversationImageMode mode) {
  return mode == ConversationImageMode::instant ? "Instant" : "Cloud Image";
}

// ---------------------------------------------------------------- model selection

std::vector<ModelOption> ConversationModel::models() const {
  std::vector<ModelOption> options = projection() ? projection()->models : std::vector<ModelOption>{};
  if (!showsNativeModelInventory()) return options;
  // TODO: the local model inventory comes first once the native readiness work keeps one;
  // until then the projection's local entries are dropped, as the inventory would replace them.
  std::erase_if(options, [](const ModelOption& o) { return startsWith(settings::lower(o.provider), "velinto-local-"); });
  return options;
}

void ConversationModel::selectModel(const ModelOption& option, std::function<void(bool)> done) {
  if (auto runtime = activeExternalRuntime()) {
    runtime->selectModel(option.modelId, std::move(done));
    return;
  }
  if (!activeTransport() && restoredIndexed() && isNativeReady() && boundSurface()) {
    // TODO: a native model change is a journal entry written through the turn coordinator,
    // followed by a reload of the restored session; both wait for the session loader.
    sendError.set("Changing the model of a native session is not available in this build.");
    return done(false);
  }
  auto transport = activeTransport();
  if (!transport) {
    sendError.set("No active Pi conversation socket on this surface.");
    return done(false);
  }
  sendError.set(std::nullopt);
  const std::string id = upperUuid();
  std::weak_ptr<bool> alive = alive_;
  sendAndWait(id, {{"id", id}, {"op", "model"}, {"provider", option.provider}, {"modelId", option.modelId}}, {},
              transport, kModelChangeTimeout,
              [this, alive, option, done = std::move(done)](std::optional<CommandResult> result,
                                                            std::exception_ptr error) {
                if (alive.expired()) return;
                if (error) {
                  sendError.set(describe(error));
                  return done(false);
                }
                if (!result->ok) {
                  sendError.set(result->error.value_or("Pi could not switch to " + option.modelId + "."));
                  return done(false);
                }
                done(true);
              });
}

// ---------------------------------------------------------------- Pi todos

namespace {
std::string joinedLines(const std::vector<std::string>& lines) {
  std::string text;
  for (std::size_t i = 0; i < lines.size(); ++i) text += (i ? "\n" : "") + lines[i];
  return text;
}
}  // namespace

void ConversationModel::sendPiTodoAdd(const std::string& title, const std::vector<std::string>& notes, Done done) {
  const std::string id = upperUuid();
  const auto& work = liveWork();
  std::map<std::string, std::string> command = {
      {"id", id},
      {"op", "todo_add"},
      {"title", settings::trimmed(title)},
      {"notes", joinedLines(notes)},
      {"sessionId", sessionId().value_or("")},
      {"branch", work && work->branch ? *work->branch : ""},
      {"revision", std::to_string(work ? work->revision : 0)}};
  sendAndWait(id, command, {}, activeTransport(), kTodoTimeout,
              [done = std::move(done)](std::optional<CommandResult> result, std::exception_ptr error) {
                if (error) return done(error);
                if (!result->ok)
                  return done(std::make_exception_ptr(CommandFailure(result->error.value_or("Pi could not add the task."))));
                done(nullptr);
              });
}

void ConversationModel::sendPiTodoEdit(const std::string& itemId, const std::string& title, const std::string& session,
                                       const std::string& branch, const std::string& goal, std::int64_t revision,
                                       const std::optional<std::vector<std::string>>& notes, Done done) {
  const std::string id = upperUuid();
  std::map<std::string, std::string> command = {{"id", id},          {"op", "todo_edit"},    {"itemId", itemId},
                                                {"title", title},    {"sessionId", session}, {"branch", branch},
                                                {"goalId", goal},    {"revision", std::to_string(revision)}};
  if (notes) command["notes"] = joinedLines(*notes);
  sendAndWait(id, command, {}, activeTransport(), kTodoTimeout,
              [done = std::move(done)](std::optional<CommandResult> result, std::exception_ptr error) {
                if (error)
                  return done(std::make_exception_ptr(
                      CommandFailure(describe(error) + " The task may have changed. Reopen it before retrying.")));
                if (!result->ok)
                  return done(
                      std::make_exception_ptr(CommandFailure(result->error.value_or("Pi could not update the task."))));
                done(nullptr);
              });
}

// ---------------------------------------------------------------- submission

void ConversationModel::submit(Submission s, std::function<void(bool)> done) {
  if (s.profile && boundProfile() != s.profile) return done(false);
  const std::string trimmed = settings::trimmed(s.prompt);
  if (s.imageMode == ConversationImageMode::instant && !startsWith(trimmed, "/")) {
    // TODO: the instant image path needs the local image hosts, which are not built yet.
    sendError.set("Instant images are not available in this build. Your draft is retained.");
    return done(false);
  }
  if (activeExternalRuntime() && boundSurface() == s.surface) return submitExternal(std::move(s), std::move(done));

  if (s.admission) {
    // An admitted model belongs to the prompt branch it was admitted for.
    if (!isNativeReady()) return done(false);
    const auto context = nativePromptContext();
    if ((context ? context->branch : std::nullopt) != s.admission->branch) return done(false);
  }
  const bool nativePath = !activeTransport() && restoredIndexed() && isNativeReady() && boundSurface() == s.surface &&
                          sessionId() == s.session && surfaceSessions().count(s.surface) &&
                          surfaceSessions().at(s.surface) == s.session;
  if (nativePath) return submitNative(std::move(s), std::move(done));
  submitToPi(std::move(s), std::move(done));
}

void ConversationModel::submitExternal(Submission s, std::function<void(bool)> done) {
  std::vector<ACPImageAttachment> images;
  for (const auto& attachment : s.attachments) {
    if (attachment.kind != ComposerAttachment::Kind::image) continue;
    std::ifstream in(attachment.url, std::ios::binary);
    if (!in) continue;
    std::string bytes;
    char buffer[65536];
    bool tooLarge = false;
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
      bytes.append(buffer, static_cast<std::size_t>(in.gcount()));
      if (bytes.size() > kExternalImageLimit) {
        tooLarge = true;
        break;
      }
    }
    if (tooLarge || in.bad()) continue;
    images.push_back({base::Uuid::v4(), std::filesystem::path(attachment.url).filename().string(),
                      imageMimeType(attachment.url), brisel::records::base64_encode(bytes)});
  }
  sendError.set(std::nullopt);
  recordLocalSubmission(s.surface, s.session, s.prompt);
  activeExternalRuntime()->send(s.prompt, std::move(images), std::move(done));
}

void ConversationModel::clearPreparation() {
  preparingAttachments.set(nullptr);
  preparingMedia.set(false);
  preparingSurface.set(std::nullopt);
}

void ConversationModel::submitToPi(Submission s, std::function<void(bool)> done) {
  if (sending() || !isConnected(s.surface) || sessionId() != s.session) return done(false);
  auto recorded = surfaceSessions().find(s.surface);
  if (recorded == surfaceSessions().end() || recorded->second != s.session) return done(false);
  const std::optional<std::string> liveBranch = liveWork() ? liveWork()->branch : std::nullopt;
  if (liveBranch != s.branch) return done(false);

  sending.set(true);
  recordLocalSubmission(s.surface, s.session, s.prompt);
  auto refuse = [this, &done](const std::string& message) {
    sendError.set(message);
    sending.set(false);
    done(false);
  };
  const std::string trimmed = settings::trimmed(s.prompt);
  std::string text;
  if (startsWith(trimmed, "/")) {
    if (!s.attachments.empty()) return refuse("Remove attachments before sending a slash command.");
    text = trimmed;
  } else {
    const bool hasImage = std::any_of(s.attachments.begin(), s.attachments.end(), [](const ComposerAttachment& a) {
      return a.kind == ComposerAttachment::Kind::image;
    });
    if (hasImage && currentModel() && settings::lower(currentModel()->provider) == "corvantis")
      return refuse("Corvantis is text-only. Switch to another model to send images, or remove the image.");
    std::string lines;
    for (const auto& a : s.attachments) lines += (lines.empty() ? "" : "\n") + attachmentLine(a);
    text = lines.empty() ? trimmed : (trimmed.empty() ? lines : lines + "\n" + trimmed);
    for (const auto& mask : s.attachments) {
      if (!mask.selectionFor) continue;
      const bool found = std::any_of(s.attachments.begin(), s.attachments.end(), [&](const ComposerAttachment& a) {
        return !a.selectionFor && a.expectedDigest == mask.selectionFor;
      });
      if (!found) return refuse("The selection needs its original image. Reopen the image before sending.");
    }
    if (s.imageMode == ConversationImageMode::cloud && !text.empty())
      text = (s.attachments.empty() ? "[Image generation request] "
                                    : "[Image edit request: propose the edit and wait for owner approval before "
                                      "executing] ") +
             text;
  }
  if (text.empty()) return refuse("Prompt text cannot be empty.");
  auto transport = activeTransport();
  if (!transport || !isConnected()) return refuse("No active Pi conversation socket on this surface.");

  const int capturedGeneration = generation();
  const std::optional<std::string> capturedSession = sessionId();
  sendError.set(std::nullopt);
  const bool retained = projection() && projection()->retainedImageInput;
  auto task = std::make_shared<ModelTask>();
  preparingAttachments.set(task);
  preparingMedia.set(!s.attachments.empty());
  preparingSurface.set(boundSurface());

  // Reading and encoding files never runs on main.
  std::weak_ptr<bool> alive = alive_;
  auto gate = gate_;
  auto attachments = s.attachments;
  std::thread([gate, alive, task, attachments, retained, this, s = std::move(s), text, capturedGeneration,
               capturedSession, liveBranch, transport, done = std::move(done)]() mutable {
    std::vector<EncodedImageAttachment> images;
    std::exception_ptr failure;
    try {
      images = prepareAttachments(attachments, retained, task->token());
    } catch (...) {
      failure = std::current_exception();
    }
    gate->post([this, alive, task, s = std::move(s), text, images = std::move(images), failure, capturedGeneration,
                capturedSession, liveBranch, transport, done = std::move(done)]() mutable {
      if (alive.expired()) return;
      clearPreparation();
      const bool unchanged = generation() == capturedGeneration;
      if (failure || task->cancelled()) {
        sending.set(false);
        if (unchanged) {
          bool cancelled = task->cancelled();
          try {
            if (failure) std::rethrow_exception(failure);
          } catch (const TransportCancelled&) {
            cancelled = true;
          } catch (...) {
          }
          sendError.set(cancelled ? "Attachment preparation cancelled. Your draft is retained." : describe(failure));
        }
        return done(false);
      }
      deliverToPi(std::move(s), std::move(text), std::move(images), capturedGeneration, capturedSession, liveBranch,
                  transport, std::move(done));
    });
  }).detach();
}

void ConversationModel::deliverToPi(Submission s, std::string text, std::vector<EncodedImageAttachment> images,
                                    int capturedGeneration, std::optional<std::string> capturedSession,
                                    std::optional<std::optional<std::string>> capturedBranch,
                                    std::shared_ptr<ConversationTransport> transport, std::function<void(bool)> done) {
  const std::optional<std::string> liveBranch = liveWork() ? liveWork()->branch : std::nullopt;
  if (generation() != capturedGeneration || activeTransport() != transport || sessionId() != capturedSession ||
      (capturedBranch && liveBranch != *capturedBranch)) {
    sending.set(false);
    if (generation() == capturedGeneration && sessionId() == s.session)
      sendError.set("The conversation changed while preparing attachments. Your draft is retained.");
    return done(false);
  }
  // TODO: a Tavrel or Corvantis model needs its local host started first; the local model
  // hosts are not built yet, so the prompt goes to Pi as it is.
  const bool retainedImage = std::any_of(images.begin(), images.end(), [](const EncodedImageAttachment& i) {
    return i.kind == EncodedImageAttachment::Kind::retained;
  });
  const std::string id = upperUuid();
  const bool sideAnswer = settings::trimmed(text) == "/ask" || startsWith(settings::trimmed(text), "/ask ");
  std::weak_ptr<bool> alive = alive_;
  sendAndWait(id,
              {{"id", id},
               {"op", "prompt"},
               {"text", text},
               {"deliverAs", s.deliverAs},
               {"sessionId", capturedSession.value_or("")},
               {"branch", s.branch.value_or("")}},
              std::move(images), transport, retainedImage ? kRetainedPromptTimeout : kPromptTimeout,
              [this, alive, sideAnswer, capturedGeneration, capturedSession, done = std::move(done)](
                  std::optional<CommandResult> result, std::exception_ptr error) {
                if (alive.expired()) return;
                sending.set(false);
                // Only the session that took the prompt hears about it.
                const bool sameSession = generation() == capturedGeneration && sessionId() == capturedSession;
                if (error) {
                  if (sameSession) sendError.set(describe(error));
                  return done(false);
                }
                if (!sameSession) return done(result->ok);
                if (!result->ok) {
                  sendError.set(result->error.value_or("Pi rejected the prompt."));
                  return done(false);
                }
                if (auto notice = routedNoticeText(result->disposition))
                  showRoutedNotice(notice);
                else if (sideAnswer)
                  showRoutedNotice("Answering on the side");
                else
                  clearRoutedNotice();
                done(true);
              });
}

}  // namespace velinto::conversation
