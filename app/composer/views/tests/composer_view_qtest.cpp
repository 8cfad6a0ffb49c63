// The composer's widget against a real conversation over the Pi socket client: keys typed
// into the field reach the agent, controls found by object name show their states and
// texts, Escape stops a running turn only in stop mode, a pasted image becomes a chip and
// its staged file goes when the chip is removed, suggestions fill the draft, drops attach.
#include "app/composer/views/composer_view.hpp"

#include <QApplication>
#include <QClipboard>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QMenu>
#include <QMimeData>
#include <QTest>
#include <QToolButton>
#include <QUrl>

#include "app/composer/views/composer_text_field.hpp"
#include "app/composer/views/composer_widgets.hpp"
#include "app/composer/views/symbols.hpp"
#include "app/composer/views/tests/live_conversation.hpp"
#include "app/settings/defaults_store.hpp"
#include "app/transcript/cloud_consent.hpp"
#include "app/transcript/views/cloud_consent_bar.hpp"
#include "native-core/json/json.hpp"

using namespace velinto::composer;
using namespace velinto::composer::testing;
using velinto::composer::views::AttachmentChip;
using velinto::composer::views::ComposerTextField;
using velinto::composer::views::ComposerView;
using velinto::composer::views::SendButton;

namespace {

std::string member(const std::string& line, const char* key) {
  kc::Json j;
  std::string error;
  if (!kc::parse_json(line, j, error)) return "<bad json>";
  const kc::Json* v = j.find(key);
  return v && v->is_string() ? v->text : "<none>";
}

std::string result(const std::string& id, bool ok) {
  return "{\"type\":\"result\",\"id\":\"" + id + "\",\"ok\":" + (ok ? "true" : "false") + "}\n";
}

}  // namespace

class ComposerViewTest : public QObject {
  Q_OBJECT

  std::unique_ptr<LiveConversation> live;
  std::unique_ptr<ComposerView> view;

  template <typename T>
  T* find(const char* name) {
    return view->findChild<T*>(name);
  }
  ComposerTextField* field() { return view->field(); }
  SendButton* send() { return find<SendButton>("composer.send"); }

  void start(bool busy, const std::string& extra = "") {
    live = std::make_unique<LiveConversation>();
    QVERIFY(live->bind(snapshot(busy, extra)));
    view = std::make_unique<ComposerView>(*live->composer);
    view->resize(900, 220);
    view->setLayoutWidth(1280, 760);
    view->show();
    QVERIFY(QTest::qWaitForWindowExposed(view.get()));
    view->refresh();
  }

 private Q_SLOTS:
  void cleanup() {
    view.reset();
    live.reset();
  }

  void typedKeysReachTheAgentAndTheFieldClears() {
    start(false);
    QVERIFY(!send()->isEnabled());
    QCOMPARE(field()->prompt(), QString("Message Fix the build…"));
    field()->setFocus();
    QTest::keyClicks(field(), "first line");
    QTest::keyClick(field(), Qt::Key_Return, Qt::ShiftModifier);
    QTest::keyClicks(field(), "second");
    QTRY_VERIFY(send()->isEnabled());
    QCOMPARE(send()->toolTip(), QString("Send message (right-click for options)"));
    QCOMPARE(live->composer->draft(), std::string("first line\nsecond"));
    QTest::keyClick(field(), Qt::Key_Return);
    const std::string cmd = live->nextLine();
    QCOMPARE(member(cmd, "op"), std::string("prompt"));
    QCOMPARE(member(cmd, "text"), std::string("first line\nsecond"));
    live->peer->write(result(member(cmd, "id"), true));
    QTRY_COMPARE(field()->toPlainText(), QString(""));
    QCOMPARE(live->host.sent, 1);
    QTRY_VERIFY(!send()->isEnabled());
  }

  void escapeStopsOnlyInStopMode() {
    start(true);
    QTRY_VERIFY(send()->isEnabled());
    QCOMPARE(send()->toolTip(), QString("Stop generation (Esc)"));
    QVERIFY(!find<QToolButton>("composer.stop")->isVisible());
    QVERIFY(!find<QToolButton>("composer.model")->isEnabled());
    field()->setFocus();
    QTest::keyClick(field(), Qt::Key_Escape);
    QCOMPARE(member(live->nextLine(), "op"), std::string("cancel"));

    // With text typed: the stop button and the send options join; the send button sends.
    QTest::keyClicks(field(), "steer it");
    QTRY_VERIFY(find<QToolButton>("composer.stop")->isVisible());
    QVERIFY(find<QToolButton>("composer.sendOptions")->isVisible());
    QCOMPARE(send()->toolTip(), QString("Send message (right-click for options)"));
    QMenu* options = find<QToolButton>("composer.sendOptions")->menu();
    QVERIFY(options);
    QStringList titles;
    for (QAction* a : options->actions()) titles << a->text();
    QCOMPARE(titles, (QStringList{"Add to Todo", "Interrupt now", "Steer current turn", "Queue follow-up", "Side Ask"}));
    options->actions()[2]->trigger();
    const std::string steer = live->nextLine();
    QCOMPARE(member(steer, "deliverAs"), std::string("steer"));
    QCOMPARE(member(steer, "text"), std::string("steer it"));
  }

