/*
 * Lists the recorded exchanges and shows the chosen one in five tabs: pretty, raw, headers, timing
 * and certificate. Refresh rebuilds the list from the history's summaries, ShowSelected settles
 * which id is shown and stores it in shown_, and ShowEntry loads the tabs from the full record.
 * The copy and run-again buttons act on shown_ and load the entry afresh, while saving as HAR
 * works on the whole selection. Profiles, gateway options and the running of a call come in
 * through hooks, each tested before use because it may be unset.
 */
#include "app/exchanges_window.h"

#include <QAction>
#include <QClipboard>
#include <QDateTime>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeySequence>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSaveFile>
#include <QSplitter>
#include <QTabWidget>
#include <QTextBrowser>
#include <QTreeWidget>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>
#include <set>

#include "app/xml_pretty.h"
#include "soap/curl_command.h"
#include "soap/har_writer.h"
#include "soap/trace_charset.h"
#include "soap/trace_text.h"

namespace trovik::app {
namespace {

QString Caption() { return QStringLiteral("Exchanges"); }

// Text from an exchange is escaped here before it joins the HTML, or markup inside an answer would
// be rendered instead of shown.
QString Html(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())).toHtmlEscaped();
}

// An empty result means the view's own text colour; PrettyHtml then writes no span around the
// piece.
QString Colour(XmlPiece kind) {
  switch (kind) {
    case XmlPiece::Layout:
    case XmlPiece::Text:
      return {};
    case XmlPiece::Punctuation:
      return QStringLiteral("#606060");
    case XmlPiece::ElementName:
      return QStringLiteral("#000080");
    case XmlPiece::AttributeName:
      return QStringLiteral("#7f0055");
    case XmlPiece::NamespaceName:
      return QStringLiteral("#007070");
    case XmlPiece::AttributeValue:
      return QStringLiteral("#2a00ff");
    case XmlPiece::CData:
      return QStringLiteral("#808000");
    case XmlPiece::Comment:
      return QStringLiteral("#3f7f5f");
    case XmlPiece::Instruction:
    case XmlPiece::Doctype:
      return QStringLiteral("#808080");
  }
  return {};
}

// pre-wrap keeps line breaks and indentation but still folds lines that are wider than the view.
QString Pre(const QString& html) {
  return QStringLiteral("<pre style=\"white-space: pre-wrap\">") + html + "</pre>";
}

std::string Milliseconds(std::int64_t us) {
  if (us < 0) return "—";
  const std::int64_t whole = us / 1000;
  const std::int64_t rest = us % 1000;
  std::string fraction = std::to_string(rest);
  // Pads the fraction to three digits: 12045 µs is 12 whole and 45 left over, shown as "12.045
  // ms". The remainder is at most 999, so the count of zeros cannot go below nothing.
  fraction.insert(0, 3 - fraction.size(), '0');
  return std::to_string(whole) + "." + fraction + " ms";
}

QString TimeText(std::chrono::system_clock::time_point time) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
  // QDateTime converts to local time here, so the list shows the clock of this computer.
  return QDateTime::fromMSecsSinceEpoch(ms).toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
}

QString OutcomeText(const ExchangeSummary& summary) {
  // Folds line breaks and runs of blanks into single blanks, so a long answer stays on one row.
  const QString text = QString::fromStdString(summary.outcome_text).simplified();
  switch (summary.outcome) {
    case soap::ExchangeOutcome::Result:
      // A fetched WSDL has no result worth a row of text, so one word stands for it.
      return summary.kind == soap::ExchangeKind::WsdlFetch ? QStringLiteral("loaded") : text;
    case soap::ExchangeOutcome::Fault:
      return QStringLiteral("fault: ") + text;
    case soap::ExchangeOutcome::Failure:
      return QStringLiteral("failed: ") + text;
  }
  return text;
}

std::string HeaderBlock(const std::string& first_line, const std::vector<soap::HeaderField>& fields) {
  // An empty first line, such as the status line of an exchange without an answer, still leaves a
  // visible mark.
  std::string text = first_line.empty() ? std::string("(none)") : first_line;
  text += "\n";
  for (const soap::HeaderField& field : fields) text += field.name + ": " + field.value + "\n";
  return text;
}

std::string RawText(const std::string& first_line, const std::vector<soap::HeaderField>& fields,
                    const std::string& body, const std::string& content_type) {
  std::string text = HeaderBlock(first_line, fields) + "\n";
  text += EscapedBytes(body);
  // The bytes above are shown without conversion, so the closing line tells which charset they
  // were declared to be in.
  const std::string charset = soap::DeclaredCharset(body, content_type);
  return text + "\n\n[" +
         (charset.empty() ? std::string("no charset declared") : "declared charset: " + charset) + "]\n";
}

