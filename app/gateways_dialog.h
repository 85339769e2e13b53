#pragma once

#include <functional>
#include <string>
#include <vector>

#include <QDialog>
#include <QString>

#include "app/gateway_profiles.h"

class QCheckBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;

namespace trovik::app {

class Dialogs;

// The modal box that edits the gateway profiles: the list on the left, the chosen one's values on the
// right. It writes nothing anywhere; the window keeps what OK gives back.
class GatewaysDialog : public QDialog {
  Q_OBJECT

 public:
  // Asks for a file to open: owner, caption, the file named now; empty when the person cancels.
  using FilePicker = std::function<QString(QWidget* owner, const QString& caption, const QString& file)>;

  // The default picker is the desktop's open-file box. Test asks dialogs for a key's passphrase.
  GatewaysDialog(Dialogs& dialogs, const GatewayEdit& edit, QWidget* owner = nullptr,
                 FilePicker pick_file = {});
  ~GatewaysDialog() override;

  // The profiles as OK left them: built-in first, the list's order, with the names they had before
  // and the current profile followed.
  const GatewayEdit& Edited() const { return edited_; }

  void accept() override;

 private:
  struct Entry {
    GatewayProfile profile;
    std::string original_name;
    bool current = false;
  };

  void CreateControls();
  void ShowEntry(int row);
  void StoreField();
  void AddProfile(GatewayProfile profile);
  void Add();
  void Copy();
  void Delete();
  void Test();
  void PickFile(QLineEdit* edit, const QString& caption);
  // A name not yet in the list: base, else base and a number.
  std::string FreeName(const std::string& base) const;
  // The first thing that keeps the edit from being kept, naming its profile, with that profile's row.
  bool FindProblem(QString& message, int& row) const;
  int Row() const;

  Dialogs& dialogs_;
  FilePicker pick_file_;
  std::vector<Entry> entries_;
  GatewayEdit edited_;
  // Set while the fields are filled from an entry, so that filling them stores nothing.
  bool showing_ = false;
  bool testing_ = false;

  QListWidget* list_ = nullptr;
  QLineEdit* name_ = nullptr;
  QLineEdit* wsdl_ = nullptr;
  QLineEdit* namespace_ = nullptr;
  QLineEdit* ca_file_ = nullptr;
  QLineEdit* cert_file_ = nullptr;
  QLineEdit* key_file_ = nullptr;
  QLineEdit* proxy_ = nullptr;
  QLineEdit* user_ = nullptr;
  QCheckBox* confirm_ = nullptr;
  QPushButton* ca_button_ = nullptr;
  QPushButton* cert_button_ = nullptr;
  QPushButton* key_button_ = nullptr;
  QPushButton* add_ = nullptr;
  QPushButton* copy_ = nullptr;
  QPushButton* delete_ = nullptr;
  QPushButton* test_ = nullptr;
  QLabel* problem_ = nullptr;
  QLabel* test_result_ = nullptr;
};

}  // namespace trovik::app
