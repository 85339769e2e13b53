#include "app/trovik_mainform.h"

#include <qdrawutil.h>
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QGroupBox>
#include <QIcon>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSaveFile>
#include <QScreen>
#include <QSignalBlocker>
#include <QStyle>
#include <QTextBlock>
#include <QTimer>
#include <QVBoxLayout>
#include <QValidator>
#include <QWindow>

#include "app/call_input_gate.h"
#include "app/exchanges_window.h"
#include "app/profile_file.h"
#include "app/settings_file.h"
#include "app/sms_segments.h"
#include "service/contract.h"
#include "service/send_soap_proxy.h"
#include "soap/curl_transport.h"
#include "soap/exchange_record.h"
#include "soap/trace_charset.h"
#include "soap/trace_text.h"

namespace trovik::app {
namespace {

// The application title: the error box caption, and the window caption on the built-in profile.
QString Title() { return QStringLiteral("Trovik Test"); }

// The last entry of the gateway combo box: it opens the gateways dialog rather than choosing one.
QString EditGatewaysEntry() { return QStringLiteral("Edit gateways…"); }

// What a call reports when the person cancels a question it needed answered.
constexpr std::string_view kCancelled = "Operation abgebrochen";
// After a send the person cancelled once its request was on its way.
constexpr std::string_view kCancelledSendNote =
    "The gateway may have accepted the message before the call was cancelled: check the jobs before "
    "sending it again.";

constexpr QColor kNavy(0, 0, 128);
constexpr QColor kMaroon(128, 0, 0);
constexpr QColor kSilver(192, 192, 192);
constexpr QColor kPanelBackground(55, 55, 55);
constexpr QColor kLime(0, 255, 0);
constexpr QColor kRed(255, 0, 0);
constexpr QColor kGreyedOut(234, 234, 234);
constexpr QColor kCream(255, 251, 240);

// How long a read or a write of the credential store may go without an answer before the log says so.
constexpr int kStoreNoticeMs = 2000;

// A one-line field takes no line breaks: typed, pasted or set, CR and LF are dropped.
class NoLineBreaks final : public QValidator {
 public:
  using QValidator::QValidator;
  State validate(QString& input, int& position) const override {
    for (qsizetype i = input.size(); i-- > 0;) {
      if (input[i] != QLatin1Char('\r') && input[i] != QLatin1Char('\n')) continue;
      input.remove(i, 1);
      if (i < position) --position;
    }
    return Acceptable;
  }
};

// The client area as designed: the group boxes and the log are 592 wide inside the window's frame.
constexpr int kClientWidth = 592;
constexpr int kClientHeight = 515;

QFont Verdana(bool bold = false) {
  QFont font(QStringLiteral("Verdana"), 8);
  font.setBold(bold);
  return font;
}

void SetColor(QWidget* widget, QPalette::ColorRole role, const QColor& color) {
  QPalette palette = widget->palette();
  palette.setColor(QPalette::All, role, color);
  widget->setPalette(palette);
}

QLabel* MakeLabel(QWidget* parent, const char* name, const QString& caption, QRect geometry) {
  auto* label = new QLabel(caption, parent);
  label->setObjectName(QString::fromLatin1(name));
  label->setTextFormat(Qt::PlainText);
  label->setFont(Verdana());
  SetColor(label, QPalette::WindowText, kNavy);
  label->setGeometry(geometry);
  return label;
}

QLineEdit* MakeEdit(QWidget* parent, const char* name, QRect geometry) {
  auto* edit = new QLineEdit(parent);
  edit->setObjectName(QString::fromLatin1(name));
  edit->setFont(Verdana());
  SetColor(edit, QPalette::Text, Qt::black);
  edit->setGeometry(geometry);
  return edit;
}

QPlainTextEdit* MakeMemo(QWidget* parent, const char* name) {
  auto* memo = new QPlainTextEdit(parent);
  memo->setObjectName(QString::fromLatin1(name));
  memo->setFont(Verdana());
  SetColor(memo, QPalette::Text, Qt::black);
  memo->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  memo->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  memo->setLineWrapMode(QPlainTextEdit::WidgetWidth);
  memo->setTabChangesFocus(true);
  memo->setPlainText(QString::fromLatin1(name));
  return memo;
}

// A group box drawn as the window was designed: the frame line runs through the middle of the caption's
// first row, and the caption stands on it, 8 pixels in from the box's left edge, on the window's colour.
// The controls placed from the box's top (the first labels 13 to 16 pixels down) are then inside it.
class CaptionedGroupBox final : public QGroupBox {
 public:
  using QGroupBox::QGroupBox;

 protected:
  void paintEvent(QPaintEvent* /*event*/) override {
    constexpr int kCaptionInset = 8;
    constexpr int kCaptionPadding = 2;
    QPainter painter(this);
    const QFontMetrics metrics(font());
    // An etched line, as group frames are drawn: the style's own group frame would start below the caption.
    qDrawShadeRect(&painter, rect().adjusted(0, metrics.height() / 2, 0, 0), palette(), true, 1, 0);
    if (title().isEmpty()) return;
    const QRect caption(kCaptionInset, 0, metrics.horizontalAdvance(title()) + 2 * kCaptionPadding,
                        metrics.height());
    painter.fillRect(caption, palette().brush(backgroundRole()));
    style()->drawItemText(&painter, caption, Qt::AlignCenter, palette(), isEnabled(), title(),
                          foregroundRole());
  }
};

QGroupBox* MakeGroupBox(QWidget* parent, const char* name, const QString& caption, int height) {
  auto* box = new CaptionedGroupBox(caption, parent);
  box->setObjectName(QString::fromLatin1(name));
  box->setFont(Verdana(true));
  SetColor(box, QPalette::WindowText, kMaroon);
  box->setFixedHeight(height);
  return box;
}

}  // namespace

// The status panel: a sunken panel whose caption, when wider than the panel, is cut at its end with an
// ellipsis; a centred label would cut it at both ends.
class StatusPanel final : public QLabel {
 public:
  using QLabel::QLabel;

  QRect TextArea() const { return contentsRect().adjusted(margin(), margin(), -margin(), -margin()); }

  // Counts the captions set, so that a caption set during a call is told from the one before it.
  int captions = 0;