QString TimingHtml(const soap::ExchangeRecord& record) {
  const std::vector<TimingPhase> phases = TimingPhases(record.times);
  // The scale is the latest end of all phases, not just the total, which may be unmeasured (-1) or
  // smaller. No bar can then pass 100 percent.
  std::int64_t scale = record.times.total_us;
  for (const TimingPhase& phase : phases) scale = std::max(scale, phase.end_us);
  QString html = QStringLiteral(
      "<p>Times as libcurl measures them from the start of the exchange. The first byte is when the "
      "answer began to arrive; the answer was complete at the end of the whole exchange.</p>");
  if (record.connection_reused)
    html += QStringLiteral("<p>The connection was reused: no name lookup, connect or TLS handshake.</p>");
  html += QStringLiteral("<table cellspacing=\"2\" width=\"100%\">");
  for (const TimingPhase& phase : phases) {
    // With a scale of 200000, a phase from 50000 to 150000 starts at 25 percent and ends at 75, so
    // its bar is 50 wide. A scale of 0 or less gives 0 and avoids the division.
    const auto percent = [scale](std::int64_t us) {
      return scale <= 0 ? 0 : static_cast<int>(std::clamp<std::int64_t>(us * 100 / scale, 0, 100));
    };
    const int before = percent(phase.start_us);
    // At least one percent, so that a very short phase can still be seen.
    const int width = std::max(1, percent(phase.end_us) - before);
    html += QStringLiteral("<tr><td>") + Html(phase.label) + "</td><td align=\"right\">" +
            Html(Milliseconds(phase.end_us - phase.start_us)) +
            "</td><td width=\"60%\"><table cellspacing=\"0\" cellpadding=\"0\" width=\"100%\"><tr>";
    // An empty cell pushes the bar to its start. At 0 it is left out, as the bar begins at the
    // edge.
    if (before > 0) html += QStringLiteral("<td width=\"%1%\"></td>").arg(before);
    html += QStringLiteral("<td width=\"%1%\" bgcolor=\"#4a7fc1\">&nbsp;</td>").arg(width);
    if (before + width < 100) html += QStringLiteral("<td></td>");
    html += QStringLiteral("</tr></table></td></tr>");
  }
  html += QStringLiteral("</table>");
  if (phases.empty()) html += QStringLiteral("<p>No times were measured.</p>");
  return html;
}

std::string CertificateText(const soap::ExchangeRecord& record) {
  const soap::TlsDetails& tls = record.tls;
  // Without a version and a subject there is nothing to list, and the URL's scheme decides between
  // a handshake that broke off and an exchange without TLS.
  if (tls.version.empty() && tls.subject.empty()) {
    return record.url.starts_with("https:") ? "The TLS handshake did not get as far as the certificate.\n"
                                            : "No TLS: the exchange went over plain http.\n";
  }
  const auto line = [](const char* name, const std::string& value) {
    return std::string(name) + ": " + (value.empty() ? "—" : value) + "\n";
  };
  return line("TLS version", tls.version) + line("Cipher", tls.cipher) + line("Subject", tls.subject) +
         line("Issuer", tls.issuer) + line("Expires", tls.expiry);
}

std::string Connection(const soap::ExchangeRecord& record) {
  std::string text = "URL: " + record.url + "\n";
  if (!record.soap_action.empty()) text += "SOAPAction: " + record.soap_action + "\n";
  if (!record.remote_address.empty())
    text += "Remote address: " + record.remote_address + " port " + std::to_string(record.remote_port) + "\n";
  text += std::string("Connection: ") + (record.connection_reused ? "reused" : "new") +
          (record.local_port > 0 ? " (local port " + std::to_string(record.local_port) + ")" : "") + "\n";
  // The answer's body is counted twice because a compressed one has a different size on the wire
  // than after decoding.
  text += "Sizes: request " + std::to_string(record.request_header_bytes) + " header bytes, " +
          std::to_string(record.request_body_bytes) + " body bytes; answer " +
          std::to_string(record.response_header_bytes) + " header bytes, " +
          std::to_string(record.response_body_wire_bytes) + " body bytes on the wire, " +
          std::to_string(record.response_body_bytes) + " decoded\n";
  return text;
}

}  // namespace

