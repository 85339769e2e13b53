// GET and SEND in the real window against a gateway on loopback: what reaches the gateway, what the
// log and the status field show, every kind of failure, the credential prompt, and the password that
// stays out of the log.

#include <QApplication>
#include <QCheckBox>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>

#include "app/trovik_mainform.h"
#include "soap/trace_text.h"
#include "tests/app/app_fixtures.h"

using trovik::app::TTrovik_MainForm;
using trovik::test::ElementText;
using trovik::test::FakeDialogs;
using trovik::test::Gateway;

namespace {
// Matches the clock that MakeForm pins to 14:05:09. A test that sets another clock can't compare
// whole entries with this prefix and has to look at the end of the line instead.
const QString kStamp = QStringLiteral("14:05:09 : ");
// The rule of 52 characters that opens a trace block; kMinus closes it. Counting both in the log
// shows how many blocks were written and that each was finished.
const QString kPlus = QString(52, QLatin1Char('+'));
const QString kMinus = QString(52, QLatin1Char('-'));
// Typed into the form and expected unmasked at the gateway; finding it anywhere in the log fails a
// test.
const QString kPassword = QStringLiteral("S3cr3t-Pa55");
}  // namespace

// Drives the real main window with synthetic keys and clicks. Qt Test calls init and cleanup
// around each test function and each data row, so every row starts with a new gateway, new dialogs
// and an empty log. A test sets the gateway's answer first, then clicks, then reads the posts, the
// log and the status panel.
class ActionsTest : public QObject {
  Q_OBJECT

 private:
  // Members are destroyed in reverse order, so the form, which is given a reference to the dialogs
  // and talks to the gateway, goes first even without cleanup.
  std::unique_ptr<Gateway> gateway_;
  std::unique_ptr<FakeDialogs> dialogs_;
  std::unique_ptr<TTrovik_MainForm> form_;

  // The log text ends in a line break, so the split yields one empty string too many: "a\nb\n"
  // gives "a", "b" and "", and the last is dropped. An empty log gives an empty list, on which
  // last() must not be called.
  QStringList Lines() const {
    QStringList lines = form_->Log_Memo->toPlainText().split(QLatin1Char('\n'));
    lines.removeLast();
    return lines;
  }
  // Keystrokes are added to what the control already holds, so a test that types into the same
  // field twice has to clear it in between.
  void Type(QWidget* control, const QString& text) {
    control->setFocus();
    QTest::keyClicks(control, text);
  }
  // The click is delivered synchronously: the button's handler, and with it the whole SOAP call,
  // has finished when this returns. That is why tests can read the log on the next line, and why
  // anything to be observed during a call has to be set up before the click.
  void Click(QWidget* button) { QTest::mouseClick(button, Qt::LeftButton); }
  void TypeAccount() {
    Type(form_->User_Edit, "anna");
    Type(form_->Pw_Edit, kPassword);
  }
  // The last stamped line: where the last entry begins (a failure's message may run over several lines).
  QString LastEntry() const {
    // Searches backwards for the stamp, because the last line of the log may be the tail of a
    // message that runs over several lines. Without any stamped line the result is empty, which
    // fails the callers' comparisons.
    const QStringList lines = Lines();
    for (auto line = lines.rbegin(); line != lines.rend(); ++line)
      if (line->startsWith(kStamp)) return *line;
    return {};
  }
  QString PanelText() const { return form_->Status_Panel->text(); }
  // Reads the palette role that a label draws its text with, so this is the text colour and not
  // the background.
  QColor PanelColour() const { return form_->Status_Panel->palette().color(QPalette::WindowText); }

  // A caller that replaces the window resets form_ first: the assignment below destroys the old
  // form only after the new one has been built, so two windows would otherwise exist for a moment.
  void MakeForm(trovik::soap::RIOConfig config) {
    form_ = std::make_unique<TTrovik_MainForm>(*dialogs_, std::move(config));
    // A fixed time makes the log stamps and the send date predictable.
    form_->SetClock([] { return QDateTime(QDate(2026, 12, 21), QTime(14, 5, 9)); });
    form_->show();
    QVERIFY(QTest::qWaitForWindowExposed(form_.get()));
  }

 private slots:
  void init() {
    // Set before the form is built, and again for every row, because the send date follows the
    // locale and one test switches it to en_US.
    qputenv("LC_ALL", "de_DE.UTF-8");
    gateway_ = std::make_unique<Gateway>();
    dialogs_ = std::make_unique<FakeDialogs>();
    MakeForm(gateway_->Config());
  }
  void cleanup() {
    // The form goes before the dialogs and the gateway that it works with.
    form_.reset();
    dialogs_.reset();
    gateway_.reset();
  }

