// The activity log in the real window: the 1000-row cap counted as the view shows rows, trimming as
// one edit, the text the log shows for bytes, and its context menu (clear, save as).

#include <QApplication>
#include <QFile>
#include <QMenu>
#include <QPlainTextDocumentLayout>
#include <QPlainTextEdit>
#include <QTemporaryDir>
#include <QTest>
#include <QTextBlock>
#include <QTextLayout>
#include <QTimer>

#include "app/trovik_mainform.h"
#include "tests/app/app_fixtures.h"

using trovik::app::ActivityLog;
using trovik::app::TTrovik_MainForm;
using trovik::test::FakeDialogs;

// Each test gets a fresh main window from init, writes to it through AddLog or the log's own
// Append, and then compares three things: the view's text, the log's row count, and the rows Qt's
// layout gives for the same text. ViewRows and WholeRowStarts supply the independent figures, so
// the log's counting is never checked against itself. A fixed clock makes every stamp 14:05:09.
// FakeDialogs answers the save dialog and collects errors, so nothing blocks. Rows depend on font
// and viewport width, so the window has to be exposed before anything is measured.
class ActivityLogTest : public QObject {
  Q_OBJECT

 private:
  // Declared before form_, which keeps using these dialogs after its constructor, so that they
  // also outlive it if the members are destroyed without cleanup.
  std::unique_ptr<FakeDialogs> dialogs_;
  std::unique_ptr<TTrovik_MainForm> form_;
  // Belongs to the form. init sets it again for every test, and it is valid only as long as that
  // form lives.
  QPlainTextEdit* view_ = nullptr;

  ActivityLog& Log() { return form_->Log(); }
  QStringList Lines() const {
    // "a\nb\n" splits into "a", "b" and "", and the last is dropped. An empty view splits into one
    // empty string, so it gives an empty list.
    QStringList lines = view_->toPlainText().split(QLatin1Char('\n'));
    lines.removeLast();  // the empty position after the last line break
    return lines;
  }
  // Rows as the view's own layout gives them, laying every block out.
  int ViewRows() const {
    auto* layout = qobject_cast<QPlainTextDocumentLayout*>(view_->document()->documentLayout());
    int rows = 0;
    // Stops before the last block, which is the empty position after the final line break and
    // which the log doesn't count. A document with only that block gives 0 rows.
    for (QTextBlock block = view_->document()->firstBlock(); block.isValid() && block.next().isValid();
         block = block.next()) {
      // The plain text layout works lazily. Without this call, a block that was never painted
      // could report no rows.
      layout->ensureBlockLayout(block);
      rows += block.layout()->lineCount();
    }
    return rows;
  }
  int ViewRowsOf(int block_number) const {
    auto* layout = qobject_cast<QPlainTextDocumentLayout*>(view_->document()->documentLayout());
    const QTextBlock block = view_->document()->findBlockByNumber(block_number);
    layout->ensureBlockLayout(block);
    return block.layout()->lineCount();
  }
  // Where the rows of a line start when the view's document lays it out as one block.
  static std::vector<int> WholeRowStarts(const QPlainTextEdit& view, const QString& line) {
    const QTextDocument* document = view.document();
    // Uses the document's own font and text option, so wrap mode and tab stops are those of the
    // view. The result is the reference that RowStarts is compared with.
    QTextLayout whole(line, document->defaultFont());
    whole.setTextOption(document->defaultTextOption());
    std::vector<int> starts;
    whole.beginLayout();
    for (QTextLine row = whole.createLine(); row.isValid(); row = whole.createLine()) {
      row.setLeadingIncluded(true);
      // The text area is the viewport less the document margin on both sides. A width that differs
      // by a few pixels would move the breaks and make every comparison meaningless.
      row.setLineWidth(view.viewport()->width() - 2 * document->documentMargin());
      starts.push_back(row.textStart());
    }
    whole.endLayout();
    return starts;
  }
  // A line of the given length made of the parts taken in turn.
  static QString Cycle(const QStringList& parts, int length) {
    QString line;
    // Parts are added whole, so the line can run past the length: "other words " with length 1307
    // gives 109 parts, 1308 characters. At least one part must hold text, or the loop wouldn't
    // end.
    for (int i = 0; line.size() < length; ++i) line += parts[i % parts.size()];
    return line;
  }
  // A line of words long enough to wrap over the given number of rows in this view.
  QString WrappingText(int rows) {
    QString text;
    int index = 0;
    while (true) {
      // Each step adds eight characters, such as "word007 ". The text from before the step that
      // needed one row too many is returned, so it is the longest that fits.
      const QString next = text + QStringLiteral("word%1 ").arg(index++, 3, 10, QLatin1Char('0'));
      // The placeholder stamp is as long as the real one, 11 characters, because the stamp takes
      // up room in the first row.
      if (static_cast<int>(Log().RowStarts("00:00:00 : " + next).size()) > rows) break;
      text = next;
    }
    return text.trimmed();
  }
  // Each entry is short enough for one row, so Fill(n) adds n to the row count. The cap tests rely
  // on this.
  void Fill(int entries) {
    for (int i = 0; i < entries; ++i) form_->AddLog("line " + std::to_string(i));
  }

