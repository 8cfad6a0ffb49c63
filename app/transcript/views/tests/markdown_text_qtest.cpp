// MarkdownText on the offscreen platform: what shows before, after and instead of a parse,
// how a streaming text is parsed, which blocks keep their layout, and what the formats of
// headings, links, code and tables read back as.
#include "app/transcript/views/category_ink.hpp"
#include "app/transcript/views/markdown_blocks.hpp"
#include "app/transcript/views/markdown_text.hpp"

#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QSignalSpy>
#include <QTest>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextFragment>
#include <QTextTable>

#include <atomic>
#include <thread>

#include "base/cancel.hpp"

using velinto::qt::Ink;
using velinto::qt::WorkspacePalette;
using velinto::transcript::ChatMarkdown;
using velinto::transcript::views::MarkdownText;
using velinto::transcript::views::ProseView;

namespace {

// The documents a MarkdownText shows, in stacking order (the plain view first).
std::vector<QTextDocument*> documentsOf(MarkdownText& text) {
  std::vector<QTextDocument*> docs;
  for (auto* view : text.findChildren<ProseView*>()) {
    if (view->isVisibleTo(&text)) docs.push_back(view->document());
  }
  return docs;
}

QString allText(MarkdownText& text) {
  QString s;
  for (auto* doc : documentsOf(text)) s += doc->toPlainText() + "\n";
  return s;
}

// The character format at the first occurrence of `needle` in any shown document.
std::optional<QTextCharFormat> formatAt(MarkdownText& text, const QString& needle) {
  for (auto* doc : documentsOf(text)) {
    QTextCursor c = doc->find(needle);
    if (!c.isNull()) {
      c.setPosition(c.selectionStart() + 1);
      return c.charFormat();
    }
  }
  return std::nullopt;
}

QLabel* errorLineOf(MarkdownText& text) {
  for (auto* label : text.findChildren<QLabel*>()) {
    if (label->text().startsWith("Markdown: ")) return label;
  }
  return nullptr;
}

bool waitParsed(MarkdownText& text, int applied) {
  QSignalSpy spy(&text, &MarkdownText::parseApplied);
  for (int i = 0; i < 100 && spy.count() < applied; ++i) spy.wait(50);
  return spy.count() >= applied;
}

const WorkspacePalette kPalette{.dark = false};

}  // namespace

