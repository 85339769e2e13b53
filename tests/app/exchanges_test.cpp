// The Exchanges window and what it stands on: the pretty printer, the raw view's escapes, the phases
// of the Timing tab, the history of the run, the call read back from its request (trovik-call's
// command line and Run again), and the window itself over the real main window and a loopback gateway.

#include <QApplication>
#include <QClipboard>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTabWidget>
#include <QTest>
#include <QTextBlock>
#include <QTextBrowser>
#include <QTimer>
#include <QTreeWidget>

#include <sqlite3.h>
#include <stdlib.h>

#include <atomic>
#include <deque>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/exchange_history.h"
#include "app/exchange_replay.h"
#include "app/exchanges_window.h"
#include "app/stored_history.h"
#include "app/trovik_mainform.h"
#include "app/xml_pretty.h"
#include "history/history_store.h"
#include "service/contract.h"
#include "soap/curl_command.h"
#include "support/paths.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "tests/app/app_fixtures.h"

using trovik::app::ExchangeEntry;
using trovik::app::ExchangesWindow;
using trovik::app::SessionHistory;
using trovik::app::StoredHistory;
using trovik::app::TTrovik_MainForm;
using trovik::history::HistoryStore;
using trovik::test::Gateway;

namespace {

// The quote, the dollar sign and the space would each be changed by a shell that got this value
// unquoted. The cases also search the history, the HAR file, the clipboard and the Pretty tab for
// exactly this text, so it must not occur there by chance.
QString Password() { return QStringLiteral("Xq-9$'pa ss"); }

// Answers every box at once: questions from a queue (No when it is empty), the save name as set.
class AnsweringDialogs final : public trovik::app::Dialogs {
 public:
  // Keeps the text and drops the title, so a case can check afterwards that no error box came up.
  void ShowError(QWidget*, const QString&, const QString& text) override { errors.push_back(text); }
  // Behaves like a user who dismisses the box: no credentials come back, so a call cannot get an
  // account this way.
  std::optional<trovik::soap::Credentials> AskCredentials(QWidget*, trovik::soap::AuthTarget,
                                                          const QString&) override {
    return std::nullopt;
  }
  // A case sets save_name before it calls SaveAsHar and then opens the same path to read the file
  // back.
  QString AskSaveFileName(QWidget*, const QString&) override { return save_name; }
  // The question is recorded before an answer is taken, so a refused question is still seen by the
  // case. The queue is checked first because front() on an empty deque is undefined.
  bool AskConfirm(QWidget*, const QString&, const QString& text) override {
    questions.push_back(text);
    if (answers.empty()) return false;
    const bool answer = answers.front();
    answers.pop_front();
    return answer;
  }

  QStringList errors;
  QStringList questions;
  std::deque<bool> answers;
  QString save_name;
};

// Builds the record of a successful POST without any network: the address is just text, and status
// and outcome are fixed. Times and the remote address stay at their defaults; a case that needs
// them, or another kind of exchange, changes the returned record.
trovik::soap::ExchangeRecord PostRecord(const std::string& operation, const std::string& request,
                                        const std::string& response, const std::string& content_type) {
  trovik::soap::ExchangeRecord record;
  record.kind = trovik::soap::ExchangeKind::Post;
  record.started = std::chrono::system_clock::now();
  record.operation = operation;
  record.url = "http://127.0.0.1:9/send.asmx";
  record.method = "POST";
  record.request_line = "POST /send.asmx HTTP/1.1";
  // The request line has to be set before this, since the head is built from it; the same holds
  // for the status line and the response head.
  record.request_head =
      trovik::soap::HeaderBlock(record.request_line, {{"Content-Type", "text/xml; charset=utf-8"}});
  record.request_body = request;
  record.status_line = "HTTP/1.1 200 OK";
  record.status = 200;
  record.response_head = trovik::soap::HeaderBlock(record.status_line, {{"Content-Type", content_type}});
  record.response_body = response;
  // Equal to the body's size, so the record describes an answer that was neither compressed on the
  // wire nor cut.
  record.response_body_wire_bytes = response.size();
  record.outcome = trovik::soap::ExchangeOutcome::Result;
  return record;
}

// The request trovik-call builds for the arguments, passwords masked.
std::string PrintedRequest(const std::string& arguments) {
  // The arguments go into a shell line as they are. Callers therefore do their own quoting, and a
  // $(printf ...) in them is run by the shell. The WSDL is read from the data folder, so no
  // gateway is needed.
  return trovik::test::ShellOutput("TROVIK_PASSWORD=unused '" + trovik::test::TrovikCallExe() + "' --wsdl '" +
                                   trovik::test::DataDir() + "/wsdl/send.wsdl' --print-request " + arguments);
}

}  // namespace

// Qt Test runs each private slot as a case, once for each row of the slot of the same name ending
// in _data, with init and cleanup around every row. Cases about the printer, the phases or a
// history of their own work on plain values. The others call MakeForm or MakeStoredForm, click the
// real buttons, and compare what the gateway received with what the log, the Exchanges window and
// the history file show. The helpers above the slots are ordinary members, so Qt Test does not run
// them.
class ExchangesTest : public QObject {
  Q_OBJECT

 private:
  // A loopback gateway that records the posts it gets. Each MakeForm replaces it, so a case that
  // starts a second window resets the form first.
  std::unique_ptr<Gateway> gateway_;
  std::unique_ptr<AnsweringDialogs> dialogs_;
  // Built on the dialogs and on the gateway's configuration, so it has to go before either of
  // them.
  std::unique_ptr<TTrovik_MainForm> form_;
  // The data folder of a case that keeps a history; XDG_DATA_HOME names it while the case runs.
  std::unique_ptr<trovik::test::TempDir> data_;

  // Has to run before HistoryStore::DefaultPath() is asked and before MakeStoredForm. Without it a
  // case would work on the history in the data folder of whoever runs the tests.
  void UseDataFolder() {
    data_ = std::make_unique<trovik::test::TempDir>("trovik-data");
    setenv("XDG_DATA_HOME", data_->Path().c_str(), 1);
  }
  // A window over the history file of the data folder, as the program starts.
  void MakeStoredForm() {
    MakeForm();
    // Set after the window is up but before any click, so the first call's exchanges already go to
    // the file.
    form_->SetHistory(std::make_unique<StoredHistory>(HistoryStore::DefaultPath()));
  }
  qsizetype LogCount(const QString& text) const { return form_->Log_Memo->toPlainText().count(text); }

  void MakeForm() {
    gateway_ = std::make_unique<Gateway>();
    gateway_->ReturnResult("42.00 EUR");
    form_ = std::make_unique<TTrovik_MainForm>(*dialogs_, gateway_->Config());
    form_->show();
    // A failing QVERIFY returns from this helper only. The case is marked as failed but runs on,
    // with the account fields not filled in.
    QVERIFY(QTest::qWaitForWindowExposed(form_.get()));
    form_->User_Edit->setText(QStringLiteral("anna"));
    form_->Pw_Edit->setText(Password());
  }
  // Plain text is what the reader sees, without the HTML behind it. Its paragraphs are parted by
  // line feeds, which the comparisons containing \n rely on.
  static QString Text(QTextBrowser* view) { return view->toPlainText(); }
  // The selected row's operation column.
  static QStringList SelectedOperations(const ExchangesWindow& window) {
    QStringList operations;
    // Of the row's columns these cases read 1 for the profile, 2 for the operation, 3 for the
    // status and 4 for the duration.
    for (const QTreeWidgetItem* item : window.Exchanges_List->selectedItems()) operations << item->text(2);
    return operations;
  }