  // The word "error" anywhere in the answer, in any case, turns the panel red and reduces its text
  // to "ERROR"; "TERRORS" counts too. Any other answer, the empty one included, is shown unchanged
  // in green.
  void balanceColourAndLog_data() {
    QTest::addColumn<QString>("result");
    QTest::addColumn<QString>("panel");
    QTest::addColumn<QColor>("colour");
    QTest::newRow("amount") << "12.50"
                            << "12.50" << QColor(0, 255, 0);
    QTest::newRow("empty") << ""
                           << "" << QColor(0, 255, 0);
    QTest::newRow("lower case") << "error: unknown user"
                                << "ERROR" << QColor(255, 0, 0);
    QTest::newRow("mixed case") << "Account Error 17"
                                << "ERROR" << QColor(255, 0, 0);
    QTest::newRow("inside a word") << "TERRORS"
                                   << "ERROR" << QColor(255, 0, 0);
    QTest::newRow("markup stays text") << "<b>7</b>"
                                       << "<b>7</b>" << QColor(0, 255, 0);
  }
  void balanceColourAndLog() {
    QFETCH(QString, result);
    QFETCH(QString, panel);
    QFETCH(QColor, colour);
    gateway_->ReturnResult(result.toStdString());
    TypeAccount();
    Click(form_->Test_Button);
    QCOMPARE(PanelText(), panel);
    QCOMPARE(PanelColour(), colour);
    // The log keeps the answer as it came, even where the panel shows only "ERROR".
    QCOMPARE(Lines().last(), kStamp + result);
  }

  // What the panel shows of a balance wider than itself: its beginning, cut at the end, and the whole
  // text as the tooltip. Two long texts that differ only in their first characters must look different;
  // two that differ only in their last characters alike.
  void aLongBalanceIsCutAtItsEndAndShownWholeAsTheTooltip() {
    const QString dots(60, QLatin1Char('.'));
    // Compares pixels, because text() returns the whole string whether or not the label cuts it
    // when painting.
    auto panel_image = [&](const QString& result) {
      gateway_->ReturnResult(result.toStdString());
      Click(form_->Test_Button);
      return form_->Status_Panel->grab().toImage();
    };
    TypeAccount();
    const QImage start_w = panel_image("WWWW" + dots + "EUR");
    const QImage start_dots = panel_image("...." + dots + "EUR");
    const QImage end_changed = panel_image("WWWW" + dots + "USD");
    QVERIFY(start_w != start_dots);
    QVERIFY(start_w == end_changed);
    QCOMPARE(PanelText(), "WWWW" + dots + "USD");
    QCOMPARE(form_->Status_Panel->toolTip(), "WWWW" + dots + "USD");
    // A balance that fits needs no tooltip.
    panel_image("12.50");
    QCOMPARE(form_->Status_Panel->toolTip(), QString());
  }

  void oneCallTracesRequestAndResponseInOrderWithThePasswordMasked() {
    gateway_->ReturnResult("12.50");
    TypeAccount();
    Click(form_->Test_Button);

    const auto posts = gateway_->Posts();
    QCOMPARE(posts.size(), std::size_t{1});
    // The gateway must get the real password; masking concerns the log alone.
    QCOMPARE(ElementText(posts[0].body, "Password").value_or("?"), kPassword.toStdString());
    QCOMPARE(ElementText(posts[0].body, "User").value_or("?"), std::string("anna"));

    const QStringList lines = Lines();
    QCOMPARE(lines.first(), kPlus);
    QCOMPARE(lines.at(1), kStamp + "SOAP-Request");
    // The expected trace is built from the body that actually arrived, passed through the same
    // masking function. The check at the end, that the plain password is absent, doesn't depend on
    // that function.
    const QString request = QString::fromStdString(trovik::soap::MaskPasswords(posts[0].body));
    // "\r\n" has to stand first among the alternatives, otherwise a CR LF pair would count as two
    // line breaks and the offsets below would be off.
    const int request_lines = int(request.split(QRegularExpression("\r\n|\r|\n")).size());
    QCOMPARE(lines.mid(2, request_lines).join("\n"),
             request.split(QRegularExpression("\r\n|\r|\n")).join("\n"));
    // Walks the log line by line from the end of the request text. With a request of one line, at
    // starts at 3, seven lines follow, and the final comparison expects 10 lines in total, so an
    // extra line anywhere makes the test fail.
    int at = 2 + request_lines;
    QCOMPARE(lines.at(at++), kMinus);
    QCOMPARE(lines.at(at++), kPlus);
    QCOMPARE(lines.at(at++), kStamp + "SOAP-Response");
    QCOMPARE(lines.at(at++), QString::fromStdString(trovik::test::ResultEnvelope("QueryBalance2", "12.50")));
    // The response block has an empty line before its closing rule; the request block has none.
    QCOMPARE(lines.at(at++), QString());
    QCOMPARE(lines.at(at++), kMinus);
    QCOMPARE(lines.at(at++), kStamp + "12.50");
    QCOMPARE(at, lines.size());

    const QString log = form_->Log_Memo->toPlainText();
    QVERIFY(log.contains("<Password xsi:type=\"xsd:string\">********</Password>") ||
            log.contains(">********</"));
    QVERIFY(!log.contains(kPassword));
  }

