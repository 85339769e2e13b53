#pragma once

#include <QDialog>

#include "soap/curl_transport.h"

class QLineEdit;

namespace trovik::app {

// The small modal box that asks for the credentials a server or proxy demands: user name, masked
// password, OK and Cancel.
class CredentialDialog : public QDialog {
  Q_OBJECT

 public:
  CredentialDialog(QWidget* owner, soap::AuthTarget target, const QString& url);

  soap::Credentials Entered() const;

 private:
  QLineEdit* user_ = nullptr;
  QLineEdit* password_ = nullptr;
};

}  // namespace trovik::app