  void aPastedImageBecomesAChipAndItsFileGoesWithIt() {
    start(false);
    QImage image(32, 20, QImage::Format_RGB32);
    image.fill(Qt::red);
    auto* data = new QMimeData;
    data->setImageData(image);
    QApplication::clipboard()->setMimeData(data);
    field()->setFocus();
    QTest::keyClick(field(), Qt::Key_V, Qt::ControlModifier);
    QTRY_VERIFY(find<AttachmentChip>("composer.chip.0"));
    auto* chip = find<AttachmentChip>("composer.chip.0");
    QVERIFY(chip->title().startsWith("paste-"));
    QCOMPARE(chip->toolTip(), QString("Sent to Pi as image content."));
    const auto staged = live->composer->attachments().at(0).url;
    QVERIFY(std::filesystem::exists(staged));
    QCOMPARE(field()->toPlainText(), QString(""));
    QTRY_VERIFY(send()->isEnabled());
    QTest::mouseClick(chip->findChild<QToolButton*>("composer.chip.remove"), Qt::LeftButton);
    QTRY_VERIFY(!find<AttachmentChip>("composer.chip.0"));
    QVERIFY(!std::filesystem::exists(staged));

    // Text with an image flavour pastes as text.
    auto* both = new QMimeData;
    both->setText("just words");
    both->setImageData(image);
    QApplication::clipboard()->setMimeData(both);
    QTest::keyClick(field(), Qt::Key_V, Qt::ControlModifier);
    QCOMPARE(field()->toPlainText(), QString("just words"));
  }

  void badClipboardsGiveANoticeOrPlainText() {
    start(false);
    field()->setFocus();
    // Bytes that are not UTF-8 arrive as text with replacement characters, nothing else.
    auto* bytes = new QMimeData;
    bytes->setData("text/plain", QByteArray("ab\xff\xfe\xc3" "cd"));
    QApplication::clipboard()->setMimeData(bytes);
    QTest::keyClick(field(), Qt::Key_V, Qt::ControlModifier);
    QVERIFY(field()->toPlainText().startsWith("ab"));
    QVERIFY(field()->toPlainText().endsWith("cd"));
    QVERIFY(!find<AttachmentChip>("composer.chip.0"));
    // An image that does not decode: the composer's notice, no attachment, no file.
    field()->clear();
    auto* broken = new QMimeData;
    broken->setData("image/png", QByteArray("\x89PNG not really"));
    QApplication::clipboard()->setMimeData(broken);
    QTest::keyClick(field(), Qt::Key_V, Qt::ControlModifier);
    QTRY_COMPARE(find<QLabel>("composer.error")->text(), QString("Could not read the pasted image."));
    QVERIFY(find<QLabel>("composer.error")->isVisible());
    QVERIFY(live->composer->attachments().empty());
    // Typing clears the notice.
    QTest::keyClicks(field(), "x");
    QTRY_VERIFY(!find<QLabel>("composer.error")->isVisible());
  }

  void suggestionsFillTheDraft() {
    start(false, ",\"capabilities\":[\"pi-commands-snapshot-v1\"],\"commands\":[{\"name\":\"review\",\"description\":\"Review the diff\",\"source\":\"extension\"}]");
    field()->setFocus();
    QTest::keyClicks(field(), "/re");
    QTRY_VERIFY(find<QWidget>("composer.slash.review"));
    auto* suggestion = find<QAbstractButton>("composer.slash.review");
    QCOMPARE(suggestion->toolTip(), QString("Review the diff"));
    QTest::mouseClick(suggestion, Qt::LeftButton);
    QTRY_COMPARE(field()->toPlainText(), QString("/review "));
    QVERIFY(!live->peer->lineReady());
  }