// Copies valid UTF-8 as it is and writes a NUL, or a byte that belongs to no valid sequence, as \x
// and two hex digits. The bytes 41 FF 42 become A\xFFB. QString::fromUtf8 would otherwise put a
// replacement character there and hide which byte was received.
std::string EscapedBytes(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  const auto escape = [&out](unsigned char byte) {
    constexpr char kHex[] = "0123456789ABCDEF";
    out += "\\x";
    out += kHex[byte >> 4U];
    out += kHex[byte & 0xFU];
  };
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto lead = static_cast<unsigned char>(bytes[i]);
    if (lead < 0x80) {
      // NUL is valid UTF-8 but invisible in a text view, so it is escaped too; other control
      // characters pass.
      if (lead == 0) {
        escape(lead);
      } else {
        out += static_cast<char>(lead);
      }
      ++i;
      continue;
    }
    std::size_t length = 0;
    char32_t code = 0;
    // The smallest code point that needs a sequence of this length; anything below it was encoded
    // with too many bytes.
    char32_t least = 0;
    // C0, C1 and F5 to FF cannot start a valid sequence, and 80 to BF only continue one. All of
    // these leave length at 0 and count as invalid.
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
      code = lead & 0x1FU;
      least = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      code = lead & 0x0FU;
      least = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      code = lead & 0x07U;
      least = 0x10000;
    }
    // The length is checked first, so a sequence cut off at the end of the input is never read
    // past it.
    bool valid = length > 0 && i + length <= bytes.size();
    for (std::size_t k = 1; valid && k < length; ++k) {
      const auto next = static_cast<unsigned char>(bytes[i + k]);
      if ((next & 0xC0U) != 0x80U) valid = false;
      // Each continuation byte adds six bits: C3 A9 starts with 3, and 3 shifted by six plus 29
      // hex gives E9, the letter é.
      code = (code << 6U) | (next & 0x3FU);
    }
    // E0 80 80 fails here, for it decodes to 0 where three bytes need at least 800 hex. Surrogates
    // and values above 10FFFF fail as well.
    if (valid && (code < least || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))) valid = false;
    if (!valid) {
      // Only the first byte is given up and reading resumes at the next one. E2 41 becomes \xE2
      // and then A, so an intact character after a broken one survives.
      escape(lead);
      ++i;
      continue;
    }
    out.append(bytes.substr(i, length));
    i += length;
  }
  return out;
}

// libcurl's marks all count from one start; this turns them into consecutive intervals. Marks of
// 10 for the lookup, 30 for the connect, 0 for TLS, 31 for ready, 80 for the first byte and 100 in
// total give 0–10, 10–30, 30–31, 31–80 and 80–100, then 0–100 for the whole. TLS is skipped
// because 0 does not lie beyond 30.
std::vector<TimingPhase> TimingPhases(const soap::PhaseTimes& times) {
  std::vector<TimingPhase> phases;
  // The phase times of the last request count from its start, after the redirections.
  const std::int64_t offset = std::max<std::int64_t>(times.redirect_us, 0);
  const auto add = [&](const char* label, std::int64_t from, std::int64_t to) {
    // Drops intervals with an unmeasured end or a negative length; one of length zero is kept.
    if (from < 0 || to < 0 || to < from) return;
    phases.push_back({label, from, to});
  };
  if (times.redirect_us > 0) add("redirections", 0, times.redirect_us);
  std::int64_t at = 0;
  const auto step = [&](const char* label, std::int64_t mark, bool skip_empty) {
    // An unmeasured mark leaves at alone, so the next phase begins at the last known one.
    if (mark < 0) return;
    // On a reused connection the early marks do not advance, and their rows would be empty. The
    // wait for the first byte passes false and is listed even at length zero.
    if (!(skip_empty && mark <= at)) add(label, offset + at, offset + mark);
    at = std::max(at, mark);
  };
  step("name lookup", times.name_lookup_us, true);
  step("TCP connect", times.connect_us, true);
  step("TLS handshake", times.tls_us, true);
  step("ready to send", times.pretransfer_us, true);
  step("request sent, waiting for the first byte", times.first_byte_us, false);
  // The total already includes the redirections, so it gets no offset. With 40 of redirections, a
  // first byte at 80 and a total of 150, this phase runs from 120 to 150.
  if (times.total_us >= 0 && times.first_byte_us >= 0)
    add("rest of the answer received", offset + at, std::max(offset + at, times.total_us));
  add("whole exchange", 0, times.total_us);
  return phases;
}