 private slots:
  // Fresh for every row, so questions, errors and unused answers of one case cannot reach the
  // next. It must exist before any window is made, as the windows are given a reference to it.
  void init() { dialogs_ = std::make_unique<AnsweringDialogs>(); }
  void cleanup() {
    // The window goes first, since it was built on the gateway and the dialogs and may have the
    // history file open.
    form_.reset();
    gateway_.reset();
    dialogs_.reset();
    unsetenv("XDG_DATA_HOME");
    // Last, after the form with its history has gone, so the folder is not removed under a file
    // still in use.
    data_.reset();
  }

  // ---- The pretty printer ----------------------------------------------------------------------

  void prettyPrintKeepsEveryByteButTheLayout_data() {
    QTest::addColumn<QString>("input");
    QTest::addColumn<QString>("expected");
    // Elements that hold elements are spread over lines, two spaces for each level, while x:op
    // holds text and stays on one line. The spaces around an equals sign, the single quotes and
    // the reference must survive. The xsi prefix is declared nowhere in this row, and the layout
    // is expected all the same.
    QTest::newRow("prefixes, declarations and attributes as written")
        << "<?xml version=\"1.0\"?><s:E xmlns:s=\"u\" a = 'x' b=\"y&amp;z\"><s:B><x:op xmlns:x=\"v\" "
           "xsi:type=\"xsd:string\">t</x:op></s:B></s:E>"
        << "<?xml version=\"1.0\"?>\n<s:E xmlns:s=\"u\" a = 'x' b=\"y&amp;z\">\n  <s:B>\n    <x:op "
           "xmlns:x=\"v\" xsi:type=\"xsd:string\">t</x:op>\n  </s:B>\n</s:E>";
    // White space alone is content when it is all a leaf holds, as in c here, so it stays. Between
    // child elements it is layout and may go, as the row on the old layout shows.
    QTest::newRow("text with its white space and references untouched")
        << "<a><b>  two  spaces\r\nand &lt;more&gt; &#233;</b><c> </c></a>"
        << "<a>\n  <b>  two  spaces\r\nand &lt;more&gt; &#233;</b>\n  <c> </c>\n</a>";
    // The element p has text beside a child, so a line break put before b would add to the text.
    // The element r has just an element inside and is laid out as usual.
    QTest::newRow("mixed content kept as written") << "<r><p>one <b>two</b>  three</p></r>"
                                                   << "<r>\n  <p>one <b>two</b>  three</p>\n</r>";
    // The double spaces inside the comment and the instruction stay, and the reference inside
    // CDATA is plain characters there, not something to decode.
    QTest::newRow("CDATA, comments and instructions")
        << "<a><!-- c  d --><?pi x  y?><b><![CDATA[<raw> &amp; ]]></b></a>"
        << "<a>\n  <!-- c  d -->\n  <?pi x  y?>\n  <b><![CDATA[<raw> &amp; ]]></b>\n</a>";
    // Both forms of an empty element stay as written: b is not opened up and c is not shortened.
    // The line feed after the root goes.
    QTest::newRow("the old layout replaced") << "<a>\n    <b/>\n\t<c></c>\n</a>\n"
                                             << "<a>\n  <b/>\n  <c></c>\n</a>";
    // The spaces before the closing slash go altogether, leaving no space at the end of the tag.
    QTest::newRow("white space between attributes becomes one space") << "<a\n  x=\"1\"\t\ty=\"2\"   />"
                                                                      << "<a x=\"1\" y=\"2\"/>";
    // A quoted > or /> must not end the tag. A scan that ignored the quotes would cut the tag at
    // x>y and lose the levels after it. The space in the end tag stays.
    QTest::newRow("markup characters inside values") << "<a t=\"x>y\" u='\"/>'><b/></a >"
                                                     << "<a t=\"x>y\" u='\"/>'>\n  <b/>\n</a >";
    // The declaration holds a > inside a quoted value and again after the entity, so its end is
    // the one that follows the closing bracket. The reference to the entity is printed, not
    // expanded.
    QTest::newRow("a document type") << "<!DOCTYPE a [<!ENTITY e \"x>\">]><a>&e;</a>"
                                     << "<!DOCTYPE a [<!ENTITY e \"x>\">]>\n<a>&e;</a>";
  }
  void prettyPrintKeepsEveryByteButTheLayout() {
    QFETCH(QString, input);
    QFETCH(QString, expected);
    QCOMPARE(QString::fromStdString(trovik::app::PrettyPrint(input.toStdString()).Text()), expected);
  }

  void notWellFormedIsShownRawWithTheParsersReason_data() {
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("reason");
    // The reason is a part of the parser's message looked for in any case. Where it is left empty,
    // the case asks merely that there be a message, whatever its wording.
    QTest::newRow("mismatched tag") << QByteArray("<a><b></a>") << "mismatch";
    QTest::newRow("unclosed quote") << QByteArray("<a x=\"1><b/></a>") << "";
    // The p and br elements are left open, which HTML allows and XML does not, so the page is
    // refused at the end tag of body.
    QTest::newRow("a proxy's HTML page") << QByteArray("<html><body><p>Bad gateway<br></body></html>") << "";
    QTest::newRow("text after the root") << QByteArray("<a/>junk") << "";
  }
  void notWellFormedIsShownRawWithTheParsersReason() {
    QFETCH(QByteArray, body);
    QFETCH(QString, reason);
    const std::string problem = trovik::app::XmlProblem(body.toStdString());
    // An empty string means well-formed, so a non-empty one is what marks the body as broken.
    QVERIFY(!problem.empty());
    if (!reason.isEmpty())
      QVERIFY2(QString::fromStdString(problem).contains(reason, Qt::CaseInsensitive), problem.c_str());
    QTextBrowser view;
    view.setHtml(trovik::app::PrettyHtml(body.toStdString(), "text/xml", "x-"));
    const QString shown = view.toPlainText();
    // Both sides are simplified because line breaks and runs of spaces in the parser's message may
    // come out differently in the view.
    QVERIFY2(shown.simplified().startsWith("Not well-formed, shown as received: " +
                                           QString::fromStdString(problem).simplified()),
             qPrintable(shown));
    // The body holds tags of its own. Put into the HTML without escaping, they would be taken as
    // markup and be absent from the plain text, so this also proves the escaping.
    QVERIFY2(shown.contains(QString::fromUtf8(body)), qPrintable(shown));
  }

  void wellFormedHasNoProblem() {
    // The byte E4 followed by < is not valid UTF-8 but is a letter in ISO-8859-1. The body counts
    // as well-formed only if the encoding it declares is honoured.
    QCOMPARE(trovik::app::XmlProblem("<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a>\xE4</a>"),
             std::string());
  }

