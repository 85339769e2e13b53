#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <QDateTime>
#include <QMargins>
#include <QWidget>

#include "app/activity_log.h"
#include "app/credential_store.h"
#include "app/dialogs.h"
#include "app/frame_extents.h"
#include "app/regional_format.h"
#include "service/send_soap_proxy.h"
#include "soap/soap_client.h"

class QAction;
class QCheckBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QTimer;

namespace trovik::app {

class StatusPanel;

// The balance colour rule: a result whose upper-cased copy (letters a to z) holds "ERROR" is an error.
bool BalanceIsError(std::string_view result);
// The recipients as the gateway takes them: every "," becomes CR LF, nothing else changes.
std::string RecipientString(std::string_view recipients);

// The program's one window: the account, the message, the activity log, and the two actions.
class TTrovik_MainForm : public QWidget {
  Q_OBJECT

 public:
  using Clock = std::function<QDateTime()>;

  explicit TTrovik_MainForm(Dialogs& dialogs = DesktopDialogs(),
                            soap::RIOConfig config = service::DefaultRIOConfig(), QWidget* parent = nullptr);
  ~TTrovik_MainForm() override;

  // Writes one time-stamped entry to the log.
  void AddLog(std::string_view text);

  ActivityLog& Log() { return *log_; }
  soap::THTTPRIO& Rio() { return *HTTPRIO1; }
  const RegionalSettings& Regional() const { return regional_; }
  // The local time the stamps and the send date read; the system clock unless replaced.
  void SetClock(Clock clock) { clock_ = std::move(clock); }
  bool IsBusy() const { return busy_; }
  // The store the password is read from once the window is shown, and written to at the close; the
  // user's own store unless replaced before the window is shown.
  void SetCredentialStore(std::unique_ptr<CredentialStore> store) { credentials_ = std::move(store); }
  // True from the start until the store has answered the read of the password, or its wait is over.
  bool PasswordPending() const { return password_pending_; }

  // Settings fields: filled by LoadSettings, copied into the controls by FormShow.
  std::string FSettingsDir;
  std::string FIniUser;
  std::string FIniPw;
  std::string FIniRec;
  std::string FIniCap;
  std::string FIniMsg;
  std::string FIniSend;
  bool FIniSimple = false;

 public slots:
  void Test_ButtonClick();
  void Send_ButtonClick();
  void Simple_CBClick();

 protected:
  void showEvent(QShowEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  void CreateControls();
  void CentreFrame(const QMargins& frame);
  void FormCreate();
  void FormShow();
  void FormClose();
  void LoadSettings();
  void SaveSettings();
  CredentialStore& Credentials();
  void AfterFirstPaint();
  void StartPasswordRead();
  void PasswordRead(CredentialStore::ReadResult result);
  void ShowStoreNotice();
  void UpdateSimpleState();
  void UpdateSegmentsLabel();

  void HTTPRIO1BeforeExecute(std::string_view method_name, const std::string& soap_request);
  void HTTPRIO1AfterExecute(std::string_view method_name, soap::MemoryStream& soap_response);

  // Runs a handler; a failure that escapes it reaches the default error box.
  void Guarded(const std::function<void()>& handler);
  void ShowDefaultError(const std::exception& failure);
  std::string Stamp() const;
  void ShowLogMenu(const QPoint& position);
  void SaveLogAs();

  friend class CallScope;

 public:
  // The controls, by the names they carry as object names.
  QGroupBox* GroupBox1 = nullptr;
  QLabel* Label1 = nullptr;
  QLineEdit* User_Edit = nullptr;
  QLabel* Label2 = nullptr;
  QLineEdit* Pw_Edit = nullptr;
  QLabel* Label7 = nullptr;
  QLabel* Status_Panel = nullptr;
  QPushButton* Test_Button = nullptr;
  QGroupBox* GroupBox2 = nullptr;
  QLabel* Label3 = nullptr;
  QPlainTextEdit* Rec_Memo = nullptr;
  QLabel* Label4 = nullptr;
  QLineEdit* Caption_Edit = nullptr;
  QLabel* Label6 = nullptr;
  QLineEdit* Sender_Edit = nullptr;
  QLabel* Label5 = nullptr;
  QPlainTextEdit* Msg_Memo = nullptr;
  QLabel* Segments_Label = nullptr;
  QCheckBox* Simple_CB = nullptr;
  QPushButton* Send_Button = nullptr;
  QPlainTextEdit* Log_Memo = nullptr;
  QAction* ClearLog_Action = nullptr;
  QAction* SaveLog_Action = nullptr;

 private:
  Dialogs& dialogs_;
  StatusPanel* status_panel_ = nullptr;  // Status_Panel
  std::unique_ptr<soap::THTTPRIO> HTTPRIO1;
  std::unique_ptr<ActivityLog> log_;
  RegionalSettings regional_;
  Clock clock_;
  bool shown_ = false;
  // Until the window manager has said how wide the frame around the window is.
  std::unique_ptr<FrameExtentsWatch> frame_watch_;
  bool busy_ = false;
  bool close_pending_ = false;
  // The user's store for the password, made at its first use and kept for the run.
  std::unique_ptr<CredentialStore> credentials_;
  // The password is read from the store once the window has been painted, so that the window does not
  // wait for it. Until the answer the field shows what it was filled with (pw_shown_); what the person
  // types meanwhile is kept. The close changes the entry only as PasswordStoreChange allows.
  bool password_pending_ = false;
  bool first_paint_done_ = false;
  std::string file_pw_;
  std::string pw_shown_;
  CredentialStore::ReadResult stored_;
  std::optional<std::string> file_refusal_;
  // Says "password store not answering" in the log while a read or a write waits too long.
  QTimer* store_notice_ = nullptr;
  bool store_notice_shown_ = false;
  // A save at close has failed before: the next failure offers to close without saving.
  bool save_failed_ = false;
};

// The text of a memo as the program passes it on: its lines separated by CR LF.
std::string MemoText(const QPlainTextEdit& memo);

}  // namespace trovik::app