 protected:
  void paintEvent(QPaintEvent* /*event*/) override {
    QPainter painter(this);
    drawFrame(&painter);
    const QRect area = TextArea();
    style()->drawItemText(&painter, area, static_cast<int>(alignment()), palette(), isEnabled(),
                          fontMetrics().elidedText(text(), Qt::ElideRight, area.width()), foregroundRole());
  }
};

namespace {

// A caption that the panel cuts is shown whole as its tooltip.
void SetPanelCaption(StatusPanel& panel, const QString& caption) {
  ++panel.captions;
  panel.setText(caption);
  const bool cut = panel.fontMetrics().horizontalAdvance(caption) > panel.TextArea().width();
  panel.setToolTip(cut ? caption : QString());
}

}  // namespace

bool BalanceIsError(std::string_view result) {
  std::string upper(result);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return upper.find("ERROR") != std::string::npos;
}

std::string RecipientString(std::string_view recipients) {
  std::string out;
  out.reserve(recipients.size());
  for (char c : recipients) {
    if (c == ',') {
      out += "\r\n";
    } else {
      out += c;
    }
  }
  return out;
}

std::string MemoText(const QPlainTextEdit& memo) {
  QString text = memo.toPlainText();
  text.replace(QLatin1Char('\n'), QStringLiteral("\r\n"));
  return text.toStdString();
}

// One contract call: the window is busy, shows the wait cursor and keeps repainting; presses made
// meanwhile find it busy and do nothing.
class CallScope {
 public:
  explicit CallScope(TTrovik_MainForm& form) : form_(form) {
    form_.busy_ = true;
    QApplication::setOverrideCursor(Qt::WaitCursor);
    form_.OfferCancel();
  }
  ~CallScope() {
    form_.EndCancelOffer();
    // Input held back during the call is delivered now, while the window still counts as busy.
    QCoreApplication::processEvents();
    QApplication::restoreOverrideCursor();
    form_.busy_ = false;
    form_.TakeHeldGatewayChoice();
    if (form_.close_pending_) {
      form_.close_pending_ = false;
      QTimer::singleShot(0, &form_, &QWidget::close);
    }
  }
  CallScope(const CallScope&) = delete;
  CallScope& operator=(const CallScope&) = delete;

 private:
  TTrovik_MainForm& form_;
};

TTrovik_MainForm::TTrovik_MainForm(Dialogs& dialogs, soap::RIOConfig config, GatewayStart start,
                                   QWidget* parent)
    : QWidget(parent),
      dialogs_(dialogs),
      regional_(ReadRegionalSettings()),
      clock_([] { return QDateTime::currentDateTime(); }),
      built_in_config_(std::move(config)),
      start_(std::move(start)) {
  CreateControls();
  log_ = std::make_unique<ActivityLog>(*Log_Memo);
  auto* no_line_breaks = new NoLineBreaks(this);
  for (QLineEdit* edit : {User_Edit, Pw_Edit, Caption_Edit, Sender_Edit}) edit->setValidator(no_line_breaks);
  store_notice_ = new QTimer(this);
  store_notice_->setSingleShot(true);
  connect(store_notice_, &QTimer::timeout, this, &TTrovik_MainForm::ShowStoreNotice);
  SetUpExchanges();

  FormCreate();
}

TTrovik_MainForm::~TTrovik_MainForm() = default;

// The client component of the profile in use, with nothing held: no WSDL document, no connection.
void TTrovik_MainForm::MakeRio() {
  const GatewayProfile& profile = profiles_[current_];
  soap::RIOConfig config = profile.built_in ? built_in_config_ : GatewayRIOConfig(profile);
  if (const auto& passphrase = accounts_[current_].key_passphrase)
    config.transport.key_passphrase = *passphrase;
  HTTPRIO1 = std::make_unique<soap::THTTPRIO>(std::move(config));
  HTTPRIO1->OnBeforeExecute = [this](std::string_view method_name, std::string& request) {
    request_started_ = true;
    HTTPRIO1BeforeExecute(method_name, request);
  };
  HTTPRIO1->OnAfterExecute = [this](std::string_view method_name, soap::MemoryStream& response) {
    answered_ = true;
    HTTPRIO1AfterExecute(method_name, response);
  };
  HTTPRIO1->OnExchange = [this](const soap::ExchangeRecord& record) { RecordExchange(record); };
  // While a call waits for the network the window repaints; input waits until the call is over.
  HTTPRIO1->SetWaitHook([this] { WaitOnCall(); });
  HTTPRIO1->SetCredentialPrompt([this](soap::AuthTarget target, const std::string& url) {
    // The wait cursor gives way while the person types.
    QApplication::setOverrideCursor(Qt::ArrowCursor);
    auto answer = dialogs_.AskCredentials(this, target, QString::fromStdString(url));
    QApplication::restoreOverrideCursor();
    return answer;
  });
}

void TTrovik_MainForm::CreateControls() {
  setObjectName(QStringLiteral("Trovik_MainForm"));
  setWindowTitle(Title());
  setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                 Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);
  setFont(QFont(QStringLiteral("MS Sans Serif"), 8));
  // The background is the button face; set as the window colour, not as a background role, which the
  // children would inherit along with the matching text colour.
  SetColor(this, QPalette::Window, palette().color(QPalette::Button));
  setAutoFillBackground(true);

  GroupBox1 = MakeGroupBox(this, "GroupBox1", QStringLiteral("Account"), 104);
  Label1 = MakeLabel(GroupBox1, "Label1", QStringLiteral("User"), {26, 16, 26, 13});
  User_Edit = MakeEdit(GroupBox1, "User_Edit", {24, 32, 249, 21});
  Label2 = MakeLabel(GroupBox1, "Label2", QStringLiteral("Password"), {24, 59, 54, 13});
  Pw_Edit = MakeEdit(GroupBox1, "Pw_Edit", {24, 75, 249, 21});
  Pw_Edit->setEchoMode(QLineEdit::Password);
  Label7 = MakeLabel(GroupBox1, "Label7", QStringLiteral("current Balance"), {290, 16, 90, 13});
  status_panel_ = new StatusPanel(QStringLiteral("n/a"), GroupBox1);
  Status_Panel = status_panel_;
  Status_Panel->setObjectName(QStringLiteral("Status_Panel"));
  Status_Panel->setTextFormat(Qt::PlainText);
  Status_Panel->setFrameStyle(QFrame::Panel | QFrame::Sunken);
  Status_Panel->setLineWidth(1);
  Status_Panel->setAlignment(Qt::AlignCenter);
  Status_Panel->setAutoFillBackground(true);
  SetColor(Status_Panel, QPalette::Window, kPanelBackground);
  SetColor(Status_Panel, QPalette::WindowText, kSilver);
  Status_Panel->setFont(Verdana(true));
  Status_Panel->setGeometry(288, 32, 121, 24);
  Test_Button = new QPushButton(QStringLiteral("GET"), GroupBox1);
  Test_Button->setObjectName(QStringLiteral("Test_Button"));
  Test_Button->setGeometry(416, 31, 75, 25);
  Test_Button->setAutoDefault(false);
  Label8 = MakeLabel(GroupBox1, "Label8", QStringLiteral("Gateway"), {290, 59, 60, 13});
  Gateway_Combo = new QComboBox(GroupBox1);
  Gateway_Combo->setObjectName(QStringLiteral("Gateway_Combo"));
  Gateway_Combo->setFont(Verdana());
  Gateway_Combo->setGeometry(288, 75, 203, 21);