  void dropsAttachFilesAndRefuseLinks() {
    start(false);
    auto drop = [&](const QList<QUrl>& urls) {
      QMimeData data;
      data.setUrls(urls);
      QDragEnterEvent enter(QPoint(10, 10), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
      QApplication::sendEvent(view.get(), &enter);
      QDropEvent dropped(QPointF(10, 10), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
      QApplication::sendEvent(view.get(), &dropped);
      return dropped.isAccepted();
    };
    QVERIFY(drop({QUrl::fromLocalFile("/p/A.JPG"), QUrl::fromLocalFile("/p/B.MOV"), QUrl::fromLocalFile("/p/c.txt")}));
    QTRY_VERIFY(find<AttachmentChip>("composer.chip.2"));
    QCOMPARE(find<AttachmentChip>("composer.chip.1")->toolTip(),
             QString("Pi receives this path and reads the file from disk."));
    QVERIFY(!drop({QUrl("https://example.org/a.png")}));
  }

  void tabOrderRunsThroughTheControls() {
    start(false);
    field()->setFocus();
    QTest::keyClicks(field(), "x");
    QTRY_VERIFY(send()->isEnabled());
    QStringList order;
    QWidget* w = field();
    for (int i = 0; i < 4; ++i) {
      QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
      w = QApplication::focusWidget();
      order << (w ? w->objectName() : QString("-"));
    }
    QCOMPARE(order, (QStringList{"composer.attach", "composer.folder.menu", "composer.model", "composer.voice"}));
  }

  void theAttachPopoverOffersWhatTheClipboardAndDraftAllow() {
    start(false);
    auto rowsAfterOpening = [&] {
      QTest::mouseClick(find<QToolButton>("composer.attach"), Qt::LeftButton);
      auto* popover = QApplication::activePopupWidget()
                          ? qobject_cast<velinto::composer::views::AttachPopover*>(QApplication::activePopupWidget())
                          : nullptr;
      if (!popover) popover = view->findChild<velinto::composer::views::AttachPopover*>();
      return popover;
    };
    auto* text = new QMimeData;
    text->setText("words");
    QApplication::clipboard()->setMimeData(text);
    auto* popover = rowsAfterOpening();
    QVERIFY(popover);
    QCOMPARE(popover->titles(), (QStringList{"Image", "Video", "File", "Cloud Image"}));
    QVERIFY(popover->trigger("Cloud Image"));
    QCOMPARE(live->composer->imageMode(), std::optional(ConversationImageMode::cloud));
    QTRY_VERIFY(find<QWidget>("composer.image.mode")->isVisible());
    QCOMPARE(field()->prompt(), QString("Describe an image…"));

    auto* files = new QMimeData;
    files->setUrls({QUrl::fromLocalFile("/tmp/report.pdf")});
    QApplication::clipboard()->setMimeData(files);
    live->composer->setDraft("queue this");
    popover = rowsAfterOpening();
    QVERIFY(popover);
    QCOMPARE(popover->titles(),
             (QStringList{"Image", "Video", "File", "Paste from clipboard", "Cloud Image", "Add to Todo"}));
    QVERIFY(popover->trigger("Paste from clipboard"));
    QTRY_VERIFY(find<AttachmentChip>("composer.chip.0"));
    QCOMPARE(find<AttachmentChip>("composer.chip.0")->title(), QString("report.pdf"));
    // Choosing the checked mode again returns to chat.
    popover = rowsAfterOpening();
    QVERIFY(popover->trigger("Cloud Image"));
    QCOMPARE(live->composer->imageMode(), std::nullopt);
  }

  void theNewProjectRowThroughTheWindow() {
    start(false);
    struct Projects : Host {
      std::string made;
      std::optional<std::string> projectsHome() const override { return std::string("/tmp/projects-home"); }
      std::optional<std::string> createProjectInHome(const std::string& name) override {
        if (name.empty()) return std::string("Enter a folder name.");
        made = name;
        return std::nullopt;
      }
    };
    auto projects = std::make_unique<Projects>();
    projects->sel = live->host.sel;
    Composer composer(*live->main, live->model, live->store, *projects);
    ComposerView withHome(composer);
    withHome.show();
    QVERIFY(QTest::qWaitForWindowExposed(&withHome));
    QCOMPARE(withHome.findChild<QToolButton*>("composer.folder.menu")->accessibleName(),
             QString("Project folder work"));
    composer.openNewProject();
    withHome.refresh();
    auto* row = withHome.findChild<QWidget*>("composer.project");
    QVERIFY(row->isVisible());
    QTest::mouseClick(withHome.findChild<QPushButton*>("composer.project.create"), Qt::LeftButton);
    QTRY_VERIFY(withHome.findChild<QLabel*>("composer.project.error")->isVisible());
    QCOMPARE(withHome.findChild<QLabel*>("composer.project.error")->text(), QString("Enter a folder name."));
    auto* name = withHome.findChild<QLineEdit*>("composer.project.nameField");
    name->setFocus();
    QTest::keyClicks(name, "demo");
    QTRY_VERIFY(!withHome.findChild<QLabel*>("composer.project.error")->isVisible());
    QTest::keyClick(name, Qt::Key_Return);
    QCOMPARE(projects->made, std::string("demo"));
    QTRY_VERIFY(!row->isVisible());
  }

  void theGripResizesAndResets() {
    start(false);
    QTemporaryDir home;
    base::testing::ScopedEnv config("XDG_CONFIG_HOME", home.path().toStdString());
    velinto::settings::DefaultsStore defaults;
    view->setDefaults(&defaults);
    view->resize(900, 600);  // the grip's limit is half the window's height
    auto* grip = find<QWidget>("composer.grip");
    QVERIFY(grip);
    // A drag of 30 upward, as the window delivers it to the grip that holds the mouse.
    auto send = [&](QEvent::Type type, QPoint at, Qt::MouseButtons buttons) {
      QMouseEvent e(type, at, grip->mapToGlobal(at), Qt::LeftButton, buttons, Qt::NoModifier);
      QApplication::sendEvent(grip, &e);
    };
    send(QEvent::MouseButtonPress, QPoint(20, 6), Qt::LeftButton);
    send(QEvent::MouseMove, QPoint(20, -10), Qt::LeftButton);
    send(QEvent::MouseMove, QPoint(20, -24), Qt::LeftButton);
    send(QEvent::MouseButtonRelease, QPoint(20, -24), Qt::NoButton);
    QCOMPARE(QString::fromStdString(defaults.jsonText("velinto.composer.height").value_or("<none>")), QString("140"));
    QString many;
    for (int i = 0; i < 40; ++i) many += QString("line %1\n").arg(i);
    live->composer->setDraft(many.toStdString());
    view->refresh();
    QCOMPARE(field()->fieldHeight(), 140);
    QTest::mouseDClick(grip, Qt::LeftButton, {}, QPoint(20, 6));
    QCOMPARE(QString::fromStdString(defaults.jsonText("velinto.composer.height").value_or("<none>")), QString("0"));
    QVERIFY(field()->fieldHeight() < 140);
  }

  void thePaidCloudQuestionShowsAboveTheField() {
    start(false);
    QTemporaryDir home;
    base::testing::ScopedEnv config("XDG_CONFIG_HOME", home.path().toStdString());
    velinto::settings::DefaultsStore defaults;
    velinto::transcript::CloudConsentModel consent;
    view->setConsent(consent, defaults);
    auto* bar = find<QWidget>("composer.consent");
    QVERIFY(bar);
    QVERIFY(!bar->isVisible());
    std::optional<velinto::transcript::ConsentDecision> decided;
    consent.ask({"r1", "Claude Sonnet", "Qwen 3"}, [&](velinto::transcript::ConsentDecision d) { decided = d; });
    QTRY_VERIFY(bar->isVisible());
    QVERIFY(bar->geometry().bottom() < find<QWidget>("composer.box")->geometry().top());
    QTest::mouseClick(static_cast<velinto::transcript::views::CloudConsentBar*>(bar)->keepLocal(), Qt::LeftButton);
    QCOMPARE(decided, std::optional(velinto::transcript::ConsentDecision::keepLocal));
    QTRY_VERIFY(!bar->isVisible());
  }

  void everySymbolTheControlsNameHasAnIcon() {
    ControlsFacts all{.surfaceReady = true, .busy = true, .hasInput = true};
    ControlsState s = controlsState(all);
    std::vector<std::string> names = {s.attach.symbol, s.model.symbol, s.voice.symbol, s.stop.symbol,
                                      s.sendOptions.symbol, s.send.symbol, "photo", "video", "doc", "xmark",
                                      "doc.on.clipboard", "wand.and.stars", "checkmark.circle.fill"};
    for (const auto& e : s.sendOptionsEntries) names.push_back(e.symbol);
    for (const auto& e : s.sendContextEntries) names.push_back(e.symbol);
    for (const auto& n : names) QVERIFY2(velinto::composer::views::hasSymbol(n), n.c_str());
  }
};

QTEST_MAIN(ComposerViewTest)
#include "composer_view_qtest.moc"