QString PrettyHtml(std::string_view body, std::string_view content_type, std::string_view anchor_prefix) {
  if (body.empty()) return QStringLiteral("<p><i>no body</i></p>");
  // Checked before the conversion and the layout. A body that does not parse is shown byte for
  // byte with the reason above it, so a broken answer can still be examined.
  const std::string problem = XmlProblem(body);
  if (!problem.empty()) {
    return QStringLiteral("<p style=\"color:#a00000\">Not well-formed, shown as received: ") + Html(problem) +
           "</p>" + Pre(Html(EscapedBytes(body)));
  }
  // Without a converted text the body goes to the printer as it came.
  const std::optional<std::string> converted = soap::TraceBodyAsUtf8(body, content_type);
  const PrettyXml pretty = PrettyPrint(converted ? *converted : body);
  QString html;
  for (const XmlSpan& span : pretty.spans) {
    // Request and response share one page and may use the same ids. The prefix keeps their anchors
    // apart, so a link in the response cannot jump into the request.
    if (!span.anchor.empty())
      html += QStringLiteral("<a name=\"") + Html(std::string(anchor_prefix) + span.anchor) + "\"></a>";
    // Escaping comes before the tags are put around the piece; the other way round, the tags
    // themselves would be shown as text.
    QString text = Html(span.text);
    const QString colour = Colour(span.kind);
    if (!colour.isEmpty()) text = QStringLiteral("<span style=\"color:") + colour + "\">" + text + "</span>";
    if (!span.link.empty())
      text = QStringLiteral("<a href=\"#") + Html(std::string(anchor_prefix) + span.link) + "\">" + text +
             "</a>";
    html += text;
  }
  return Pre(html);
}