  void twoPressesFetchTheWsdlOnceAndShareOneConnection() {
    gateway_->ReturnResult("3.00");
    TypeAccount();
    Click(form_->Test_Button);
    Click(form_->Test_Button);
    // The second press reuses the WSDL read by the first, so two posts go with a single GET.
    QCOMPARE(gateway_->Gets(), 1);
    const auto posts = gateway_->Posts();
    QCOMPARE(posts.size(), std::size_t{2});
    // Equal connection values mean that the second post came over the connection the first one had
    // opened.
    QCOMPARE(posts[0].connection, posts[1].connection);
    QVERIFY(form_->Rio().IsConnected());
  }

  void responseLinesAsTheLogShowsThem_data() {
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QStringList>("shown");
    QTest::newRow("LF alone") << QByteArray("<a>\n<b/>\n</a>") << QStringList({"<a>", "<b/>", "</a>"});
    // Only CR LF is one line break. In the order LF CR each ends a line of its own, which leaves
    // an empty line between them.
    QTest::newRow("LF CR is two") << QByteArray("<a>\n\r</a>") << QStringList({"<a>", "", "</a>"});
    // The length is given because the constructor would otherwise stop at the NUL: 4 bytes of
    // "<a/>", the NUL and 9 bytes of "<hidden/>" make 14. The log shows nothing from the NUL on.
    QTest::newRow("NUL ends") << QByteArray("<a/>\0<hidden/>", 14) << QStringList({"<a/>"});
    QTest::newRow("empty") << QByteArray() << QStringList();
    // 0xFF can't occur in UTF-8, so the trace shows the replacement character in its place.
    QTest::newRow("bad byte") << QByteArray("<a>\xff</a>")
                              << QStringList({QString::fromUtf8("<a>\uFFFD</a>")});
  }
  void responseLinesAsTheLogShowsThem() {
    QFETCH(QByteArray, body);
    QFETCH(QStringList, shown);
    gateway_->ReturnRaw(200, "OK", "text/xml", body.toStdString());
    TypeAccount();
    Click(form_->Test_Button);
    QStringList lines = Lines();
    const int response = int(lines.indexOf(kStamp + "SOAP-Response"));
    // indexOf gives -1 when the entry is missing. Index 0 can't be right either, since the request
    // block comes first.
    QVERIFY(response > 0);
    // The shown lines are followed by an empty line and the closing rule. For the empty body shown
    // has size 0, so these stand at response + 1 and response + 2.
    QCOMPARE(lines.mid(response + 1, shown.size()), shown);
    QCOMPARE(lines.at(response + 1 + int(shown.size())), QString());
    QCOMPARE(lines.at(response + 2 + int(shown.size())), kMinus);
    // None of these answers is a SOAP response: the call fails after both blocks.
    QVERIFY2(LastEntry().startsWith(kStamp + "General Error -"), qPrintable(lines.join("\n")));
  }