 private slots:
  void init() {
    qputenv("LC_ALL", "de_DE.UTF-8");
    dialogs_ = std::make_unique<FakeDialogs>();
    form_ = std::make_unique<TTrovik_MainForm>(*dialogs_);
    form_->SetClock([] { return QDateTime(QDate(2026, 12, 22), QTime(14, 5, 9)); });
    form_->show();
    // Until the window is exposed, the viewport may not have its final width, and rows counted
    // earlier could differ from those shown later.
    QVERIFY(QTest::qWaitForWindowExposed(form_.get()));
    view_ = form_->Log_Memo;
  }
  void cleanup() {
    // The form goes first because it still refers to the dialogs.
    form_.reset();
    dialogs_.reset();
  }

  void entriesAreStampedOnTheirFirstLineOnly() {
    form_->AddLog("12.50 EUR");
    form_->AddLog("first\r\nsecond\nthird");
    form_->AddLog("ends with a break\r\n");
    // A break at the end of an entry opens one more, empty line, and the log then adds its own
    // break. That makes 1 + 3 + 2 = 6 lines.
    QCOMPARE(Lines(), QStringList({"14:05:09 : 12.50 EUR", "14:05:09 : first", "second", "third",
                                   "14:05:09 : ends with a break", ""}));
    QCOMPARE(Log().Text(), QString("14:05:09 : 12.50 EUR\r\n14:05:09 : first\r\nsecond\r\nthird\r\n"
                                   "14:05:09 : ends with a break\r\n\r\n"));
    QCOMPARE(Log().LineCount(), 6);
  }

  void aFullLogDropsAsManyOldLinesAsTheEntryBrings() {
    Fill(1000);
    QCOMPARE(Log().LineCount(), 1000);
    QCOMPARE(Lines().first(), QString("14:05:09 : line 0"));
    form_->AddLog("one more");
    QCOMPARE(Log().LineCount(), 1000);
    QCOMPARE(Lines().first(), QString("14:05:09 : line 1"));
    form_->AddLog("three\r\nlines\r\nhere");
    QCOMPARE(Log().LineCount(), 1000);
    QCOMPARE(Lines().size(), 1000);
    QCOMPARE(Lines().first(), QString("14:05:09 : line 4"));
    QCOMPARE(Lines().last(), QString("here"));
    QCOMPARE(ViewRows(), 1000);
  }

  void trimmingAndAppendingAreOneEditOfTheView() {
    Fill(1000);
    int changes = 0;
    // The document sends this signal once per edit block, so a removal and an insertion made
    // separately would count as 2.
    connect(view_->document(), &QTextDocument::contentsChange, this, [&changes] { ++changes; });
    form_->AddLog("three\r\nlines\r\nhere");
    QCOMPARE(changes, 1);
    QCOMPARE(Log().LineCount(), 1000);
  }