// The history and the dialogs are kept by reference and must outlive the window. The constructor
// sets no listener on the history, so Refresh has to be called when exchanges are added.
ExchangesWindow::ExchangesWindow(ExchangeHistory& history, Dialogs& dialogs, ExchangesHooks hooks,
                                 QWidget* parent)
    : QWidget(parent, Qt::Window), history_(history), dialogs_(dialogs), hooks_(std::move(hooks)) {
  setObjectName(QStringLiteral("Exchanges_Window"));
  setWindowTitle(Caption());
  resize(900, 640);

  Exchanges_List = new QTreeWidget(this);
  Exchanges_List->setObjectName(QStringLiteral("Exchanges_List"));
  Exchanges_List->setRootIsDecorated(false);
  // Lets the view measure one row instead of all, which matters with a long history.
  Exchanges_List->setUniformRowHeights(true);
  // Several rows can be selected for the HAR file, although the tabs show just one exchange.
  Exchanges_List->setSelectionMode(QAbstractItemView::ExtendedSelection);
  Exchanges_List->setHeaderLabels({QStringLiteral("Time"), QStringLiteral("Profile"),
                                   QStringLiteral("Operation"), QStringLiteral("HTTP status"),
                                   QStringLiteral("Duration"), QStringLiteral("Size"),
                                   QStringLiteral("Outcome")});

  Details_Tabs = new QTabWidget(this);
  Details_Tabs->setObjectName(QStringLiteral("Details_Tabs"));
  const auto make_view = [this](const char* name, const QString& title) {
    auto* view = new QTextBrowser(this);
    view->setObjectName(QString::fromLatin1(name));
    // Keeps the browser from loading a clicked link itself, which would replace the page.
    view->setOpenLinks(false);
    view->setFont(QFont(QStringLiteral("Monospace")));
    Details_Tabs->addTab(view, title);
    return view;
  };
  Pretty_View = make_view("Pretty_View", QStringLiteral("Pretty"));
  Raw_View = make_view("Raw_View", QStringLiteral("Raw"));
  Headers_View = make_view("Headers_View", QStringLiteral("Headers"));
  Timing_View = make_view("Timing_View", QStringLiteral("Timing"));
  Certificate_View = make_view("Certificate_View", QStringLiteral("Certificate"));
  // Only a jump within the page is followed; a link without a fragment does nothing.
  connect(Pretty_View, &QTextBrowser::anchorClicked, this, [this](const QUrl& url) {
    if (url.hasFragment()) Pretty_View->scrollToAnchor(url.fragment());
  });

  Find_Edit = new QLineEdit(this);
  Find_Edit->setObjectName(QStringLiteral("Find_Edit"));
  Find_Edit->setPlaceholderText(QStringLiteral("Find in this tab (Ctrl+F, Enter or F3 for the next)"));
  Find_Label = new QLabel(this);
  Find_Label->setObjectName(QStringLiteral("Find_Label"));
  connect(Find_Edit, &QLineEdit::returnPressed, this, [this] { FindNext(); });

  const auto make_button = [this](const char* name, const QString& caption) {
    auto* button = new QPushButton(caption, this);
    button->setObjectName(QString::fromLatin1(name));
    button->setAutoDefault(false);
    return button;
  };
  SaveHar_Button = make_button("SaveHar_Button", QStringLiteral("Save as HAR…"));
  SaveHar_Button->setToolTip(QStringLiteral("The selected exchanges, or all when none is selected (Ctrl+S)"));
  CopyCurl_Button = make_button("CopyCurl_Button", QStringLiteral("Copy as curl"));
  CopyCall_Button = make_button("CopyCall_Button", QStringLiteral("Copy as trovik-call"));
  RunAgain_Button = make_button("RunAgain_Button", QStringLiteral("Run again"));
  connect(SaveHar_Button, &QPushButton::clicked, this, &ExchangesWindow::SaveAsHar);
  connect(CopyCurl_Button, &QPushButton::clicked, this, &ExchangesWindow::CopyAsCurl);
  connect(CopyCall_Button, &QPushButton::clicked, this, &ExchangesWindow::CopyAsTrovikCall);
  connect(RunAgain_Button, &QPushButton::clicked, this, &ExchangesWindow::RunAgain);
  ClearHistory_Button = make_button("ClearHistory_Button", QStringLiteral("Clear history"));
  connect(ClearHistory_Button, &QPushButton::clicked, this, &ExchangesWindow::ClearHistory);
  History_Label = new QLabel(this);
  History_Label->setObjectName(QStringLiteral("History_Label"));

  const auto shortcut = [this](const QKeySequence& keys, auto handler) {
    auto* action = new QAction(this);
    action->setShortcut(keys);
    action->setShortcutContext(Qt::WindowShortcut);
    connect(action, &QAction::triggered, this, handler);
    // A QAction's shortcut works only once the action belongs to a widget.
    addAction(action);
  };
  shortcut(QKeySequence::Find, [this] {
    Find_Edit->setFocus();
    Find_Edit->selectAll();
  });
  // The lambda swallows the checked flag of triggered. Connected directly, that flag would arrive
  // as FindNext's backward argument.
  shortcut(QKeySequence::FindNext, [this] { FindNext(); });
  shortcut(QKeySequence::FindPrevious, [this] { FindNext(true); });
  shortcut(QKeySequence::Save, [this] { SaveAsHar(); });

  auto* buttons = new QHBoxLayout;
  buttons->addWidget(SaveHar_Button);
  buttons->addWidget(CopyCurl_Button);
  buttons->addWidget(CopyCall_Button);
  buttons->addWidget(RunAgain_Button);
  buttons->addStretch(1);
  buttons->addWidget(History_Label);
  buttons->addWidget(ClearHistory_Button);
  auto* find_row = new QHBoxLayout;
  find_row->addWidget(Find_Edit, 1);
  find_row->addWidget(Find_Label);
  auto* details = new QWidget(this);
  auto* details_layout = new QVBoxLayout(details);
  details_layout->setContentsMargins(0, 0, 0, 0);
  details_layout->addWidget(Details_Tabs, 1);
  details_layout->addLayout(find_row);
  auto* splitter = new QSplitter(Qt::Vertical, this);
  splitter->addWidget(Exchanges_List);
  splitter->addWidget(details);
  // The details take the extra height when the window grows.
  splitter->setStretchFactor(1, 2);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(splitter, 1);
  layout->addLayout(buttons);

  // Connected after every view and button exists, since ShowSelected touches them all. Refresh
  // then fills the list and shows the first exchange.
  connect(Exchanges_List, &QTreeWidget::itemSelectionChanged, this, &ExchangesWindow::ShowSelected);
  Refresh();
}

ExchangesWindow::~ExchangesWindow() = default;