  // An answer in an 8-bit charset reads in the trace as it reads in the result: in the charset that its
  // XML declaration or, without one, its Content-Type names.
  void anAnswerIsTracedInTheCharsetItDeclares_data() {
    QTest::addColumn<QString>("content_type");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("line");
    QTest::addColumn<QString>("entry");
    // The literal is split after \xDF because a hex escape takes every hex digit that follows, and
    // the "e" of the word would become part of it.
    const std::string latin1_envelope =
        "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><soap:Envelope "
        "xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\"><soap:Body><NS1:QueryBalance2Response "
        "xmlns:NS1=\"urn:x\"><return>Gr\xFC\xDF"
        "e</return></NS1:QueryBalance2Response></soap:Body></soap:Envelope>";
    // The two sources disagree on purpose: the header says utf-8, the XML declaration ISO-8859-1,
    // and the declaration has to win. fromLatin1 maps each byte to the code point of the same
    // value, which gives the expected line.
    QTest::newRow("XML declaration") << "text/xml; charset=utf-8"
                                     << QByteArray::fromStdString(latin1_envelope)
                                     << QString::fromLatin1(latin1_envelope.c_str())
                                     << kStamp + QString::fromUtf8("Grüße");
    QTest::newRow("Content-Type") << "text/html; charset=iso-8859-1"
                                  << QByteArray(
                                         "<html>Gr\xF6\xDF"
                                         "e</html>")
                                  << QString::fromUtf8("<html>Größe</html>") << QString();
    // In windows-1252 the byte 0x80 is the euro sign, while 0x81 has no character assigned and
    // becomes U+FFFD.
    QTest::newRow("an undefined byte")
        << "text/html; charset=windows-1252" << QByteArray("<html>\x80\x81</html>")
        << QString::fromUtf8("<html>€\uFFFD</html>") << QString();
  }
  void anAnswerIsTracedInTheCharsetItDeclares() {
    QFETCH(QString, content_type);
    QFETCH(QByteArray, body);
    QFETCH(QString, line);
    QFETCH(QString, entry);
    gateway_->ReturnRaw(200, "OK", content_type.toStdString(), body.toStdString());
    TypeAccount();
    Click(form_->Test_Button);
    const QStringList lines = Lines();
    const int response = int(lines.indexOf(kStamp + "SOAP-Response"));
    QVERIFY(response > 0);
    QCOMPARE(lines.at(response + 1), line);
    // An empty entry marks the rows whose HTML answer is no SOAP result; for them only the traced
    // line is compared.
    if (!entry.isEmpty()) QCOMPARE(LastEntry(), entry);
  }

  // trace_blocks says how far the call got: 2 when request and response were both traced, 1 when
  // only the request was, 0 when the WSDL couldn't be fetched and so no request was made.
  void everyFailureEndsInItsGeneralErrorEntry_data() {
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("message");
    QTest::addColumn<int>("trace_blocks");
    QTest::newRow("soap fault") << 0 << "General Error -Unknown account anna" << 2;
    QTest::newRow("not xml") << 1 << "General Error -" << 2;
    QTest::newRow("http status") << 2 << "General Error -" << 1;
    QTest::newRow("unreachable gateway") << 3 << "General Error -" << 0;
    // A broken answer quoted in the failure, echoing the password; a WSDL location holding one.
    QTest::newRow("not xml, password echoed") << 4 << "General Error -" << 2;
    QTest::newRow("password in the WSDL location") << 5 << "General Error -" << 0;
  }
  void everyFailureEndsInItsGeneralErrorEntry() {
    QFETCH(int, kind);
    QFETCH(QString, message);
    QFETCH(int, trace_blocks);
    // Declared outside the switch so that it lives until the clicks at the end of the function.
    const trovik::test::ClosedPort closed;
    switch (kind) {
      case 0:
        gateway_->ReturnRaw(500, "Internal Server Error", "text/xml",
                            trovik::test::FaultEnvelope("Unknown account anna"));
        break;
      case 1:
        gateway_->ReturnRaw(200, "OK", "text/xml", "this is not XML");
        break;
      case 2:
        gateway_->ReturnRaw(404, "Not Found", "text/html", "<html>gone</html>");
        break;
      case 3:
      case 5: {
        trovik::soap::RIOConfig config = gateway_->Config();
        config.wsdl_location = closed.Url("/send.asmx?WSDL");
        if (kind == 5) config.wsdl_location.insert(7, "anna:" + kPassword.toStdString() + "@");
        // The configuration is handed over at construction, so a changed one needs a new window.
        form_.reset();
        MakeForm(config);
        break;
      }
      case 4:
        // The attribute without a value makes the answer malformed. The line break puts the
        // password on the second line, so a message quoting the answer must be masked beyond its
        // first line.
        gateway_->ReturnRaw(200, "OK", "text/xml",
                            "<r>\n<Password>" + kPassword.toStdString() + "</Password><unclosed a=>");
        break;
    }
    // GET and SEND must fail in the same way, so both run against the same broken gateway.
    for (QPushButton* button : {form_->Test_Button, form_->Send_Button}) {
      // Both the visible memo and the log behind it are emptied, so that the second button's
      // blocks are counted from zero.
      form_->Log_Memo->clear();
      form_->Log().Clear();
      TypeAccount();
      Click(button);
      const QStringList lines = Lines();
      QVERIFY2(LastEntry().startsWith(kStamp + message), qPrintable(lines.join("\n")));
      // "General Error -" has 15 characters, so the entry must carry some text after it. This
      // matters for the rows whose expected message is only that prefix.
      QVERIFY(LastEntry().size() > kStamp.size() + 15);
      QCOMPARE(int(lines.count(kPlus)), trace_blocks);
      QCOMPARE(int(lines.count(kMinus)), trace_blocks);
      QCOMPARE(lines.contains(kStamp + "SOAP-Response"), trace_blocks == 2);
      QVERIFY2(!form_->Log_Memo->toPlainText().contains(kPassword),
               qPrintable(form_->Log_Memo->toPlainText()));
      // TypeAccount adds to the fields, so the second round would otherwise send the name and
      // password doubled.
      form_->User_Edit->clear();
      form_->Pw_Edit->clear();
    }
    // The balance light shows the failure of GET; SEND leaves it alone.
    QCOMPARE(PanelText(), QString("ERROR"));
    QCOMPARE(PanelColour(), QColor(255, 0, 0));
  }

