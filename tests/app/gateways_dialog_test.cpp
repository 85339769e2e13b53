// The gateways dialog's rules: what it lets a person change, what it refuses and why, and what OK
// gives back to the window.

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <QApplication>
#include <QCheckBox>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include "app/dialogs.h"
#include "app/gateway_profiles.h"
#include "app/gateways_dialog.h"
#include "service/contract.h"
#include "support/loopback_server.h"
#include "support/soap_gateway.h"
#include "support/temp_dir.h"

using trovik::app::GatewayEdit;
using trovik::app::GatewayProfile;
using trovik::app::GatewaysDialog;

namespace {

// Answers the passphrase question as the test says and keeps what it was asked.
class PassphraseDialogs final : public trovik::app::Dialogs {
 public:
  void ShowError(QWidget*, const QString&, const QString&) override {}
  std::optional<trovik::soap::Credentials> AskCredentials(QWidget*, trovik::soap::AuthTarget,
                                                          const QString&) override {
    return std::nullopt;
  }
  QString AskSaveFileName(QWidget*, const QString&) override { return {}; }
  std::optional<std::string> AskKeyPassphrase(QWidget*, const QString& key_file) override {
    asked.push_back(key_file);
    return passphrase;
  }

  std::vector<QString> asked;
  std::optional<std::string> passphrase;
};

GatewayProfile Profile(const std::string& name, const std::string& wsdl, const std::string& user) {
  GatewayProfile profile;
  profile.name = name;
  profile.wsdl = wsdl;
  profile.user = user;
  return profile;
}

// The built-in profile, "Staging" and "Production", the last one in use.
GatewayEdit ThreeGateways() {
  GatewayEdit edit;
  GatewayProfile sandbox = trovik::app::BuiltInGateway();
  sandbox.user = "anna";
  edit.profiles = {sandbox, Profile("Staging", "http://staging.example/send.asmx?WSDL", "bob"),
                   Profile("Production", "https://gateway.example/send.asmx?WSDL", "carl")};
  edit.original_names = {sandbox.name, "Staging", "Production"};
  edit.current = 2;
  return edit;
}

}  // namespace

class GatewaysDialogTest : public QObject {
  Q_OBJECT

 private:
  PassphraseDialogs dialogs_;
  std::unique_ptr<GatewaysDialog> dialog_;
  // What the file picker is asked for, and what it answers.
  std::vector<QString> picked_from_;
  QString pick_answer_;
  trovik::test::TempDir folder_{"trovik-gateways"};

  template <typename T = QWidget>
  T* Control(const char* name) {
    T* control = dialog_->findChild<T*>(QString::fromLatin1(name));
    if (control == nullptr) qFatal("no control %s", name);
    return control;
  }
  void Open(const GatewayEdit& edit) {
    dialog_ = std::make_unique<GatewaysDialog>(dialogs_, edit, nullptr,
                                               [this](QWidget*, const QString&, const QString& file) {
                                                 picked_from_.push_back(file);
                                                 return pick_answer_;
                                               });
    dialog_->show();
  }
  void Select(int row) { Control<QListWidget>("Gateways_List")->setCurrentRow(row); }
  // Typed as a person types: the old text selected first.
  void Retype(const char* edit_name, const QString& text) {
    auto* edit = Control<QLineEdit>(edit_name);
    edit->setFocus();
    edit->selectAll();
    QTest::keyClick(edit, Qt::Key_Delete);
    QTest::keyClicks(edit, text);
  }
  void Press(const char* button) { QTest::mouseClick(Control<QPushButton>(button), Qt::LeftButton); }
  QString Problem() { return Control<QLabel>("Problem_Label")->text(); }
  // Runs answer on the modal box the desktop's dialogs open, once it is open.
  static void WhenModal(std::function<void(QWidget*)> answer) {
    auto* poll = new QTimer;
    QObject::connect(poll, &QTimer::timeout, [poll, answer = std::move(answer)] {
      QWidget* box = QApplication::activeModalWidget();
      if (box == nullptr) return;
      poll->stop();
      poll->deleteLater();
      answer(box);
    });
    poll->start(10);
  }
  std::string File(const std::string& name, const std::string& text) {
    const std::string path = (folder_.Path() / name).string();
    std::ofstream(path) << text;
    return path;
  }

