// Transcript rows as a user sees them: real X11 windows under Xvfb, grabbed to PNGs in the
// build folder (copied to docs/screenshots/). Each test checks what was drawn where.
#include "app/qt/kit.hpp"
#include "app/transcript/views/markdown_blocks.hpp"
#include "app/transcript/views/markdown_text.hpp"
#include "app/transcript/views/cloud_consent_bar.hpp"
#include "app/transcript/views/tool_rows.hpp"

#include <QTemporaryDir>

#include "app/settings/defaults_store.hpp"

#include <QPushButton>

#include <QApplication>
#include <QDateTime>
#include <QDir>
#include <QPainter>
#include <QSignalSpy>
#include <QTest>
#include <QTextBlock>
#include <QTextDocument>
#include <QVBoxLayout>

namespace kit = velinto::qt::kit;
using velinto::qt::Ink;
using velinto::qt::WorkspacePalette;
using velinto::transcript::views::MarkdownText;
using velinto::transcript::views::ProseView;

namespace {

const WorkspacePalette kPalette{.dark = true};

// A plain window in the palette's canvas colour holding one row view.
class Canvas : public QWidget {
 public:
  explicit Canvas(QWidget* row) {
    auto* layout = new QVBoxLayout(this);
    // The window keeps the size a test gives it: rows wrap to its width, as in the
    // transcript column, instead of growing it past the screen at their unwrapped height.
    layout->setSizeConstraint(QLayout::SetNoConstraint);
    layout->setContentsMargins(24, 20, 24, 20);
    layout->addWidget(row);
    layout->addStretch();
  }