  void simpleSendPassesRecipientsOnePerLine() {
    gateway_->ReturnResult("OK 2");
    TypeAccount();
    form_->Rec_Memo->setPlainText("+4917012345, +4917098765,");
    form_->Msg_Memo->setPlainText(QString::fromUtf8("Hallo Welt\nzweite Zeile €"));
    form_->Simple_CB->setChecked(true);
    Click(form_->Send_Button);

    const auto posts = gateway_->Posts();
    QCOMPARE(posts.size(), std::size_t{1});
    const std::string& body = posts[0].body;
    QVERIFY(posts[0].Header("SOAPAction").value_or("").find("SendSimpleSMS") != std::string::npos);
    QCOMPARE(ElementText(body, "User").value_or("?"), std::string("anna"));
    QCOMPARE(ElementText(body, "Password").value_or("?"), kPassword.toStdString());
    // Each comma becomes a CR LF and everything else stays: the blank after the first comma is
    // kept, and the trailing comma leaves a break at the end.
    QCOMPARE(ElementText(body, "Recipient").value_or("?"), std::string("+4917012345\r\n +4917098765\r\n"));
    // Line breaks in the message go out as CR LF, though the memo holds a single LF.
    QCOMPARE(ElementText(body, "SMSText").value_or("?"), std::string("Hallo Welt\r\nzweite Zeile €"));
    // The simple operation carries no caption element at all, not an empty one.
    QVERIFY(!ElementText(body, "Caption"));
    QCOMPARE(Lines().last(), kStamp + ">>>>> send simple SMS : OK 2");
    QCOMPARE(PanelText(), QString("n/a"));
  }

  void fullSendCarriesCaptionSenderTypeAndSendDate_data() {
    QTest::addColumn<QTime>("time");
    QTest::addColumn<QString>("locale");
    QTest::addColumn<QString>("send_date");
    QTest::newRow("german") << QTime(14, 5, 9) << "de_DE.UTF-8"
                            << "21.12.2026 14:05:09";
    QTest::newRow("us") << QTime(14, 5, 9) << "en_US.UTF-8"
                        << "12/21/2026 2:05:09 PM";
    // With hour, minute and second all zero the date stands alone. The 400 milliseconds show that
    // a fraction of a second doesn't bring the time back.
    QTest::newRow("just after midnight") << QTime(0, 0, 0, 400) << "de_DE.UTF-8"
                                         << "21.12.2026";
  }
  void fullSendCarriesCaptionSenderTypeAndSendDate() {
    QFETCH(QTime, time);
    QFETCH(QString, locale);
    QFETCH(QString, send_date);
    qputenv("LC_ALL", locale.toLatin1());
    // Changing the environment variable alone doesn't tell a window that already exists. The event
    // is sent directly, so the form has handled it before the next line runs.
    QEvent change(QEvent::LocaleChange);
    QApplication::sendEvent(form_.get(), &change);
    // Replaces the pinned clock for this row, so the stamp may differ from kStamp and the log is
    // checked by the end of its line.
    form_->SetClock([time] { return QDateTime(QDate(2026, 12, 21), time); });
    gateway_->ReturnResult("ERROR 3: no credit");
    TypeAccount();
    Type(form_->Caption_Edit, "News");
    Type(form_->Sender_Edit, "Mr. Test");
    Type(form_->Rec_Memo, "+491");
    Type(form_->Msg_Memo, "Hi");
    Click(form_->Send_Button);

    const auto posts = gateway_->Posts();
    QCOMPARE(posts.size(), std::size_t{1});
    const std::string& body = posts[0].body;
    QVERIFY(posts[0].Header("SOAPAction").value_or("").find("SendText") != std::string::npos);
    const std::pair<const char*, std::string> expected[] = {
        {"User", "anna"},      {"Password", kPassword.toStdString()},
        {"Caption", "News"},   {"Sender", "Mr. Test"},
        {"Recipient", "+491"}, {"SMSText", "Hi"},
        {"SmsTyp", "18"},      {"SendDate", send_date.toStdString()}};
    // A missing element reads as "?", which no expected value equals, so absent and empty are told
    // apart.
    for (const auto& [name, value] : expected) QCOMPARE(ElementText(body, name).value_or("?"), value);
    // The answer is logged as it came, "ERROR" or not; the status field stays as it was.
    QVERIFY(Lines().last().endsWith(">>>>> send SMS : ERROR 3: no credit"));
    QCOMPARE(PanelText(), QString("n/a"));
  }