 private slots:
  void cleanup() {
    dialog_.reset();
    picked_from_.clear();
    pick_answer_.clear();
    dialogs_.asked.clear();
  }

  // The built-in profile is shown, never changed: its copy is an ordinary profile.
  void theBuiltInProfileIsReadOnlyAndItsCopyIsNot() {
    Open(ThreeGateways());
    QCOMPARE(Control<QListWidget>("Gateways_List")->currentRow(), 2);
    Select(0);
    QCOMPARE(Control<QLineEdit>("User_Edit")->text(), QStringLiteral("anna"));
    for (const char* name : {"Name_Edit", "Wsdl_Edit", "Namespace_Edit", "CaFile_Edit", "Cert_Edit",
                             "Key_Edit", "Proxy_Edit", "User_Edit"})
      QVERIFY2(Control<QLineEdit>(name)->isReadOnly(), name);
    for (const char* name : {"Delete_Button", "CaFile_Button", "Cert_Button", "Key_Button", "Confirm_Check"})
      QVERIFY2(!Control(name)->isEnabled(), name);
    QVERIFY(Control("Copy_Button")->isEnabled());
    QCOMPARE(Control<QLineEdit>("Proxy_Edit")->placeholderText(), QStringLiteral("from the environment"));

    Press("Copy_Button");
    QCOMPARE(Control<QListWidget>("Gateways_List")->currentRow(), 3);
    QCOMPARE(Control<QLineEdit>("Name_Edit")->text(), QStringLiteral("Copy of Sandbox"));
    QVERIFY(!Control<QLineEdit>("Wsdl_Edit")->isReadOnly());
    QVERIFY(Control("Delete_Button")->isEnabled());
    Retype("User_Edit", QStringLiteral("dora"));
    Press("OK_Button");
    QCOMPARE(dialog_->result(), int(QDialog::Accepted));

    const GatewayEdit& edited = dialog_->Edited();
    QCOMPARE(edited.profiles.size(), std::size_t{4});
    QCOMPARE(edited.profiles[0], ThreeGateways().profiles[0]);
    GatewayProfile copy = trovik::app::BuiltInGateway();
    copy.name = "Copy of Sandbox";
    copy.built_in = false;
    copy.user = "dora";
    QCOMPARE(edited.profiles[3], copy);
    QCOMPARE(edited.original_names, (std::vector<std::string>{"Sandbox", "Staging", "Production", ""}));
    QCOMPARE(edited.current, std::size_t{2});
  }

