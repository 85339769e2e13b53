/*
 * Puts up the program's modal boxes with Qt and turns each outcome into a plain value. The asking
 * methods build their box on the stack, block in exec() and answer with a bool, a string or an
 * optional, so callers never hold a widget. A cancelled box reads as false, an empty name or
 * nullopt. The one object behind DesktopDialogs() keeps no state between calls.
 */
#include "app/dialogs.h"

#include <QFileDialog>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>

#include "app/credential_dialog.h"
#include "app/gateways_dialog.h"

namespace trovik::app {
namespace {

class Desktop final : public Dialogs {
 public:
  void ShowError(QWidget* owner, const QString& caption, const QString& text) override {
    // Plain text: a message may quote what a server or a file name holds.
    QMessageBox box(QMessageBox::Critical, caption, text, QMessageBox::Ok, owner);
    box.setTextFormat(Qt::PlainText);
    box.exec();
  }

  std::optional<soap::Credentials> AskCredentials(QWidget* owner, soap::AuthTarget target,
                                                  const QString& url) override {
    CredentialDialog dialog(owner, target, url);
    if (dialog.exec() != QDialog::Accepted) return std::nullopt;
    // The dialog has closed but still exists here, so what was entered can be read from it.
    return dialog.Entered();
  }

  QString AskSaveFileName(QWidget* owner, const QString& caption) override {
    return QFileDialog::getSaveFileName(owner, caption, QStringLiteral("trovik-log.txt"),
                                        QStringLiteral("Text files (*.txt);;All files (*)"));
  }
  QString AskSaveFileAs(QWidget* owner, const QString& caption, const QString& file_name,
                        const QString& filter) override {
    return QFileDialog::getSaveFileName(owner, caption, file_name, filter);
  }

  // The failure's message is a German text, so the question and its buttons are German too.
  bool AskCloseWithoutSaving(QWidget* owner, const QString& caption, const QString& text) override {
    QMessageBox box(QMessageBox::Warning, caption,
                    text + QStringLiteral("\n\nOhne Speichern der Einstellungen schließen?"),
                    QMessageBox::Yes | QMessageBox::No, owner);
    box.setTextFormat(Qt::PlainText);
    // Only the caption changes: the button keeps its Yes identity, which the comparison with
    // exec()'s result needs.
    box.button(QMessageBox::Yes)->setText(QStringLiteral("&Ja"));
    box.button(QMessageBox::No)->setText(QStringLiteral("&Nein"));
    box.setDefaultButton(QMessageBox::No);
    return box.exec() == QMessageBox::Yes;
  }

  bool AskConfirm(QWidget* owner, const QString& caption, const QString& text) override {
    // Plain text: the question names a gateway the person named.
    QMessageBox box(QMessageBox::Question, caption, text, QMessageBox::Yes | QMessageBox::No, owner);
    box.setTextFormat(Qt::PlainText);
    box.setDefaultButton(QMessageBox::No);
    // Escape and the title bar's close button count as No, so only Yes itself returns true.
    box.setEscapeButton(QMessageBox::No);
    return box.exec() == QMessageBox::Yes;
  }

  std::optional<std::string> AskKeyPassphrase(QWidget* owner, const QString& key_file) override {
    QInputDialog box(owner);
    box.setObjectName(QStringLiteral("Passphrase_Dialog"));
    box.setWindowTitle(QStringLiteral("Trovik Test"));
    box.setInputMode(QInputDialog::TextInput);
    box.setTextEchoMode(QLineEdit::Password);
    // Set before the loop over the labels: QInputDialog makes its widgets as they are needed, and
    // an earlier search could find none.
    box.setLabelText(QStringLiteral("The passphrase of the key %1:").arg(key_file));
    // Plain text: a file's name may hold what reads as markup.
    for (QLabel* label : box.findChildren<QLabel*>()) label->setTextFormat(Qt::PlainText);
    if (box.exec() != QDialog::Accepted) return std::nullopt;
    // An accepted empty passphrase is an empty string, unlike the nullopt of a cancelled box.
    return box.textValue().toStdString();
  }

  bool EditGateways(QWidget* owner, GatewayEdit& edit) override {
    GatewaysDialog dialog(*this, edit, owner);
    if (dialog.exec() != QDialog::Accepted) return false;
    edit = dialog.Edited();
    return true;
  }
};

}  // namespace

Dialogs& DesktopDialogs() {
  static Desktop dialogs;
  return dialogs;
}

QString ErrorBoxText(const QString& message) {
  // The test for empty comes first because back() needs a character. "Disk full" becomes "Disk
  // full."; "Failed!" stays as it is, since '!' sorts before '.'.
  if (!message.isEmpty() && message.back() > QLatin1Char('.')) return message + QLatin1Char('.');
  return message;
}

}  // namespace trovik::app
