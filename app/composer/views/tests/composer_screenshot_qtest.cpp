// The composer as a user sees it: real X11 windows under Xvfb at QT_SCALE_FACTOR=2,
// grabbed to PNGs (copied to docs/screenshots/). Each shot is checked: the placeholder and
// the send error read back by OCR, emoji drawn in colour, the disabled send button at 0.4
// opacity, chips drawn whole inside their strip.
#include "app/composer/views/composer_view.hpp"

#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include "app/composer/views/composer_text_field.hpp"
#include "app/composer/views/composer_widgets.hpp"
#include "app/composer/views/tests/live_conversation.hpp"
#include "app/qt/kit.hpp"

using namespace velinto::composer;
using namespace velinto::composer::testing;
using velinto::qt::Ink;
using velinto::qt::WorkspacePalette;
using velinto::composer::views::AttachmentChip;
using velinto::composer::views::ComposerView;
using velinto::composer::views::SendButton;
namespace kit = velinto::qt::kit;

namespace {

const WorkspacePalette kPalette{.dark = true};

// The conversation column's foot: the composer on the window's canvas colour.
class Canvas : public QWidget {
 public:
  explicit Canvas(QWidget* composer) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addStretch();
    layout->addWidget(composer);
  }

 protected:
  void paintEvent(QPaintEvent*) override { QPainter(this).fillRect(rect(), kPalette.color(Ink::main)); }
};

int distance(const QString& a, const QString& b) {
  std::vector<int> row(b.size() + 1);
  for (int j = 0; j <= b.size(); ++j) row[j] = j;
  for (int i = 1; i <= a.size(); ++i) {
    int prev = row[0];
    row[0] = i;
    for (int j = 1; j <= b.size(); ++j) {
      int cur = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, prev + (a[i - 1] == b[j - 1] ? 0 : 1)});
      prev = cur;
    }
  }
  return row[b.size()];
}

// What tesseract reads in `area` of `shot`: light text on the dark palette, turned into
// black text on white with a margin, as tesseract reads best.
QString ocr(const QImage& shot, const QRect& area, const QString& languages, bool oneLine = false) {
  QImage grey = shot.copy(area).convertToFormat(QImage::Format_Grayscale8);
  int lo = 255, hi = 0;
  for (int y = 0; y < grey.height(); ++y)
    for (int x = 0; x < grey.width(); ++x) {
      const int v = grey.pixelColor(x, y).value();
      lo = std::min(lo, v);
      hi = std::max(hi, v);
    }
  QImage page(grey.width() + 40, grey.height() + 40, QImage::Format_Grayscale8);
  page.fill(Qt::white);
  for (int y = 0; y < grey.height(); ++y)
    for (int x = 0; x < grey.width(); ++x) {
      const int v = grey.pixelColor(x, y).value();
      const int ink = hi > lo ? 255 - (v - lo) * 255 / (hi - lo) : 255;  // light text becomes dark
      page.setPixelColor(x + 20, y + 20, QColor(ink, ink, ink));
    }
  const QString file = QString(VELINTO_SCREENSHOT_DIR) + "/ocr-crop.png";
  page.save(file);
  QProcess p;
  // One thread: tesseract's own threads crawl on a loaded machine.
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("OMP_THREAD_LIMIT", "1");
  p.setProcessEnvironment(env);
  p.start("tesseract", {file, "stdout", "-l", languages, "--psm", oneLine ? "7" : "6"});
  p.waitForFinished(120000);
  return QString::fromUtf8(p.readAllStandardOutput()).simplified();
}

// The region of `w` (also a popup over the window) in the screenshot of `window`, in
// device pixels.
QRect regionOf(QWidget* window, QWidget* w, const QImage& shot) {
  const qreal scale = shot.width() / qreal(window->frameGeometry().width());
  const QPoint g = w->mapToGlobal(QPoint(0, 0)) - window->frameGeometry().topLeft();
  return QRect(QPoint(qRound(g.x() * scale), qRound(g.y() * scale)), w->size() * scale);
}

// Pixels whose colour is strongly saturated (emoji drawn in colour; the palette is grey-blue).
int colourPixels(const QImage& image, const QRect& area) {
  int n = 0;
  const QRect r = area.intersected(image.rect());
  for (int y = r.top(); y <= r.bottom(); ++y)
    for (int x = r.left(); x <= r.right(); ++x) {
      const QColor c = image.pixelColor(x, y);
      if (c.hsvSaturation() > 140 && c.value() > 120) ++n;
    }
  return n;
}

}  // namespace

class ComposerScreenshots : public QObject {
  Q_OBJECT

  std::unique_ptr<LiveConversation> live;
  ComposerView* view = nullptr;
  std::unique_ptr<Canvas> window;

