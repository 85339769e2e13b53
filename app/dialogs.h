#pragma once

#include <optional>
#include <string>

#include <QString>

#include "app/gateway_profiles.h"
#include "soap/curl_transport.h"

class QWidget;

namespace trovik::app {

// Every modal box the window opens goes through here, so that tests can answer them without blocking.
class Dialogs {
 public:
  virtual ~Dialogs() = default;

  // An error box: the text, the caption, an error icon and OK.
  virtual void ShowError(QWidget* owner, const QString& caption, const QString& text) = 0;
  // Asks for the user name and password that the server (or proxy) at url demands; nullopt cancels.
  virtual std::optional<soap::Credentials> AskCredentials(QWidget* owner, soap::AuthTarget target,
                                                          const QString& url) = 0;
  // The file to save the log to; empty when the person cancels.
  virtual QString AskSaveFileName(QWidget* owner, const QString& caption) = 0;
  // The same, offering that file name and those file types ("HAR files (*.har)").
  virtual QString AskSaveFileAs(QWidget* owner, const QString& caption, const QString& /*file_name*/,
                                const QString& /*filter*/) {
    return AskSaveFileName(owner, caption);
  }
  // After the settings failed to save once more: true when the person closes without saving.
  virtual bool AskCloseWithoutSaving(QWidget* /*owner*/, const QString& /*caption*/,
                                     const QString& /*text*/) {
    return false;
  }
  // A question answered Yes or No, No being the default; true for Yes.
  virtual bool AskConfirm(QWidget* /*owner*/, const QString& /*caption*/, const QString& /*text*/) {
    return false;
  }
  // The passphrase of a client certificate's key; nullopt cancels. Never kept beyond the run.
  virtual std::optional<std::string> AskKeyPassphrase(QWidget* /*owner*/, const QString& /*key_file*/) {
    return std::nullopt;
  }
  // Lets the person add, change, copy and delete gateway profiles; true when the edit is to be kept.
  virtual bool EditGateways(QWidget* /*owner*/, GatewayEdit& /*edit*/) { return false; }
};

// The real boxes.
Dialogs& DesktopDialogs();

// The text of the default error box: the message, with "." added when its last character sorts after ".".
QString ErrorBoxText(const QString& message);

}  // namespace trovik::app
