#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <QDateTime>
#include <QMargins>
#include <QWidget>

#include "app/activity_log.h"
#include "app/credential_store.h"
#include "app/dialogs.h"
#include "app/exchange_history.h"
#include "app/exchange_replay.h"
#include "app/frame_extents.h"
#include "app/gateway_profiles.h"
#include "app/regional_format.h"
#include "app/settings_file.h"
#include "service/send_soap_proxy.h"
#include "soap/soap_client.h"

class QAction;
class QCheckBox;
class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QTimer;

namespace trovik::app {

class ExchangesWindow;
class CallInputGate;
class StatusPanel;

// The balance colour rule: a result whose upper-cased copy (letters a to z) holds "ERROR" is an error.
bool BalanceIsError(std::string_view result);
// The recipients as the gateway takes them: every "," becomes CR LF, nothing else changes.
std::string RecipientString(std::string_view recipients);

// The gateway a run starts with when the command line names one.
struct GatewayStart {
  // A profile of the settings file, in place of the one "main" names; one not found falls back to
  // the built-in profile, as a missing one does.
  std::string name;
  // A WSDL location: a profile for this run only, never saved. It takes precedence over name.
  std::string wsdl;
};

// The program's one window: the account, the message, the activity log, and the two actions.
class TTrovik_MainForm : public QWidget {
  Q_OBJECT

 public:
  using Clock = std::function<QDateTime()>;
  // Makes the store of one entry key (see GatewayCredentialKey).
  using StoreFactory = std::function<std::unique_ptr<CredentialStore>(std::string_view key)>;

  // config is the client component's settings for the built-in profile; every other profile's come
  // from the profile (GatewayRIOConfig).
  explicit TTrovik_MainForm(Dialogs& dialogs = DesktopDialogs(),
                            soap::RIOConfig config = service::DefaultRIOConfig(), GatewayStart start = {},
                            QWidget* parent = nullptr);
  ~TTrovik_MainForm() override;

  // Writes one time-stamped entry to the log.
  void AddLog(std::string_view text);

  ActivityLog& Log() { return *log_; }
  soap::THTTPRIO& Rio() { return *HTTPRIO1; }
  const RegionalSettings& Regional() const { return regional_; }
  // The local time the stamps and the send date read; the system clock unless replaced.
  void SetClock(Clock clock) { clock_ = std::move(clock); }
  bool IsBusy() const { return busy_; }
  // The store the built-in profile's password is read from once the window is shown, and written to
  // at the close; the user's own store unless replaced before the window is shown.
  void SetCredentialStore(std::unique_ptr<CredentialStore> store);
  // Where the stores of the other profiles' entries come from; the user's own store unless replaced
  // before the window is shown.
  void SetStoreFactory(StoreFactory factory) { store_factory_ = std::move(factory); }
  // True until the store has answered the read of the password of the profile in use, or its wait
  // is over.
  bool PasswordPending() const;

  // The profiles the combo box lists, the built-in one first, and the one in use.
  const std::vector<GatewayProfile>& Gateways() const { return profiles_; }
  const GatewayProfile& CurrentGateway() const { return profiles_[current_]; }
  // Switches to the profile at that index of Gateways(), as a choice in the combo box does; during a
  // call, once it has returned.
  void SelectGateway(std::size_t index);

  // The exchanges of the run, which the Exchanges window lists; replaced by a kept history.
  ExchangeHistory& History() { return *history_; }
  void SetHistory(std::unique_ptr<ExchangeHistory> history);
  // The Exchanges window, once opened.
  ExchangesWindow* Exchanges() const { return exchanges_window_; }
  // Opens the Exchanges window (or raises it), that exchange selected where given.
  void ShowExchanges(std::optional<std::int64_t> id = std::nullopt);
  // Makes a recorded call again through the profile in use, its user and password those of the
  // window's fields; logged and recorded like any call.
  void RunExchangeAgain(const RecordedCall& call);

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
  void AfterFirstPaint();
  void ShowStoreNotice();
  CredentialStore& StoreFor(const std::string& key);
  void StartPasswordRead(std::size_t index);
  void PasswordRead(int account_id, CredentialStore::ReadResult result);
  void SetUpGateways(const SettingsValues& values, const GatewayStart& start);
  void FillGatewayCombo();
  // The combo box shows the profile in use again, after a choice that did not change it.
  void ShowCurrentGateway();
  void UpdateTitle();
  void MakeRio();
  void LeaveCurrentGateway();
  void SwitchGateway(std::size_t index);
  void GatewayComboActivated(int index);
  void EditGateways();
  void WriteGatewayChanges(ProfileFile& ini) const;
  void MoveAccountEntries(const std::vector<std::string>& deleted,
                          const std::vector<std::pair<std::string, std::string>>& renamed);
  void TakeHeldGatewayChoice();
  // Before a call: the profile's problem, or its key's passphrase asked for; false when the call
  // is not to be made (the log then says why).
  bool GatewayReady(bool balance);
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
  void CallFailed(const std::string& message, bool balance);
  void ForgetPassphraseUnanswered();