  GroupBox2 = MakeGroupBox(this, "GroupBox2", QStringLiteral("SMS"), 225);
  Label3 = MakeLabel(GroupBox2, "Label3", QStringLiteral("Recipients (comma separated)"), {26, 13, 175, 13});
  Rec_Memo = MakeMemo(GroupBox2, "Rec_Memo");
  Rec_Memo->setGeometry(24, 29, 432, 34);
  Label4 = MakeLabel(GroupBox2, "Label4", QStringLiteral("Caption"), {26, 67, 44, 13});
  Caption_Edit = MakeEdit(GroupBox2, "Caption_Edit", {24, 83, 216, 21});
  Label6 = MakeLabel(GroupBox2, "Label6", QStringLiteral("Sender"), {249, 67, 41, 13});
  Sender_Edit = MakeEdit(GroupBox2, "Sender_Edit", {247, 83, 206, 21});
  Label5 = MakeLabel(GroupBox2, "Label5", QStringLiteral("Message"), {27, 107, 49, 13});
  Msg_Memo = MakeMemo(GroupBox2, "Msg_Memo");
  Msg_Memo->setGeometry(24, 121, 432, 95);
  // Four rows, wrapped further should a count be too wide.
  Segments_Label = MakeLabel(GroupBox2, "Segments_Label", QString(), {466, 92, 122, 66});
  Segments_Label->setAlignment(Qt::AlignLeft | Qt::AlignBottom);
  Segments_Label->setWordWrap(true);
  Simple_CB = new QCheckBox(QStringLiteral("Simple SMS"), GroupBox2);
  Simple_CB->setObjectName(QStringLiteral("Simple_CB"));
  Simple_CB->setGeometry(472, 160, 97, 17);
  Send_Button = new QPushButton(QStringLiteral("SEND"), GroupBox2);
  Send_Button->setObjectName(QStringLiteral("Send_Button"));
  Send_Button->setGeometry(472, 184, 105, 25);
  Send_Button->setAutoDefault(false);

  Log_Memo = new QPlainTextEdit(this);
  Log_Memo->setObjectName(QStringLiteral("Log_Memo"));
  Log_Memo->setReadOnly(true);
  Log_Memo->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  Log_Memo->setFont(QFont(QStringLiteral("Courier New"), 8));
  SetColor(Log_Memo, QPalette::Base, kCream);
  SetColor(Log_Memo, QPalette::Text, QApplication::palette().color(QPalette::WindowText));
  Log_Memo->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  Log_Memo->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  Log_Memo->setLineWrapMode(QPlainTextEdit::WidgetWidth);
  Log_Memo->setTabChangesFocus(true);
  Log_Memo->setPlainText(QStringLiteral("Log_Memo"));
  Log_Memo->setContextMenuPolicy(Qt::CustomContextMenu);
  ClearLog_Action = new QAction(QStringLiteral("Clear log"), this);
  ClearLog_Action->setObjectName(QStringLiteral("ClearLog_Action"));
  SaveLog_Action = new QAction(QStringLiteral("Save log as…"), this);
  SaveLog_Action->setObjectName(QStringLiteral("SaveLog_Action"));

  // Aligned to the top one below the other; the log takes every pixel of height that is left.
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  layout->addWidget(GroupBox1);
  layout->addWidget(GroupBox2);
  layout->addWidget(Log_Memo, 1);
  // The log may shrink to nothing: its scroll bar's own minimum would hold the window 70 pixels taller
  // than the group boxes.
  Log_Memo->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Ignored);
  setFixedWidth(kClientWidth);
  resize(kClientWidth, kClientHeight);

  const std::pair<QLabel*, QWidget*> buddies[] = {
      {Label1, User_Edit}, {Label2, Pw_Edit},     {Label3, Rec_Memo},     {Label4, Caption_Edit},
      {Label5, Msg_Memo},  {Label6, Sender_Edit}, {Label7, Status_Panel}, {Label8, Gateway_Combo}};
  for (auto [label, buddy] : buddies) label->setBuddy(buddy);

  // GroupBox1 (user, password, GET, gateway, panel), the log, GroupBox2 (recipients, caption, message,
  // sender, SEND, Simple SMS); the panel takes no focus.
  Status_Panel->setFocusPolicy(Qt::NoFocus);
  QWidget* order[] = {User_Edit,    Pw_Edit,  Test_Button, Gateway_Combo, Log_Memo, Rec_Memo,
                      Caption_Edit, Msg_Memo, Sender_Edit, Send_Button,   Simple_CB};
  for (std::size_t i = 0; i + 1 < std::size(order); ++i) setTabOrder(order[i], order[i + 1]);

  connect(Test_Button, &QPushButton::clicked, this, [this] { Guarded([this] { Test_ButtonClick(); }); });
  connect(Send_Button, &QPushButton::clicked, this, [this] { Guarded([this] { Send_ButtonClick(); }); });
  // Like the box's click event, this fires for a change made by code too.
  connect(Simple_CB, &QCheckBox::toggled, this, [this] { Guarded([this] { Simple_CBClick(); }); });
  // A choice of the person only: the window's own changes of the list do not count.
  connect(Gateway_Combo, &QComboBox::activated, this,
          [this](int index) { Guarded([this, index] { GatewayComboActivated(index); }); });
  connect(Msg_Memo, &QPlainTextEdit::textChanged, this, &TTrovik_MainForm::UpdateSegmentsLabel);
  connect(Rec_Memo, &QPlainTextEdit::textChanged, this, &TTrovik_MainForm::UpdateSegmentsLabel);
  connect(Log_Memo, &QWidget::customContextMenuRequested, this, &TTrovik_MainForm::ShowLogMenu);
  connect(ClearLog_Action, &QAction::triggered, this, [this] { log_->Clear(); });
  connect(SaveLog_Action, &QAction::triggered, this, [this] { Guarded([this] { SaveLogAs(); }); });
}

// ---- Life cycle ----------------------------------------------------------------------------------

void TTrovik_MainForm::FormCreate() { LoadSettings(); }

void TTrovik_MainForm::FormShow() {
  User_Edit->setText(QString::fromStdString(FIniUser));
  Pw_Edit->setText(QString::fromStdString(FIniPw));
  Rec_Memo->setPlainText(QString::fromStdString(FIniRec));
  Caption_Edit->setText(QString::fromStdString(FIniCap));
  Sender_Edit->setText(QString::fromStdString(FIniSend));
  Msg_Memo->setPlainText(QString::fromStdString(FIniMsg));
  accounts_[current_].pw_shown = FIniPw;
  log_->Clear();
  if (file_refusal_) AddLog(*file_refusal_);
  for (const std::string& notice : gateway_notices_) AddLog(notice);
  Simple_CB->setChecked(FIniSimple);
  UpdateSimpleState();
  User_Edit->setFocus();
}

void TTrovik_MainForm::FormClose() { SaveSettings(); }

void TTrovik_MainForm::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (shown_) return;
  shown_ = true;
  // Not mapped yet, so no frame is known: the window is centred as it is, and again once the window
  // manager says how wide its frame is. Without a window manager nothing ever says so.
  CentreFrame(QMargins());
  frame_watch_ = FrameExtentsWatch::Start(windowHandle(), [this](const QMargins& frame) {
    frame_watch_.reset();
    CentreFrame(frame);
  });
  Guarded([this] { FormShow(); });
}