 protected:
  void paintEvent(QPaintEvent*) override { QPainter(this).fillRect(rect(), kPalette.color(Ink::main)); }
};

QImage shoot(QWidget& window, const QString& name) {
  QImage shot = kit::grabWindow(&window);
  QDir().mkpath(VELINTO_SCREENSHOT_DIR);
  shot.save(QString(VELINTO_SCREENSHOT_DIR) + "/" + name);
  return shot;
}

// Where the text `needle` is drawn, in window coordinates.
QRect rectOf(QWidget& window, MarkdownText& text, const QString& needle) {
  for (auto* view : text.findChildren<ProseView*>()) {
    if (!view->isVisible()) continue;
    QTextCursor c = view->document()->find(needle);
    if (c.isNull()) continue;
    QTextCursor start(view->document());
    start.setPosition(c.selectionStart());
    QRect a = view->cursorRect(start);
    start.setPosition(c.selectionEnd());
    QRect b = view->cursorRect(start);
    QRect r(a.topLeft(), QPoint(b.right(), a.bottom()));
    return QRect(view->viewport()->mapTo(&window, r.topLeft()), r.size());
  }
  return {};
}

// Pixels of `area` within a small distance of `ink`.
int pixelsNear(const QImage& image, const QRect& area, const QColor& ink) {
  int n = 0;
  QRect r = area.intersected(image.rect());
  for (int y = r.top(); y <= r.bottom(); ++y) {
    for (int x = r.left(); x <= r.right(); ++x) {
      QColor c = image.pixelColor(x, y);
      if (std::abs(c.red() - ink.red()) + std::abs(c.green() - ink.green()) + std::abs(c.blue() - ink.blue()) < 40) ++n;
    }
  }
  return n;
}

velinto::conversation::ToolEntry toolEntry(std::string id, std::string name, std::string arguments,
                                          velinto::conversation::ToolPhase phase) {
  velinto::conversation::ToolEntry e;
  e.id = std::move(id);
  e.call.name = std::move(name);
  e.call.arguments = std::move(arguments);
  e.call.phase = phase;
  return e;
}

// A turn's calls: an opened edit with its diff, a failed command, an interrupted one, a
// read and a command still running in a live roll-up.
QWidget* toolColumn(velinto::transcript::ExpandedKeys& keys) {
  using velinto::conversation::ToolPhase;
  using velinto::transcript::views::CallRow;
  auto* column = new QWidget;
  auto* layout = new QVBoxLayout(column);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(2);
  std::string oldText, newText;
  for (int i = 0; i < 8; ++i) {
    oldText += "    total += line_" + std::to_string(i) + ".size();\\n";
    newText += "    total += line_" + std::to_string(i) + ".size() + 1;\\n";
  }
  auto edit = toolEntry("call_edit", "edit",
                        "{\"path\":\"src/parser/line_counter.cpp\",\"oldText\":\"" + oldText + "\",\"newText\":\"" + newText + "\"}",
                        ToolPhase::succeeded);
  edit.call.result = "Successfully replaced text in src/parser/line_counter.cpp.";
  edit.call.durationMs = 84;
  auto failed = toolEntry("call_fail", "bash", "{\"command\":\"make -j2 test 2>&1 | tail -20\"}", ToolPhase::failed);
  failed.call.isError = true;
  failed.call.result = "make: *** [Makefile:12: test] Error 2";
  failed.call.durationMs = 12400;
  auto cut = toolEntry("call_cut", "bash", "{\"command\":\"npm run watch\"}", ToolPhase::interrupted);
  cut.call.durationMs = 61000;
  auto read = toolEntry("call_read", "read", "{\"path\":\"src/parser/line_counter.cpp\"}", ToolPhase::succeeded);
  read.call.durationMs = 12;
  auto running = toolEntry("call_run", "bash", "{\"command\":\"cargo build --release\"}", ToolPhase::running);
  running.call.startedAtMs = QDateTime::currentMSecsSinceEpoch() - 83'000;
  keys.set("call_edit", true);
  layout->addWidget(new CallRow(kPalette, read, keys, {}));
  layout->addWidget(new CallRow(kPalette, edit, keys, {}));
  layout->addWidget(new CallRow(kPalette, failed, keys, {.emphasizeErrors = true}));
  layout->addWidget(new CallRow(kPalette, cut, keys, {.emphasizeInterrupted = true}));
  layout->addWidget(new CallRow(kPalette, running, keys, {.isLiveRollup = true}));
  return column;
}

const char* kReply =
    "# Fixing the parser\n\n"
    "I read `src/parser.cpp` and found **two** faults. See [the CommonMark spec](https://spec.commonmark.org) "
    "for the rules.\n\n"
    "## What changed\n\n"
    "1. The loop over lines\n"
    "   - ran once too often\n"
    "   - skipped *the last* item\n"
    "2. The cache of blocks\n\n"
    "| File | Lines | State |\n|:--|--:|:-:|\n| parser.cpp | 412 | fixed |\n| lexer.cpp | 88 | unchanged |\n\n"
    "```cpp\nfor (std::size_t i = 0; i < lines.size(); ++i) {  // was <= : one step too far\n  emit(lines[i]);\n}\n```\n\n"
    "> Tests pass again; the long-line case is covered too.\n\n"
    "---\n\n"
    "Raw HTML stays text: <script>alert(1)</script>";

const char* kCjkReply =
    "## 実装の概要 🚀\n\n"
    "変更は三つあります：\n\n"
    "- 解析器の修正 ✅\n- 新しいテスト 🧪\n- 文書の更新 📝\n\n"
    "中文说明：这个版本修复了表格的问题。한국어도 잘 보입니다. 👍🏽 👨‍👩‍👧\n\n"
    "| 名前 | 状態 |\n|---|---|\n| 解析 | 完了 🎉 |";

}  // namespace

class TranscriptScreenshotTest : public QObject {
  Q_OBJECT
 private Q_SLOTS:
  void initTestCase() { kit::applyAppStyle(*qApp); }

  void markdownReply() {
    auto* text = new MarkdownText(kPalette, 15);
    Canvas window(text);
    window.resize(760, 820);
    window.move(0, 0);
    text->setSource(kReply);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QTRY_VERIFY_WITH_TIMEOUT(!text->blocks().empty(), 5000);
    QTest::qWait(300);
    QImage shot = shoot(window, "transcript-markdown-reply.png");

    const QColor ground = kPalette.color(Ink::main);
    QRect heading = rectOf(window, *text, "Fixing the parser");
    QVERIFY(!heading.isEmpty());
    QVERIFY2(kit::inkPixels(shot, heading, ground) > 100, "the heading is not drawn");
    QRect link = rectOf(window, *text, "CommonMark spec");
    QVERIFY(!link.isEmpty());
    QVERIFY2(pixelsNear(shot, link, kPalette.color(Ink::accentInk)) > 30, "the link is not drawn in accentInk");
    QRect cell = rectOf(window, *text, "parser.cpp");
    QVERIFY2(kit::inkPixels(shot, cell, kPalette.color(Ink::detailFill)) > 30, "the table cell is not drawn");
    QRect code = rectOf(window, *text, "emit(lines[i]);");
    QVERIFY2(kit::inkPixels(shot, code, kPalette.color(Ink::detailFill)) > 30, "the code is not drawn");
  }

