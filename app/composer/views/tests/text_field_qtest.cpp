// The prompt field with real key and input-method events: Return and its modifiers by
// send key, a composition that keeps Return and is never overwritten, draft switches that
// clear undo, outside changes that keep the caret, height bounds, paste offered to the
// composer first, and the placeholder drawn only on an empty field.
#include "app/composer/views/composer_text_field.hpp"

#include <QApplication>
#include <QClipboard>
#include <QInputMethodEvent>
#include <QMimeData>
#include <QScrollBar>
#include <QTest>
#include <QUrl>

#include "app/qt/kit.hpp"

using velinto::composer::views::ComposerTextField;

class TextFieldTest : public QObject {
  Q_OBJECT

  struct Probe {
    int submits = 0;
    QStringList edits;
    QList<QPair<QString, QString>> left;
    QList<bool> browsed;
    bool browseAnswer = false;
    int resets = 0;
  };

  std::unique_ptr<ComposerTextField> field;
  Probe probe;

 private Q_SLOTS:
  void init() {
    probe = Probe{};
    field = std::make_unique<ComposerTextField>();
    field->resize(400, 40);
    field->onSubmit = [this] { ++probe.submits; };
    field->onTextEdited = [this](const QString& t) { probe.edits << t; };
    field->onDraftLeft = [this](const QString& id, const QString& t) { probe.left.append({id, t}); };
    field->onBrowseHistory = [this](bool older) {
      probe.browsed << older;
      return probe.browseAnswer;
    };
    field->onHistoryReset = [this] { ++probe.resets; };
    field->showDraft("W/A/-", "");
    field->show();
    QVERIFY(QTest::qWaitForWindowExposed(field.get()));
    field->setFocus();
  }

  void returnSendsAndModifiersBreakTheLine() {
    QTest::keyClicks(field.get(), "hi");
    QCOMPARE(probe.edits.last(), QString("hi"));
    QTest::keyClick(field.get(), Qt::Key_Return);
    QCOMPARE(probe.submits, 1);
    QCOMPARE(field->toPlainText(), QString("hi"));
    QTest::keyClick(field.get(), Qt::Key_Return, Qt::ShiftModifier);
    QTest::keyClick(field.get(), Qt::Key_Return, Qt::AltModifier);
    QCOMPARE(field->toPlainText(), QString("hi\n\n"));
    QTest::keyClick(field.get(), Qt::Key_Enter, Qt::KeypadModifier);
    QTest::keyClick(field.get(), Qt::Key_Return, Qt::ControlModifier);
    QCOMPARE(probe.submits, 3);

    field->setSendWithCtrlReturn(true);
    QTest::keyClick(field.get(), Qt::Key_Return);
    QCOMPARE(probe.submits, 3);
    QCOMPARE(field->toPlainText(), QString("hi\n\n\n"));
    QTest::keyClick(field.get(), Qt::Key_Return, Qt::ControlModifier);
    QCOMPARE(probe.submits, 4);
  }

  void aCompositionKeepsReturnAndIsNeverOverwritten() {
    QInputMethodEvent preedit(QStringLiteral("にほん"), {});
    QApplication::sendEvent(field.get(), &preedit);
    QVERIFY(field->composing());
    QTest::keyClick(field.get(), Qt::Key_Return);
    QCOMPARE(probe.submits, 0);
    QTest::keyClick(field.get(), Qt::Key_Up);
    QVERIFY(probe.browsed.isEmpty());
    // The composer clears the draft meanwhile: the composition stays.
    field->showDraft("W/A/-", "cleared elsewhere");
    QVERIFY(field->composing());
    QCOMPARE(field->toPlainText(), QString(""));

    QInputMethodEvent commit;
    commit.setCommitString(QStringLiteral("日本"));
    QApplication::sendEvent(field.get(), &commit);
    QVERIFY(!field->composing());
    QCOMPARE(probe.edits.last(), QString("日本"));
    QTest::keyClick(field.get(), Qt::Key_Return);
    QCOMPARE(probe.submits, 1);
  }

  void aDraftSwitchClearsUndoAndPutsTheCaretAtTheEnd() {
    QTest::keyClicks(field.get(), "first");
    QVERIFY(field->document()->isUndoAvailable());
    field->showDraft("W/B/-", "second draft");
    QCOMPARE(field->toPlainText(), QString("second draft"));
    QVERIFY(!field->document()->isUndoAvailable());
    QCOMPARE(field->textCursor().position(), 12);
    QVERIFY(probe.left.isEmpty());
    // Back to A with its stored text: nothing of B leaks.
    field->showDraft("W/A/-", "first");
    QCOMPARE(field->toPlainText(), QString("first"));
    QVERIFY(probe.resets >= 2);
  }