  // Renamed, added and deleted profiles come back in the list's order with the names they had; the
  // profile in use is followed, and is the built-in one once deleted.
  void okGivesBackTheListWithTheNamesTheProfilesHad() {
    Open(ThreeGateways());
    Select(1);
    Retype("Name_Edit", QStringLiteral("Staging 2"));
    QCOMPARE(Control<QListWidget>("Gateways_List")->item(1)->text(), QStringLiteral("Staging 2"));
    Control<QCheckBox>("Confirm_Check")->setChecked(true);
    Press("Add_Button");
    QCOMPARE(Control<QLineEdit>("Name_Edit")->text(), QStringLiteral("New gateway"));
    Retype("Wsdl_Edit", QStringLiteral("http://new.example/send.asmx?WSDL"));
    Press("Add_Button");
    QCOMPARE(Control<QLineEdit>("Name_Edit")->text(), QStringLiteral("New gateway 2"));
    Press("Delete_Button");
    Select(2);
    QCOMPARE(Control<QLineEdit>("Name_Edit")->text(), QStringLiteral("Production"));
    Press("Delete_Button");
    QCOMPARE(Control<QLineEdit>("Name_Edit")->text(), QStringLiteral("New gateway"));
    Press("OK_Button");
    QCOMPARE(dialog_->result(), int(QDialog::Accepted));

    const GatewayEdit& edited = dialog_->Edited();
    std::vector<std::string> names;
    for (const GatewayProfile& profile : edited.profiles) names.push_back(profile.name);
    QCOMPARE(names, (std::vector<std::string>{"Sandbox", "Staging 2", "New gateway"}));
    QCOMPARE(edited.original_names, (std::vector<std::string>{"Sandbox", "Staging", ""}));
    QVERIFY(edited.profiles[1].confirm_sends);
    QCOMPARE(edited.profiles[1].user, std::string("bob"));
    QCOMPARE(edited.profiles[2].wsdl, std::string("http://new.example/send.asmx?WSDL"));
    QCOMPARE(edited.current, std::size_t{0});

    // Deleting a profile before the one in use moves the index with it.
    Open(ThreeGateways());
    Select(1);
    Press("Delete_Button");
    Press("OK_Button");
    QCOMPARE(dialog_->Edited().current, std::size_t{1});
    QCOMPARE(dialog_->Edited().profiles[1].name, std::string("Production"));
  }

  // Each edit of "Staging" that cannot be kept: OK names the profile and why, shows it, and stays open;
  // undone, OK closes.
  void okRefusesWhatCannotBeKept_data() {
    QTest::addColumn<QString>("edit");
    QTest::addColumn<QString>("value");
    QTest::addColumn<QString>("problem");
    QTest::newRow("no name") << "Name_Edit"
                             << ""
                             << "Gateway 2 of the list: A gateway needs a name.";
    QTest::newRow("a bracket") << "Name_Edit"
                               << "Stage [2]"
                               << "Gateway \"Stage [2]\": A gateway's name cannot hold \"[\" or \"]\".";
    QTest::newRow("a blank at the end")
        << "Name_Edit"
        << "Stage "
        << "Gateway \"Stage \": A gateway's name cannot begin or end with a blank.";
    QTest::newRow("the built-in name") << "Name_Edit"
                                       << "sandbox"
                                       << "Gateway \"sandbox\": \"Sandbox\" is the built-in gateway's name.";
    QTest::newRow("a name taken") << "Name_Edit"
                                  << "PRODUCTION"
                                  << "Gateway \"Production\": the gateway \"PRODUCTION\" has the same name.";
    QTest::newRow("no WSDL") << "Wsdl_Edit"
                             << ""
                             << "Gateway \"Staging\": The gateway Staging has no WSDL location.";
    QTest::newRow("no URI")
        << "Namespace_Edit"
        << "gateway namespace"
        << "Gateway \"Staging\": The namespace \"gateway namespace\" is not a URI: it holds a blank or a "
           "control character.";
    QTest::newRow("a key alone") << "Key_Edit"
                                 << "client.key"
                                 << "Gateway \"Staging\": A key needs the certificate it belongs to.";
  }
  void okRefusesWhatCannotBeKept() {
    QFETCH(QString, edit);
    QFETCH(QString, value);
    QFETCH(QString, problem);
    Open(ThreeGateways());
    Select(1);
    const QString before = Control<QLineEdit>(edit.toLatin1().constData())->text();
    Retype(edit.toLatin1().constData(), value);
    Select(0);
    Press("OK_Button");
    QVERIFY(dialog_->isVisible());
    QCOMPARE(Problem(), problem);
    const int shown = problem.startsWith(QStringLiteral("Gateway \"Production\"")) ? 2 : 1;
    QCOMPARE(Control<QListWidget>("Gateways_List")->currentRow(), shown);

    Select(1);
    Retype(edit.toLatin1().constData(), before);
    QVERIFY(Problem().isEmpty());
    Press("OK_Button");
    QCOMPARE(dialog_->result(), int(QDialog::Accepted));
    QCOMPARE(dialog_->Edited().profiles, ThreeGateways().profiles);
  }