// The window's frame, title bar included, is centred on the screen: the client area is placed inside it.
void TTrovik_MainForm::CentreFrame(const QMargins& frame) {
  const QScreen* screen = this->screen();
  if (screen == nullptr) return;
  const QRect area = screen->availableGeometry();
  const QSize outer = size().grownBy(frame);
  const QPoint client(area.x() + (area.width() - outer.width()) / 2 + frame.left(),
                      area.y() + (area.height() - outer.height()) / 2 + frame.top());
  if (windowHandle() != nullptr && testAttribute(Qt::WA_WState_Created))
    windowHandle()->setPosition(client);  // the client area's place, whatever Qt takes the frame to be
  else
    move(client);
}

void TTrovik_MainForm::closeEvent(QCloseEvent* event) {
  if (busy_) {
    // Closing in the middle of a call would pull the window from under it: close once it returns.
    close_pending_ = true;
    event->ignore();
    return;
  }
  try {
    FormClose();
    event->accept();
  } catch (const std::exception& failure) {
    event->ignore();
    // The window stays open so that the cause can be fixed; a second failure lets the person out.
    if (save_failed_) {
      if (dialogs_.AskCloseWithoutSaving(this, Title(), ErrorBoxText(QString::fromUtf8(failure.what())))) {
        event->accept();
      }
    } else {
      ShowDefaultError(failure);
    }
    save_failed_ = true;
  }
}

void TTrovik_MainForm::paintEvent(QPaintEvent* event) {
  QWidget::paintEvent(event);
  // After the first paint: the store's library and its answer, and the icon's decoding, cost the
  // window nothing to appear.
  if (!first_paint_done_) {
    first_paint_done_ = true;
    QTimer::singleShot(0, this, &TTrovik_MainForm::AfterFirstPaint);
  }
}

void TTrovik_MainForm::changeEvent(QEvent* event) {
  if (event->type() == QEvent::LocaleChange) regional_ = ReadRegionalSettings();
  QWidget::changeEvent(event);
}

// ---- Settings ------------------------------------------------------------------------------------
// The settings file and the credential store fill and save the F-fields here. Without an
// application-data folder nothing is loaded or saved: the fields stay empty and the box unchecked.

void TTrovik_MainForm::SetCredentialStore(std::unique_ptr<CredentialStore> store) {
  stores_[std::string(kCredentialKey)] = std::move(store);
}

CredentialStore& TTrovik_MainForm::StoreFor(const std::string& key) {
  auto& store = stores_[key];
  if (!store && store_factory_) store = store_factory_(key);
  if (!store) store = MakeKeychainCredentialStore(kCredentialService, key);
  return *store;
}

bool TTrovik_MainForm::PasswordPending() const { return !accounts_.empty() && accounts_[current_].pending; }

void TTrovik_MainForm::LoadSettings() {
  FSettingsDir = PrepareSettingsDir();
  SettingsValues values;
  if (!FSettingsDir.empty()) {
    values = ReadSettingsFile(FSettingsDir);
    // The store's entry, or the file's password, once the store has answered.
    file_pw_ = values.file_pw;
    FIniRec = values.rec;
    FIniCap = values.cap;
    FIniMsg = values.msg;
    FIniSend = values.send;
    FIniSimple = values.simple;
    file_refusal_ = values.file_refusal;
  }
  SetUpGateways(values, start_);
  FIniUser = profiles_[current_].user;
  FIniPw.clear();
}

// The profiles of the file, the one to start with, and its client component.
void TTrovik_MainForm::SetUpGateways(const SettingsValues& values, const GatewayStart& start) {
  GatewayList list = values.gateways;
  if (list.profiles.empty()) list.profiles.push_back(BuiltInGateway());
  gateway_notices_ = list.notices;
  profiles_ = list.profiles;
  accounts_.clear();
  for (const GatewayProfile& profile : profiles_) {
    Account account;
    account.id = next_account_id_++;
    account.saved_user = profile.user;
    accounts_.push_back(std::move(account));
  }
  if (!start.wsdl.empty()) {
    GatewayProfile run_only;
    run_only.name = start.wsdl;
    run_only.wsdl = start.wsdl;
    profiles_.push_back(std::move(run_only));
    Account account;
    account.id = next_account_id_++;
    account.run_only = true;
    accounts_.push_back(std::move(account));
    current_ = profiles_.size() - 1;
  } else {
    const GatewayChoice choice =
        app::ChooseGateway(list, start.name.empty() ? values.chosen_gateway : start.name);
    current_ = choice.index;
    if (choice.notice) gateway_notices_.push_back(*choice.notice);
    fell_back_ = choice.notice.has_value();
  }
  Account& account = accounts_[current_];
  account.visited = true;
  account.pending = !FSettingsDir.empty() && !account.run_only;
  MakeRio();
  UpdateTitle();
  FillGatewayCombo();
}

void TTrovik_MainForm::AfterFirstPaint() {
  if (QApplication::windowIcon().isNull()) {
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/trovik-test/MAINICON.png")));
  }
  for (std::size_t i = 0; i < accounts_.size(); ++i) {
    if (accounts_[i].pending && !accounts_[i].read_started) StartPasswordRead(i);
  }
}

void TTrovik_MainForm::StartPasswordRead(std::size_t index) {
  Account& account = accounts_[index];
  account.pending = true;
  account.read_started = true;
  ++reads_pending_;
  store_notice_shown_ = false;
  store_notice_->start(kStoreNoticeMs);
  const int id = account.id;
  // A store may answer at once, from inside this call.
  StoreFor(GatewayCredentialKey(profiles_[index].name))
      .ReadLater([this, id](CredentialStore::ReadResult result) { PasswordRead(id, std::move(result)); });
}

void TTrovik_MainForm::PasswordRead(int account_id, CredentialStore::ReadResult result) {
  if (--reads_pending_ <= 0) {
    reads_pending_ = 0;
    store_notice_->stop();
  }
  if (result.timed_out) ShowStoreNotice();
  std::size_t index = 0;
  while (index < accounts_.size() && accounts_[index].id != account_id) ++index;
  if (index == accounts_.size()) return;  // the profile was deleted meanwhile
  Account& account = accounts_[index];
  account.pending = false;
  account.stored = std::move(result);
  const std::string shown = PasswordToShow(account.stored, profiles_[index].built_in ? file_pw_ : "");
  // What the person typed in the meantime stays.
  if (index == current_) {
    FIniPw = shown;
    if (Pw_Edit->text().toStdString() == account.pw_shown) {
      Pw_Edit->setText(QString::fromStdString(shown));
      account.pw_shown = shown;
    }
  } else if (account.pw == account.pw_shown) {
    account.pw = shown;
    account.pw_shown = shown;
  }
}

void TTrovik_MainForm::ShowStoreNotice() {
  if (store_notice_shown_) return;
  store_notice_shown_ = true;
  AddLog("password store not answering");
}