  void aWrappedLineCountsEachRowAndLosesOnlyItsFirstRowAtTheTop() {
    const QString wrapped = WrappingText(4);
    form_->AddLog(wrapped.toStdString());
    QCOMPARE(Log().LineCount(), 4);
    QCOMPARE(ViewRowsOf(0), 4);
    // 4 wrapped rows and 996 single ones reach the cap exactly, so the next row must cost one at
    // the top.
    Fill(996);
    QCOMPARE(Log().LineCount(), 1000);

    const QString full = "14:05:09 : " + wrapped;
    const std::vector<int> starts = Log().RowStarts(full);
    QCOMPARE(starts.size(), std::size_t{4});
    form_->AddLog("next");
    QCOMPARE(Log().LineCount(), 1000);
    // Offsets still refer to the untrimmed line. "next" removes row 0, leaving the text from
    // starts[1]; the two rows of the next entry remove rows 1 and 2, leaving only starts[3]
    // onward.
    QCOMPARE(Lines().first(), full.mid(starts[1]));
    QCOMPARE(ViewRowsOf(0), 3);
    form_->AddLog("two\r\nmore");
    QCOMPARE(Lines().first(), full.mid(starts[3]));
    QCOMPARE(ViewRowsOf(0), 1);
    QCOMPARE(ViewRows(), 1000);
  }

  void theCountAgreesWithTheViewForMixedLines() {
    std::string entry;
    for (int i = 0; i < 300; ++i) {
      // Lengths jump between 0 and 249, so empty, short and wrapping lines alternate. For i = 7 it
      // is 259 % 250 = 9 letters followed by a tab.
      entry += std::string(static_cast<std::size_t>((i * 37) % 250), 'x');
      if (i % 3 == 0)
        entry += " and some words to break at, " + std::string(static_cast<std::size_t>(i % 40), 'y');
      if (i % 7 == 0) entry += "\ttab";
      entry += "\r\n";
    }
    form_->AddLog(entry);
    form_->AddLog(entry);
    form_->AddLog(entry);
    QCOMPARE(Log().LineCount(), ViewRows());
    QVERIFY(Log().LineCount() <= 1000);
    QVERIFY(Log().LineCount() >= 999);
  }

  void anEntryLongerThanTheCapKeepsItsLastRows() {
    Fill(10);
    std::string entry;
    for (int i = 0; i < 5000; ++i) entry += "<row n=\"" + std::to_string(i) + "\"/>\r\n";
    form_->AddLog(entry);
    QCOMPARE(Log().LineCount(), 1000);
    // The text ends with a line break, so the entry ends with an empty line.
    QCOMPARE(Lines().first(), QString("<row n=\"4001\"/>"));
    QCOMPARE(Lines().at(998), QString("<row n=\"4999\"/>"));
    QCOMPARE(Lines().last(), QString());
    QCOMPARE(ViewRows(), 1000);

    // One line of many rows, alone above the cap: its last rows stay.
    QString wrapped;
    for (int i = 0; i < 20000; ++i) wrapped += QStringLiteral("word%1 ").arg(i);
    QVERIFY(Log().RowStarts("14:05:09 : " + wrapped).size() > 1000);
    form_->AddLog(wrapped.toStdString());
    QCOMPARE(Log().LineCount(), 1000);
    // A single line remains, cut at its front to 1000 rows; all earlier lines are gone.
    QCOMPARE(Lines().size(), 1);
    QVERIFY(("14:05:09 : " + wrapped).endsWith(Lines().first()));
    QCOMPARE(ViewRows(), 1000);
  }

  void aLongLineIsLaidOutInPiecesExactlyAsWhole() {
    // Words of many lengths, tabs and an unbroken run longer than a row, over several pieces.
    QString line;
    for (int i = 0; line.size() < 60000; ++i) {
      line += QString(1 + (i * 7) % 23, QChar(u'a' + i % 26));
      line += i % 11 == 0 ? QStringLiteral("\t") : QStringLiteral(" ");
      if (i % 997 == 0) line += QString(500, QLatin1Char('#'));
    }
    const std::vector<int> expected = WholeRowStarts(*view_, line);
    // Guards the comparison: with few rows, the line might not reach the joins between pieces that
    // the test is about.
    QVERIFY(expected.size() > 500);
    QCOMPARE(Log().RowStarts(line), expected);
  }