  // ---- Raw bytes and timing --------------------------------------------------------------------

  void bytesThatAreNoUtf8AreEscaped_data() {
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QByteArray>("shown");
    // Markup and line ends pass through unchanged: this function escapes bytes, not HTML.
    QTest::newRow("ASCII") << QByteArray("a<b>\r\n") << QByteArray("a<b>\r\n");
    // One character each of two, three and four bytes, the lengths of a valid multi-byte sequence.
    QTest::newRow("UTF-8 kept") << QByteArray("\xC3\xA4\xE2\x82\xAC\xF0\x9F\x98\x80")
                                << QByteArray("\xC3\xA4\xE2\x82\xAC\xF0\x9F\x98\x80");
    // E4 would begin a three-byte sequence, but the r after it cannot continue one. The one byte
    // is escaped and the text goes on with the r.
    QTest::newRow("Latin-1 byte") << QByteArray("M\xE4rz") << QByteArray("M\\xE4rz");
    // The length is given because the constructor would otherwise stop at the NUL. NUL is valid
    // UTF-8, yet it is escaped too, so it can be seen.
    QTest::newRow("NUL") << QByteArray("a\0b", 3) << QByteArray("a\\x00b");
    // These two bytes would spell a slash, which UTF-8 allows in one byte only, so both are
    // escaped.
    QTest::newRow("overlong") << QByteArray("\xC0\xAF") << QByteArray("\\xC0\\xAF");
    // The first two bytes of a three-byte character with the last one missing. Each is escaped by
    // itself, and nothing may be read past the end.
    QTest::newRow("cut short") << QByteArray("x\xE2\x82") << QByteArray("x\\xE2\\x82");
    QTest::newRow("surrogate") << QByteArray("\xED\xA0\x80") << QByteArray("\\xED\\xA0\\x80");
    // Decoded by the bit pattern this gives 110000 in hex, one past the last code point, so the
    // lead byte F4 alone is not enough to accept a sequence.
    QTest::newRow("beyond U+10FFFF") << QByteArray("\xF4\x90\x80\x80") << QByteArray("\\xF4\\x90\\x80\\x80");
  }
  void bytesThatAreNoUtf8AreEscaped() {
    QFETCH(QByteArray, bytes);
    QFETCH(QByteArray, shown);
    QCOMPARE(QByteArray::fromStdString(trovik::app::EscapedBytes(bytes.toStdString())), shown);
  }

  void timingPhasesFollowLibcurlsMarks_data() {
    QTest::addColumn<QList<qlonglong>>(
        "marks");  // lookup, connect, tls, pretransfer, first byte, total, redirect
    QTest::addColumn<QStringList>("expected");
    // Each mark counts microseconds from the start, so a phase runs from the mark before it to its
    // own: the handshake from 3000 to 9000, then 100 until ready to send.
    QTest::newRow("new TLS connection") << QList<qlonglong>{1000, 3000, 9000, 9100, 20000, 25000, 0}
                                        << QStringList{"name lookup 0 1000",
                                                       "TCP connect 1000 3000",
                                                       "TLS handshake 3000 9000",
                                                       "ready to send 9000 9100",
                                                       "request sent, waiting for the first byte 9100 20000",
                                                       "rest of the answer received 20000 25000",
                                                       "whole exchange 0 25000"};
    // A mark of 0 for lookup, connect and TLS means the step did not take place. Its phase is left
    // out, and the first one listed starts at 0.
    QTest::newRow("reused connection over http")
        << QList<qlonglong>{0, 0, 0, 50, 800, 900, 0}
        << QStringList{"ready to send 0 50", "request sent, waiting for the first byte 50 800",
                       "rest of the answer received 800 900", "whole exchange 0 900"};
    // Here the marks up to the first byte count from the end of the redirections, so 5000 is added
    // to them: lookup 100 becomes 5100, first byte 500 becomes 5500. The total already counts from
    // the very start and stays 5600, which makes the last phase 100 long.
    QTest::newRow("after a redirection") << QList<qlonglong>{100, 200, 0, 210, 500, 5600, 5000}
                                         << QStringList{"redirections 0 5000",
                                                        "name lookup 5000 5100",
                                                        "TCP connect 5100 5200",
                                                        "ready to send 5200 5210",
                                                        "request sent, waiting for the first byte 5210 5500",
                                                        "rest of the answer received 5500 5600",
                                                        "whole exchange 0 5600"};
    // A mark of -1 was not reached and gives no phase. The 200 microseconds between the lookup and
    // the failure show up in the whole exchange alone.
    QTest::newRow("failed before an answer") << QList<qlonglong>{100, -1, -1, -1, -1, 300, 0}
                                             << QStringList{"name lookup 0 100", "whole exchange 0 300"};
  }
  void timingPhasesFollowLibcurlsMarks() {
    QFETCH(QList<qlonglong>, marks);
    QFETCH(QStringList, expected);
    trovik::soap::PhaseTimes times;
    times.name_lookup_us = marks[0];
    times.connect_us = marks[1];
    times.tls_us = marks[2];
    times.pretransfer_us = marks[3];
    times.first_byte_us = marks[4];
    times.total_us = marks[5];
    // The redirect time comes last in the row although it is first on the time line.
    times.redirect_us = marks[6];
    QStringList phases;
    for (const auto& phase : trovik::app::TimingPhases(times))
      phases << QString::fromStdString(phase.label + " " + std::to_string(phase.start_us) + " " +
                                       std::to_string(phase.end_us));
    QCOMPARE(phases, expected);
  }

  // ---- The history of the run ------------------------------------------------------------------

  void sessionHistoryKeepsIdsAndGivesUpTheOldest() {
    SessionHistory history;
    int changes = 0;
    history.SetOnChange([&changes] { ++changes; });
    // Add returns the id that Load takes, and runs the change callback once for each entry.
    const auto first = history.Add({PostRecord("QueryBalance2", "<a/>", "<b/>", "text/xml"), "Sandbox"});
    const auto second = history.Add({PostRecord("GetJobs", "<c/>", "<d/>", "text/xml"), "Other"});
    QCOMPARE(changes, 2);
    QVERIFY(first != second);
    QCOMPARE(history.Load(second)->profile, std::string("Other"));
    QCOMPARE(history.Load(second)->record.request_body, std::string("<c/>"));
    // Summaries come oldest first; the other cases rely on this when they take front() for the
    // first exchange and back() for the newest.
    QCOMPARE(history.Summaries().front().operation, std::string("QueryBalance2"));
    // With the two above, this makes kMaxEntries + 2 entries, so exactly the first two have to
    // give way.
    for (std::size_t i = 0; i < SessionHistory::kMaxEntries; ++i)
      history.Add({PostRecord("GetJobs", "", "", ""), "Sandbox"});
    QCOMPARE(history.Summaries().size(), SessionHistory::kMaxEntries);
    QVERIFY(!history.Load(first));
    QVERIFY(!history.Load(second));
    // The oldest entry still listed can be loaded, so the list and the stored records lose entries
    // together.
    QVERIFY(history.Load(history.Summaries().front().id));
  }