void ExchangesWindow::Refresh() {
  // The selection is remembered by id before the list is cleared, because the items themselves are
  // deleted.
  const std::vector<std::int64_t> selected = SelectedIds();
  const std::set<std::int64_t> keep(selected.begin(), selected.end());
  // clear() and each setSelected() would otherwise run ShowSelected on a half-built list. One
  // explicit call at the end takes their place.
  const QSignalBlocker quiet(Exchanges_List);
  Exchanges_List->clear();
  QTreeWidgetItem* newest = nullptr;
  for (const ExchangeSummary& summary : history_.Summaries()) {
    auto* item = new QTreeWidgetItem(Exchanges_List);
    // The id travels with the row in this role; Select, SelectedIds and ShowSelected read it back
    // from there.
    item->setData(0, Qt::UserRole, QVariant::fromValue<qlonglong>(summary.id));
    item->setText(0, TimeText(summary.started));
    item->setText(1, QString::fromStdString(summary.profile));
    item->setText(2, summary.kind == soap::ExchangeKind::WsdlFetch
                         ? QStringLiteral("WSDL (for %1)").arg(QString::fromStdString(summary.operation))
                         : QString::fromStdString(summary.operation));
    item->setText(3, summary.status > 0 ? QString::number(summary.status) : QStringLiteral("—"));
    item->setText(4, QString::fromStdString(Milliseconds(summary.total_us)));
    item->setText(5, QString::number(summary.size));
    item->setText(6, OutcomeText(summary));
    if (keep.contains(summary.id)) item->setSelected(true);
    // Summaries come oldest first, so the last row made is the newest exchange.
    newest = item;
  }
  // The newest exchange is chosen only when nothing selected before is left. A person reading an
  // older one therefore stays on it when more arrive.
  if (Exchanges_List->selectedItems().isEmpty() && newest != nullptr) {
    newest->setSelected(true);
    // NoUpdate moves the current row without touching the selection made just before.
    Exchanges_List->setCurrentItem(newest, 0, QItemSelectionModel::NoUpdate);
  }
  // The last column is left out because the header stretches it over the remaining width.
  for (int column = 0; column < Exchanges_List->columnCount() - 1; ++column)
    Exchanges_List->resizeColumnToContents(column);
  const std::string problem = history_.Problem();
  History_Label->setText(problem.empty()
                             ? QString()
                             : QStringLiteral("history is not kept: ") + QString::fromStdString(problem));
  ShowSelected();
}

bool ExchangesWindow::Select(std::int64_t id) {
  for (int i = 0; i < Exchanges_List->topLevelItemCount(); ++i) {
    QTreeWidgetItem* item = Exchanges_List->topLevelItem(i);
    if (item->data(0, Qt::UserRole).toLongLong() != id) continue;
    // Replaces the whole selection, and the selection signal then brings the exchange into the
    // tabs.
    Exchanges_List->setCurrentItem(item, 0, QItemSelectionModel::ClearAndSelect);
    Exchanges_List->scrollToItem(item);
    return true;
  }
  return false;
}

std::vector<std::int64_t> ExchangesWindow::SelectedIds() const {
  std::vector<std::int64_t> ids;
  // Walks the rows from top to bottom, so the ids come oldest first, whatever the order in which
  // they were clicked. SaveAsHar passes this order on to the file.
  for (int i = 0; i < Exchanges_List->topLevelItemCount(); ++i) {
    const QTreeWidgetItem* item = Exchanges_List->topLevelItem(i);
    if (item->isSelected()) ids.push_back(item->data(0, Qt::UserRole).toLongLong());
  }
  return ids;
}

std::optional<ExchangeEntry> ExchangesWindow::Current() const {
  if (!shown_) return std::nullopt;
  // Loaded anew on each call. The history may have let go of the exchange meanwhile, so callers
  // have to expect nullopt although a row is still shown.
  return history_.Load(*shown_);
}

void ExchangesWindow::ShowSelected() {
  QTreeWidgetItem* item = Exchanges_List->currentItem();
  // The current row can be one that Ctrl+click has just deselected, and after a Refresh there may
  // be none. The first selected row then stands in.
  if (item == nullptr || !item->isSelected()) {
    const QList<QTreeWidgetItem*> selected = Exchanges_List->selectedItems();
    item = selected.isEmpty() ? nullptr : selected.front();
  }
  const std::optional<std::int64_t> id =
      item == nullptr ? std::nullopt : std::optional<std::int64_t>(item->data(0, Qt::UserRole).toLongLong());
  // An id stays with its exchange, so the same id needs no reload, and the reader keeps the scroll
  // position. Without an id the code goes on, so that an emptied list clears the tabs and disables
  // the buttons.
  if (id == shown_ && id) return;
  // Has to be set before Current(), which reads it.
  shown_ = id;
  const std::optional<ExchangeEntry> entry = Current();
  for (QTextBrowser* view : {Pretty_View, Raw_View, Headers_View, Timing_View, Certificate_View})
    view->clear();
  CopyCurl_Button->setEnabled(entry.has_value());
  // A WSDL fetch can be repeated with curl but is no call, so this button and the next need a
  // POST.
  CopyCall_Button->setEnabled(entry && entry->record.kind == soap::ExchangeKind::Post);
  RunAgain_Button->setEnabled(entry && entry->record.kind == soap::ExchangeKind::Post);
  SaveHar_Button->setEnabled(Exchanges_List->topLevelItemCount() > 0);
  if (entry) ShowEntry(*entry);
}