  // The "…" buttons put the picked file in its field, a cancelled pick leaves it; a file that
  // cannot be read keeps the edit from being kept.
  void filePickersFillTheirFieldsAndUnreadableFilesAreRefused() {
    Open(ThreeGateways());
    Select(1);
    pick_answer_ = QString::fromStdString(File("ca.pem", "certificate"));
    Press("CaFile_Button");
    QCOMPARE(Control<QLineEdit>("CaFile_Edit")->text(), pick_answer_);
    const QString missing = QString::fromStdString((folder_.Path() / "missing.pem").string());
    pick_answer_ = missing;
    Press("Cert_Button");
    pick_answer_.clear();
    Press("Cert_Button");
    QCOMPARE(Control<QLineEdit>("Cert_Edit")->text(), missing);
    QCOMPARE(picked_from_, (std::vector<QString>{QString(), QString(), missing}));

    Press("OK_Button");
    QVERIFY(dialog_->isVisible());
    QCOMPARE(Problem(),
             QStringLiteral("Gateway \"Staging\": The certificate %1 cannot be read: No such file or "
                            "directory")
                 .arg(missing));
    // Test finds the same before it fetches anything.
    Press("Test_Button");
    QCOMPARE(Control<QLabel>("TestResult_Label")->text(), Problem());

    Retype("Cert_Edit", QString::fromStdString(File("client.pem", "certificate")));
    Press("OK_Button");
    QCOMPARE(dialog_->result(), int(QDialog::Accepted));
    QCOMPARE(dialog_->Edited().profiles[1].ca_file, File("ca.pem", "certificate"));
  }

  // A key under a passphrase: Test asks for it first, and a cancelled question tests nothing.
  void testAsksForTheKeysPassphraseAndACancelTestsNothing() {
    trovik::test::SoapGateway gateway;
    GatewayEdit edit = ThreeGateways();
    edit.profiles[1].wsdl = gateway.WsdlUrl();
    edit.profiles[1].cert_file = File("client.pem", "certificate");
    edit.profiles[1].key_file = File(
        "client.key", "-----BEGIN ENCRYPTED PRIVATE KEY-----\nMIIB\n-----END ENCRYPTED PRIVATE KEY-----\n");
    Open(edit);
    Select(1);
    Press("Test_Button");
    QCOMPARE(dialogs_.asked, (std::vector<QString>{QString::fromStdString(edit.profiles[1].key_file)}));
    QVERIFY(Control<QLabel>("TestResult_Label")->text().isEmpty());
    QCOMPARE(gateway.Requests().size(), std::size_t{0});

    // Given, the test goes on (over http the key is not needed).
    dialogs_.passphrase = "secret";
    Press("Test_Button");
    QCOMPARE(dialogs_.asked.size(), std::size_t{2});
    QVERIFY2(Control<QLabel>("TestResult_Label")
                 ->text()
                 .startsWith(QStringLiteral("Service: Send\nPort: SendSoap\n")),
             qPrintable(Control<QLabel>("TestResult_Label")->text()));
    QCOMPARE(gateway.Requests().size(), std::size_t{1});
  }

  // The profile's proxy carries the test's fetch: the document's host is reached through it alone.
  void testFetchesThroughTheProfilesProxy() {
    trovik::test::SoapGateway proxy;
    const trovik::test::ClosedPort nowhere;
    qunsetenv("no_proxy");
    GatewayEdit edit = ThreeGateways();
    edit.profiles[1].wsdl = nowhere.Url("/send.asmx?WSDL");
    edit.profiles[1].proxy = proxy.Url("");
    Open(edit);
    Select(1);
    Press("Test_Button");
    QCOMPARE(Control<QLabel>("TestResult_Label")->text(),
             QStringLiteral("Service: Send\nPort: SendSoap\nEndpoint: %1\nNamespace: %2")
                 .arg(QString::fromStdString(proxy.Endpoint()),
                      QString::fromLatin1(trovik::service::ServiceNamespace().data(),
                                          static_cast<int>(trovik::service::ServiceNamespace().size()))));
    const auto requests = proxy.Requests();
    QCOMPARE(requests.size(), std::size_t{1});
    QCOMPARE(requests[0].request_line, "GET " + nowhere.Url("/send.asmx?WSDL") + " HTTP/1.1");
  }