// Nothing is saved when the settings folder is gone; a file that refuses the write throws.
void TTrovik_MainForm::SaveSettings() {
  LeaveCurrentGateway();
  // The built-in profile is the first; its account is the one of "main".
  const Account& built_in = accounts_.front();
  SettingsValues values;
  values.user = profiles_.front().user;
  values.pw = built_in.pw;
  values.rec = MemoText(*Rec_Memo);
  values.cap = Caption_Edit->text().toStdString();
  values.msg = MemoText(*Msg_Memo);
  values.send = Sender_Edit->text().toStdString();
  values.simple = Simple_CB->isChecked();
  values.file_pw = file_pw_;
  values.stored = built_in.stored;
  values.pw_shown = built_in.pw_shown;
  store_notice_shown_ = false;
  store_notice_->start(kStoreNoticeMs);
  const std::unique_ptr<QTimer, void (*)(QTimer*)> stop_notice(store_notice_, [](QTimer* t) { t->stop(); });
  const auto also_write = [this](ProfileFile& ini) {
    WriteGatewayChanges(ini);
    for (std::size_t i = 1; i < profiles_.size(); ++i) {
      if (!accounts_[i].run_only && profiles_[i].user != accounts_[i].saved_user)
        WriteGatewayProfile(ini, profiles_[i]);
    }
    // A profile of this run only leaves the choice as the file has it, and so does the built-in one
    // taken for a name not found, until the person chooses: the name may be back next time.
    if (accounts_[current_].run_only || fell_back_) return;
    if (profiles_[current_].built_in) {
      ini.DeleteKey(kSettingsSection, kGatewayKey);
    } else {
      ini.WriteString(kSettingsSection, kGatewayKey, profiles_[current_].name);
    }
  };
  if (!WriteSettings(FSettingsDir, values, StoreFor(std::string(kCredentialKey)), also_write)) return;
  const std::vector<GatewayFileChange> written = std::exchange(unsaved_gateways_, {});
  for (const GatewayFileChange& change : written) MoveAccountEntries(change.deleted, change.renamed);
  for (std::size_t i = 1; i < profiles_.size(); ++i) {
    Account& account = accounts_[i];
    if (account.run_only) continue;
    account.saved_user = profiles_[i].user;
    if (!account.visited) continue;
    SettingsValues password;
    password.pw = account.pw;
    password.stored = account.stored;
    password.pw_shown = account.pw_shown;
    ChangeStoredPassword(password, StoreFor(GatewayCredentialKey(profiles_[i].name)));
  }
}

// ---- Gateways ------------------------------------------------------------------------------------

void TTrovik_MainForm::FillGatewayCombo() {
  const QSignalBlocker quiet(Gateway_Combo);
  Gateway_Combo->clear();
  for (const GatewayProfile& profile : profiles_)
    Gateway_Combo->addItem(QString::fromStdString(profile.name));
  Gateway_Combo->addItem(EditGatewaysEntry());
  Gateway_Combo->setCurrentIndex(static_cast<int>(current_));
}

void TTrovik_MainForm::UpdateTitle() {
  const GatewayProfile& profile = profiles_[current_];
  setWindowTitle(profile.built_in ? Title()
                                  : Title() + QStringLiteral(" - ") + QString::fromStdString(profile.name));
}

// The fields of the profile in use go into it, to come back when it is chosen again.
void TTrovik_MainForm::LeaveCurrentGateway() {
  profiles_[current_].user = User_Edit->text().toStdString();
  accounts_[current_].pw = Pw_Edit->text().toStdString();
}

void TTrovik_MainForm::SelectGateway(std::size_t index) {
  if (index >= profiles_.size() || index == current_) return;
  if (busy_) {
    held_choice_ = static_cast<int>(index);
    return;
  }
  LeaveCurrentGateway();
  SwitchGateway(index);
}

// Makes the profile at index the one in use; the fields of the one before have been kept already.
void TTrovik_MainForm::SwitchGateway(std::size_t index) {
  current_ = index;
  fell_back_ = false;
  const GatewayProfile& profile = profiles_[index];
  Account& account = accounts_[index];
  FIniUser = profile.user;
  User_Edit->setText(QString::fromStdString(profile.user));
  if (!account.visited) {
    account.visited = true;
    account.pw.clear();
    account.pw_shown.clear();
    account.pending = !FSettingsDir.empty() && !account.run_only;
  }
  FIniPw = account.pw;
  Pw_Edit->setText(QString::fromStdString(account.pw));
  SetColor(Status_Panel, QPalette::WindowText, kSilver);
  SetPanelCaption(*status_panel_, QStringLiteral("n/a"));
  MakeRio();
  UpdateTitle();
  FillGatewayCombo();
  AddLog("gateway \"" + profile.name + "\": " + HTTPRIO1->Config().wsdl_location);
  if (account.pending && !account.read_started && first_paint_done_) StartPasswordRead(index);
}

void TTrovik_MainForm::GatewayComboActivated(int index) {
  if (busy_) {
    // Taken once the call has returned; the list shows the profile in use meanwhile if the entry
    // chosen is the dialog's.
    held_choice_ = index;
    if (index >= static_cast<int>(profiles_.size())) ShowCurrentGateway();
    return;
  }
  if (index < 0) return;
  if (index >= static_cast<int>(profiles_.size())) {
    ShowCurrentGateway();
    EditGateways();
    return;
  }
  SelectGateway(static_cast<std::size_t>(index));
}

void TTrovik_MainForm::ShowCurrentGateway() {
  const QSignalBlocker quiet(Gateway_Combo);
  Gateway_Combo->setCurrentIndex(static_cast<int>(current_));
}

void TTrovik_MainForm::TakeHeldGatewayChoice() {
  if (!held_choice_) return;
  const int index = *std::exchange(held_choice_, std::nullopt);
  if (index >= static_cast<int>(profiles_.size())) {
    QTimer::singleShot(0, this, [this] { Guarded([this] { EditGateways(); }); });
    return;
  }
  Guarded([this, index] {
    ShowCurrentGateway();
    SelectGateway(static_cast<std::size_t>(index));
  });
}

void TTrovik_MainForm::WriteGatewayChanges(ProfileFile& ini) const {
  for (const GatewayFileChange& change : unsaved_gateways_) {
    for (const std::string& name : change.deleted) RemoveGatewayProfile(ini, name);
    // A renamed profile keeps its section, and whatever was added to it by hand.
    RenameGatewayProfiles(ini, change.renamed);
    for (const GatewayProfile& profile : change.written) WriteGatewayProfile(ini, profile);
  }
}

// The store entries follow the file: a deleted profile's goes, a renamed one's moves to its new key.
void TTrovik_MainForm::MoveAccountEntries(const std::vector<std::string>& deleted,
                                          const std::vector<std::pair<std::string, std::string>>& renamed) {
  for (const std::string& name : deleted) StoreFor(GatewayCredentialKey(name)).Remove();
  for (const auto& [from, to] : renamed) {
    CredentialStore& old_store = StoreFor(GatewayCredentialKey(from));
    const CredentialStore::ReadResult entry = old_store.Read();
    if (entry.status == CredentialStore::ReadStatus::kFound) {
      if (StoreFor(GatewayCredentialKey(to)).Write(entry.secret)) old_store.Remove();
    } else if (entry.status == CredentialStore::ReadStatus::kUnavailable) {
      AddLog("password store not answering: the password of gateway \"" + from + "\" was not moved to \"" +
             to + "\"");
    }
  }
}