  // ---- The call read back ----------------------------------------------------------------------

  void everyOperationIsClassifiedOnce() {
    const auto effects = trovik::app::OperationEffects();
    // Equal counts, together with one hit for each operation below, leave no room for a table
    // entry that names no operation of the service.
    QCOMPARE(effects.size(), service_operations());
    for (const auto& operation : trovik::service::Operations()) {
      int found = 0;
      for (const auto& effect : effects) found += effect.operation == operation.name ? 1 : 0;
      QVERIFY2(found == 1, std::string(operation.name).c_str());
      // The wrong class would matter: a call that sends is run again only after a question, a
      // query at once. Names with none of the prefixes below are checked just for being listed
      // once.
      const bool sends = trovik::app::EffectOf(operation.name) == trovik::app::CallEffect::Sends;
      if (operation.name.starts_with("Send") || operation.name == "WapPush" || operation.name == "TROVIK" ||
          operation.name == "StornoOpenJob")
        QVERIFY2(sends, std::string(operation.name).c_str());
      if (operation.name.starts_with("Query") || operation.name.starts_with("Get") ||
          operation.name.starts_with("Recived"))
        QVERIFY2(!sends, std::string(operation.name).c_str());
    }
  }
  // Stands among the slots but returns a value. Qt Test takes only slots returning void as cases,
  // so it is not run as one.
  static std::size_t service_operations() { return trovik::service::Operations().size(); }

  // The command copied for an exchange makes trovik-call build the very request the exchange sent.
  void trovikCallCommandMakesTheSameRequest_data() {
    QTest::addColumn<QString>("arguments");
    QTest::newRow("plain, strings") << "QueryBalance2 User=anna";
    // The shell turns the printf into two numbers parted by CR LF, and the backslash keeps it from
    // expanding $5. The & and the angle brackets need escaping in XML, the quote and the dollar in
    // the shell, so both directions are tried on one text.
    QTest::newRow("quotes, dollars, line breaks")
        << "SendText User=anna \"Recipient=$(printf '0171\\r\\n0172')\" \"SMSText=it's \\$5 & <b>\" "
           "Caption='a  b' SmsTyp=18 'SendDate=21.12.2026 14:05:09'";
    // A name given twice fills an array in the order given. The element with a space in it shows
    // whether each one is quoted by itself.
    QTest::newRow("string array, integer, date-time")
        << "SendSMS User=u Recipient=a Recipient='b c' SMSText=x SmsTyp=3 SendDate=2026-01-01T00:00:00";
    QTest::newRow("wrapped, by reference") << "SendSMS2 User=u Recipient=a Recipient=b SMSText=x SmsTyp=-7";
    QTest::newRow("wrapped, no date") << "StornoOpenJob User=u JobId=12";
    QTest::newRow("bytes that are text") << "TROVIK serial=s bRecipient=0171";
    // The octal escapes give the bytes 01 and FF. FF occurs in no UTF-8 text, so the copied
    // command has to bring such bytes back in a form the shell can carry.
    QTest::newRow("bytes that are not") << "TROVIK serial=s \"bRecipient=$(printf 'a\\001\\377b')\" Msg=m";
    // This operation writes its parameter names in capitals, the account's included.
    QTest::newRow("upper-case account") << "SendSimpleSMS4 USER=U VON=x AN=y TEXT=z";
  }
  void trovikCallCommandMakesTheSameRequest() {
    QFETCH(QString, arguments);
    const std::string body = PrintedRequest(arguments.toStdString());
    // An error message of trovik-call would come back as text too; this stops the case before it
    // is compared as if it were a request.
    QVERIFY2(body.starts_with("<?xml"), body.c_str());
    // The first word of the row is the operation, the rest its arguments.
    const std::string operation = arguments.section(' ', 0, 0).toStdString();
    std::string problem;
    const auto call = trovik::app::ReadRecordedCall(PostRecord(operation, body, "", ""), problem);
    QVERIFY2(call.has_value(), problem.c_str());
    const std::string command = trovik::app::TrovikCallCommand(*call, {});
    QVERIFY2(command.find("trovik-call " + operation) != std::string::npos, command.c_str());
    // Leaving out the first letter catches Password and password alike, and PASS catches the
    // variable's name. The copied line must carry neither the secret nor a mention of it.
    QVERIFY2(command.find("assword") == std::string::npos && command.find("PASS") == std::string::npos,
             command.c_str());
    // The command run as it is, trovik-call printing the request rather than sending it.
    const trovik::test::TempDir bin("trovik-bin");
    // A script named trovik-call, found first in the PATH, adds the options that print the
    // request. Quoting "$@" passes each argument on whole, so spaces and line breaks in them
    // survive.
    const std::filesystem::path wrapper =
        bin.Write("trovik-call", "#!/bin/sh\nexec '" + trovik::test::TrovikCallExe() + "' --wsdl '" +
                                     trovik::test::DataDir() + "/wsdl/send.wsdl' --print-request \"$@\"\n");
    // The file is written without a promise that it can be run; the shell would skip it in the
    // PATH without the execute right.
    std::filesystem::permissions(wrapper, std::filesystem::perms::owner_all);
    // Set as statements of their own, the variables hold for the whole of the copied command,
    // however it begins.
    const std::string again =
        trovik::test::ShellOutput("TROVIK_PASSWORD=unused; export TROVIK_PASSWORD; PATH='" +
                                  bin.Path().string() + "':\"$PATH\"; " + command);
    QCOMPARE(QString::fromStdString(again), QString::fromStdString(body));
  }

  void runAgainAsksWithSegmentsRecipientsAndProfile() {
    // The 170 letters are more than the 160 that fit one SMS, which makes 2 segments. The line
    // breaks part the text into 3 recipients, so the question has to name 2 × 3 = 6 SMS.
    const std::string body = PrintedRequest(
        "SendText User=u \"Recipient=$(printf 'a\\r\\nb\\r\\nc')\" SMSText=" + std::string(170, 'x'));
    std::string problem;
    const auto call = trovik::app::ReadRecordedCall(PostRecord("SendText", body, "", ""), problem);
    QVERIFY2(call.has_value(), problem.c_str());
    QCOMPARE(trovik::app::RunAgainQuestion(*call, "Other"),
             std::string("Run SendText again: 2 segments × 3 recipients = 6 SMS through \"Other\"?"));
    // Cancelling a job has neither segments nor recipients, so the question names the job instead.
    const auto cancel = trovik::app::ReadRecordedCall(
        PostRecord("StornoOpenJob", PrintedRequest("StornoOpenJob User=u JobId=12"), "", ""), problem);
    QVERIFY(cancel.has_value());
    QCOMPARE(trovik::app::RunAgainQuestion(*cancel, "Sandbox"),
             std::string("Run StornoOpenJob again for job 12 through \"Sandbox\"?"));
  }