  void theLogsFontLetsRowsOfPlainTextBeCounted() {
    // Every printable ASCII character at one advance: a row of one long word holds that many.
    const int columns = Log().PlainColumns();
    QVERIFY(columns > 0);
    const std::vector<int> starts = WholeRowStarts(*view_, QString(20000, QLatin1Char('x')));
    // With no space to break at, the word breaks exactly where the row is full, so the starts are
    // 0, columns, 2 * columns.
    QCOMPARE(starts.at(1), columns);
    QCOMPARE(starts.at(2), 2 * columns);
  }

  void rowsOfALongLineAreThoseOfLayingItOutWhole_data() {
    QTest::addColumn<QString>("line");
    QTest::addColumn<int>("width");  // of the view; 0: the window's log
    QString ascii;
    for (char16_t c = 0x20; c <= 0x7E; ++c) ascii += QChar(c);
    QString response;
    // An item is 48 to 51 characters, depending on the digits of its number, and is padded to 62.
    // Every item thus ends in a run of at least 11 spaces.
    for (int i = 0; response.size() < 70000; ++i)
      response +=
          QStringLiteral("<item n=\"%1\">SMS job accepted for delivery</item>").arg(i).leftJustified(62);
    QTest::newRow("a response of words and spaces") << response << 0;
    QTest::newRow("one word without a space") << QString(50000, QLatin1Char('x')) << 0;
    QTest::newRow("words longer than a row among short ones")
        << Cycle({"a ", QString(140, QLatin1Char('b')), " cc ", QString(89, QLatin1Char('d')), " ",
                  QString(90, QLatin1Char('e')), "  f"},
                 40000)
        << 0;
    QTest::newRow("every printable character, breaks after hyphens and slashes")
        << Cycle({ascii, " 12.50-EUR/month (net) \"quoted\" [x]{y} 100% $5 ", ascii.mid(7, 50), "--//--"},
                 45000)
        << 0;
    QTest::newRow("spaces wider than a row, across the layout's items")
        << Cycle({"word ", QString(100, QLatin1Char(' ')), "x", QString(300, QLatin1Char(' ')), "yy-zz ",
                  QString(89, QLatin1Char(' ')), QString(200, QLatin1Char('w')),
                  QString(1000, QLatin1Char(' '))},
                 45000)
        << 0;
    QTest::newRow("starting with spaces wider than a row")
        << QString(150, QLatin1Char(' ')) + Cycle({"abc ", "defgh "}, 20000) << 0;
    QTest::newRow("Latin-1 letters and signs")
        << Cycle({QString::fromUtf8(
                      "Zustellung f\u00FCr Gr\u00FC\u00DFe, \u00ABzitiert\u00BB \u00BFqu\u00E9? "),
                  QString::fromUtf8("50 \u00B0C \u00B12 \u00A7 3 \u00B4akut\u00B4 \u00A35 \u00D7 \u00F7 "),
                  QString(70, QChar(0xE9))},
                 40000)
        << 0;
    // Rows with a character that does not count among many that do.
    const QString words = Cycle({"plain words here, ", "and some-more/of them "}, 1500);
    QTest::newRow("combining accents")
        << Cycle({words, QString::fromUtf8("e\u0301t\u00E9 "), words, QString(120, QLatin1Char('k')),
                  QString::fromUtf8("a\u0308\u0301")},
                 30000)
        << 0;
    QTest::newRow("wide characters") << Cycle({words, QString::fromUtf8("\u65E5\u672C\u8A9E\u306E\u6587"),
                                               words, QString(95, QLatin1Char('q')),
                                               QString::fromUtf8("\u65E5")},
                                              30000)
                                     << 0;
    QTest::newRow("a tab, a no-break space, a soft hyphen, an emoji among plain words")
        << Cycle({words, "a\tb ", words, QString::fromUtf8("no\u00A0break "), words,
                  QString::fromUtf8("soft\u00ADhyphen "), words, QString::fromUtf8("\U0001F600 ")},
                 30000)
        << 0;
    // One turn is 1208 + 14 + 1308 + 15 = 2545 characters, so 150000 take about 59 turns, and the
    // special characters meet row ends in many ways.
    QTest::newRow("soft hyphens and no-break spaces at many places in their rows")
        << Cycle(
               {Cycle({"some words ", "to-wrap "}, 1201), QString::fromUtf8("soft\u00ADhy\u00ADphen\u00AD "),
                Cycle({"other words "}, 1307), QString::fromUtf8("no\u00A0break\u00A0\u00A0here ")},
               150000)
        << 0;
    QTest::newRow("tabs, no-break spaces, soft hyphens, emoji, mostly")
        << Cycle({"a\tb ", QString::fromUtf8("no\u00A0break "), QString::fromUtf8("soft\u00ADhy\u00ADphen "),
                  QString::fromUtf8("\U0001F600 "), QString(60, QLatin1Char('z'))},
                 30000)
        << 0;
    QTest::newRow("printable ASCII in a narrow view")
        << Cycle({ascii, "  x  ", QString(40, QLatin1Char(' '))}, 20000) << 97;
    QTest::newRow("wide characters in a narrow view")
        << Cycle({words, QString::fromUtf8("\u65E5\u672C"), QString(30, QLatin1Char('m'))}, 20000) << 97;
  }
  void rowsOfALongLineAreThoseOfLayingItOutWhole() {
    QFETCH(QString, line);
    QFETCH(int, width);
    QPlainTextEdit narrow;
    // The same font as the window's log, so that only the width differs between the two views.
    narrow.setFont(view_->font());
    narrow.setLineWrapMode(QPlainTextEdit::WidgetWidth);
    narrow.resize(width, 200);
    QPlainTextEdit& view = width > 0 ? narrow : *view_;
    if (width > 0) {
      narrow.show();
      QVERIFY(QTest::qWaitForWindowExposed(&narrow));
    }
    // A log of its own over the chosen view, declared after narrow so that it is destroyed before
    // the view it refers to.
    ActivityLog log(view);
    QVERIFY(log.PlainColumns() > 0);
    const std::vector<int> expected = WholeRowStarts(view, line);
    QVERIFY(expected.size() > 100);
    QCOMPARE(log.RowStarts(line), expected);
  }