  void togglingSimpleJustBeforeThePressSwitchesTheOperation() {
    gateway_->ReturnResult("OK");
    TypeAccount();
    // Aims at the box near the left edge; without a position the click would go to the middle of
    // the widget, which can lie beyond the part that reacts.
    QTest::mouseClick(form_->Simple_CB, Qt::LeftButton, {}, QPoint(8, 8));
    Click(form_->Send_Button);
    QTest::mouseClick(form_->Simple_CB, Qt::LeftButton, {}, QPoint(8, 8));
    Click(form_->Send_Button);
    const auto posts = gateway_->Posts();
    QCOMPARE(posts.size(), std::size_t{2});
    QVERIFY(posts[0].body.find("SendSimpleSMS") != std::string::npos);
    QVERIFY(posts[1].body.find("SendText") != std::string::npos);
    // An empty recipient field is sent as it is: the gateway decides.
    QCOMPARE(ElementText(posts[1].body, "Recipient").value_or("?"), std::string());
  }

  // Click returns only when the call is over, so a timer that fires while the form processes
  // events during the call does the observing. It notes the state, tries presses and a close,
  // waits for a repaint and then lets the answer go.
  void aSlowCallRepaintsShowsTheWaitCursorTakesNoSecondPressAndClosesAfterwards() {
    // The answer is held until the test has looked at the window during the call; the client waits
    // for it longer than the test ever holds it.
    struct Hold {
      // Atomic because the gateway's handler blocks while the window goes on working, so the two
      // run on different threads.
      std::atomic<bool> arrived{false};
      std::promise<void> release;
      // Initialised from release, so it has to be declared after it.
      std::shared_future<void> released = release.get_future().share();
    };
    // Shared ownership: the handler stored in the gateway keeps this alive even after the test
    // function has returned.
    auto hold = std::make_shared<Hold>();
    gateway_->Answer([hold](const trovik::test::HttpRequest&) {
      hold->arrived = true;
      // The limits are staggered: the timer gives up on a repaint after 30 s, the gateway answers
      // after at most 60 s, and the client stalls only after 120 s. A missing repaint therefore
      // ends in a failed check, not in a hang or a client timeout.
      hold->released.wait_for(std::chrono::seconds(60));
      return trovik::test::Reply{trovik::test::HttpAnswer(
          200, "OK", "text/xml", trovik::test::ResultEnvelope("QueryBalance2", "7.00"))};
    });
    trovik::soap::RIOConfig config = gateway_->Config();
    config.transport.stall_timeout_seconds = 120;
    form_.reset();
    MakeForm(config);
    TypeAccount();
    // Paint events of the log reach it while the call waits.
    struct PaintCounter : QObject {
      int paints = 0;
      bool eventFilter(QObject*, QEvent* event) override {
        // Returning false passes the event on, so the log is still painted while it is being
        // counted.
        if (event->type() == QEvent::Paint) ++paints;
        return false;
      }
    } counter;
    // A QPlainTextEdit paints its text on the viewport, so that is where the paint events arrive.
    form_->Log_Memo->viewport()->installEventFilter(&counter);
    auto in_call = [this] { return !form_->Log_Memo->toPlainText().contains("SOAP-Response"); };
    bool busy = false;
    bool wait_cursor = false;
    // -1 stands for not measured during the call; like 0 it fails the check at the end.
    int paints_during_call = -1;
    // While the call waits for its answer: first the state, presses and a close request; then, once the
    // log has been painted again (or after 30 s), the paints, and the answer may come.
    enum class Step { WaitForRequest, WaitForPaint, Done } step = Step::WaitForRequest;
    QElapsedTimer since_update;
    // Can be reached from the timer and again after the click. The step guards set_value, which
    // throws when it is called a second time.
    const auto finish = [&] {
      if (step == Step::Done) return;
      step = Step::Done;
      hold->release.set_value();
    };
    QTimer look;
    look.setInterval(10);
    connect(&look, &QTimer::timeout, this, [&] {
      if (step == Step::WaitForRequest && hold->arrived) {
        busy = in_call() && form_->IsBusy();
        wait_cursor = QApplication::overrideCursor() != nullptr &&
                      QApplication::overrideCursor()->shape() == Qt::WaitCursor;
        // Paints from before this point don't count; only a repaint that follows the update
        // request proves that the window is alive.
        counter.paints = 0;
        form_->Log_Memo->viewport()->update();
        // Neither press may start a call: exactly one post is expected at the end. The close may
        // not take the window away while the call is running.
        Click(form_->Test_Button);
        Click(form_->Send_Button);
        form_->close();
        since_update.start();
        step = Step::WaitForPaint;
      } else if (step == Step::WaitForPaint && (counter.paints > 0 || since_update.elapsed() > 30'000)) {
        paints_during_call = in_call() ? counter.paints : -1;
        finish();
      }
    });
    look.start();
    Click(form_->Test_Button);
    look.stop();
    // If the call ended before the timer got to its last step, this releases the gateway, which
    // would otherwise wait out its 60 s.
    finish();

    QVERIFY(busy);
    QVERIFY(wait_cursor);
    QVERIFY(paints_during_call > 0);
    QCOMPARE(gateway_->Posts().size(), std::size_t{1});
    QCOMPARE(PanelText(), QString("7.00"));
    // The wait cursor has to be removed again, or it would stay for the whole application.
    QCOMPARE(QApplication::overrideCursor(), nullptr);
    QVERIFY(!form_->IsBusy());
    // The close asked for during the call happens once it has returned.
    QTRY_VERIFY(!form_->isVisible());
  }

  void credentialsAskedOn401AreSentAndCancelAborts() {
    std::atomic<int> seen{0};
    // Answers 401 with a Basic challenge until a request brings the expected header, so the call
    // can succeed only if the prompted credentials are sent.
    gateway_->Answer([&seen](const trovik::test::HttpRequest& request) {
      ++seen;
      const auto authorization = request.Header("Authorization");
      // "gate:keeper" in Basic form.
      if (authorization == std::optional<std::string>("Basic Z2F0ZTprZWVwZXI="))
        return trovik::test::Reply{trovik::test::HttpAnswer(
            200, "OK", "text/xml", trovik::test::ResultEnvelope("QueryBalance2", "9.99"))};
      return trovik::test::Reply{trovik::test::HttpAnswer(401, "Unauthorized", "text/html", "who are you",
                                                          {"WWW-Authenticate: Basic realm=\"gw\""})};
    });
    TypeAccount();
    // Queued before the click, because the prompt is answered inside it.
    dialogs_->credentials.push_back(trovik::soap::Credentials{"gate", "keeper"});
    Click(form_->Test_Button);
    QCOMPARE(dialogs_->credential_requests.size(), std::size_t{1});
    QCOMPARE(dialogs_->credential_requests[0].target, trovik::soap::AuthTarget::Server);
    QVERIFY(dialogs_->credential_requests[0].url.startsWith("http://127.0.0.1:"));
    QCOMPARE(PanelText(), QString("9.99"));
    // The password from the prompt must stay out of the log as well, not only the one typed into
    // the form.
    QVERIFY(!form_->Log_Memo->toPlainText().contains("keeper"));

    // A new window, a new connection without credentials: the prompt is cancelled this time.
    form_.reset();
    MakeForm(gateway_->Config());
    TypeAccount();
    // An empty optional stands for a cancelled prompt.
    dialogs_->credentials.push_back(std::nullopt);
    Click(form_->Test_Button);
    // The dialogs outlive the replaced window, so this counts the first prompt too.
    QCOMPARE(dialogs_->credential_requests.size(), std::size_t{2});
    QCOMPARE(Lines().last(), kStamp + "General Error -Operation abgebrochen");
    QCOMPARE(PanelText(), QString("ERROR"));
  }

  // A call that the gateway holds: the light offers the cancel while it waits; Esc or a press on the
  // light ends it as a cancelled prompt does, a send with the note that it may have gone; the next call
  // goes through.
  void escOrTheLightCancelsACallTheGatewayHolds_data() {
    QTest::addColumn<bool>("balance");
    QTest::addColumn<bool>("simple");
    QTest::addColumn<bool>("by_light");
    QTest::newRow("balance, Esc") << true << false << false;
    QTest::newRow("balance, light") << true << false << true;
    QTest::newRow("simple send, Esc") << false << true << false;
    QTest::newRow("send, light") << false << false << true;
  }
  void escOrTheLightCancelsACallTheGatewayHolds() {
    QFETCH(bool, balance);
    QFETCH(bool, simple);
    QFETCH(bool, by_light);
    const auto held = gateway_->HoldEveryPost();
    TypeAccount();
    if (simple) QTest::mouseClick(form_->Simple_CB, Qt::LeftButton, {}, QPoint(8, 8));
    QString caption_during_call;
    {
      // Set up before the click and gone right after it, since its callback has to act while Click
      // is still inside the call.
      const trovik::test::WhenHeld cancel(held, [&] {
        caption_during_call = PanelText();
        if (by_light) {
          QTest::mouseClick(form_->Status_Panel, Qt::LeftButton);
        } else {
          // Esc goes to the window itself, not to a particular field.
          QTest::keyClick(form_.get(), Qt::Key_Escape);
        }
      });
      Click(balance ? form_->Test_Button : form_->Send_Button);
    }

    QCOMPARE(caption_during_call, QString("cancel"));
    const QString failure = kStamp + "General Error -Operation abgebrochen";
    const QString note = kStamp +
                         "The gateway may have accepted the message before the call was cancelled: check "
                         "the jobs before sending it again.";
    if (balance) {
      QCOMPARE(Lines().last(), failure);
      QCOMPARE(PanelText(), QString("ERROR"));
    } else {
      // A send ends in two entries, the failure and then the note. A balance query sends no
      // message that could go out twice, so there the failure comes last.
      QCOMPARE(Lines().mid(Lines().size() - 2), QStringList({failure, note}));
      // A send leaves the light as it was.
      QCOMPARE(PanelText(), QString("n/a"));
    }
    // The cancelled call's connection is dropped, not kept for the next call.
    QVERIFY(!form_->Rio().IsConnected());

    gateway_->ReturnResult("3.00");
    Click(balance ? form_->Test_Button : form_->Send_Button);
    // GET logs the bare answer and SEND puts its own text in front, so only the end is compared.
    QVERIFY(Lines().last().endsWith("3.00"));
    // One held post and one answered: the cancelled call isn't repeated on its own.
    QCOMPARE(gateway_->Posts().size(), std::size_t{2});
  }

  // A close asked for while the gateway holds the call waits for the call; Esc then ends both.
  void aCloseDuringAHeldCallWaitsForItAndEscMakesItPrompt() {
    const auto held = gateway_->HoldEveryPost();
    TypeAccount();
    bool open_after_close = false;
    {
      const trovik::test::WhenHeld close_and_cancel(held, [&] {
        form_->close();
        // Read right after close() returns: the window must still be there and the call still
        // running, which shows that the close was put off.
        open_after_close = form_->isVisible() && form_->IsBusy();
        QTest::keyClick(form_.get(), Qt::Key_Escape);
      });
      Click(form_->Test_Button);
    }
    QVERIFY(open_after_close);
    QCOMPARE(Lines().last(), kStamp + "General Error -Operation abgebrochen");
    // The postponed close happens after the click has returned, so this keeps processing events
    // until the window is gone.
    QTRY_VERIFY(!form_->isVisible());
  }

  // Esc while no call runs, and a press on the light showing a result, do nothing.
  void escOutsideACallDoesNothing() {
    gateway_->ReturnResult("4.00");
    TypeAccount();
    Click(form_->Test_Button);
    // Taken after the result has arrived, so any entry that the key or the press adds would show
    // as a difference.
    const QStringList before = Lines();
    QTest::keyClick(form_.get(), Qt::Key_Escape);
    QTest::mouseClick(form_->Status_Panel, Qt::LeftButton);
    QCOMPARE(Lines(), before);
    QCOMPARE(PanelText(), QString("4.00"));
  }
};

// Supplies main() with a QApplication and runs the private slots as tests. The moc output is
// included below because a class with Q_OBJECT defined in a .cpp file has no header through which
// it could be compiled.
QTEST_MAIN(ActionsTest)
#include "actions_test.moc"