  void aRequestThatIsNoCallIsNotRunAgain() {
    std::string problem;
    QVERIFY(!trovik::app::ReadRecordedCall(PostRecord("QueryBalance2", "<a>", "", ""), problem));
    QVERIFY(problem.starts_with("the request does not parse"));
    // The body is a sound request, but the record's operation is none of the service's, so parsing
    // alone must not be enough.
    QVERIFY(!trovik::app::ReadRecordedCall(PostRecord("Nope", PrintedRequest("QueryBalance2 User=u"), "", ""),
                                           problem));
    trovik::soap::ExchangeRecord fetch = PostRecord("QueryBalance2", "", "<definitions/>", "text/xml");
    // The operation name is a real one here; fetching the WSDL for it is still not a call that
    // could be repeated.
    fetch.kind = trovik::soap::ExchangeKind::WsdlFetch;
    QVERIFY(!trovik::app::ReadRecordedCall(fetch, problem));
  }

  // ---- The window over a history of its own ---------------------------------------------------

  void tabsShowTheSelectedExchange() {
    SessionHistory history;
    trovik::soap::ExchangeRecord record = PostRecord(
        "QueryBalance2",
        "<e:Envelope xmlns:e=\"urn:e\"><e:Body><Password>********</Password></e:Body></e:Envelope>",
        "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><r>M\xE4rz</r>", "text/xml; charset=ISO-8859-1");
    // In the order lookup, connect, TLS, ready to send, first byte, total, redirections. TLS was
    // not reached, and the total of 6000 microseconds is the 6.000 ms expected in the row.
    record.times = {1000, 2000, -1, 2100, 5000, 6000, 0};
    record.remote_address = "127.0.0.1";
    record.remote_port = 9;
    history.Add({record, "Sandbox"});
    history.Add({PostRecord("GetJobs", "", "<html><p>Proxy error</html>", "text/html"), "Sandbox"});
    ExchangesWindow window(history, *dialogs_, {});
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QCOMPARE(window.windowTitle(), QStringLiteral("Exchanges"));
    QCOMPARE(window.Exchanges_List->topLevelItemCount(), 2);
    // The newest is shown first.
    QCOMPARE(SelectedOperations(window), QStringList{"GetJobs"});
    QVERIFY2(Text(window.Pretty_View).contains("Not well-formed, shown as received"),
             qPrintable(Text(window.Pretty_View)));
    // Selects the older exchange by its id. The newest was selected by the window itself, so the
    // tabs have to be filled again.
    QVERIFY(window.Select(history.Summaries().front().id));
    QCOMPARE(SelectedOperations(window), QStringList{"QueryBalance2"});
    const QTreeWidgetItem* row = window.Exchanges_List->selectedItems().front();
    QCOMPARE(row->text(3), QStringLiteral("200"));
    QCOMPARE(row->text(4), QStringLiteral("6.000 ms"));
    // Pretty: indented, the answer decoded from its charset; Raw: the byte as received.
    QVERIFY2(Text(window.Pretty_View).contains("<e:Envelope xmlns:e=\"urn:e\">\n  <e:Body>"),
             qPrintable(Text(window.Pretty_View)));
    QVERIFY2(Text(window.Pretty_View).contains(QStringLiteral("<r>März</r>")),
             qPrintable(Text(window.Pretty_View)));
    QVERIFY2(Text(window.Raw_View).contains("<r>M\\xE4rz</r>"), qPrintable(Text(window.Raw_View)));
    QVERIFY(Text(window.Raw_View).contains("[declared charset: ISO-8859-1]"));
    QVERIFY(
        Text(window.Headers_View).contains("HTTP/1.1 200 OK\nContent-Type: text/xml; charset=ISO-8859-1"));
    QVERIFY(Text(window.Headers_View).contains("Remote address: 127.0.0.1 port 9"));
    QVERIFY2(Text(window.Timing_View).contains("request sent, waiting for the first byte"),
             qPrintable(Text(window.Timing_View)));
    // The address begins with http, so there was no certificate; the tab says so instead of
    // staying empty.
    QVERIFY(Text(window.Certificate_View).contains("plain http"));
  }

  void findSearchesTheTabShownAndWrapsAround() {
    SessionHistory history;
    // The word stands once in the request and once in the answer, so the Raw tab has exactly two
    // places to find.
    history.Add({PostRecord("GetJobs", "<a>needle one</a>", "<b>needle two</b>", "text/xml"), "Sandbox"});
    ExchangesWindow window(history, *dialogs_, {});
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    window.Details_Tabs->setCurrentWidget(window.Raw_View);
    QTest::keyClick(&window, Qt::Key_F, Qt::ControlModifier);
    QVERIFY(window.Find_Edit->hasFocus());
    QTest::keyClicks(window.Find_Edit, QStringLiteral("needle"));
    QTest::keyClick(window.Find_Edit, Qt::Key_Return);
    // Kept as a number, because the view's cursor moves on with the next search.
    const int first = window.Raw_View->textCursor().selectionStart();
    QCOMPARE(window.Raw_View->textCursor().selectedText(), QStringLiteral("needle"));
    QTest::keyClick(window.Find_Edit, Qt::Key_Return);
    QVERIFY(window.Raw_View->textCursor().selectionStart() > first);
    // The third Return has no further match below and must come back to the first position.
    QTest::keyClick(window.Find_Edit, Qt::Key_Return);
    QCOMPARE(window.Raw_View->textCursor().selectionStart(), first);
    // Only the tab shown is searched.
    QCOMPARE(window.Pretty_View->textCursor().hasSelection(), false);
    // The text is set without a key press, so nothing is searched until FindNext, whose false goes
    // together with the label.
    window.Find_Edit->setText(QStringLiteral("haystack"));
    QVERIFY(!window.FindNext());
    QCOMPARE(window.Find_Label->text(), QStringLiteral("not found"));
  }