void TTrovik_MainForm::EditGateways() {
  if (busy_) {
    held_choice_ = static_cast<int>(profiles_.size());
    return;
  }
  LeaveCurrentGateway();
  GatewayEdit edit;
  std::optional<std::size_t> run_only;
  for (std::size_t i = 0; i < profiles_.size(); ++i) {
    if (accounts_[i].run_only) {
      run_only = i;
      continue;
    }
    if (i == current_) edit.current = edit.profiles.size();
    edit.profiles.push_back(profiles_[i]);
    edit.original_names.push_back(profiles_[i].name);
  }
  if (!dialogs_.EditGateways(this, edit)) return;
  // The built-in profile stays first, whatever the dialog gave back.
  if (edit.profiles.empty() || !edit.profiles.front().built_in) return;
  edit.original_names.resize(edit.profiles.size());

  const auto old_index = [this](const std::string& name) -> std::optional<std::size_t> {
    for (std::size_t i = 0; i < profiles_.size(); ++i) {
      if (!accounts_[i].run_only && !name.empty() && profiles_[i].name == name) return i;
    }
    return std::nullopt;
  };
  GatewayFileChange change;
  std::vector<GatewayProfile> profiles;
  std::vector<Account> accounts;
  std::vector<bool> kept(profiles_.size(), false);
  std::optional<std::size_t> new_current;
  for (std::size_t i = 0; i < edit.profiles.size(); ++i) {
    GatewayProfile profile = edit.profiles[i];
    const std::string& original = edit.original_names[i];
    const std::optional<std::size_t> before = old_index(original);
    Account account;
    if (before && !kept[*before]) {
      kept[*before] = true;
      account = std::move(accounts_[*before]);
      if (*before == current_) new_current = profiles.size();
      if (profile.name != original) change.renamed.emplace_back(original, profile.name);
      GatewayProfile same_but_user = profiles_[*before];
      same_but_user.user = profile.user;
      // Another WSDL location, namespace or key: what was held and asked for belongs to the old one.
      if (same_but_user != profile || profile.name != original) account.key_passphrase.reset();
      if (profiles_[*before] != profile || profile.name != original) change.written.push_back(profile);
    } else {
      account.id = next_account_id_++;
      change.written.push_back(profile);
    }
    account.saved_user = profile.user;
    profiles.push_back(std::move(profile));
    accounts.push_back(std::move(account));
  }
  for (std::size_t i = 0; i < profiles_.size(); ++i) {
    if (!kept[i] && !accounts_[i].run_only) {
      change.deleted.push_back(profiles_[i].name);
    }
  }
  if (run_only) {
    if (current_ == *run_only) new_current = profiles.size();
    profiles.push_back(profiles_[*run_only]);
    accounts.push_back(std::move(accounts_[*run_only]));
  }
  const GatewayProfile before_current = profiles_[current_];
  const int before_id = accounts_[current_].id;
  profiles_ = std::move(profiles);
  accounts_ = std::move(accounts);
  // The profile in use was deleted: the built-in one takes its place.
  current_ = new_current.value_or(0);

  unsaved_gateways_.push_back(std::move(change));
  if (!FSettingsDir.empty()) {
    ProfileFile ini(SettingsFileName(FSettingsDir));
    try {
      if (const auto& refusal = ini.Refusal()) throw EIniFileException(*refusal);
      WriteGatewayChanges(ini);
      ini.UpdateFile();
      const std::vector<GatewayFileChange> written = std::exchange(unsaved_gateways_, {});
      for (const GatewayFileChange& done : written) MoveAccountEntries(done.deleted, done.renamed);
    } catch (const EIniFileException& failure) {
      // The edit stays in memory, and is written again with the next edit or at the close.
      dialogs_.ShowError(this, Title(),
                         ErrorBoxText(QStringLiteral("The gateways could not be saved: ") +
                                      QString::fromUtf8(failure.what())));
    }
  }

  if (accounts_[current_].id != before_id) {
    SwitchGateway(current_);
    return;
  }
  User_Edit->setText(QString::fromStdString(profiles_[current_].user));
  GatewayProfile changed = profiles_[current_];
  changed.user = before_current.user;
  if (changed != before_current) {
    // The same profile, reached differently: nothing held from before is used.
    SwitchGateway(current_);
    return;
  }
  UpdateTitle();
  FillGatewayCombo();
}

bool TTrovik_MainForm::GatewayReady(bool balance) {
  const GatewayProfile& profile = profiles_[current_];
  if (profile.built_in) return true;
  if (const auto problem = GatewayProfileProblem(profile)) {
    CallFailed(*problem, balance);
    return false;
  }
  Account& account = accounts_[current_];
  const std::string& key_file = profile.key_file.empty() ? profile.cert_file : profile.key_file;
  if (!key_file.empty() && !account.key_passphrase && soap::PemKeyIsEncrypted(key_file)) {
    auto passphrase = dialogs_.AskKeyPassphrase(this, QString::fromStdString(key_file));
    if (!passphrase) {
      CallFailed(std::string(kCancelled), balance);
      return false;
    }
    account.key_passphrase = std::move(passphrase);
    MakeRio();
  }
  answered_ = false;
  return true;
}

void TTrovik_MainForm::CallFailed(const std::string& message, bool balance) {
  AddLog("General Error -" + soap::MaskFailureText(message));
  if (balance) {
    SetColor(Status_Panel, QPalette::WindowText, kRed);
    SetPanelCaption(*status_panel_, QStringLiteral("ERROR"));
  }
}

// ---- Simple SMS ----------------------------------------------------------------------------------

void TTrovik_MainForm::Simple_CBClick() { UpdateSimpleState(); }

void TTrovik_MainForm::UpdateSimpleState() {
  const bool simple = Simple_CB->isChecked();
  for (QLineEdit* edit : {Caption_Edit, Sender_Edit}) {
    edit->setEnabled(!simple);
    SetColor(edit, QPalette::Base, simple ? kGreyedOut : QColor(Qt::white));
  }
}

void TTrovik_MainForm::UpdateSegmentsLabel() {
  const SmsCount count = CountSms(MemoText(*Msg_Memo), MemoText(*Rec_Memo));
  const QString line = QString::fromStdString(SmsCountText(count));
  // One piece per row in the narrow column: count, encoding, segments, total.
  QString shown = line;
  shown.replace(QStringLiteral(" · "), QStringLiteral("\n"))
      .replace(QStringLiteral(" = "), QStringLiteral("\n= "));
  Segments_Label->setText(shown);
  Segments_Label->setToolTip(QString::fromStdString(SmsCountDetails(count)));
  Segments_Label->setAccessibleName(line);
}

// ---- Activity log --------------------------------------------------------------------------------

std::string TTrovik_MainForm::Stamp() const {
  const QTime now = clock_().time();
  return FormatLongTime(regional_, now.hour(), now.minute(), now.second());
}

void TTrovik_MainForm::AddLog(std::string_view text) { log_->AddEntry(soap::LogEntry(Stamp(), text)); }