void ExchangesWindow::ShowEntry(const ExchangeEntry& entry) {
  const soap::ExchangeRecord& record = entry.record;
  const std::string request_type = record.RequestHeader("Content-Type");
  const std::string response_type = record.ResponseHeader("Content-Type");

  QString pretty;
  // For a WSDL fetch the Pretty tab holds the response alone.
  if (record.kind == soap::ExchangeKind::Post) {
    pretty += QStringLiteral("<h4>Request</h4>") + PrettyHtml(record.request_body, request_type, "request-");
  }
  pretty +=
      QStringLiteral("<h4>Response</h4>") + PrettyHtml(record.response_body, response_type, "response-");
  // The note goes to the top, so that a shortened body is not taken for the whole one.
  if (!entry.note.empty()) pretty.prepend(QStringLiteral("<p><i>") + Html(entry.note) + "</i></p>");
  Pretty_View->setHtml(pretty);

  std::string raw =
      "Request\n" + RawText(record.request_line, record.RequestHeaders(), record.request_body, request_type);
  raw += "\nResponse\n" +
         RawText(record.status_line, record.ResponseHeaders(), record.response_body, response_type);
  if (!entry.note.empty()) raw.insert(0, entry.note + "\n");
  Raw_View->setPlainText(QString::fromUtf8(raw));

  std::string headers = Connection(record) + "\nRequest\n" +
                        HeaderBlock(record.request_line, record.RequestHeaders()) + "\nResponse\n" +
                        HeaderBlock(record.status_line, record.ResponseHeaders());
  // Only a WSDL fetch that succeeded has no outcome section; a POST has one even when it returned
  // a result.
  if (record.outcome != soap::ExchangeOutcome::Result || record.kind == soap::ExchangeKind::Post) {
    headers += "\nOutcome\n" + record.outcome_text + "\n";
    if (!record.fault_code.empty()) headers += "Fault code: " + record.fault_code + "\n";
    if (!record.fault_detail.empty()) headers += "Fault detail: " + record.fault_detail + "\n";
  }
  // Header values and fault texts come from the server and may hold bytes that are no UTF-8, so
  // the finished text is escaped as a whole.
  Headers_View->setPlainText(QString::fromUtf8(EscapedBytes(headers)));
  Timing_View->setHtml(TimingHtml(record));
  Certificate_View->setPlainText(QString::fromUtf8(EscapedBytes(CertificateText(record))));
}

QTextBrowser* ExchangesWindow::CurrentView() const {
  return qobject_cast<QTextBrowser*>(Details_Tabs->currentWidget());
}

bool ExchangesWindow::FindNext(bool backward) {
  QTextBrowser* view = CurrentView();
  const QString text = Find_Edit->text();
  if (view == nullptr || text.isEmpty()) {
    Find_Label->clear();
    return false;
  }
  const QTextDocument::FindFlags flags = backward ? QTextDocument::FindBackward : QTextDocument::FindFlags();
  // The search starts at the text cursor and selects what it finds, so repeated calls move from
  // match to match. No flag for case is set, so upper and lower case are alike.
  bool found = view->find(text, flags);
  if (!found) {
    // From the other end once more.
    QTextCursor cursor = view->textCursor();
    cursor.movePosition(backward ? QTextCursor::End : QTextCursor::Start);
    view->setTextCursor(cursor);
    // The second try covers the whole document, including a single match that the cursor is
    // already on. If it fails as well, the text does not occur in this tab.
    found = view->find(text, flags);
  }
  Find_Label->setText(found ? QString() : QStringLiteral("not found"));
  return found;
}