  void anOutsideChangeKeepsTheCaretWhereItFits() {
    field->showDraft("W/A/-", "hello world");
    QTextCursor c = field->textCursor();
    c.setPosition(8);
    field->setTextCursor(c);
    const int before = probe.edits.size();
    field->showDraft("W/A/-", "hello there, world");
    QCOMPARE(field->textCursor().position(), 8);
    field->showDraft("W/A/-", "");
    QCOMPARE(field->textCursor().position(), 0);
    QCOMPARE(probe.edits.size(), before);
  }

  void heightGrowsThenScrolls() {
    const int line = static_cast<int>(field->lineHeight());
    const int empty = field->fieldHeight();
    QVERIFY(empty >= 17 && empty <= line + 1);
    field->showDraft("W/A/-", "one\ntwo\nthree");
    QVERIFY(field->fieldHeight() >= 3 * line - 1);
    QString many;
    for (int i = 0; i < 60; ++i) many += QString("line %1\n").arg(i);
    field->showDraft("W/A/-", many);
    QCOMPARE(field->fieldHeight(), static_cast<int>(std::ceil(std::max(6.0 * line, 85.0))));
    QTRY_VERIFY(field->verticalScrollBar()->maximum() > 0);
    field->setMaximumFieldHeight(40);
    QCOMPARE(field->fieldHeight(), std::max(40, line));
    field->setMinimumLines(20);
    QCOMPARE(field->fieldHeight(), std::max(40, line));
  }

  void pasteIsOfferedToTheComposerFirst() {
    QStringList offered;
    field->onPaste = [&](const QMimeData& data) {
      offered << (data.hasUrls() ? "urls" : data.hasImage() ? "image" : "text");
      return data.hasUrls() || (data.hasImage() && !data.hasText());
    };
    auto* text = new QMimeData;
    text->setHtml("<b>bold</b> words");
    text->setText("bold words");
    QApplication::clipboard()->setMimeData(text);
    field->paste();
    QCOMPARE(field->toPlainText(), QString("bold words"));

    auto* files = new QMimeData;
    files->setUrls({QUrl::fromLocalFile("/tmp/a.png")});
    QApplication::clipboard()->setMimeData(files);
    field->paste();
    QCOMPARE(field->toPlainText(), QString("bold words"));
    QCOMPARE(offered, (QStringList{"text", "urls"}));
  }

  void arrowsBrowseOnlyWithoutModifiers() {
    field->showDraft("W/A/-", "abc");
    QTest::keyClick(field.get(), Qt::Key_Up, Qt::ShiftModifier);
    QVERIFY(probe.browsed.isEmpty());
    QTest::keyClick(field.get(), Qt::Key_Up);
    QTest::keyClick(field.get(), Qt::Key_Down);
    QCOMPARE(probe.browsed, (QList<bool>{true, false}));
    // Not browsed: the editor moves the caret as usual (Up on the only line goes to its start).
    QCOMPARE(field->textCursor().position(), 0);
  }

  void aLongDraftHoldsEditsBackButNeverLosesThem() {
    const QString big(ComposerTextField::kImmediateLimit + 10, QChar('x'));
    field->showDraft("W/A/-", big);
    field->moveCursor(QTextCursor::End);
    const int before = probe.edits.size();
    QTest::keyClicks(field.get(), "yz");
    QCOMPARE(probe.edits.size(), before);  // held back while typing goes on
    // An outside change meanwhile does not overwrite what was typed.
    field->showDraft("W/A/-", big);
    QVERIFY(field->toPlainText().endsWith("yz"));
    // Return hands the edit over before it sends.
    QTest::keyClick(field.get(), Qt::Key_Return);
    QCOMPARE(probe.edits.size(), before + 1);
    QVERIFY(probe.edits.last().endsWith("yz"));
    QCOMPARE(probe.submits, 1);
    // A draft switch hands a held edit to the draft it was typed in.
    QTest::keyClicks(field.get(), "!");
    field->showDraft("W/B/-", "other");
    QCOMPARE(probe.left.size(), 1);
    QCOMPARE(probe.left.last().first, QString("W/A/-"));
    QVERIFY(probe.left.last().second.endsWith("yz!"));
    // Typing then pausing hands it over by itself.
    field->showDraft("W/A/-", big);
    field->moveCursor(QTextCursor::End);
    QTest::keyClicks(field.get(), "q");
    QTRY_VERIFY(probe.edits.last().endsWith("q"));
  }

  void thePlaceholderShowsOnlyOnAnEmptyField() {
    field->setPrompt("Message Tavrel…");
    QCOMPARE(field->accessibleName(), QString("Message Tavrel…"));
    const QColor canvas = field->palette().color(QPalette::Window);
    auto ink = [&] {
      QImage shot = field->grab().toImage();
      return velinto::qt::kit::inkPixels(shot, shot.rect(), canvas);
    };
    const int empty = ink();
    QVERIFY2(empty > 30, qPrintable(QString::number(empty)));
    QInputMethodEvent preedit(QStringLiteral("x"), {});
    QApplication::sendEvent(field.get(), &preedit);
    QVERIFY(ink() < empty);
  }
};

QTEST_MAIN(TextFieldTest)
#include "text_field_qtest.moc"