void TTrovik_MainForm::HTTPRIO1BeforeExecute(std::string_view, const std::string& soap_request) {
  log_->Append(std::string(soap::kTraceOpen) + "\r\n");
  AddLog(soap::RequestTraceText(soap_request));
  log_->Append(std::string(soap::kTraceClose) + "\r\n");
  ++trace_serial_;
  TagTraceBlock();
}

void TTrovik_MainForm::HTTPRIO1AfterExecute(std::string_view, soap::MemoryStream& soap_response) {
  log_->Append(std::string(soap::kTraceOpen) + "\r\n");
  soap_response.Seek(0);
  // Shown in the charset the answer declares, as the decoder reads it.
  const std::string bytes = soap_response.ReadToEnd();
  const std::optional<std::string> text = soap::TraceBodyAsUtf8(bytes, HTTPRIO1->ResponseContentType());
  AddLog(soap::ResponseTraceText(text ? *text : bytes));
  log_->Append(std::string(soap::kTraceClose) + "\r\n");
  TagTraceBlock();
}

void TTrovik_MainForm::ShowLogMenu(const QPoint& position) {
  std::unique_ptr<QMenu> menu(Log_Memo->createStandardContextMenu(position));
  menu->addSeparator();
  menu->addAction(ClearLog_Action);
  menu->addAction(SaveLog_Action);
  menu->addAction(ShowExchanges_Action);
  menu->exec(Log_Memo->viewport()->mapToGlobal(position));
}

void TTrovik_MainForm::SaveLogAs() {
  const QString name = dialogs_.AskSaveFileName(this, QStringLiteral("Save log as"));
  if (name.isEmpty()) return;
  // Written beside the target and renamed over it: a failed save leaves the old file whole.
  QSaveFile file(name);
  const QByteArray bytes = log_->Text().toUtf8();
  if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit()) {
    dialogs_.ShowError(this, Title(),
                       QStringLiteral("The log could not be saved to %1: %2.").arg(name, file.errorString()));
  }
}

// ---- Exchanges -----------------------------------------------------------------------------------

namespace {

// The main window's input that belongs to the Exchanges window: Ctrl+E wherever the focus is (the
// text fields would take it as "end of line"), and a double-click in the log.
class ExchangesInput final : public QObject {
 public:
  ExchangesInput(QObject* parent, std::function<bool(const QPoint&)> double_clicked)
      : QObject(parent), double_clicked_(std::move(double_clicked)) {}

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::ShortcutOverride) {
      const auto* key = static_cast<QKeyEvent*>(event);
      // Left unaccepted, the key goes to the window's shortcut.
      if (key->keyCombination() == QKeyCombination(Qt::ControlModifier, Qt::Key_E)) return true;
    } else if (event->type() == QEvent::MouseButtonDblClick) {
      const auto* mouse = static_cast<QMouseEvent*>(event);
      if (mouse->button() == Qt::LeftButton && double_clicked_(mouse->position().toPoint())) return true;
    }
    return QObject::eventFilter(watched, event);
  }

 private:
  std::function<bool(const QPoint&)> double_clicked_;
};

}  // namespace

void TTrovik_MainForm::SetUpExchanges() {
  SetHistory(std::make_unique<SessionHistory>());
  ShowExchanges_Action = new QAction(QStringLiteral("Show exchanges…"), this);
  ShowExchanges_Action->setObjectName(QStringLiteral("ShowExchanges_Action"));
  ShowExchanges_Action->setShortcut(QKeySequence(Qt::ControlModifier | Qt::Key_E));
  ShowExchanges_Action->setShortcutContext(Qt::WindowShortcut);
  addAction(ShowExchanges_Action);
  connect(ShowExchanges_Action, &QAction::triggered, this, [this] { Guarded([this] { ShowExchanges(); }); });
  auto* input = new ExchangesInput(this, [this](const QPoint& position) {
    bool taken = false;
    Guarded([&] { taken = LogDoubleClicked(position); });
    return taken;
  });
  for (QWidget* field : std::initializer_list<QWidget*>{User_Edit, Pw_Edit, Caption_Edit, Sender_Edit,
                                                        Rec_Memo, Msg_Memo, Log_Memo})
    field->installEventFilter(input);
  Log_Memo->viewport()->installEventFilter(input);
}

void TTrovik_MainForm::SetHistory(std::unique_ptr<ExchangeHistory> history) {
  // The window lists the history it was made with.
  delete std::exchange(exchanges_window_, nullptr);
  traced_exchanges_.clear();
  history_ = std::move(history);
  // A closed exchanges window is listed again when it is shown; listing a full history takes a while.
  history_->SetOnChange([this] {
    if (exchanges_window_ != nullptr && exchanges_window_->isVisible()) exchanges_window_->Refresh();
  });
}

void TTrovik_MainForm::RecordExchange(const soap::ExchangeRecord& record) {
  const std::int64_t id = history_->Add({record, CurrentGateway().name});
  for (const std::string& notice : history_->TakeNotices()) AddLog(notice);
  if (record.kind != soap::ExchangeKind::Post) return;
  traced_exchanges_[trace_serial_] = id;
  // The log keeps 1000 lines: the numbers of calls long gone from it are let go.
  constexpr std::size_t kTracedKept = 2000;
  while (traced_exchanges_.size() > kTracedKept) traced_exchanges_.erase(traced_exchanges_.begin());
}

void TTrovik_MainForm::TagTraceBlock() {
  const QString open =
      QString::fromLatin1(soap::kTraceOpen.data(), static_cast<qsizetype>(soap::kTraceOpen.size()));
  // The document ends with the empty line after the closing separator.
  for (QTextBlock block = Log_Memo->document()->lastBlock().previous(); block.isValid();
       block = block.previous()) {
    block.setUserState(trace_serial_);
    if (block.text() == open) break;
  }
}

bool TTrovik_MainForm::LogDoubleClicked(const QPoint& position) {
  const int serial = Log_Memo->cursorForPosition(position).block().userState();
  if (serial <= 0) return false;
  const auto found = traced_exchanges_.find(serial);
  ShowExchanges(found == traced_exchanges_.end() ? std::nullopt : std::optional<std::int64_t>(found->second));
  return true;
}

void TTrovik_MainForm::ShowExchanges(std::optional<std::int64_t> id) {
  if (exchanges_window_ == nullptr) {
    ExchangesHooks hooks;
    hooks.profile = [this](const std::string& name) -> std::optional<GatewayProfile> {
      for (const GatewayProfile& profile : profiles_) {
        if (profile.name == name) return profile;
      }
      return std::nullopt;
    };
    hooks.gateway_options = [this](const std::string& name) { return GatewayOptionsFor(name); };
    hooks.current_profile = [this] { return CurrentGateway().name; };
    hooks.run_again = [this](const RecordedCall& call) { Guarded([&] { RunExchangeAgain(call); }); };
    hooks.cleared = [this] { traced_exchanges_.clear(); };
    exchanges_window_ = new ExchangesWindow(*history_, dialogs_, std::move(hooks), this);
  }
  exchanges_window_->Refresh();
  if (id) exchanges_window_->Select(*id);
  exchanges_window_->show();
  exchanges_window_->raise();
  exchanges_window_->activateWindow();
}

