#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <QString>
#include <QWidget>

#include "app/dialogs.h"
#include "app/exchange_history.h"
#include "app/exchange_replay.h"
#include "app/gateway_profiles.h"
#include "soap/exchange_record.h"

class QLabel;
class QLineEdit;
class QPushButton;
class QTabWidget;
class QTextBrowser;
class QTreeWidget;

namespace trovik::app {

// The bytes as text: valid UTF-8 as it is, every other byte (and NUL) as \xNN.
std::string EscapedBytes(std::string_view bytes);

// One bar of the Timing tab: a phase of the exchange, in microseconds from the exchange's start.
struct TimingPhase {
  std::string label;
  std::int64_t start_us = 0;
  std::int64_t end_us = 0;
};

// The phases libcurl's times mark out, in order; a phase that was not measured (or did not happen,
// such as the TLS handshake over http or the connect of a reused connection) has no bar.
std::vector<TimingPhase> TimingPhases(const soap::PhaseTimes& times);

// The Pretty tab's HTML for one body: coloured, indented, href="#id" a link to the element with that
// id (its anchor named anchor_prefix and the id); a body that is not well-formed as it is, after the
// parser's reason.
QString PrettyHtml(std::string_view body, std::string_view content_type, std::string_view anchor_prefix);

// What the window needs of the main window.
struct ExchangesHooks {
  // The profile of that name, when there is one.
  std::function<std::optional<GatewayProfile>(const std::string& name)> profile;
  // The trovik-call options that reach the profile of that name.
  std::function<std::vector<std::string>(const std::string& name)> gateway_options;
  // The name of the profile in use.
  std::function<std::string()> current_profile;
  // Makes the call through the main window's component, logged and recorded like any call.
  std::function<void(const RecordedCall& call)> run_again;
  // The history was cleared: ids the main window holds name nothing any more.
  std::function<void()> cleared;
};

// "Exchanges": the exchanges of a history, and for the one selected its bodies pretty and raw, its
// headers, timing and certificate; export as HAR, curl or trovik-call, and the call made again.
class ExchangesWindow final : public QWidget {
  Q_OBJECT

 public:
  ExchangesWindow(ExchangeHistory& history, Dialogs& dialogs, ExchangesHooks hooks,
                  QWidget* parent = nullptr);
  ~ExchangesWindow() override;

  // Lists the history again, keeping the selection; with nothing selected, the newest.
  void Refresh();
  // Selects the exchange with that id alone; false when the list does not hold it.
  bool Select(std::int64_t id);
  // The ids of the selected exchanges, in the list's order.
  std::vector<std::int64_t> SelectedIds() const;

  void SaveAsHar();
  void CopyAsCurl();
  void CopyAsTrovikCall();
  void RunAgain();
  // "Clear history": after a Yes, every exchange let go of, of this session and earlier ones.
  void ClearHistory();
  // Finds the next occurrence of the find field's text in the tab shown, from the start again at the end.
  bool FindNext(bool backward = false);

  QTreeWidget* Exchanges_List = nullptr;
  QTabWidget* Details_Tabs = nullptr;
  QTextBrowser* Pretty_View = nullptr;
  QTextBrowser* Raw_View = nullptr;
  QTextBrowser* Headers_View = nullptr;
  QTextBrowser* Timing_View = nullptr;
  QTextBrowser* Certificate_View = nullptr;
  QLineEdit* Find_Edit = nullptr;
  QLabel* Find_Label = nullptr;
  QPushButton* SaveHar_Button = nullptr;
  QPushButton* CopyCurl_Button = nullptr;
  QPushButton* CopyCall_Button = nullptr;
  QPushButton* RunAgain_Button = nullptr;
  QPushButton* ClearHistory_Button = nullptr;
  // Says when the history is not being kept.
  QLabel* History_Label = nullptr;

 private:
  void ShowSelected();
  void ShowEntry(const ExchangeEntry& entry);
  std::optional<ExchangeEntry> Current() const;
  QTextBrowser* CurrentView() const;

  ExchangeHistory& history_;
  Dialogs& dialogs_;
  ExchangesHooks hooks_;
  std::optional<std::int64_t> shown_;
};

}  // namespace trovik::app
