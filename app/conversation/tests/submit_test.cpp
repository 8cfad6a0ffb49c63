// Turn submission over the Pi socket and model selection, against a byte-level peer: the
// prompt record, attachment lines and images, every refusal with its sentence, and the
// checks repeated after the attachments are prepared.
#include <gtest/gtest.h>

#include "app/conversation/attachment_preparation.hpp"
#include "app/conversation/tests/bound_model.hpp"
#include "base/digest.hpp"

namespace velinto::conversation {
namespace {

using namespace testing;

struct Outcome {
  bool done = false, accepted = false;
  std::function<void(bool)> callback() {
    return [this](bool ok) {
      done = true;
      accepted = ok;
    };
  }
};

class Submit : public BoundModel {
 protected:
  void SetUp() override {
    bind(liveSnapshot(1, 2, false));
    ASSERT_TRUE(live());
    model.surfaceSessions.mutate([](auto& s) { s[kSurface] = "s1"; });
  }
  ConversationModel::Submission draft(std::string prompt) {
    ConversationModel::Submission s;
    s.prompt = std::move(prompt);
    s.surface = kSurface;
    s.session = "s1";
    s.profile = profile();
    return s;
  }
  // Shared: the callback may come after the caller's copy moved.
  std::shared_ptr<Outcome> run(ConversationModel::Submission s) {
    auto o = std::make_shared<Outcome>();
    model.submit(std::move(s), o->callback());
    return o;
  }
  fs::path file(const std::string& name, const std::string& bytes) {
    base::testing::write_file(dir.path() / name, bytes);
    return dir.path() / name;
  }
};

TEST_F(Submit, APromptGoesOutAndTheAgentsAnswerDecides) {
  auto o = run(draft("  fix the build \n"));
  EXPECT_TRUE(model.sending());
  EXPECT_EQ(model.activeJustSentPrompt(), "  fix the build \n");
  ASSERT_TRUE(fx.runUntil([&] { return peer->lineReady(); }));
  const std::string cmd = peer->readLine();
  EXPECT_EQ(member(cmd, "op"), "prompt");
  EXPECT_EQ(member(cmd, "text"), "fix the build");
  EXPECT_EQ(member(cmd, "deliverAs"), "auto");
  EXPECT_EQ(member(cmd, "sessionId"), "s1");
  EXPECT_EQ(member(cmd, "branch"), "");
  peer->write(result(member(cmd, "id"), true));
  ASSERT_TRUE(fx.runUntil([&] { return o->done; }));
  EXPECT_TRUE(o->accepted);
  EXPECT_FALSE(model.sending());

  auto refused = run(draft("again"));
  ASSERT_TRUE(fx.runUntil([&] { return peer->lineReady(); }));
  peer->write(result(member(peer->readLine(), "id"), false));
  ASSERT_TRUE(fx.runUntil([&] { return refused->done; }));
  EXPECT_FALSE(refused->accepted);
  EXPECT_EQ(model.sendError(), "Pi rejected the prompt.");

  auto side = run(draft("/ask is CI green?"));
  ASSERT_TRUE(fx.runUntil([&] { return peer->lineReady(); }));
  peer->write(result(member(peer->readLine(), "id"), true));
  ASSERT_TRUE(fx.runUntil([&] { return side->done; }));
  EXPECT_EQ(model.routedNotice(), "Answering on the side");
}

TEST_F(Submit, RefusalsWithAndWithoutASentence) {
  const fs::path image = file("shot.png", "\x89PNG\r\n");
  ComposerAttachment attached{image.string(), ComposerAttachment::Kind::image, std::nullopt, std::nullopt};
  const struct {
    const char* name;
    std::function<void(ConversationModel::Submission&)> change;
    std::optional<std::string> error;
  } cases[] = {
      {"blank prompt", [](auto& s) { s.prompt = " \n\t"; }, "Prompt text cannot be empty."},
      {"slash command with an image", [&](auto& s) { s.prompt = "/compact"; s.attachments = {attached}; },
       "Remove attachments before sending a slash command."},
      {"mask without its image",
       [&](auto& s) {
         s.attachments = {{image.string(), ComposerAttachment::Kind::image, std::string("sha256:00"), std::nullopt}};
       },
       "The selection needs its original image. Reopen the image before sending."},
      {"another profile", [](auto& s) { s.profile->name = "Work"; }, std::nullopt},
      {"another session", [](auto& s) { s.session = "s0"; }, std::nullopt},
      {"another surface", [](auto& s) { s.surface = kOtherSurface; }, std::nullopt},
      {"another branch", [](auto& s) { s.branch = "leaf-9"; }, std::nullopt},
      {"instant image", [](auto& s) { s.imageMode = ConversationImageMode::instant; },
       "Instant images are not available in this build. Your draft is retained."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    model.clearSendError();
    auto s = draft("hello");
    c.change(s);
    auto o = run(std::move(s));
    ASSERT_TRUE(o->done);
    EXPECT_FALSE(o->accepted);
    EXPECT_EQ(model.sendError(), c.error);
    EXPECT_FALSE(model.sending());
  }
  EXPECT_FALSE(peer->lineReady());  // nothing reached the socket
}

TEST_F(Submit, AttachmentLinesImagesAndTheCloudPrefix) {
  const std::string png = "\x89PNG\r\n\x1a\n-pixels-";
  const fs::path image = file("shot.PNG", png);
  const fs::path notes = file("notes.txt", "text");
  const std::string digest = base::digest::sha256(png);
  auto s = draft("make it blue");
  s.imageMode = ConversationImageMode::cloud;
  s.attachments = {{image.string(), ComposerAttachment::Kind::image, std::nullopt, digest},
                   {notes.string(), ComposerAttachment::Kind::file, std::nullopt, std::nullopt}};
  auto o = run(std::move(s));
  ASSERT_TRUE(fx.runUntil([&] { return peer->lineReady(); }));
  const std::string cmd = peer->readLine();
  EXPECT_EQ(member(cmd, "text"),
            "[Image edit request: propose the edit and wait for owner approval before executing] [Attached image: " +
                image.string() + "]\n[Attached file: " + notes.string() + "]\nmake it blue");
  kc::Json record;
  std::string error;
  ASSERT_TRUE(kc::parse_json(cmd, record, error));
  const kc::Json* images = record.find("images");
  ASSERT_TRUE(images && images->items.size() == 1);
  EXPECT_EQ(images->items[0].find("mimeType")->text, "image/png");
  EXPECT_EQ(images->items[0].find("data")->text, "iVBORw0KGgotcGl4ZWxzLQ==");
  peer->write(result(member(cmd, "id"), true));
  ASSERT_TRUE(fx.runUntil([&] { return o->done; }));
  EXPECT_TRUE(o->accepted);
}

TEST_F(Submit, AFileChangedSinceStagingIsRefusedAndKeepsTheDraft) {
  const fs::path image = file("shot.png", "new bytes");
  auto s = draft("look");
  s.attachments = {{image.string(), ComposerAttachment::Kind::image, std::nullopt, base::digest::sha256("old bytes")}};
  auto o = run(std::move(s));
  ASSERT_TRUE(fx.runUntil([&] { return o->done; }));
  EXPECT_FALSE(o->accepted);
  EXPECT_EQ(model.sendError(), "The attachment shot.png changed after it was added. Attach it again.");
  EXPECT_FALSE(model.sending());
  EXPECT_FALSE(model.preparingAttachments());
  EXPECT_FALSE(model.preparingSurface());
}

TEST_F(Submit, ARebindDuringPreparationSendsNothing) {
  // A large image keeps the preparation busy long enough to switch surface meanwhile.
  const std::string big(9 * 1024 * 1024, 'x');
  const fs::path image = file("big.png", big);
  auto s = draft("look");
  s.attachments = {{image.string(), ComposerAttachment::Kind::image, std::nullopt, std::nullopt}};
  auto o = run(std::move(s));
  EXPECT_TRUE(model.preparingMedia());
  EXPECT_EQ(model.preparingSurface(), kSurface);
  auto old = std::move(peer);
  bind(liveSnapshot(1, 1, false, "s2"));
  ASSERT_TRUE(fx.runUntil([&] { return o->done; }));
  EXPECT_FALSE(o->accepted);
  EXPECT_FALSE(model.sending());
  EXPECT_FALSE(old->lineReady());
}

TEST_F(Submit, ModelSelectionOverTheSocket) {
  ModelOption other{"fake", "other-model", "Other", false, true};
  bool done = false, changed = false;
  model.selectModel(other, [&](bool ok) { done = true; changed = ok; });
  ASSERT_TRUE(fx.runUntil([&] { return peer->lineReady(); }));
  std::string cmd = peer->readLine();
  EXPECT_EQ(member(cmd, "op"), "model");
  EXPECT_EQ(member(cmd, "provider"), "fake");
  EXPECT_EQ(member(cmd, "modelId"), "other-model");
  EXPECT_EQ(member(cmd, "id"), [&] {
    std::string id = member(cmd, "id");
    for (char& c : id) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return id;
  }());
  peer->write(result(member(cmd, "id"), false));
  ASSERT_TRUE(fx.runUntil([&] { return done; }));
  EXPECT_FALSE(changed);
  EXPECT_EQ(model.sendError(), "Pi could not switch to other-model.");

  // No reply within the time-out: its sentence.
  done = false;
  model.selectModel(other, [&](bool ok) { done = true; changed = ok; });
  ASSERT_TRUE(fx.runUntil([&] { return done; }, 10s));
  EXPECT_EQ(model.sendError(), "No reply to the model request. Its outcome is unknown.");

  // Nothing bound at all.
  ModelFixture bare;
  done = false;
  bare.model().selectModel(other, [&](bool ok) { done = true; changed = ok; });
  EXPECT_TRUE(done);
  EXPECT_EQ(bare.model().sendError(), "No active Pi conversation socket on this surface.");
}

std::vector<std::string> keysOf(const std::string& line) {
  kc::Json j;
  std::string error;
  kc::parse_json(line, j, error);
  std::vector<std::string> out;
  for (const auto& [k, v] : j.members)
    if (k != "token") out.push_back(k);
  std::sort(out.begin(), out.end());
  return out;
}

std::string failureOf(std::exception_ptr e) {
  if (!e) return "";
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  }
  return "?";
}

TEST_F(Submit, PiTodoCommandsAndTheirFailures) {
  std::optional<std::string> outcome;
  auto record = [&](std::exception_ptr e) { outcome = failureOf(e); };
  auto answer = [&](bool ok, const std::string& error) {
    EXPECT_TRUE(fx.runUntil([&] { return peer->lineReady(); }));
    std::string cmd = peer->readLine();
    peer->write(result(member(cmd, "id"), ok, error));
    EXPECT_TRUE(fx.runUntil([&] { return outcome.has_value(); }));
    return cmd;
  };

  model.sendPiTodoAdd("  Write docs ", {}, record);
  std::string cmd = answer(true, "");
  EXPECT_EQ(keysOf(cmd), (std::vector<std::string>{"branch", "id", "notes", "op", "revision", "sessionId", "title"}));
  EXPECT_EQ(member(cmd, "title"), "Write docs");
  EXPECT_EQ(member(cmd, "notes"), "");
  EXPECT_EQ(member(cmd, "branch"), "");
  EXPECT_EQ(member(cmd, "revision"), "0");
  EXPECT_EQ(outcome, "");

  outcome.reset();
  model.sendPiTodoAdd("t", {"one", "two"}, record);
  cmd = answer(false, "");
  EXPECT_EQ(member(cmd, "notes"), "one\ntwo");
  EXPECT_EQ(outcome, "Pi could not add the task.");

  outcome.reset();
  model.sendPiTodoEdit("todo-1", "New title", "s1", "leaf", "goal-1", 7, std::nullopt, record);
  cmd = answer(false, "That task no longer exists.");
  EXPECT_EQ(keysOf(cmd),
            (std::vector<std::string>{"branch", "goalId", "id", "itemId", "op", "revision", "sessionId", "title"}));
  EXPECT_EQ(member(cmd, "revision"), "7");
  EXPECT_EQ(outcome, "That task no longer exists.");

  outcome.reset();
  model.sendPiTodoEdit("todo-1", "t", "s1", "", "", 7, std::vector<std::string>{}, record);
  cmd = answer(false, "");
  EXPECT_EQ(member(cmd, "notes"), "");
  EXPECT_EQ(outcome, "Pi could not update the task.");

  // No answer within 5 seconds.
  std::optional<std::string> added, edited;
  model.sendPiTodoAdd("t", {}, [&](std::exception_ptr e) { added = failureOf(e); });
  model.sendPiTodoEdit("todo-1", "t", "s1", "", "", 7, std::nullopt, [&](std::exception_ptr e) { edited = failureOf(e); });
  ASSERT_TRUE(fx.runUntil([&] { return added && edited; }, 15s));
  EXPECT_EQ(added, "No reply to the todo_add request. Its outcome is unknown.");
  EXPECT_EQ(edited,
            "No reply to the todo_edit request. Its outcome is unknown. The task may have changed. Reopen it before "
            "retrying.");
}

// Every await of the model, with the surface re-bound while it waits: nothing of the late
// answer lands on the new binding.
TEST_F(Submit, ARebindAtEachAwaitLeavesTheNewBindingClean) {
  const struct {
    const char* name;
    std::function<void(ConversationModel&, bool&)> start;
  } points[] = {
      {"submit waiting for Pi", [&](ConversationModel& m, bool& done) {
         auto d = draft("hi");
         d.session = *m.sessionId();
         m.submit(d, [&](bool) { done = true; });
       }},
      {"model change", [&](ConversationModel& m, bool& done) {
         m.selectModel({"fake", "other", "Other", false, true}, [&](bool) { done = true; });
       }},
      {"todo add", [&](ConversationModel& m, bool& done) { m.sendPiTodoAdd("t", {}, [&](std::exception_ptr) { done = true; }); }},
      {"history page", [&](ConversationModel& m, bool& done) {
         m.loadEarlier(true, std::nullopt, std::nullopt, [&] { done = true; });
       }},
  };
  int session = 10;
  for (const auto& point : points) {
    SCOPED_TRACE(point.name);
    bind(liveSnapshot(5, 2, true, "s" + std::to_string(session)));
    ASSERT_TRUE(live());
    model.surfaceSessions.mutate([&](auto& s) { s[kSurface] = *model.sessionId(); });
    bool done = false;
    point.start(model, done);
    // The request reached the old peer; re-bind before answering it.
    ASSERT_TRUE(fx.runUntil([&] { return peer->lineReady(); }));
    const std::string cmd = peer->readLine();
    auto old = std::move(peer);
    bind(liveSnapshot(5, 2, true, "s" + std::to_string(++session)));
    ASSERT_TRUE(live());
    try {
      old->write(result(member(cmd, "id"), false, "late refusal"));  // the old connection is closed
    } catch (const std::exception&) {
    }
    fx.runFor(50ms);
    EXPECT_FALSE(model.sendError().has_value() && *model.sendError() == "late refusal");
    EXPECT_FALSE(model.historyError());
    EXPECT_FALSE(model.loadingEarlier());
    EXPECT_FALSE(model.sending());
    EXPECT_FALSE(model.historyAnchor());
    EXPECT_TRUE(model.pendingWaiters().empty());
    ++session;
  }
}

TEST(AttachmentPreparation, MimeTypesAndLines) {
  EXPECT_EQ(imageMimeType("/a/b.PNG"), "image/png");
  EXPECT_EQ(imageMimeType("/a/b.WebP"), "image/webp");
  EXPECT_EQ(imageMimeType("/a/b.heic"), "image/jpeg");
  EXPECT_EQ(attachmentLine({"/m.png", ComposerAttachment::Kind::image, std::string("sha256:1"), std::nullopt}),
            "[Attached selection mask: /m.png]");
  EXPECT_EQ(attachmentLine({"/v.mov", ComposerAttachment::Kind::video, std::nullopt, std::nullopt}),
            "[Attached video: /v.mov]");
}

TEST(AttachmentPreparation, ImageLimits) {
  base::testing::ScopedTempDir dir("attach");
  base::testing::write_file(dir / "empty.png", "");
  base::testing::write_file(dir / "max.png", std::string(kImageAttachmentLimit, 'a'));
  base::testing::write_file(dir / "over.png", std::string(kImageAttachmentLimit + 1, 'a'));
  base::CancelToken cancel;
  auto image = [&](const char* name) {
    return std::vector<ComposerAttachment>{
        {(dir / name).string(), ComposerAttachment::Kind::image, std::nullopt, std::nullopt}};
  };
  EXPECT_EQ(prepareAttachments(image("max.png"), false, cancel).size(), 1u);
  EXPECT_THROW(prepareAttachments(image("empty.png"), false, cancel), CommandFailure);
  EXPECT_THROW(prepareAttachments(image("over.png"), false, cancel), CommandFailure);
  EXPECT_THROW(prepareAttachments(image("missing.png"), false, cancel), CommandFailure);
  cancel.cancel();
  EXPECT_THROW(prepareAttachments(image("max.png"), false, cancel), TransportCancelled);
}

}  // namespace
}  // namespace velinto::conversation