  // A multi-reference answer: the href is a link, and a click on it brings the element it names into view.
  void hrefOfAMultiReferenceAnswerIsFollowedByAClick() {
    std::string filler;
    // Two hundred lines push the target well below the 400 pixels of the window, so it can only
    // come into view by scrolling.
    for (int i = 0; i < 200; ++i) filler += "<item>" + std::to_string(i) + "</item>";
    const std::string answer = "<e:Envelope xmlns:e=\"urn:e\"><e:Body><op><return href=\"#7\"/></op><list>" +
                               filler +
                               "</list><rec id=\"7\"><Target>found</Target></rec></e:Body></e:Envelope>";
    SessionHistory history;
    history.Add({PostRecord("GetJobs", "", answer, "text/xml"), "Sandbox"});
    ExchangesWindow window(history, *dialogs_, {});
    window.resize(600, 400);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QTextBrowser* view = window.Pretty_View;
    // Checked before the click, so that a value above 0 afterwards can only come from following
    // the link.
    QCOMPARE(view->verticalScrollBar()->value(), 0);
    const QTextCursor link = view->document()->find(QStringLiteral("#7"));
    QVERIFY(!link.isNull());
    QTextCursor inside = link;
    // One character further in, so the click lands on the link's text and not on its edge.
    inside.setPosition(link.selectionStart() + 1);
    // Sent to the viewport, since that is the widget cursorRect measures from and the one that
    // gets mouse events.
    QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, view->cursorRect(inside).center());
    QVERIFY(view->verticalScrollBar()->value() > 0);
    const QTextCursor target = view->document()->find(QStringLiteral("<rec id=\"7\">"));
    QVERIFY(!target.isNull());
    QVERIFY(view->viewport()->rect().contains(view->cursorRect(target).center()));
  }

  // ---- The history across sessions -------------------------------------------------------------

  void aRestartedWindowListsTheEarlierSessionsExchanges() {
    UseDataFolder();
    MakeStoredForm();
    // One click makes two exchanges, the fetch of the WSDL and the POST. The call is over when the
    // click returns, which is why the log can be searched on the next lines.
    QTest::mouseClick(form_->Test_Button, Qt::LeftButton);
    // A trace block leads to its exchange in the file.
    QPlainTextEdit* log = form_->Log_Memo;
    const QTextCursor answer = log->document()->find(QStringLiteral("42.00 EUR"));
    log->setTextCursor(answer);
    // The spot must be scrolled into the viewport first; otherwise cursorRect would lie outside it
    // and the double click would miss the text.
    log->ensureCursorVisible();
    QTest::mouseDClick(log->viewport(), Qt::LeftButton, {}, log->cursorRect(answer).center());
    QVERIFY(form_->Exchanges() != nullptr);
    QCOMPARE(SelectedOperations(*form_->Exchanges()), QStringList{"QueryBalance2"});
    // Ends the first session. With its window and gateway gone, and no call made in the second,
    // the rows below can only come from the file.
    form_.reset();
    gateway_.reset();
    MakeStoredForm();
    form_->ShowExchanges();
    ExchangesWindow* window = form_->Exchanges();
    QCOMPARE(window->Exchanges_List->topLevelItemCount(), 2);
    QCOMPARE(window->Exchanges_List->topLevelItem(0)->text(2), QStringLiteral("WSDL (for QueryBalance2)"));
    QCOMPARE(SelectedOperations(*window), QStringList{"QueryBalance2"});
    QVERIFY(Text(window->Pretty_View).contains("42.00 EUR"));
    const std::optional<ExchangeEntry> loaded = form_->History().Load(window->SelectedIds().at(0));
    QVERIFY(loaded.has_value());
    QCOMPARE(loaded->profile, std::string("Sandbox"));
    QCOMPARE(loaded->record.status, 200);
    QCOMPARE(loaded->record.request_line.substr(0, 5), std::string("POST "));
    QVERIFY(!loaded->record.RequestHeader("SOAPAction").empty());
    // A missing element becomes a question mark, so the comparison fails with a readable value.
    QCOMPARE(trovik::test::ElementText(loaded->record.request_body, "User").value_or("?"),
             std::string("anna"));
    // The password typed into the window must not reach the file, where it would outlive the
    // session.
    QVERIFY(loaded->record.request_body.find(Password().toStdString()) == std::string::npos);
    QVERIFY(loaded->record.response_body.find("42.00 EUR") != std::string::npos);
    // Failures of the history are reported in the log with this word, so its absence means both
    // sessions could use the file.
    QCOMPARE(LogCount(QStringLiteral("history")), 0);
  }

  // A body beyond the file's limit comes back cut, and the tabs say so.
  void aCutBodyIsShownWithItsNote() {
    UseDataFolder();
    StoredHistory history(HistoryStore::DefaultPath());
    // With its two tags the body is 1,048,593 bytes long, 17 more than 1 MiB.
    const std::string big = "<b>" + std::string((std::size_t{1} << 20) + 10, 'x') + "</b>";
    history.Add({PostRecord("GetJobs", "<a/>", big, "text/xml"), "Sandbox"});
    ExchangesWindow window(history, *dialogs_, {});
    QVERIFY(Text(window.Raw_View).startsWith("The answer's body was "));
    QVERIFY(Text(window.Pretty_View).contains("The answer's body was "));
    QVERIFY(!Text(window.Raw_View).contains(QString::fromStdString(big)));
  }

  // A history the file cannot take: every call goes on, its exchanges listed for the session, and the
  // log says so once.
  void callsGoOnWhenTheHistoryIsNotKept_data() {
    QTest::addColumn<QString>("in_the_way");
    QTest::newRow("a folder in place of the file") << "file";
    QTest::newRow("a file in place of the folder") << "folder";
    QTest::newRow("locked by another window") << "lock";
  }
  void callsGoOnWhenTheHistoryIsNotKept() {
    QFETCH(QString, in_the_way);
    const QString said = QStringLiteral("history is not kept: ");
    UseDataFolder();
    const std::filesystem::path file = HistoryStore::DefaultPath();
    sqlite3* other = nullptr;
    if (in_the_way == "file") {
      // Creates the folders on the way as well, so just the last part of the path is wrong: a
      // folder where SQLite needs a file.
      std::filesystem::create_directories(file);
    } else if (in_the_way == "folder") {
      data_->Write("Trovik", "not a folder");
    } else {
      // The file made, then held by a write that does not end.
      QCOMPARE(HistoryStore(file.string()).Count(), std::size_t{0});
      QCOMPARE(sqlite3_open(file.c_str(), &other), SQLITE_OK);
      // Takes the write lock at once and keeps it. The window can then open the file but cannot
      // write until this connection is closed.
      QCOMPARE(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    }
    // Made once the obstacle is in place, so the window meets it from its first access.
    MakeStoredForm();
    constexpr int kCalls = 3;
    for (int i = 0; i < kCalls; ++i) QTest::mouseClick(form_->Test_Button, Qt::LeftButton);
    // Held until here, so that all the calls ran against the lock. Closing rolls the open
    // transaction back; in the rows without a lock the pointer is null, which SQLite accepts as
    // nothing to do.
    sqlite3_close(other);
    QCOMPARE(gateway_->Posts().size(), std::size_t{kCalls});
    QCOMPARE(LogCount(QStringLiteral(" : 42.00 EUR\n")), kCalls);
    QCOMPARE(LogCount(said), 1);
    // The session's exchanges are listed, and a trace block still leads to its own.
    QCOMPARE(form_->History().Summaries().size(), std::size_t{kCalls + 1});
    QPlainTextEdit* log = form_->Log_Memo;
    const QTextCursor answer = log->document()->find(QStringLiteral("42.00 EUR"));
    log->setTextCursor(answer);
    log->ensureCursorVisible();
    QTest::mouseDClick(log->viewport(), Qt::LeftButton, {}, log->cursorRect(answer).center());
    ExchangesWindow* window = form_->Exchanges();
    QVERIFY(window != nullptr);
    // Entry 0 is the WSDL fetch, entry 1 the first POST, whose answer is the first match in the
    // log.
    QCOMPARE(window->SelectedIds(), std::vector<std::int64_t>{form_->History().Summaries().at(1).id});
    QVERIFY(Text(window->Pretty_View).contains("42.00 EUR"));
    QVERIFY(window->History_Label->text().startsWith(said));
  }

  void aDamagedFileIsSetAsideOnceAndANewOneKept() {
    UseDataFolder();
    std::filesystem::create_directories(data_->Path() / "Trovik");
    // The right name and a plausible size, but not the header an SQLite file begins with, so it
    // cannot be opened as a database.
    data_->Write("Trovik/history.sqlite", std::string(8192, 'x'));
    MakeStoredForm();
    QTest::mouseClick(form_->Test_Button, Qt::LeftButton);
    // A second call shows that setting aside happens once and that the new file is then used
    // without another message.
    QTest::mouseClick(form_->Test_Button, Qt::LeftButton);
    const QString aside = QString::fromStdString(HistoryStore::DefaultPath() + ".damaged");
    QCOMPARE(LogCount(QStringLiteral("history file damaged: set aside as ") + aside + ", a new one begun"),
             1);
    QCOMPARE(LogCount(QStringLiteral("history is not kept")), 0);
    QVERIFY(std::filesystem::exists(aside.toStdString()));
    // The WSDL fetch and both posts: the first call is in the new file too, although the damage
    // was found in its course.
    QCOMPARE(HistoryStore(HistoryStore::DefaultPath()).Count(), std::size_t{3});
  }

  void clearHistoryAsksAndEmptiesTheFileAndTheList() {
    UseDataFolder();
    MakeStoredForm();
    QTest::mouseClick(form_->Test_Button, Qt::LeftButton);
    form_->ShowExchanges();
    ExchangesWindow* window = form_->Exchanges();
    QCOMPARE(window->Exchanges_List->topLevelItemCount(), 2);
    // The queue of answers is empty, so this question gets a No, and neither the list nor the file
    // may change.
    QTest::mouseClick(window->ClearHistory_Button, Qt::LeftButton);
    QCOMPARE(dialogs_->questions.size(), 1);
    QCOMPARE(window->Exchanges_List->topLevelItemCount(), 2);
    // Counted through a store of its own, so it is the file that is checked and not what the
    // window remembers.
    QCOMPARE(HistoryStore(HistoryStore::DefaultPath()).Count(), std::size_t{2});
    dialogs_->answers = {true};
    QTest::mouseClick(window->ClearHistory_Button, Qt::LeftButton);
    QCOMPARE(dialogs_->questions.size(), 2);
    QCOMPARE(window->Exchanges_List->topLevelItemCount(), 0);
    QVERIFY(Text(window->Pretty_View).isEmpty());
    QCOMPARE(HistoryStore(HistoryStore::DefaultPath()).Count(), std::size_t{0});
    QVERIFY(dialogs_->errors.isEmpty());
    // A trace block of before the clear leads to none of the later exchanges, though the file gives
    // their ids again: the window opens on the newest.
    gateway_->ReturnResult("43.00 EUR");
    for (int i = 0; i < 3; ++i) QTest::mouseClick(form_->Test_Button, Qt::LeftButton);
    // Three posts and no further WSDL fetch, as the window still has the service description.
    QCOMPARE(window->Exchanges_List->topLevelItemCount(), 3);
    // Without this the selection left by the last call could pass for the result of the double
    // click.
    window->Exchanges_List->clearSelection();
    QPlainTextEdit* log = form_->Log_Memo;
    const QTextCursor first = log->document()->find(QStringLiteral("42.00 EUR"));
    log->setTextCursor(first);
    log->ensureCursorVisible();
    QTest::mouseDClick(log->viewport(), Qt::LeftButton, {}, log->cursorRect(first).center());
    // The old block's id may now belong to another exchange. Going by the number alone would
    // select that one, so the newest is expected.
    QCOMPARE(window->SelectedIds(), std::vector<std::int64_t>{form_->History().Summaries().back().id});
  }

  // ---- The window of the running program -------------------------------------------------------

  void ctrlEOpensTheExchangesOfTheRunFromAnyField() {
    MakeForm();
    QTest::mouseClick(form_->Test_Button, Qt::LeftButton);
    QCOMPARE(gateway_->Posts().size(), std::size_t{1});
    // The user field, where Ctrl+E would otherwise move to the end of the line.
    form_->User_Edit->setFocus();
    QTest::keyClick(form_->User_Edit, Qt::Key_E, Qt::ControlModifier);
    ExchangesWindow* window = form_->Exchanges();
    QVERIFY(window != nullptr);
    QVERIFY(QTest::qWaitForWindowExposed(window));
    // The shortcut must not leave a letter in the field it was pressed in.
    QCOMPARE(form_->User_Edit->text(), QStringLiteral("anna"));
    QCOMPARE(window->Exchanges_List->topLevelItemCount(), 2);
    QCOMPARE(window->Exchanges_List->topLevelItem(0)->text(2), QStringLiteral("WSDL (for QueryBalance2)"));
    QCOMPARE(SelectedOperations(*window), QStringList{"QueryBalance2"});
    QCOMPARE(window->Exchanges_List->topLevelItem(1)->text(1), QStringLiteral("Sandbox"));
    QVERIFY(Text(window->Pretty_View).contains("42.00 EUR"));
    QVERIFY(!Text(window->Pretty_View).contains(Password()));
    QVERIFY(Text(window->Headers_View).contains("SOAPAction:"));
    // A later call shows up in the open window.
    QTest::mouseClick(form_->Test_Button, Qt::LeftButton);
    // One row more and not two: the WSDL is fetched for the first call only.
    QCOMPARE(window->Exchanges_List->topLevelItemCount(), 3);
    // The log's context menu opens it too, with what came while it was closed.
    window->close();
    QTest::mouseClick(form_->Test_Button, Qt::LeftButton);
    // Queued before the signal is sent, because the menu runs an event loop of its own and the
    // emit below does not return until it closes.
    QTimer::singleShot(0, this, [] {
      auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
      QAction* entry = nullptr;
      for (QAction* action : menu != nullptr ? menu->actions() : QList<QAction*>{})
        if (action->text() == QStringLiteral("Show exchanges…")) entry = action;
      // Closing the menu lets the emit return, so a missing entry ends in a failed check instead
      // of a case that hangs.
      if (entry == nullptr) {
        if (menu != nullptr) menu->close();
        return;
      }
      menu->setActiveAction(entry);
      QTest::keyClick(menu, Qt::Key_Return);
    });
    // Stands in for the right click; the position just decides where the menu opens.
    emit form_->Log_Memo->customContextMenuRequested(QPoint(5, 5));
    QVERIFY(window->isVisible());
    QCOMPARE(window->Exchanges_List->topLevelItemCount(), 4);
  }

  void doubleClickOnATraceBlockSelectsItsExchange() {
    MakeForm();
    QTest::mouseClick(form_->Test_Button, Qt::LeftButton);
    // A different answer for the second call, so the text in the Pretty tab tells which of the two
    // was selected.
    gateway_->ReturnResult("43.00 EUR");
    QTest::mouseClick(form_->Test_Button, Qt::LeftButton);
    QCOMPARE(gateway_->Posts().size(), std::size_t{2});
    // The first call's answer, in the log.
    QPlainTextEdit* log = form_->Log_Memo;
    const QTextCursor answer = log->document()->find(QStringLiteral("42.00 EUR"));
    QVERIFY(!answer.isNull());
    log->setTextCursor(answer);
    log->ensureCursorVisible();
    QTest::mouseDClick(log->viewport(), Qt::LeftButton, {}, log->cursorRect(answer).center());
    ExchangesWindow* window = form_->Exchanges();
    QVERIFY(window != nullptr && window->isVisible());
    QCOMPARE(window->SelectedIds().size(), std::size_t{1});
    // The newest exchange holds 43.00, so this would fail if the window had simply opened on the
    // latest.
    QVERIFY2(Text(window->Pretty_View).contains("42.00 EUR"), qPrintable(Text(window->Pretty_View)));
  }

  void exportsOfTheSelectedExchanges() {
    MakeForm();
    QTest::mouseClick(form_->Test_Button, Qt::LeftButton);
    form_->ShowExchanges();
    ExchangesWindow* window = form_->Exchanges();
    QVERIFY(window != nullptr);
    const trovik::test::TempDir folder("trovik-har");
    dialogs_->save_name = QString::fromStdString(folder.Path().string() + "/one.har");
    // The window opened with its newest exchange selected, the POST, so the file must hold that
    // one entry.
    window->SaveAsHar();
    QFile one(dialogs_->save_name);
    QVERIFY(one.open(QIODevice::ReadOnly));
    const QJsonArray entries =
        QJsonDocument::fromJson(one.readAll()).object()["log"].toObject()["entries"].toArray();
    QCOMPARE(entries.size(), 1);
    QCOMPARE(entries[0].toObject()["request"].toObject()["method"].toString(), QStringLiteral("POST"));
    QCOMPARE(entries[0].toObject()["response"].toObject()["status"].toInt(), 200);
    // With nothing selected, all of them.
    window->Exchanges_List->clearSelection();
    dialogs_->save_name = QString::fromStdString(folder.Path().string() + "/all.har");
    window->SaveAsHar();
    QFile all(dialogs_->save_name);
    QVERIFY(all.open(QIODevice::ReadOnly));
    const QByteArray har = all.readAll();
    // The WSDL fetch and the POST.
    QCOMPARE(QJsonDocument::fromJson(har).object()["log"].toObject()["entries"].toArray().size(), 2);
    QVERIFY(!har.contains(Password().toUtf8()));

    // The selection was cleared for the export above, and both copies work on the selected
    // exchange.
    window->Select(form_->History().Summaries().back().id);
    window->CopyAsCurl();
    const QString curl = QGuiApplication::clipboard()->text();
    // The command names the environment variable, so it can be run without the password being
    // written into it.
    QVERIFY2(curl.contains(QStringLiteral("curl")) && curl.contains(QStringLiteral("TROVIK_PASSWORD")),
             qPrintable(curl));
    QVERIFY(!curl.contains(Password()));
    window->CopyAsTrovikCall();
    // The whole text is compared: no password, no option for it, and a line feed at the end.
    QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("trovik-call QueryBalance2 User=anna\n"));
  }

  void runAgainOfAQueryCallsAtOnceThroughTheWindowsComponent() {
    MakeForm();
    QTest::mouseClick(form_->Test_Button, Qt::LeftButton);
    form_->ShowExchanges();
    ExchangesWindow* window = form_->Exchanges();
    gateway_->ReturnResult("44.00 EUR");
    QTest::mouseClick(window->RunAgain_Button, Qt::LeftButton);
    // A query costs nothing and changes nothing, so it is run without a question.
    QVERIFY(dialogs_->questions.isEmpty());
    const auto posts = gateway_->Posts();
    QCOMPARE(posts.size(), std::size_t{2});
    // The record holds a masked password, so the real one has to come from the window's current
    // account.
    QCOMPARE(trovik::test::ElementText(posts[1].body, "Password").value_or("?"), Password().toStdString());
    QCOMPARE(trovik::test::ElementText(posts[1].body, "User").value_or("?"), std::string("anna"));
    QVERIFY(form_->Log_Memo->toPlainText().contains(" : >>>>> run again QueryBalance2 : 44.00 EUR\n"));
    // Logged and recorded like any call.
    QVERIFY(form_->Log_Memo->toPlainText().count(QString(52, QLatin1Char('+'))) == 4);
    QCOMPARE(window->Exchanges_List->topLevelItemCount(), 3);
  }

  // A call run again from the exchanges window, which the gateway holds, ends at an Esc pressed there
  // as at one in the main window.
  void escInTheExchangesWindowCancelsTheCallRunAgain() {
    MakeForm();
    QTest::mouseClick(form_->Test_Button, Qt::LeftButton);
    form_->ShowExchanges();
    ExchangesWindow* window = form_->Exchanges();
    QVERIFY(QTest::qWaitForWindowExposed(window));
    // Set up before the click, which does not return while the call runs. The hold starts after
    // the first call, so just the repeated one is stopped, and Esc is pressed once the gateway has
    // it.
    const trovik::test::WhenHeld cancel(gateway_->HoldEveryPost(),
                                        [&] { QTest::keyClick(window->Exchanges_List, Qt::Key_Escape); });
    QTest::mouseClick(window->RunAgain_Button, Qt::LeftButton);
    // Shows that the key was pressed while the POST was held; without it, a call that failed by
    // itself could pass.
    QVERIFY(cancel.Done());
    QVERIFY(form_->Log_Memo->toPlainText().endsWith("General Error -Operation abgebrochen\n"));
    QVERIFY(!form_->IsBusy());
  }

  void runAgainOfASendAsksFirst() {
    MakeForm();
    // Two numbers parted by a comma and a short text give the 1 segment × 2 recipients = 2 SMS of
    // the question below.
    form_->Rec_Memo->setPlainText(QStringLiteral("0171,0172"));
    form_->Msg_Memo->setPlainText(QStringLiteral("Hallo"));
    QTest::mouseClick(form_->Send_Button, Qt::LeftButton);
    QCOMPARE(gateway_->Posts().size(), std::size_t{1});
    form_->ShowExchanges();
    ExchangesWindow* window = form_->Exchanges();
    QCOMPARE(SelectedOperations(*window), QStringList{"SendText"});
    QTest::mouseClick(window->RunAgain_Button, Qt::LeftButton);
    QCOMPARE(dialogs_->questions,
             QStringList{"Run SendText again: 1 segment × 2 recipients = 2 SMS through \"Sandbox\"?"});
    // The empty queue answered No, so asking alone must not have sent anything.
    QCOMPARE(gateway_->Posts().size(), std::size_t{1});
    dialogs_->answers = {true};
    QTest::mouseClick(window->RunAgain_Button, Qt::LeftButton);
    const auto posts = gateway_->Posts();
    QCOMPARE(posts.size(), std::size_t{2});
    // The account is unchanged between the two, so the repeated request must match the first byte
    // for byte, password included.
    QCOMPARE(posts[1].body, [&] {
      std::string first = posts[0].body;
      return first;
    }());
  }
};

// Supplies main with the QApplication the widgets need. The moc file is included below because the
// class with Q_OBJECT is defined in this source file, not in a header.
QTEST_MAIN(ExchangesTest)
#include "exchanges_test.moc"