void ExchangesWindow::SaveAsHar() {
  std::vector<std::int64_t> ids = SelectedIds();
  // With nothing selected the whole history is saved.
  if (ids.empty()) {
    for (const ExchangeSummary& summary : history_.Summaries()) ids.push_back(summary.id);
  }
  std::vector<soap::ExchangeRecord> records;
  for (std::int64_t id : ids) {
    // An exchange that the history no longer holds is skipped, not reported.
    if (std::optional<ExchangeEntry> entry = history_.Load(id)) records.push_back(std::move(entry->record));
  }
  if (records.empty()) return;
  const QString name =
      dialogs_.AskSaveFileAs(this, QStringLiteral("Save as HAR"), QStringLiteral("trovik-exchanges.har"),
                             QStringLiteral("HAR files (*.har);;All files (*)"));
  if (name.isEmpty()) return;
  const std::string document = soap::HarDocument(records, "Trovik Test", TROVIK_PRODUCT_VERSION);
  // QSaveFile writes to a temporary file and replaces the target only in commit(). A failure part
  // of the way leaves an existing file of that name as it was.
  QSaveFile file(name);
  const QByteArray bytes = QByteArray::fromStdString(document);
  // The steps run in order and stop at the first failure; a write that is too short counts as one
  // and is never committed.
  if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit()) {
    // The two-argument arg() fills both places in a single pass, so a file name that contains "%2"
    // is not filled in again.
    dialogs_.ShowError(
        this, Caption(),
        QStringLiteral("The exchanges could not be saved to %1: %2.").arg(name, file.errorString()));
  }
}

void ExchangesWindow::CopyAsCurl() {
  const std::optional<ExchangeEntry> entry = Current();
  if (!entry) return;
  soap::CurlRequest request = soap::CurlRequestOf(entry->record);
  if (hooks_.profile) {
    // The certificate files come from the profile as the hook knows it now, since the request
    // built from the record is completed here. If the hook finds no such profile, the command goes
    // without them.
    if (const std::optional<GatewayProfile> profile = hooks_.profile(entry->profile)) {
      request.ca_file = profile->ca_file;
      request.cert_file = profile->cert_file;
      request.key_file = profile->key_file;
    }
  }
  QGuiApplication::clipboard()->setText(QString::fromStdString(soap::CurlCommand(request)));
}

void ExchangesWindow::CopyAsTrovikCall() {
  const std::optional<ExchangeEntry> entry = Current();
  if (!entry) return;
  std::string problem;
  const std::optional<RecordedCall> call = ReadRecordedCall(entry->record, problem);
  // problem is filled whenever no call comes back, so the message has a reason to show.
  if (!call) {
    dialogs_.ShowError(this, Caption(),
                       QStringLiteral("No trovik-call command: %1.").arg(QString::fromStdString(problem)));
    return;
  }
  // The options are those of the profile the exchange went through, not of the one chosen now.
  const std::vector<std::string> options =
      hooks_.gateway_options ? hooks_.gateway_options(entry->profile) : std::vector<std::string>{};
  QGuiApplication::clipboard()->setText(QString::fromStdString(TrovikCallCommand(*call, options)));
}

void ExchangesWindow::RunAgain() {
  const std::optional<ExchangeEntry> entry = Current();
  if (!entry || !hooks_.run_again) return;
  std::string problem;
  const std::optional<RecordedCall> call = ReadRecordedCall(entry->record, problem);
  if (!call) {
    dialogs_.ShowError(
        this, Caption(),
        QStringLiteral("The call cannot be run again: %1.").arg(QString::fromStdString(problem)));
    return;
  }
  // Unlike the copied command, a repeated call goes by the profile chosen now when the hook can
  // tell it. The question names that profile, so the person sees where the messages will go.
  const std::string profile = hooks_.current_profile ? hooks_.current_profile() : entry->profile;
  // A call that only reads runs at once. One that sends or cancels needs a Yes first, because
  // repeating it has an effect at the gateway.
  if (EffectOf(call->operation->name) == CallEffect::Sends &&
      !dialogs_.AskConfirm(this, QStringLiteral("Run again"),
                           QString::fromStdString(RunAgainQuestion(*call, profile))))
    return;
  hooks_.run_again(*call);
}

void ExchangesWindow::ClearHistory() {
  if (!dialogs_.AskConfirm(this, QStringLiteral("Clear history"),
                           QStringLiteral("Delete every exchange of the history, of this session and the "
                                          "earlier ones?")))
    return;
  const bool cleared = history_.Clear();
  // The hook and the Refresh run whether or not the clearing succeeded, so the list matches what
  // the history still holds before the error box opens.
  if (hooks_.cleared) hooks_.cleared();
  // With an empty list this also resets shown_ and clears the tabs, so no deleted exchange stays
  // on view.
  Refresh();
  if (!cleared) {
    dialogs_.ShowError(this, Caption(),
                       QStringLiteral("The history could not be cleared: %1.")
                           .arg(QString::fromStdString(history_.Problem())));
  }
}

}  // namespace trovik::app
