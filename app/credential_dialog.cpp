/*
 * Builds the box that asks for a user name and password, with a prompt worded for the proxy or the
 * server according to the target. Both buttons merely end the dialog; the edits keep their text
 * either way, so Entered returns what was typed after Cancel as well, and only the dialog's result
 * tells the two apart.
 */
#include "app/credential_dialog.h"

#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QVBoxLayout>

namespace trovik::app {

CredentialDialog::CredentialDialog(QWidget* owner, soap::AuthTarget target, const QString& url)
    : QDialog(owner) {
  setObjectName("Credential_Dialog");
  setWindowTitle(QStringLiteral("Trovik Test"));
  setModal(true);

  auto* prompt = new QLabel(this);
  prompt->setObjectName("Credential_Label");
  // The address is shown as given: markup in it must appear as characters, not be rendered.
  prompt->setTextFormat(Qt::PlainText);
  prompt->setWordWrap(true);
  // One arg call leaves percent escapes in the address alone; a second one chained on would take
  // the %20 in a%20b for a place marker.
  prompt->setText(
      target == soap::AuthTarget::Proxy
          ? QStringLiteral("The proxy on the way to %1 asks for a user name and password.").arg(url)
          : QStringLiteral("The server at %1 asks for a user name and password.").arg(url));

  user_ = new QLineEdit(this);
  user_->setObjectName("CredentialUser_Edit");
  password_ = new QLineEdit(this);
  password_->setObjectName("CredentialPw_Edit");
  password_->setEchoMode(QLineEdit::Password);

  auto* form = new QFormLayout;
  auto* user_label = new QLabel(QStringLiteral("User"), this);
  user_label->setBuddy(user_);
  auto* password_label = new QLabel(QStringLiteral("Password"), this);
  password_label->setBuddy(password_);
  form->addRow(user_label, user_);
  form->addRow(password_label, password_);

  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);

  auto* layout = new QVBoxLayout(this);
  layout->addWidget(prompt);
  layout->addLayout(form);
  layout->addWidget(buttons);
  setMinimumWidth(360);
  user_->setFocus();
}

soap::Credentials CredentialDialog::Entered() const {
  return {user_->text().toStdString(), password_->text().toStdString()};
}

}  // namespace trovik::app
