/*
 * Edits a working copy of the gateway profiles, held in entries_, whose order matches the rows of
 * the list. Selecting a row makes ShowEntry fill the fields from its entry, and a change in a
 * field makes StoreField write all the fields back at once. Values are checked when OK is pressed:
 * accept copies the entries into edited_ only if FindProblem finds nothing, so until then Edited()
 * gives an empty edit. Test tries the selected profile with its unsaved values and processes
 * events while it waits, with testing_ holding off OK and a second test.
 */
#include "app/gateways_dialog.h"

#include <utility>

#include <QApplication>
#include <QCheckBox>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/dialogs.h"
#include "service/contract.h"
#include "soap/errors.h"
#include "soap/exchange_record.h"
#include "soap/soap_client.h"

namespace trovik::app {
namespace {

QString Q(const std::string& text) { return QString::fromStdString(text); }

// A message about one profile, naming it; a profile without a name by its place in the list.
QString AboutProfile(const GatewayProfile& profile, int row, const std::string& message) {
  // Rows count from 0, so row 2 is shown as gateway 3.
  if (profile.name.empty()) return QStringLiteral("Gateway %1 of the list: %2").arg(row + 1).arg(Q(message));
  // Both texts go in with one arg call: with chained calls a "%2" inside the profile's name would
  // be replaced by the message.
  return QStringLiteral("Gateway \"%1\": %2").arg(Q(profile.name), Q(message));
}

QString OpenFile(QWidget* owner, const QString& caption, const QString& file) {
  // Given a file's path as its starting place, the box opens in that file's folder with the file
  // selected. Cancelling gives an empty string, which PickFile relies on.
  return QFileDialog::getOpenFileName(owner, caption, file,
                                      QStringLiteral("PEM files (*.pem *.crt *.cer *.key);;All files (*)"));
}

QLabel* PlainLabel(QWidget* parent, const char* name) {
  auto* label = new QLabel(parent);
  label->setObjectName(QString::fromLatin1(name));
  // Messages hold names and text from elsewhere; without this, Qt would guess from the content
  // whether to render them as rich text.
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(true);
  label->setTextInteractionFlags(Qt::TextSelectableByMouse);
  return label;
}

}  // namespace

// The profiles are copied, so the caller's edit stays as it is. The Dialogs object is kept by
// reference and has to outlive this box.
GatewaysDialog::GatewaysDialog(Dialogs& dialogs, const GatewayEdit& edit, QWidget* owner,
                               FilePicker pick_file)
    : QDialog(owner), dialogs_(dialogs), pick_file_(pick_file ? std::move(pick_file) : FilePicker(OpenFile)) {
  for (std::size_t i = 0; i < edit.profiles.size(); ++i) {
    // Where original_names is shorter than profiles, the profile's present name counts as its
    // original one. The current mark travels with the entry, so that deleting rows above it does
    // not shift the choice.
    Entry entry{edit.profiles[i],
                i < edit.original_names.size() ? edit.original_names[i] : edit.profiles[i].name,
                i == edit.current};
    entries_.push_back(std::move(entry));
  }
  CreateControls();
  for (const Entry& entry : entries_) list_->addItem(Q(entry.profile.name));
  if (!entries_.empty())
    list_->setCurrentRow(edit.current < entries_.size() ? static_cast<int>(edit.current) : 0);
  // Selecting a row normally does this through the signal; the direct call also covers an empty
  // list, where the fields must be emptied and locked.
  ShowEntry(Row());
}

GatewaysDialog::~GatewaysDialog() = default;

// Has to run before the list gets its items, since ShowEntry uses nearly every control made here.
void GatewaysDialog::CreateControls() {
  setObjectName(QStringLiteral("Gateways_Dialog"));
  setWindowTitle(QStringLiteral("Edit gateways"));
  setModal(true);
  setFont(QFont(QStringLiteral("Verdana"), 8));

  list_ = new QListWidget(this);
  list_->setObjectName(QStringLiteral("Gateways_List"));
  list_->setFixedWidth(170);
  connect(list_, &QListWidget::currentRowChanged, this, &GatewaysDialog::ShowEntry);

  const auto button = [this](const char* name, const QString& caption) {
    auto* b = new QPushButton(caption, this);
    b->setObjectName(QString::fromLatin1(name));
    // Buttons in a QDialog are auto-default unless told otherwise, and Return in a field could
    // then press one of these instead of OK.
    b->setAutoDefault(false);
    return b;
  };
  add_ = button("Add_Button", QStringLiteral("&Add"));
  copy_ = button("Copy_Button", QStringLiteral("&Copy"));
  delete_ = button("Delete_Button", QStringLiteral("&Delete"));
  connect(add_, &QPushButton::clicked, this, &GatewaysDialog::Add);
  connect(copy_, &QPushButton::clicked, this, &GatewaysDialog::Copy);
  connect(delete_, &QPushButton::clicked, this, &GatewaysDialog::Delete);

  const auto edit = [this](const char* name) {
    auto* e = new QLineEdit(this);
    e->setObjectName(QString::fromLatin1(name));
    // textChanged comes for setText as well as for typing. That is how a picked file gets stored,
    // and why ShowEntry needs showing_.
    connect(e, &QLineEdit::textChanged, this, &GatewaysDialog::StoreField);
    return e;
  };
  name_ = edit("Name_Edit");
  wsdl_ = edit("Wsdl_Edit");
  namespace_ = edit("Namespace_Edit");
  namespace_->setPlaceholderText(QStringLiteral("from the WSDL document"));
  ca_file_ = edit("CaFile_Edit");
  ca_file_->setPlaceholderText(QStringLiteral("the system's trust store"));
  cert_file_ = edit("Cert_Edit");
  key_file_ = edit("Key_Edit");
  key_file_->setPlaceholderText(QStringLiteral("in the certificate's file"));
  proxy_ = edit("Proxy_Edit");
  proxy_->setPlaceholderText(QStringLiteral("from the environment"));
  user_ = edit("User_Edit");
  confirm_ = new QCheckBox(QStringLiteral("Confirm sends"), this);
  confirm_->setObjectName(QStringLiteral("Confirm_Check"));
  connect(confirm_, &QCheckBox::toggled, this, &GatewaysDialog::StoreField);

  ca_button_ = button("CaFile_Button", QStringLiteral("…"));
  cert_button_ = button("Cert_Button", QStringLiteral("…"));
  key_button_ = button("Key_Button", QStringLiteral("…"));
  for (QPushButton* picker : {ca_button_, cert_button_, key_button_}) picker->setFixedWidth(28);
  connect(ca_button_, &QPushButton::clicked, this, [this] { PickFile(ca_file_, QStringLiteral("CA file")); });
  connect(cert_button_, &QPushButton::clicked, this,
          [this] { PickFile(cert_file_, QStringLiteral("Client certificate")); });
  connect(key_button_, &QPushButton::clicked, this,
          [this] { PickFile(key_file_, QStringLiteral("Client certificate's key")); });

  auto* form = new QFormLayout;
  const auto row = [this, form](const QString& caption, QWidget* field, QPushButton* picker = nullptr) {
    auto* label = new QLabel(caption, this);
    // The buddy makes the caption's shortcut letter move the focus to the field, also where the
    // field sits in a layout beside its picker.
    label->setBuddy(field);
    if (picker == nullptr) {
      form->addRow(label, field);
      return;
    }
    auto* line = new QHBoxLayout;
    line->addWidget(field);
    line->addWidget(picker);
    form->addRow(label, line);
  };
  row(QStringLiteral("&Name"), name_);
  row(QStringLiteral("&WSDL location"), wsdl_);
  row(QStringLiteral("Na&mespace"), namespace_);
  row(QStringLiteral("CA &file"), ca_file_, ca_button_);
  row(QStringLiteral("Cer&tificate"), cert_file_, cert_button_);
  row(QStringLiteral("&Key"), key_file_, key_button_);
  row(QStringLiteral("&Proxy"), proxy_);
  row(QStringLiteral("&User"), user_);
  form->addRow(QString(), confirm_);

  test_ = button("Test_Button", QStringLiteral("&Test"));
  connect(test_, &QPushButton::clicked, this, &GatewaysDialog::Test);
  test_result_ = PlainLabel(this, "TestResult_Label");
  // Room for what Test finds, so that the fields above stay where they are.
  test_result_->setMinimumHeight(4 * test_result_->fontMetrics().lineSpacing());
  test_result_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  auto* test_line = new QHBoxLayout;
  test_line->addWidget(test_, 0, Qt::AlignTop);
  test_line->addWidget(test_result_, 1);

  auto* fields = new QVBoxLayout;
  fields->addLayout(form);
  fields->addLayout(test_line);
  fields->addStretch();

  auto* list_buttons = new QHBoxLayout;
  list_buttons->addWidget(add_);
  list_buttons->addWidget(copy_);
  list_buttons->addWidget(delete_);
  auto* left = new QVBoxLayout;
  left->addWidget(list_);
  left->addLayout(list_buttons);

  auto* top = new QHBoxLayout;
  top->addLayout(left);
  top->addLayout(fields, 1);

  problem_ = PlainLabel(this, "Problem_Label");
  problem_->setStyleSheet(QStringLiteral("color: #c00000"));

  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  buttons->setObjectName(QStringLiteral("Gateways_Buttons"));
  buttons->button(QDialogButtonBox::Ok)->setObjectName(QStringLiteral("OK_Button"));
  buttons->button(QDialogButtonBox::Cancel)->setObjectName(QStringLiteral("Cancel_Button"));
  connect(buttons, &QDialogButtonBox::accepted, this, &GatewaysDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);

  auto* layout = new QVBoxLayout(this);
  layout->addLayout(top, 1);
  layout->addWidget(problem_);
  layout->addWidget(buttons);
  setMinimumSize(640, 400);
}

// Gives -1 when nothing is selected or the row has no entry, so callers test for a negative row
// before they index entries_.
int GatewaysDialog::Row() const {
  const int row = list_->currentRow();
  return row >= 0 && static_cast<std::size_t>(row) < entries_.size() ? row : -1;
}

// The row can come from the list's signal and be -1 or, during Delete, past the end of entries_;
// it is therefore checked here again.
void GatewaysDialog::ShowEntry(int row) {
  showing_ = true;
  // The result belongs to the profile shown before.
  test_result_->clear();
  const bool valid = row >= 0 && static_cast<std::size_t>(row) < entries_.size();
  // A row without an entry gives an empty profile, which blanks the fields.
  const GatewayProfile shown = valid ? entries_[row].profile : GatewayProfile{};
  name_->setText(Q(shown.name));
  wsdl_->setText(Q(shown.wsdl));
  namespace_->setText(Q(shown.service_namespace));
  ca_file_->setText(Q(shown.ca_file));
  cert_file_->setText(Q(shown.cert_file));
  key_file_->setText(Q(shown.key_file));
  proxy_->setText(Q(shown.proxy));
  user_->setText(Q(shown.user));
  confirm_->setChecked(shown.confirm_sends);
  // The built-in profile is the build's; its user is changed in the window.
  const bool editable = valid && !shown.built_in;
  // Read-only instead of disabled, so that the built-in profile's values can still be selected and
  // copied.
  for (QLineEdit* edit : {name_, wsdl_, namespace_, ca_file_, cert_file_, key_file_, proxy_, user_})
    edit->setReadOnly(!editable);
  for (QWidget* widget :
       std::initializer_list<QWidget*>{confirm_, ca_button_, cert_button_, key_button_, delete_})
    widget->setEnabled(editable);
  // The built-in profile can be copied too, which gives an editable profile with its values.
  copy_->setEnabled(valid);
  test_->setEnabled(valid && !testing_);
  showing_ = false;
}

void GatewaysDialog::StoreField() {
  const int row = Row();
  // The row is tested before it is used as an index. The built-in entry is refused here as well,
  // whatever the state of the fields.
  if (showing_ || row < 0 || entries_[row].profile.built_in) return;
  GatewayProfile& profile = entries_[row].profile;
  profile.name = name_->text().toStdString();
  profile.wsdl = wsdl_->text().toStdString();
  profile.service_namespace = namespace_->text().toStdString();
  profile.ca_file = ca_file_->text().toStdString();
  profile.cert_file = cert_file_->text().toStdString();
  profile.key_file = key_file_->text().toStdString();
  profile.proxy = proxy_->text().toStdString();
  profile.user = user_->text().toStdString();
  profile.confirm_sends = confirm_->isChecked();
  list_->item(row)->setText(name_->text());
  // The message may be about the value just changed; the next OK checks everything again.
  problem_->clear();
}

void GatewaysDialog::PickFile(QLineEdit* edit, const QString& caption) {
  const QString file = pick_file_(this, caption, edit->text());
  // Cancelling keeps the old path. A new one reaches the entry through textChanged and StoreField.
  if (!file.isEmpty()) edit->setText(file);
}

// With "New gateway" taken it tries "New gateway 2", then "New gateway 3". Names differing only in
// ASCII letter case count as taken, as they do in FindProblem.
std::string GatewaysDialog::FreeName(const std::string& base) const {
  const auto taken = [this](const std::string& name) {
    for (const Entry& entry : entries_)
      if (SameGatewayName(entry.profile.name, name)) return true;
    return false;
  };
  std::string name = base;
  for (int n = 2; taken(name); ++n) name = base + " " + std::to_string(n);
  return name;
}

void GatewaysDialog::AddProfile(GatewayProfile profile) {
  // Copy may hand over the built-in profile's values; left set, the flag would lock the new entry
  // and exempt it from FindProblem.
  profile.built_in = false;
  // The entry goes in before its row is selected, because the selection calls ShowEntry, which
  // reads entries_. The empty original name marks it as new to the caller.
  entries_.push_back(Entry{std::move(profile), {}, false});
  list_->addItem(Q(entries_.back().profile.name));
  list_->setCurrentRow(static_cast<int>(entries_.size()) - 1);
  name_->setFocus();
  name_->selectAll();
}

void GatewaysDialog::Add() {
  GatewayProfile profile;
  profile.name = FreeName("New gateway");
  AddProfile(std::move(profile));
}

void GatewaysDialog::Copy() {
  const int row = Row();
  if (row < 0) return;
  // A copy, not a reference: AddProfile appends to entries_, which may move its elements. The new
  // row is then selected, so pressing Copy twice on "Test" gives "Copy of Test" and "Copy of Copy
  // of Test".
  GatewayProfile profile = entries_[row].profile;
  profile.name = FreeName("Copy of " + profile.name);
  AddProfile(std::move(profile));
}

void GatewaysDialog::Delete() {
  const int row = Row();
  if (row < 0 || entries_[row].profile.built_in) return;
  entries_.erase(entries_.begin() + row);
  // takeItem hands the item's ownership to the caller, so it has to be deleted here.
  delete list_->takeItem(row);
  // The next profile moves up into the row; after the last one the row before it is taken.
  // Deleting row 3 of four gives min(3, 2) = 2.
  list_->setCurrentRow(std::min(row, static_cast<int>(entries_.size()) - 1));
  // A signal during takeItem may have shown a row by its old number, and setCurrentRow emits
  // nothing if the row stays the same, so the fields are filled again from the final state.
  ShowEntry(Row());
  problem_->clear();
}

// message and row mean something only when the result is true; row is also overwritten on the way
// to false.
bool GatewaysDialog::FindProblem(QString& message, int& row) const {
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    const GatewayProfile& profile = entries_[i].profile;
    row = static_cast<int>(i);
    // Its reserved name would fail GatewayNameProblem, and its values cannot be edited here.
    if (profile.built_in) continue;
    if (auto problem = GatewayNameProblem(profile.name)) {
      message = AboutProfile(profile, row, *problem);
      return true;
    }
    // Only earlier entries are compared, so a pair is reported once, at its later row: with "Test"
    // in row 1 and "test" in row 3, row 3 is selected.
    for (std::size_t j = 0; j < i; ++j) {
      if (SameGatewayName(entries_[j].profile.name, profile.name)) {
        message =
            AboutProfile(profile, row, "the gateway \"" + entries_[j].profile.name + "\" has the same name.");
        return true;
      }
    }
    if (auto problem = GatewayProfileProblem(profile)) {
      message = AboutProfile(profile, row, *problem);
      return true;
    }
  }
  return false;
}