  void toolRowsWithAnEditDiff() {
    velinto::transcript::ExpandedKeys keys;
    QWidget* column = toolColumn(keys);
    Canvas window(column);
    window.resize(760, 820);
    window.move(0, 0);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QTest::qWait(1200);  // the live badge ticks once
    QImage compact = shoot(window, "transcript-tool-rows.png");
    auto* detail = column->findChild<velinto::transcript::views::CallDetailView*>();
    QVERIFY(detail);
    QRect area(detail->mapTo(&window, QPoint(0, 0)), detail->size());
    QVERIFY2(pixelsNear(compact, area, kPalette.color(Ink::diffAddedBg)) > 500, "no added lines on their colour");
    QVERIFY2(pixelsNear(compact, area, kPalette.color(Ink::diffRemovedBg)) > 500, "no removed lines on their colour");
    auto* badge = column->findChild<velinto::transcript::views::LiveElapsedBadge*>();
    QVERIFY(badge);
    QVERIFY(badge->text().startsWith("1m 2"));
    auto* showAll = detail->findChild<QPushButton*>();
    QVERIFY(showAll);
    showAll->click();
    QTest::qWait(300);
    QImage all = shoot(window, "transcript-edit-diff-expanded.png");
    QRect grown(detail->mapTo(&window, QPoint(0, 0)), detail->size());
    QVERIFY(grown.height() > area.height());
    QVERIFY(pixelsNear(all, grown, kPalette.color(Ink::diffAddedBg)) > pixelsNear(compact, area, kPalette.color(Ink::diffAddedBg)));
  }

  void consentBar() {
    QTemporaryDir config;
    qputenv("XDG_CONFIG_HOME", config.path().toUtf8());
    velinto::settings::DefaultsStore defaults;
    velinto::transcript::CloudConsentModel model;
    auto* bar = new velinto::transcript::views::CloudConsentBar(kPalette, model, defaults);
    Canvas window(bar);
    window.resize(760, 90);
    window.move(0, 0);
    model.ask({"r1", "Claude Sonnet 4.5 (Anthropic)", "Qwen3 8B"}, [](velinto::transcript::ConsentDecision) {});
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QTest::qWait(300);
    QImage shot = shoot(window, "transcript-consent-bar.png");
    QRect button(bar->runOnCloud()->mapTo(&window, QPoint(0, 0)), bar->runOnCloud()->size());
    QVERIFY2(pixelsNear(shot, button, kPalette.color(Ink::primaryButton)) > 200, "the primary button is not filled");
    QRect barArea(bar->mapTo(&window, QPoint(0, 0)), bar->size());
    QVERIFY2(kit::inkPixels(shot, barArea, kPalette.color(Ink::raised)) > 300, "the bar's texts are not drawn");
  }

  void cjkAndEmojiReply() {
    auto* text = new MarkdownText(kPalette, 15);
    Canvas window(text);
    window.resize(640, 460);
    window.move(0, 0);
    text->setSource(kCjkReply);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QTRY_VERIFY_WITH_TIMEOUT(!text->blocks().empty(), 5000);
    QTest::qWait(300);
    QImage shot = shoot(window, "transcript-cjk-emoji.png");
    QRect heading = rectOf(window, *text, "実装の概要");
    QVERIFY2(kit::inkPixels(shot, heading, kPalette.color(Ink::main)) > 80, "the CJK heading is not drawn");
    // Colour emoji draw in colour: some pixels of the line are far from any grey.
    QRect line = rectOf(window, *text, "👍🏽");
    int coloured = 0;
    for (int y = line.top(); y <= line.bottom(); ++y) {
      for (int x = line.left(); x <= line.right() + 20; ++x) {
        QColor c = shot.pixelColor(x, y);
        if (std::max({c.red(), c.green(), c.blue()}) - std::min({c.red(), c.green(), c.blue()}) > 80) ++coloured;
      }
    }
    QVERIFY2(coloured > 20, "the emoji are not drawn in colour");
  }
};

QTEST_MAIN(TranscriptScreenshotTest)
#include "transcript_screenshot_qtest.moc"