class MarkdownTextTest : public QObject {
  Q_OBJECT
 private Q_SLOTS:
  void plainTextUntilTheFirstParseEnds() {
    std::atomic<bool> release{false};
    MarkdownText text(kPalette, 15);
    text.setParser([&](std::string_view s, const base::CancelToken* t) {
      while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(2));
      return ChatMarkdown::blocks(s, t);
    });
    text.resize(500, 300);
    text.setSource("# Title\n\n**bold** text");
    QTest::qWait(50);
    QCOMPARE(documentsOf(text).size(), size_t(1));
    QCOMPARE(documentsOf(text)[0]->toPlainText(), QString("# Title\n\n**bold** text"));
    auto f = formatAt(text, "Title");
    QVERIFY(f);
    QCOMPARE(f->foreground().color(), kPalette.color(Ink::bodyText));
    release = true;
    QTRY_COMPARE(text.blocks().size(), size_t(2));
    QVERIFY(allText(text).contains("bold text"));
    QVERIFY(!allText(text).contains("**"));
  }

  void emptySourceShowsNothingAndNoError() {
    MarkdownText text(kPalette);
    text.setSource("");
    QVERIFY(waitParsed(text, 1));
    QVERIFY(text.blocks().empty());
    QVERIFY(!text.parsingError());
    QCOMPARE(errorLineOf(text), nullptr);
  }

  void aFailedParseShowsThePlainTextAndTheError() {
    MarkdownText text(kPalette);
    text.setParser([](std::string_view, const base::CancelToken*) -> std::vector<ChatMarkdown::Block> {
      throw ChatMarkdown::ParseError("unexpected end of table");
    });
    text.setSource("| a |\n|---");
    QVERIFY(waitParsed(text, 1));
    QLabel* line = errorLineOf(text);
    QVERIFY(line);
    QVERIFY(line->isVisibleTo(&text));
    QCOMPARE(line->text(), QString("Markdown: unexpected end of table"));
    QCOMPARE(allText(text).trimmed(), QString("| a |\n|---"));
    QCOMPARE(line->palette().color(QPalette::WindowText), kPalette.color(Ink::error));

    // After a failure no blocks show, so the next parse starts at once and clears the line.
    text.setParser({});
    const int before = text.parsesStarted();
    text.setSource("fixed *now*");
    QCOMPARE(text.parsesStarted(), before + 1);
    QVERIFY(waitParsed(text, 1));
    QVERIFY(!text.parsingError());
    QVERIFY(!errorLineOf(text) || !errorLineOf(text)->isVisibleTo(&text));
    QVERIFY(allText(text).contains("fixed now"));
  }

  // A reply streaming at 50 deltas a second while blocks show: one parse once it is quiet.
  void streamingIsCoalescedUntilQuiet() {
    MarkdownText text(kPalette);
    text.resize(600, 400);
    std::string reply = "Streaming reply:\n\n";
    text.setSource(reply);
    QVERIFY(waitParsed(text, 1));
    QCOMPARE(text.parsesStarted(), 1);
    // A burst of deltas with no quiet between them: no parse until 150 ms pass, then one.
    for (int i = 0; i < 25; ++i) {
      reply += "word" + std::to_string(i) + " ";
      text.setSource(reply);
    }
    QCOMPARE(text.parsesStarted(), 1);
    QTRY_VERIFY(allText(text).contains("word24"));
    QCOMPARE(text.parsesStarted(), 2);
    // Deltas 20 ms apart: far fewer parses than deltas, even on a busy machine.
    for (int i = 0; i < 25; ++i) {
      reply += "more" + std::to_string(i) + " ";
      text.setSource(reply);
      QTest::qWait(20);
    }
    QTRY_VERIFY(allText(text).contains("more24"));
    QVERIFY2(text.parsesStarted() <= 2 + 8, "the deltas were not coalesced");
  }

  void unchangedBlocksKeepTheirLayout() {
    MarkdownText text(kPalette);
    text.resize(600, 600);
    text.show();
    const std::string head = "# Title\n\nFirst paragraph stays.\n\n```cpp\nint x = 1;\n```\n\nTail";
    text.setSource(head);
    QVERIFY(waitParsed(text, 1));
    auto views = text.findChildren<ProseView*>();
    QTextDocument* prose = views.at(1)->document();
    QCOMPARE(prose->toPlainText(), QString("Title\nFirst paragraph stays."));
    QTextLayout* firstLayout = prose->firstBlock().layout();
    const int lines = firstLayout->lineCount();
    QVERIFY(lines > 0);
    const auto kept = text.findChildren<ProseView*>();

    text.setSource(head + " grows longer\n\nand a new paragraph");
    QVERIFY(waitParsed(text, 1));
    QCOMPARE(text.findChildren<ProseView*>().mid(0, kept.size()), kept);
    QCOMPARE(prose->firstBlock().layout(), firstLayout);
    QCOMPARE(prose->firstBlock().layout()->lineCount(), lines);
    QVERIFY(allText(text).contains("Tail grows longer\nand a new paragraph"));
  }

  void formatsReadBack() {
    MarkdownText text(kPalette, 15);
    text.resize(700, 800);
    text.setSource(
        "# Heading **strong**\n\nSee [site](https://example.org), [bad](javascript:alert(1)), `code` and *em*.\n\n"
        "| Name | Size |\n|---|---|\n| a.txt | 12 |\n| b.txt | 3 |\n\n<img src=\"http://127.0.0.1:9/x.png\"> <b>raw</b>");
    QVERIFY(waitParsed(text, 1));

    auto heading = formatAt(text, "Heading");
    QVERIFY(heading);
    QCOMPARE(heading->font().weight(), QFont::Bold);
    QCOMPARE(heading->foreground().color(), kPalette.color(Ink::rowHeading));
    QCOMPARE(heading->font().pointSizeF(), 17.5 * 0.75);
    QCOMPARE(formatAt(text, "strong")->font().weight(), QFont::DemiBold);

    auto link = formatAt(text, "site");
    QVERIFY(link->isAnchor());
    QCOMPARE(link->anchorHref(), QString("https://example.org"));
    QCOMPARE(link->foreground().color(), kPalette.color(Ink::accentInk));
    QVERIFY(link->fontUnderline());
    auto bad = formatAt(text, "bad");
    QVERIFY(!bad->isAnchor());
    QCOMPARE(bad->foreground().color(), kPalette.color(Ink::bodyText));

    auto code = formatAt(text, "code");
    QVERIFY(code->font().fixedPitch());
    QCOMPARE(code->foreground().color(), kPalette.color(Ink::accentInk));
    QCOMPARE(code->background().color().alpha(), qRound(0.24 * 255));
    QVERIFY(formatAt(text, "em")->font().italic());

    QTextTable* table = nullptr;
    for (auto* doc : documentsOf(text)) {
      for (QTextFrame* f : doc->rootFrame()->childFrames()) {
        if (auto* t = qobject_cast<QTextTable*>(f)) table = t;
      }
    }
    QVERIFY(table);
    QCOMPARE(table->rows(), 3);
    QCOMPARE(table->columns(), 2);
    QCOMPARE(table->cellAt(0, 1).firstCursorPosition().block().text(), QString("Size"));
    QCOMPARE(table->cellAt(2, 0).firstCursorPosition().block().text(), QString("b.txt"));
    QCOMPARE(formatAt(text, "Name")->font().weight(), QFont::DemiBold);
    QCOMPARE(formatAt(text, "a.txt")->font().weight(), QFont::Normal);
    QCOMPARE(formatAt(text, "a.txt")->font().pointSizeF(), 14 * 0.75);

    // Raw HTML is text: no image is placed and nothing is loaded.
    QVERIFY(allText(text).contains("<img src=\"http://127.0.0.1:9/x.png\"> <b>raw</b>"));
    for (auto* doc : documentsOf(text)) {
      for (QTextBlock b = doc->begin(); b != doc->end(); b = b.next()) {
        for (auto it = b.begin(); !it.atEnd(); ++it) QVERIFY(!it.fragment().charFormat().isImageFormat());
      }
    }
  }

  // Keys: Tab reaches a live link, Return opens it; a javascript: link is never reached.
  void linksOpenOnReturnOnlyForAllowedSchemes() {
    MarkdownText text(kPalette);
    QStringList opened;
    text.setLinkOpener([&](const QString& t) { opened << t; });
    text.resize(500, 200);
    text.setSource("[evil](javascript:alert(1)) then [mail](mailto:team@example.org)");
    QVERIFY(waitParsed(text, 1));
    text.show();
    QVERIFY(QTest::qWaitForWindowExposed(&text));
    ProseView* view = nullptr;
    for (auto* v : text.findChildren<ProseView*>()) {
      if (v->isVisibleTo(&text)) view = v;
    }
    QVERIFY(view);
    view->setFocus();
    QTest::keyClick(view, Qt::Key_Tab);
    QTest::keyClick(view, Qt::Key_Return);
    QTest::keyClick(view, Qt::Key_Tab);
    QTest::keyClick(view, Qt::Key_Return);
    QCOMPARE(opened, QStringList{"mailto:team@example.org"});
  }

  void categoryInks() {
    using velinto::transcript::ActionCategory;
    using velinto::transcript::views::categoryForeground;
    for (bool dark : {false, true}) {
      const WorkspacePalette p{.dark = dark};
      QCOMPARE(categoryForeground(ActionCategory::media, p), categoryForeground(ActionCategory::read, p));
      QCOMPARE(categoryForeground(ActionCategory::agent, p), QColor(131, 174, 145));
    }
    QCOMPARE(categoryForeground(ActionCategory::shell, WorkspacePalette{.dark = false}), QColor(150, 127, 95));
    QCOMPARE(categoryForeground(ActionCategory::search, WorkspacePalette{.dark = true}), QColor(126, 179, 232));
  }

  void hostileTextStaysResponsive() {
    std::string table = "|a|b|c|d|e|f|g|h|i|j|\n|-|-|-|-|-|-|-|-|-|-|\n";
    for (int r = 0; r < 10000; ++r) table += "|1|2|3|4|5|6|7|8|9|0|\n";
    std::string nested;
    for (int i = 0; i < 2000; ++i) nested += "> ";
    nested += "deep";
    for (const std::string* source : {&table, &nested}) {
      MarkdownText text(kPalette);
      text.resize(600, 400);
      QElapsedTimer timer;
      timer.start();
      text.setSource(*source);
      QVERIFY(waitParsed(text, 1));
      text.show();
      QCoreApplication::processEvents();
      QVERIFY2(timer.elapsed() < 8000, "drawing took too long");
      if (source == &table) QVERIFY(allText(text).contains("\u2026 9,801 more rows"));
    }
  }
};

QTEST_MAIN(MarkdownTextTest)
#include "markdown_text_qtest.moc"