  void SetUpExchanges();
  void RecordExchange(const soap::ExchangeRecord& record);
  // Marks the lines of the trace block that ends the log as the current call's.
  void TagTraceBlock();
  // A double-click on a trace block of the log opens its exchange; false elsewhere.
  bool LogDoubleClicked(const QPoint& position);
  std::vector<std::string> GatewayOptionsFor(const std::string& name) const;
  // While a call runs: its wait hook, and the cancel the person asks for by Esc or on the light, which
  // shows "cancel" meanwhile and afterwards what it showed unless the call set it.
  void WaitOnCall();
  void OfferCancel();
  void EndCancelOffer();
  void CancelCall();
  // After a failed send: a cancel that came once its request was on its way gets the note that the
  // gateway may have taken it.
  void NoteCancelledSend(const soap::Exception& failure);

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
  QLabel* Label8 = nullptr;
  QComboBox* Gateway_Combo = nullptr;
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
  QAction* ShowExchanges_Action = nullptr;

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
  // The user's stores, one for each entry key, made at their first use and kept for the run.
  std::map<std::string, std::unique_ptr<CredentialStore>, std::less<>> stores_;
  StoreFactory store_factory_;
  // What the window holds for a profile beside the profile itself, at the same index. A profile's
  // password is read from its store entry when it is first used (the first one once the window has
  // been painted, so that the window does not wait for it). Until the answer the field shows what it
  // was filled with (pw_shown); what the person types meanwhile is kept. The close changes each entry
  // only as PasswordStoreChange allows.
  struct Account {
    // Stays with the profile through edits: a store's late answer finds its account by it.
    int id = 0;
    // Filled into the fields at least once; pw then holds the password field's text whenever the
    // profile is not the one in use.
    bool visited = false;
    std::string pw;
    bool read_started = false;
    bool pending = false;
    CredentialStore::ReadResult stored;
    std::string pw_shown;
    // The user as the file has it: the close writes a profile's section only when it changed.
    std::string saved_user;
    // A profile given on the command line: never saved, no store entry.
    bool run_only = false;
    // The passphrase of the profile's client key, asked for before its first call, kept for the run.
    std::optional<std::string> key_passphrase;
  };
  // A change the gateways dialog made to the file: deleted profiles' sections removed, renamed ones'
  // renamed, then profiles written; once they are on disk, the deleted profiles' store entries removed
  // and the renamed ones' moved.
  struct GatewayFileChange {
    std::vector<GatewayProfile> written;
    std::vector<std::string> deleted;
    std::vector<std::pair<std::string, std::string>> renamed;
  };
  std::vector<GatewayProfile> profiles_;
  std::vector<Account> accounts_;
  std::size_t current_ = 0;
  int next_account_id_ = 1;
  int reads_pending_ = 0;
  // A choice (or the edit entry) taken in the combo box while a call was in flight.
  std::optional<int> held_choice_;
  // Edits whose write to the file failed: written again before the next edit's and at the close.
  std::vector<GatewayFileChange> unsaved_gateways_;
  // The profile asked for at the start was not found, and the person has chosen none since.
  bool fell_back_ = false;
  // Lines for the log once it is shown: the profiles' notices and the fallback of a missing one.
  std::vector<std::string> gateway_notices_;
  soap::RIOConfig built_in_config_;
  GatewayStart start_;
  bool first_paint_done_ = false;
  // The key "pw" of "main" (the built-in profile's password of an older file).
  std::string file_pw_;
  std::optional<std::string> file_refusal_;
  // Set by the response hook: a call that failed without an answer forgets the key's passphrase, which
  // may have been wrong.
  bool answered_ = false;
  // The input gate of the call under way, and what the light showed before the call offered the cancel.
  std::unique_ptr<CallInputGate> call_gate_;
  struct PanelShown {
    QString caption;
    QString tool_tip;
    QColor colour;
    int captions = 0;
  };
  std::optional<PanelShown> panel_before_call_;
  // The person cancelled the call under way; its request hook had run (the request was on its way).
  bool cancel_asked_ = false;
  bool request_started_ = false;
  // Says "password store not answering" in the log while a read or a write waits too long.
  QTimer* store_notice_ = nullptr;
  bool store_notice_shown_ = false;
  // A save at close has failed before: the next failure offers to close without saving.
  bool save_failed_ = false;
  std::unique_ptr<ExchangeHistory> history_;
  ExchangesWindow* exchanges_window_ = nullptr;
  // Each call's trace blocks carry its number as their lines' user state; the number leads to the
  // id of the call's exchange in the history.
  int trace_serial_ = 0;
  std::map<int, std::int64_t> traced_exchanges_;
};

// The text of a memo as the program passes it on: its lines separated by CR LF.
std::string MemoText(const QPlainTextEdit& memo);

}  // namespace trovik::app
