// The Composer against a real ConversationModel bound over the real Pi socket client to a
// byte-level peer: what reaches the socket, the checks before and after the dispatch
// starts, settling that keeps edits made in flight, parked sends, side questions,
// attachments staged, dropped and released.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "app/composer/composer.hpp"
#include "app/conversation/tests/bound_model.hpp"

namespace velinto::composer {
namespace {

using namespace conversation::testing;
using conversation::column::DraftStore;

class TestHost : public ComposerHost {
 public:
  ComposerSelection sel;
  std::optional<NativeModelState> native;
  int sent = 0;
  ComposerSelection selection() const override { return sel; }
  std::optional<NativeModelState> nativeModel() const override { return native; }
  void didSend() override { ++sent; }
};

NativePromptContext contextOf(const ComposerSelection& sel) {
  return {sel.profile, sel.profileEpoch, *sel.surface, "s1", std::nullopt, 0, 0};
}

class ComposerSend : public BoundModel {
 protected:
  base::testing::ScopedTempDir data{"composer-data"};
  base::testing::ScopedEnv xdg{"XDG_DATA_HOME", data.path().string()};
  DraftStore store;
  TestHost host;
  std::unique_ptr<Composer> composer;

  void SetUp() override {
    bind(liveSnapshot(1, 2, false));
    ASSERT_TRUE(live());
    model.surfaceSessions.mutate([](auto& s) { s[kSurface] = "s1"; });
    host.sel = {*base::Uuid::parse("aaaaaaaa-2222-4333-8444-555555555555"), kSurface,
                "AAAAAAAA-2222-4333-8444-555555555555/" + kSurfaceText, "Fix the build", profile(), 1};
    composer = std::make_unique<Composer>(fx.main(), model, store, host);
    composer->mount();
  }
  std::string key() const { return composer->draftKey(); }
  // The next prompt command the agent receives.
  std::string nextPrompt() {
    EXPECT_TRUE(fx.runUntil([&] { return peer->lineReady(); }));
    std::string cmd = peer->readLine();
    EXPECT_EQ(member(cmd, "op"), "prompt");
    return cmd;
  }
  void answer(const std::string& cmd, bool ok) { peer->write(result(member(cmd, "id"), ok)); }
  bool settled() {
    return fx.runUntil([&] { return store.submitting().empty(); });
  }
};

TEST_F(ComposerSend, AMultiScriptPromptReachesTheAgentAndTheDraftSettles) {
  EXPECT_EQ(key(), host.sel.surfaceKey + "/s1");
  EXPECT_EQ(composer->prompt(), "Message Fix the build…");
  const std::string text = "第一行 build\n二行目は日本語 🙂\n셋째 줄 👩‍💻";
  composer->setDraft(text);
  EXPECT_TRUE(composer->hasInputContent());
  composer->send("auto", key());
  composer->send("auto", key());  // a second Return while the first is being dispatched
  EXPECT_TRUE(composer->isSending());
  const std::string cmd = nextPrompt();
  EXPECT_EQ(member(cmd, "text"), text);
  EXPECT_EQ(member(cmd, "deliverAs"), "auto");
  EXPECT_EQ(member(cmd, "sessionId"), "s1");
  answer(cmd, true);
  ASSERT_TRUE(settled());
  EXPECT_EQ(composer->draft(), "");
  EXPECT_EQ(host.sent, 1);
  fx.runFor(std::chrono::milliseconds(50));
  EXPECT_FALSE(peer->lineReady()) << "the second send found the draft in custody";
}

TEST_F(ComposerSend, DeliveryModesPassThrough) {
  for (const char* mode : {"steer", "followUp", "interruptNow", "queueTodo"}) {
    composer->setDraft(std::string("do it ") + mode);
    composer->send(mode, key());
    const std::string cmd = nextPrompt();
    EXPECT_EQ(member(cmd, "deliverAs"), mode);
    answer(cmd, true);
    ASSERT_TRUE(settled());
  }
}

TEST_F(ComposerSend, RefusedSendsTouchNothing) {
  composer->setDraft("hello");
  const auto before = store[key()];
  struct Case {
    const char* name;
    std::function<void()> arrange, restore;
    std::string key;
  };
  const ComposerSelection sel = host.sel;
  std::vector<Case> cases = {
      {"a key of another tab", [] {}, [] {}, "W/S/other"},
      {"no tab selected", [&] { host.sel.surface.reset(); }, [&] { host.sel = sel; }, ""},
      {"another profile epoch", [&] { host.sel.profileEpoch = 2; }, [&] { host.sel = sel; }, ""},
      {"the tab's session differs", [&] { model.surfaceSessions.mutate([](auto& s) { s[kSurface] = "s0"; }); },
       [&] { model.surfaceSessions.mutate([](auto& s) { s[kSurface] = "s1"; }); }, ""},
  };
  for (auto& c : cases) {
    c.arrange();
    composer->send("auto", c.key.empty() ? key() : c.key);
    c.restore();
    fx.runFor(std::chrono::milliseconds(30));
    EXPECT_FALSE(peer->lineReady()) << c.name;
    EXPECT_TRUE(store.submitting().empty()) << c.name;
  }
  EXPECT_EQ(store[key()], before);

  composer->setDraft(" \n\t ");
  composer->send("auto", key());
  // Not mounted on the key: a composer that has not taken up its draft sends nothing.
  Composer fresh(fx.main(), model, store, host);
  fresh.setDraft("hello");
  fresh.send("auto", fresh.draftKey());
  fx.runFor(std::chrono::milliseconds(30));
  EXPECT_FALSE(peer->lineReady());
}

TEST_F(ComposerSend, ATabSwitchBeforeTheDispatchStartsCancelsItSilently) {
  composer->setDraft("for tab one");
  const std::string first = key();
  composer->send("auto", first);
  host.sel.surface = kOtherSurface;  // before the main executor runs the dispatch
  ASSERT_TRUE(settled());
  EXPECT_FALSE(peer->lineReady());
  EXPECT_EQ(store[first]->text, "for tab one");

  // An edit between the send and the dispatch is the same: the revision changed.
  host.sel.surface = kSurface;
  composer->send("auto", first);
  composer->setDraft("for tab one, edited");
  ASSERT_TRUE(settled());
  EXPECT_FALSE(peer->lineReady());
}

TEST_F(ComposerSend, EditsMadeInFlightStayAndARefusalKeepsTheDraft) {
  composer->setDraft("part one");
  composer->send("auto", key());
  const std::string cmd = nextPrompt();
  composer->setDraft("part one, part two");
  answer(cmd, true);
  ASSERT_TRUE(settled());
  EXPECT_EQ(composer->draft(), "part one, part two");
  EXPECT_EQ(host.sent, 1);

  composer->send("auto", key());
  answer(nextPrompt(), false);
  ASSERT_TRUE(settled());
  EXPECT_EQ(composer->draft(), "part one, part two");
  EXPECT_EQ(model.sendError(), "Pi rejected the prompt.");
  composer->draftTextChanged("x");
  EXPECT_FALSE(model.sendError());
}

TEST_F(ComposerSend, ASwitchToAnotherTabWhileInFlightSettlesTheSendingTab) {
  composer->setDraft("sent from tab one");
  const std::string first = key();
  composer->send("auto", first);
  const std::string cmd = nextPrompt();
  host.sel.surface = kOtherSurface;
  host.sel.surfaceKey = "AAAAAAAA-2222-4333-8444-555555555555/11111111-2222-4333-8444-555555555555";
  composer->setNotice("a notice of tab two");
  answer(cmd, true);
  ASSERT_TRUE(settled());
  EXPECT_EQ(store[first]->text, "");
  EXPECT_EQ(composer->notice(), "a notice of tab two");
}

TEST_F(ComposerSend, SideAskSendsTextOnly) {
  composer->setDraft("  is CI green? \n");
  composer->sideAsk(key(), kSurface, std::string("s1"), std::nullopt);
  const std::string cmd = nextPrompt();
  EXPECT_EQ(member(cmd, "text"), "/ask is CI green?");
  answer(cmd, true);
  ASSERT_TRUE(fx.runUntil([&] { return composer->draft().empty(); }));

  composer->setDraft("/ask already asked");
  composer->sideAsk(key(), kSurface, std::string("s1"), std::nullopt);
  const std::string again = nextPrompt();
  EXPECT_EQ(member(again, "text"), "/ask already asked");
  composer->setDraft("/ask already asked, and more");
  answer(again, true);
  fx.runFor(std::chrono::milliseconds(50));
  EXPECT_EQ(composer->draft(), "/ask already asked, and more");

  composer->addAttachments({{"/tmp/x.txt", Kind::file, std::nullopt, std::nullopt}}, key());
  composer->sideAsk(key(), kSurface, std::string("s1"), std::nullopt);
  EXPECT_EQ(composer->notice(), Composer::kSideAskAttachments);
  composer->sideAsk(key(), std::nullopt, std::string("s1"), std::nullopt);
  fx.runFor(std::chrono::milliseconds(30));
  EXPECT_FALSE(peer->lineReady());
}

TEST_F(ComposerSend, AnAutoSendWaitsForTheModelAndOtherModesSayWhy) {
  host.native = NativeModelState{contextOf(host.sel), ModelReadiness::setup, false};
  composer->setDraft("when ready");
  composer->send("steer", key());
  EXPECT_EQ(composer->notice(), Composer::kModelNotReady);
  EXPECT_FALSE(store.pendingSend());
  composer->send("auto", key());
  ASSERT_TRUE(composer->pendingSend());
  const auto parked = *composer->pendingSend();
  composer->send("auto", key());
  EXPECT_EQ(composer->pendingSend(), parked) << "a second auto send keeps the first";
  fx.runFor(std::chrono::milliseconds(30));
  EXPECT_FALSE(peer->lineReady());

  // Editing drops it; sending again parks it again.
  composer->setDraft("when ready!");
  EXPECT_FALSE(composer->pendingSend());
  composer->send("auto", key());
  ASSERT_TRUE(composer->pendingSend());
  EXPECT_FALSE(composer->pendingReady());

  // A model-choice change drops it as well.
  model.nativeModelChoiceRevision.set(1);
  composer->modelChoiceChanged();
  EXPECT_FALSE(composer->pendingSend());
  composer->send("auto", key());

  host.native->readiness = ModelReadiness::ready;
  EXPECT_TRUE(composer->pendingReady());
  composer->resumePendingSend();
  EXPECT_FALSE(store.pendingSend());
  const std::string cmd = nextPrompt();
  EXPECT_EQ(member(cmd, "text"), "when ready!");
  answer(cmd, true);
  ASSERT_TRUE(settled());
  EXPECT_EQ(composer->draft(), "");
}

TEST_F(ComposerSend, AttachmentsStagedDroppedAndReleased) {
  const std::string image = "\x89PNG\r\n\x1a\n";
  Clipboard screenshot{{}, std::nullopt, [&] { return std::optional<std::string>(image); }};
  ASSERT_TRUE(composer->stageClipboard(screenshot, key()));
  ASSERT_EQ(composer->attachments().size(), 1u);
  const ComposerAttachment pasted = composer->attachments()[0];
  EXPECT_TRUE(std::filesystem::exists(pasted.url));

  // The same staged image is held by another draft too: removing it here keeps the file.
  const std::string otherKey = "W/other/-";
  composer->addAttachments({pasted}, otherKey);
  composer->removeAttachment(pasted);
  EXPECT_TRUE(composer->attachments().empty());
  EXPECT_TRUE(std::filesystem::exists(pasted.url));
  EXPECT_EQ(composer->deferredDiscard().size(), 1u);
  // The other draft lets go of it: the next pass deletes it.
  store.write(otherKey, std::nullopt);
  composer->discardReleasedAttachments();
  EXPECT_FALSE(std::filesystem::exists(pasted.url));
  EXPECT_TRUE(composer->deferredDiscard().empty());

  // Text on the clipboard is left to the field; a failed image read gives a notice.
  EXPECT_FALSE(composer->stageClipboard({{}, std::string("words"), nullptr}, key()));
  EXPECT_TRUE(composer->stageClipboard({{}, std::nullopt, [] { return std::optional<std::string>(); }}, key()));
  EXPECT_EQ(composer->notice(), "Could not read the pasted image.");
  // For another key: attached there, no notice here.
  composer->setNotice(std::nullopt);
  EXPECT_TRUE(composer->stageClipboard({{"file:///tmp/r.pdf"}, std::nullopt, nullptr}, otherKey));
  EXPECT_EQ(store[otherKey]->attachments.size(), 1u);
  EXPECT_FALSE(composer->notice());

  // Drops: kinds by extension, one file only once, links refused, stale drops refused.
  ASSERT_TRUE(composer->drop({"file:///p/A.JPG", "file:///p/B.MOV", "file:///p/c.txt", "file:///p/./c.txt"}, true,
                             key()));
  const auto dropped = composer->attachments();
  ASSERT_EQ(dropped.size(), 3u);
  EXPECT_EQ(dropped[0].kind, Kind::image);
  EXPECT_EQ(dropped[1].kind, Kind::video);
  EXPECT_EQ(dropped[2].kind, Kind::file);
  EXPECT_FALSE(composer->drop({"https://example.org/x.png"}, true, key()));
  EXPECT_FALSE(composer->drop({"file:///p/d.txt"}, false, key()));
  EXPECT_FALSE(composer->drop({"file:///p/d.txt"}, true, "W/S/stale"));
  // A dropped file outside the staging folder is never deleted when removed.
  composer->removeAttachment(dropped[2]);
  EXPECT_EQ(composer->attachments().size(), 2u);
}

TEST_F(ComposerSend, BadInputTable) {
  struct Case {
    const char* name;
    std::function<void()> act;
    std::function<void()> check;
  };
  std::vector<Case> cases = {
      {"1,000 dropped files",
       [&] {
         std::vector<std::string> urls;
         for (int i = 0; i < 1000; ++i) urls.push_back("file:///drop/f" + std::to_string(i) + ".txt");
         EXPECT_TRUE(composer->drop(urls, true, key()));
       },
       [&] { EXPECT_EQ(composer->attachments().size(), 1000u); }},
      {"a staged file deleted meanwhile",
       [&] {
         composer->setAttachments({});
         ASSERT_TRUE(composer->stageClipboard({{}, std::nullopt, [] { return std::optional<std::string>("png"); }},
                                              key()));
         const auto staged = composer->attachments()[0];
         std::filesystem::remove(staged.url);
         composer->removeAttachment(staged);
       },
       [&] { EXPECT_TRUE(composer->deferredDiscard().empty()); }},
      {"a 10 MB draft",
       [&] { composer->setDraft(std::string(10 << 20, 'x')); },
       [&] { EXPECT_EQ(composer->draft().size(), size_t(10) << 20); }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.act();
    c.check();
  }
}

}  // namespace
}  // namespace velinto::composer