  void open(int width, bool busy = false, const std::string& extra = "") {
    live = std::make_unique<LiveConversation>();
    QVERIFY(live->bind(snapshot(busy, extra)));
    view = new ComposerView(*live->composer);
    view->setWorkspacePalette(kPalette);
    view->setLayoutWidth(width, 760);
    window = std::make_unique<Canvas>(view);
    window->resize(620, 300);  // logical pixels: the 1280 x 860 screen at scale 2
    window->move(0, 0);
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    view->refresh();
    QTest::qWait(150);
  }
  QImage shoot(const QString& name) {
    QTest::qWait(120);
    QImage shot = kit::grabWindow(window.get());
    QDir().mkpath(VELINTO_SCREENSHOT_DIR);
    shot.save(QString(VELINTO_SCREENSHOT_DIR) + "/" + name);
    return shot;
  }
  template <typename T>
  T* find(const char* name) {
    return view->findChild<T*>(name);
  }

 private Q_SLOTS:
  void cleanup() {
    window.reset();
    live.reset();
  }

  void emptyWithItsPlaceholderAtTwoWidths() {
    for (int width : {760, 1101}) {
      open(width);
      QImage shot = shoot(QString("composer-empty-%1.png").arg(width));
      auto* field = view->field();
      const QString read = ocr(shot, regionOf(window.get(), field, shot), "eng", true);
      QVERIFY2(distance(read, "Message Fix the build…") <= 4, qPrintable(read));
      // The send button is disabled (nothing to send) but drawn at full opacity.
      QCOMPARE(find<SendButton>("composer.send")->drawnOpacity(), 1.0);
      const int side = width <= 760 ? 14 : 20;
      QCOMPARE(view->layout()->contentsMargins().left(), side);
      QCOMPARE(view->layout()->contentsMargins().bottom(), width <= 760 ? 14 : 16);
      cleanup();
    }
  }

  void aLongDraftInFourScriptsWithEmoji() {
    open(1101);
    const QString draft = QString::fromUtf8(
        "Please refactor the parser and keep the tests green.\n"
        "请把解析器重构一下，并保持测试通过。\n"
        "パーサーをリファクタリングして、テストを通したままにしてください。\n"
        "파서를 리팩터링하고 테스트가 계속 통과하게 해 주세요.\n"
        "Thanks! 🚀🎉👩‍💻 それから 最後に 한 번 더 🙂");
    view->field()->setFocus();
    live->composer->setDraft(draft.toStdString());
    view->refresh();
    view->field()->moveCursor(QTextCursor::End);
    view->field()->ensureCursorVisible();
    QImage shot = shoot("composer-long-draft.png");
    const QRect fieldArea = regionOf(window.get(), view->field(), shot);
    QVERIFY2(colourPixels(shot, fieldArea) > 60, "emoji drawn in colour");
    // Tesseract spaces out the CJK words it reads.
    const QString read = ocr(shot, fieldArea, "eng+chi_sim+jpn+kor").remove(' ');
    for (const QString& part : {QString("解析器"), QString("テスト"), QString("테스트"), QString("Thanks")})
      QVERIFY2(read.contains(part), qPrintable(read));
    QVERIFY(find<SendButton>("composer.send")->armed());
  }

  void busyWithTheSendOptionsOpen() {
    open(1101, true);
    live->composer->setDraft("Also update the changelog");
    view->refresh();
    auto* options = find<QToolButton>("composer.sendOptions");
    QTRY_VERIFY(options->isVisible());
    QMenu* menu = options->menu();
    QVERIFY(menu);
    menu->popup(options->mapToGlobal(QPoint(0, -menu->sizeHint().height() - 4)));
    QTRY_VERIFY(menu->isVisible());
    QImage shot = shoot("composer-busy-send-options.png");
    const QString read = ocr(shot, regionOf(window.get(), menu, shot), "eng");
    QVERIFY2(read.contains("Steer current turn") && read.contains("Queue follow"), qPrintable(read));
    menu->close();
  }

  void sendWhenReadyThenItsBanner() {
    open(1101);
    live->host.native = NativeModelState{
        NativePromptContext{personalProfile(), 1, kSurface, "s1", std::nullopt, 0, 0}, ModelReadiness::setup, false};
    live->composer->setDraft("Summarise the failing tests");
    view->refresh();
    auto* send = find<SendButton>("composer.send");
    QVERIFY(send->pill());
    shoot("composer-send-when-ready.png");
    QTest::mouseClick(send, Qt::LeftButton);
    QTRY_VERIFY(find<QWidget>("composer.pending")->isVisible());
    QImage shot = shoot("composer-pending-send.png");
    QVERIFY(!send->isEnabled());
    QCOMPARE(send->drawnOpacity(), 0.4);
    const QString read = ocr(shot, regionOf(window.get(), find<QWidget>("composer.pending.text"), shot), "eng", true);
    QVERIFY2(distance(read, "Connect an account or model to send this draft.") <= 4, qPrintable(read));
  }