  // The desktop's boxes: the question defaults to No, the passphrase is masked and names its key,
  // and the gateways dialog gives back only what OK kept.
  void desktopBoxesAnswerAsAPersonAnswers() {
    trovik::app::Dialogs& desktop = trovik::app::DesktopDialogs();
    const QString question = QStringLiteral("Send 1 SMS to 2 recipients through <b>Prod</b>?");
    bool plain = false;
    WhenModal([&](QWidget* box) {
      auto* message = qobject_cast<QMessageBox*>(box);
      QVERIFY(message != nullptr);
      plain = message->textFormat() == Qt::PlainText && message->text() == question &&
              message->defaultButton() == message->button(QMessageBox::No);
      QTest::keyClick(message, Qt::Key_Return);
    });
    QVERIFY(!desktop.AskConfirm(nullptr, QStringLiteral("Trovik Test"), question));
    QVERIFY(plain);
    WhenModal([](QWidget* box) { qobject_cast<QMessageBox*>(box)->button(QMessageBox::Yes)->click(); });
    QVERIFY(desktop.AskConfirm(nullptr, QStringLiteral("Trovik Test"), question));

    QString label;
    QLineEdit::EchoMode echo = QLineEdit::Normal;
    WhenModal([&](QWidget* box) {
      auto* input = qobject_cast<QInputDialog*>(box);
      QVERIFY(input != nullptr);
      label = input->labelText();
      echo = input->textEchoMode();
      input->setTextValue(QStringLiteral("geheim"));
      input->accept();
    });
    QCOMPARE(desktop.AskKeyPassphrase(nullptr, QStringLiteral("client.key")),
             std::optional<std::string>("geheim"));
    QVERIFY2(label.contains(QStringLiteral("client.key")), qPrintable(label));
    QCOMPARE(echo, QLineEdit::Password);
    WhenModal([](QWidget* box) { qobject_cast<QDialog*>(box)->reject(); });
    QCOMPARE(desktop.AskKeyPassphrase(nullptr, QStringLiteral("client.key")), std::nullopt);

    GatewayEdit edit = ThreeGateways();
    WhenModal([](QWidget* box) {
      box->findChild<QListWidget*>(QStringLiteral("Gateways_List"))->setCurrentRow(1);
      QTest::mouseClick(box->findChild<QPushButton*>(QStringLiteral("Delete_Button")), Qt::LeftButton);
      QTest::mouseClick(box->findChild<QPushButton*>(QStringLiteral("Cancel_Button")), Qt::LeftButton);
    });
    QVERIFY(!desktop.EditGateways(nullptr, edit));
    QCOMPARE(edit.profiles, ThreeGateways().profiles);
    WhenModal([](QWidget* box) {
      box->findChild<QListWidget*>(QStringLiteral("Gateways_List"))->setCurrentRow(1);
      QTest::mouseClick(box->findChild<QPushButton*>(QStringLiteral("Delete_Button")), Qt::LeftButton);
      QTest::mouseClick(box->findChild<QPushButton*>(QStringLiteral("OK_Button")), Qt::LeftButton);
    });
    QVERIFY(desktop.EditGateways(nullptr, edit));
    QCOMPARE(edit.original_names, (std::vector<std::string>{"Sandbox", "Production"}));
    QCOMPARE(edit.current, std::size_t{1});
  }
};

QTEST_MAIN(GatewaysDialogTest)
#include "gateways_dialog_test.moc"