  void separatorLinesAreAppendedWithoutTrimming() {
    Fill(1000);
    Log().Append("++++\r\n");
    QCOMPARE(Log().LineCount(), 1001);
    form_->AddLog("x");
    QCOMPARE(Log().LineCount(), 1000);
    QCOMPARE(Lines().first(), QString("14:05:09 : line 2"));
  }

  void bytesShowAsUtf8AndABadByteAsOneCharacter() {
    // The literals are split because a hex escape takes in every hex digit that follows: "\x9Fe"
    // would be read as one escape.
    form_->AddLog(
        "Gr\xC3\xBC\xC3\x9F"
        "e \xE2\x82\xAC | bad \xFF here | cut \xE2\x82 end");
    // FF gives one replacement character. E2 82, a three-byte sequence without its end, gives one
    // for each of its two bytes.
    QCOMPARE(Lines().first(),
             QString::fromUtf8("14:05:09 : Grüße € | bad \uFFFD here | cut \uFFFD\uFFFD end"));
    // A paragraph mark stays inside its line: the log's lines match the view's blocks.
    form_->AddLog(
        "a\xE2\x80\xA9"
        "b");
    // Two entries and the empty end make three blocks. The count of 3 below is of rows, all of
    // them in the first two blocks.
    QCOMPARE(view_->document()->blockCount(), 3);
    QCOMPARE(Log().LineCount(), 3);
    QCOMPARE(Log().LineCount(), ViewRows());
  }