std::vector<std::string> TTrovik_MainForm::GatewayOptionsFor(const std::string& name) const {
  for (std::size_t i = 0; i < profiles_.size(); ++i) {
    const GatewayProfile& profile = profiles_[i];
    if (profile.name != name) continue;
    if (profile.built_in) return {};
    if (!accounts_[i].run_only) return {"--gateway", name};
    std::vector<std::string> options{"--wsdl", profile.wsdl};
    if (!profile.service_namespace.empty())
      options.insert(options.end(), {"--namespace", profile.service_namespace});
    return options;
  }
  return {"--gateway", name};
}

void TTrovik_MainForm::RunExchangeAgain(const RecordedCall& call) {
  if (busy_) return;
  if (!GatewayReady(false)) return;
  CallScope scope(*this);
  try {
    const CallValues values(call, User_Edit->text().toStdString(), Pw_Edit->text().toStdString());
    const auto operations = service::Operations();
    const auto index = static_cast<std::size_t>(call.operation - operations.data());
    const soap::CallResult result = HTTPRIO1->Invoke(service::SendSoapPortType(), index, values.Refs());
    AddLog(">>>>> run again " + std::string(call.operation->name) + " : " + ResultLogText(result));
  } catch (const soap::Exception& failure) {
    CallFailed(failure.Message(), false);
    ForgetPassphraseUnanswered();
  }
}

// ---- Actions -------------------------------------------------------------------------------------

void TTrovik_MainForm::Test_ButtonClick() {
  if (busy_) return;
  if (!GatewayReady(true)) return;
  CallScope call(*this);
  try {
    const std::string password = Pw_Edit->text().toStdString();
    const std::string user = User_Edit->text().toStdString();
    const auto proxy = service::GetSendSoap(*HTTPRIO1);
    const std::string result = proxy->QueryBalance2(user, password);
    if (BalanceIsError(result)) {
      SetColor(Status_Panel, QPalette::WindowText, kRed);
      SetPanelCaption(*status_panel_, QStringLiteral("ERROR"));
    } else {
      SetColor(Status_Panel, QPalette::WindowText, kLime);
      SetPanelCaption(*status_panel_, QString::fromStdString(result));
    }
    AddLog(result);
  } catch (const soap::Exception& failure) {
    CallFailed(failure.Message(), true);
    ForgetPassphraseUnanswered();
  }
}

// A call that got no answer at all may have failed on the key's passphrase: the next one asks again.
void TTrovik_MainForm::ForgetPassphraseUnanswered() {
  Account& account = accounts_[current_];
  if (answered_ || !account.key_passphrase) return;
  account.key_passphrase.reset();
  MakeRio();
}

void TTrovik_MainForm::Send_ButtonClick() {
  if (busy_) return;
  const GatewayProfile& profile = profiles_[current_];
  if (profile.confirm_sends) {
    const SmsCount count = CountSms(MemoText(*Msg_Memo), MemoText(*Rec_Memo));
    const QString question = QStringLiteral("Send %1 SMS to %2 recipients through %3?")
                                 .arg(count.total)
                                 .arg(count.recipients)
                                 .arg(QString::fromStdString(profile.name));
    if (!dialogs_.AskConfirm(this, Title(), question)) return;
  }
  if (!GatewayReady(false)) return;
  CallScope call(*this);
  try {
    const std::string recipients = RecipientString(MemoText(*Rec_Memo));
    if (Simple_CB->isChecked()) {
      const std::string message = MemoText(*Msg_Memo);
      const std::string password = Pw_Edit->text().toStdString();
      const std::string user = User_Edit->text().toStdString();
      const auto proxy = service::GetSendSoap(*HTTPRIO1);
      AddLog(">>>>> send simple SMS : " + proxy->SendSimpleSMS(user, password, recipients, message));
    } else {
      const QDateTime now = clock_();
      const std::string send_date =
          FormatDateTime(regional_, now.date().year(), now.date().month(), now.date().day(),
                         now.time().hour(), now.time().minute(), now.time().second());
      const std::string message = MemoText(*Msg_Memo);
      const std::string sender = Sender_Edit->text().toStdString();
      const std::string caption = Caption_Edit->text().toStdString();
      const std::string password = Pw_Edit->text().toStdString();
      const std::string user = User_Edit->text().toStdString();
      const auto proxy = service::GetSendSoap(*HTTPRIO1);
      AddLog(">>>>> send SMS : " +
             proxy->SendText(user, password, caption, sender, recipients, message, "18", send_date));
    }
  } catch (const soap::Exception& failure) {
    CallFailed(failure.Message(), false);
    NoteCancelledSend(failure);
    ForgetPassphraseUnanswered();
  }
}

// ---- Cancel --------------------------------------------------------------------------------------

void TTrovik_MainForm::WaitOnCall() {
  // Esc and the light get through the gate; the rest of the input waits until the call is over.
  if (call_gate_) {
    call_gate_->Pump();
  } else {
    QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
  }
}

void TTrovik_MainForm::OfferCancel() {
  cancel_asked_ = false;
  request_started_ = false;
  call_gate_ = std::make_unique<CallInputGate>(*this, *Status_Panel, [this] { CancelCall(); });
  panel_before_call_ =
      PanelShown{Status_Panel->text(), Status_Panel->toolTip(),
                 Status_Panel->palette().color(QPalette::WindowText), status_panel_->captions};
  Status_Panel->setText(QStringLiteral("cancel"));
  Status_Panel->setToolTip(QStringLiteral("Cancel the call (Esc)"));
  SetColor(Status_Panel, QPalette::WindowText, kSilver);
}

void TTrovik_MainForm::EndCancelOffer() {
  if (call_gate_) call_gate_->Release();
  call_gate_.reset();
  if (!panel_before_call_) return;
  const PanelShown before = *std::exchange(panel_before_call_, std::nullopt);
  if (status_panel_->captions != before.captions) return;
  Status_Panel->setText(before.caption);
  Status_Panel->setToolTip(before.tool_tip);
  SetColor(Status_Panel, QPalette::WindowText, before.colour);
}

void TTrovik_MainForm::CancelCall() {
  if (HTTPRIO1->Cancel()) cancel_asked_ = true;
}

void TTrovik_MainForm::NoteCancelledSend(const soap::Exception& failure) {
  if (cancel_asked_ && request_started_ && dynamic_cast<const soap::ECallCancelled*>(&failure) != nullptr)
    AddLog(kCancelledSendNote);
}

// ---- Failures ------------------------------------------------------------------------------------

void TTrovik_MainForm::Guarded(const std::function<void()>& handler) {
  try {
    handler();
  } catch (const std::exception& failure) {
    ShowDefaultError(failure);
  }
}

void TTrovik_MainForm::ShowDefaultError(const std::exception& failure) {
  dialogs_.ShowError(this, Title(), ErrorBoxText(QString::fromUtf8(failure.what())));
}

}  // namespace trovik::app