void GatewaysDialog::accept() {
  // Test processes events while it is still running; closing the box from one of them could end
  // its life under that call.
  if (testing_) return;
  QString message;
  int row = 0;
  if (FindProblem(message, row)) {
    list_->setCurrentRow(row);
    problem_->setText(message);
    return;
  }
  edited_ = GatewayEdit{};
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    edited_.profiles.push_back(entries_[i].profile);
    edited_.original_names.push_back(entries_[i].original_name);
    // The index is counted anew: a current profile first at 2 comes out as 1 when the entry before
    // it was deleted. If it was itself deleted, the default 0 stays.
    if (entries_[i].current) edited_.current = i;
  }
  QDialog::accept();
}

void GatewaysDialog::Test() {
  const int row = Row();
  if (testing_ || row < 0) return;
  // A copy, so that the test keeps its values while events are processed.
  const GatewayProfile profile = entries_[row].profile;
  test_result_->clear();
  if (auto problem = GatewayProfileProblem(profile)) {
    test_result_->setText(AboutProfile(profile, row, *problem));
    return;
  }
  soap::RIOConfig config = GatewayRIOConfig(profile);
  // Without a key file the key is looked for in the certificate's file.
  const std::string& key = profile.key_file.empty() ? profile.cert_file : profile.key_file;
  if (!profile.cert_file.empty() && soap::PemKeyIsEncrypted(key)) {
    std::optional<std::string> passphrase = dialogs_.AskKeyPassphrase(this, Q(key));
    // Nothing has to be undone on cancelling, because testing_ and the wait cursor are set only
    // further down.
    if (!passphrase) return;
    config.transport.key_passphrase = std::move(*passphrase);
  }

  testing_ = true;
  test_->setEnabled(false);
  QApplication::setOverrideCursor(Qt::WaitCursor);
  QString text;
  try {
    soap::THTTPRIO rio(std::move(config));
    // The dialog repaints while the document is on its way; input waits until the test is over.
    rio.SetWaitHook([] { QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents); });
    const soap::ServiceDescription found = rio.DescribeService(service::SendSoapPortType());
    // One arg call for all four texts: with chained calls an escape such as "%2F" in the endpoint
    // could be taken for a place marker.
    text = QStringLiteral("Service: %1\nPort: %2\nEndpoint: %3\nNamespace: %4")
               .arg(Q(found.service), Q(found.port), Q(found.endpoint), Q(found.service_namespace));
  } catch (const soap::Exception& failure) {
    text = QStringLiteral("General Error -") + Q(soap::MaskFailureText(failure.Message()));
  }
  // Qt stacks override cursors, so this has to match the one set above, after a result and after a
  // caught failure alike.
  QApplication::restoreOverrideCursor();
  testing_ = false;
  test_result_->setText(text);
  test_->setEnabled(true);
}

}  // namespace trovik::app