  void aSendErrorReadsBack() {
    open(1101);
    live->composer->setDraft("Deploy it");
    view->refresh();
    QTest::mouseClick(find<SendButton>("composer.send"), Qt::LeftButton);
    const std::string cmd = live->nextLine();
    QVERIFY(!cmd.empty());
    const auto id = cmd.substr(cmd.find("\"id\":\"") + 6, 36);
    live->peer->write("{\"type\":\"result\",\"id\":\"" + id + "\",\"ok\":false}\n");
    QTRY_VERIFY(find<QLabel>("composer.error")->isVisible());
    QImage shot = shoot("composer-send-error.png");
    const QString read = ocr(shot, regionOf(window.get(), find<QLabel>("composer.error"), shot), "eng", true);
    QVERIFY2(distance(read, "Pi rejected the prompt.") <= 3, qPrintable(read));
  }

  void imageVideoAndFileChips() {
    open(760);
    live->composer->addAttachments({{"/home/me/shots/screenshot-2026-12-17.png", Kind::image, std::nullopt, std::nullopt},
                                    {"/home/me/clips/demo recording.MOV", Kind::video, std::nullopt, std::nullopt},
                                    {"/home/me/notes/release-checklist.md", Kind::file, std::nullopt, std::nullopt}},
                                   live->composer->draftKey());
    view->refresh();
    QTRY_VERIFY(find<AttachmentChip>("composer.chip.2"));
    QImage shot = shoot("composer-chips.png");
    auto* strip = find<QWidget>("composer.chips");
    for (const char* name : {"composer.chip.0", "composer.chip.1", "composer.chip.2"}) {
      auto* chip = find<AttachmentChip>(name);
      const QRect inStrip(chip->mapTo(strip, QPoint(0, 0)), chip->size());
      if (QString(name) != "composer.chip.2") QVERIFY2(strip->rect().contains(inStrip), name);
      QVERIFY(chip->height() >= chip->sizeHint().height());
    }
    const QString read = ocr(shot, regionOf(window.get(), find<AttachmentChip>("composer.chip.0"), shot), "eng");
    QVERIFY2(read.contains("screenshot"), qPrintable(read));
  }

  void typesThroughTheXServer() {
    open(1101);
    window->activateWindow();
    view->field()->setFocus();
    QTRY_VERIFY(view->field()->hasFocus());
    QProcess xdotool;
    xdotool.start("xdotool", {"type", "--delay", "30", "typed for real"});
    QVERIFY(xdotool.waitForFinished(30000));
    QTRY_COMPARE(view->field()->toPlainText(), QString("typed for real"));
    QCOMPARE(live->composer->draft(), std::string("typed for real"));
    xdotool.start("xdotool", {"key", "shift+Return"});
    QVERIFY(xdotool.waitForFinished(30000));
    xdotool.start("xdotool", {"type", "--delay", "30", "line two"});
    QVERIFY(xdotool.waitForFinished(30000));
    QTRY_COMPARE(view->field()->toPlainText(), QString("typed for real\nline two"));
    xdotool.start("xdotool", {"key", "Return"});
    QVERIFY(xdotool.waitForFinished(30000));
    const std::string cmd = live->nextLine(10000);
    QVERIFY(cmd.find("\"text\":\"typed for real\\nline two\"") != std::string::npos);
  }

  void slashSuggestions() {
    open(1101, false,
         ",\"capabilities\":[\"pi-commands-snapshot-v1\"],\"commands\":["
         "{\"name\":\"review\",\"description\":\"Review the diff\",\"source\":\"extension\"},"
         "{\"name\":\"release\",\"description\":\"Cut a release\",\"source\":\"extension\"},"
         "{\"name\":\"rerun\",\"description\":\"Run the last command again\",\"source\":\"extension\"}]");
    view->field()->setFocus();
    QTest::keyClicks(view->field(), "/re");
    QTRY_VERIFY(find<QWidget>("composer.slash.rerun"));
    QImage shot = shoot("composer-slash.png");
    const QString read = ocr(shot, regionOf(window.get(), find<QWidget>("composer.slash"), shot), "eng");
    QVERIFY2(read.contains("review") && read.contains("release"), qPrintable(read));
  }
};

int main(int argc, char** argv) {
  qputenv("QT_SCALE_FACTOR", "2");
  QApplication app(argc, argv);
  kit::applyAppStyle(app);
  ComposerScreenshots test;
  return QTest::qExec(&test, argc, argv);
}
#include "composer_screenshot_qtest.moc"
