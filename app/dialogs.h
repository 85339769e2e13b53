#pragma once

#include <optional>

#include <QString>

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
  // After the settings failed to save once more: true when the person closes without saving.
  virtual bool AskCloseWithoutSaving(QWidget* /*owner*/, const QString& /*caption*/,
                                     const QString& /*text*/) {
    return false;
  }
};

// The real boxes.
Dialogs& DesktopDialogs();

// The text of the default error box: the message, with "." added when its last character sorts after ".".
QString ErrorBoxText(const QString& message);

}  // namespace trovik::app