  void clearLogEmptiesIt() {
    Fill(5);
    form_->ClearLog_Action->trigger();
    QCOMPARE(view_->toPlainText(), QString());
    // An empty log counts 0 even though the document still has one empty block, and the next entry
    // goes into that block with no blank line above it.
    QCOMPARE(Log().LineCount(), 0);
    form_->AddLog("after");
    QCOMPARE(Lines(), QStringList({"14:05:09 : after"}));
  }

  void saveLogAsWritesTheTextAsShownAndReplacesTheFile() {
    QTemporaryDir folder;
    const QString name = folder.filePath("log.txt");
    {
      // The inner scope closes the file, and so flushes it, before the log is saved over it. The
      // old content is longer than the new, so leftovers would show.
      QFile old(name);
      QVERIFY(old.open(QIODevice::WriteOnly));
      old.write("an older and much longer file content that must go entirely");
    }
    form_->AddLog("first");
    form_->AddLog("second\r\nline");
    dialogs_->save_name = name;
    form_->SaveLog_Action->trigger();
    QVERIFY(dialogs_->errors.empty());
    QFile saved(name);
    QVERIFY(saved.open(QIODevice::ReadOnly));
    QCOMPARE(saved.readAll(), QByteArray("14:05:09 : first\r\n14:05:09 : second\r\nline\r\n"));
    // Also shows that saving leaves no helper file behind in the folder.
    QCOMPARE(QDir(folder.path()).entryList(QDir::Files), QStringList({"log.txt"}));
  }

  void aFailedSaveSaysWhyAndLosesNothing() {
    QTemporaryDir folder;
    form_->AddLog("keep me");
    // The folder doesn't exist, so the file can't be created. The message must name the path, and
    // the log must keep its text.
    dialogs_->save_name = folder.filePath("no-such-folder/log.txt");
    form_->SaveLog_Action->trigger();
    QCOMPARE(dialogs_->errors.size(), std::size_t{1});
    QCOMPARE(dialogs_->errors[0].caption, QString("Trovik Test"));
    QVERIFY2(dialogs_->errors[0].text.contains(dialogs_->save_name), qPrintable(dialogs_->errors[0].text));
    QCOMPARE(Lines(), QStringList({"14:05:09 : keep me"}));
    // Cancelling the file choice does nothing.
    dialogs_->save_name.clear();
    // The empty name stands for a cancelled dialog, so the error count stays at 1.
    form_->SaveLog_Action->trigger();
    QCOMPARE(dialogs_->errors.size(), std::size_t{1});
  }

  void contextMenuOffersCopySelectAllClearAndSave() {
    form_->AddLog("something");
    QStringList texts;
    // Must be set up before the request: the menu runs its own event loop until it closes, and the
    // timer fires inside that loop.
    QTimer::singleShot(0, this, [&texts] {
      auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
      if (menu == nullptr) return;
      // Mnemonic marks and the shortcut after the tab are removed, so "&Copy\tCtrl+C" is compared
      // as "Copy".
      for (QAction* action : menu->actions())
        if (!action->isSeparator())
          texts << action->text().remove(QLatin1Char('&')).section(QLatin1Char('\t'), 0, 0);
      // Ends the menu's loop, so that the emit below returns and the checks can run.
      menu->close();
    });
    emit view_->customContextMenuRequested(QPoint(10, 10));
    QVERIFY2(texts.contains("Copy"), qPrintable(texts.join('|')));
    QVERIFY(texts.contains("Select All"));
    QVERIFY(texts.contains("Clear log"));
    QVERIFY(texts.contains(QString::fromUtf8("Save log as…")));
    QVERIFY(!texts.contains("Paste"));
  }
};

// Provides main with a QApplication and runs the private slots as tests. The moc output is
// included after the class because Q_OBJECT is used in a source file.
QTEST_MAIN(ActivityLogTest)
#include "activity_log_test.moc"
