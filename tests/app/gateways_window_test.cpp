// The window on several gateway profiles: choosing one in the combo box (its account, its password
// entry, its gateway), the choice made during a call, SEND that asks first, the title, what the close
// and the gateways dialog write, and the profiles of the command line.

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <set>
#include <sstream>

#include "app/credential_store.h"
#include "app/trovik_mainform.h"
#include "support/temp_dir.h"
#include "tests/app/app_fixtures.h"

using trovik::app::CredentialStore;
using trovik::app::GatewayEdit;
using trovik::app::GatewayStart;
using trovik::app::TTrovik_MainForm;
using trovik::test::ElementText;
using trovik::test::Gateway;

namespace {

class GatewayDialogs final : public trovik::app::Dialogs {
 public:
  void ShowError(QWidget*, const QString& caption, const QString& text) override {
    errors << caption + "|" + text;
  }
  std::optional<trovik::soap::Credentials> AskCredentials(QWidget*, trovik::soap::AuthTarget,
                                                          const QString&) override {
    return std::nullopt;
  }
  QString AskSaveFileName(QWidget*, const QString&) override { return {}; }
  bool AskConfirm(QWidget*, const QString& caption, const QString& text) override {
    questions << caption + "|" + text;
    return confirm;
  }
  std::optional<std::string> AskKeyPassphrase(QWidget*, const QString& key_file) override {
    passphrase_requests << key_file;
    return passphrase;
  }
  bool EditGateways(QWidget*, GatewayEdit& edit) override {
    ++edits;
    return edit_gateways ? edit_gateways(edit) : false;
  }

  QStringList errors;
  QStringList questions;
  bool confirm = false;
  QStringList passphrase_requests;
  std::optional<std::string> passphrase;
  int edits = 0;
  std::function<bool(GatewayEdit&)> edit_gateways;
};

// The store entries of a run, by key; a read of a held key answers when the test says so.
struct FakeStores {
  std::map<std::string, std::string> entries;
  std::vector<std::string> calls;
  std::set<std::string> held;
  std::map<std::string, CredentialStore::ReadDone> pending;

  CredentialStore::ReadResult Read(const std::string& key) const {
    const auto found = entries.find(key);
    if (found == entries.end()) return {CredentialStore::ReadStatus::kNoEntry, ""};
    return {CredentialStore::ReadStatus::kFound, found->second};
  }
  void Answer(const std::string& key) {
    auto done = std::move(pending.at(key));
    pending.erase(key);
    done(Read(key));
  }
};

class FakeStore final : public CredentialStore {
 public:
  FakeStore(FakeStores& stores, std::string key) : stores_(stores), key_(std::move(key)) {}
  ReadResult Read() override { return stores_.Read(key_); }
  void ReadLater(ReadDone done) override {
    if (stores_.held.count(key_) != 0) {
      stores_.pending[key_] = std::move(done);
    } else {
      done(Read());
    }
  }
  bool Write(std::string_view secret) override {
    stores_.calls.push_back("write " + key_ + " " + std::string(secret));
    stores_.entries[key_] = std::string(secret);
    return true;
  }
  bool Remove() override {
    stores_.calls.push_back("remove " + key_);
    stores_.entries.erase(key_);
    return true;
  }

 private:
  FakeStores& stores_;
  std::string key_;
};

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

const QColor kSilver(192, 192, 192);

}  // namespace

class GatewaysWindowTest : public QObject {
  Q_OBJECT

 private:
  std::unique_ptr<trovik::test::TempDir> config_;
  std::unique_ptr<Gateway> sandbox_;
  std::unique_ptr<Gateway> staging_;
  std::unique_ptr<GatewayDialogs> dialogs_;
  FakeStores stores_;
  std::unique_ptr<TTrovik_MainForm> form_;

  std::string SettingsFile() const { return *config_ / "Trovik/trovik.ini"; }
  void WriteSettings(const std::string& content) const {
    std::filesystem::create_directories(*config_ / "Trovik");
    std::ofstream(SettingsFile(), std::ios::binary) << content;
  }
  // A file with the sandbox's account, a "Staging" profile on the second gateway, and lines of other
  // programs that must stay.
  std::string TwoProfiles(const std::string& staging_extra = "") const {
    return "; kept by hand\n[main]\nuser=anna\nsimple=1\n[other tool]\nkey = value\n[gateway "
           "Staging]\nwsdl=" +
           staging_->WsdlUrl() + "\nuser=bert\n" + staging_extra;
  }

  void Start(GatewayStart start = {}) {
    form_ = std::make_unique<TTrovik_MainForm>(*dialogs_, sandbox_->Config(), std::move(start));
    form_->SetStoreFactory(
        [this](std::string_view key) { return std::make_unique<FakeStore>(stores_, std::string(key)); });
    form_->SetClock([] { return QDateTime(QDate(2026, 12, 21), QTime(14, 5, 9)); });
    form_->show();
    QVERIFY(QTest::qWaitForWindowExposed(form_.get()));
    QVERIFY(QTest::qWaitFor([this] { return !form_->PasswordPending(); }, 30000));
  }
  QComboBox* Combo() const { return form_->findChild<QComboBox*>(QStringLiteral("Gateway_Combo")); }
  QStringList ComboItems() const {
    QStringList items;
    for (int i = 0; i < Combo()->count(); ++i) items << Combo()->itemText(i);
    return items;
  }
  // The person picks the next entry of the combo box with the keyboard.
  void PickNext() {
    Combo()->setFocus();
    QTest::keyClick(Combo(), Qt::Key_Down);
  }
  void PickPrevious() {
    Combo()->setFocus();
    QTest::keyClick(Combo(), Qt::Key_Up);
  }
  void Retype(QLineEdit* edit, const QString& text) {
    edit->setFocus();
    edit->selectAll();
    QTest::keyClick(edit, Qt::Key_Delete);
    QTest::keyClicks(edit, text);
  }
  QString LastLine() const {
    QStringList lines = form_->Log_Memo->toPlainText().split(QLatin1Char('\n'));
    lines.removeAll(QString());
    return lines.isEmpty() ? QString() : lines.last();
  }
  bool Close() {
    form_->close();
    return !form_->isVisible();
  }

 private slots:
  void init() {
    qputenv("LC_ALL", "de_DE.UTF-8");
    config_ = std::make_unique<trovik::test::TempDir>("trovik-gateways-window");
    qputenv("XDG_CONFIG_HOME", QByteArray::fromStdString(config_->Path().string()));
    sandbox_ = std::make_unique<Gateway>();
    staging_ = std::make_unique<Gateway>();
    sandbox_->ReturnResult("10.00");
    staging_->ReturnResult("20.00");
    dialogs_ = std::make_unique<GatewayDialogs>();
    stores_ = FakeStores();
    stores_.entries = {{"pw", "pa"}, {"gateway Staging", "pb"}};
  }
  void cleanup() {
    form_.reset();
    dialogs_.reset();
    staging_.reset();
    sandbox_.reset();
    config_.reset();
    qunsetenv("XDG_CONFIG_HOME");
  }

  void choosingAProfileLoadsItsAccountAndTheNextCallFetchesItsOwnWsdl() {
    WriteSettings(TwoProfiles());
    Start();
    QCOMPARE(ComboItems(), QStringList({"Sandbox", "Staging", QString::fromUtf8("Edit gateways…")}));
    QCOMPARE(Combo()->currentIndex(), 0);
    QCOMPARE(form_->windowTitle(), QString("Trovik Test"));
    QCOMPARE(form_->User_Edit->text(), QString("anna"));
    QCOMPARE(form_->Pw_Edit->text(), QString("pa"));
    QTest::mouseClick(form_->Test_Button, Qt::LeftButton);
    QCOMPARE(form_->Status_Panel->text(), QString("10.00"));
    QVERIFY(form_->Rio().IsConnected());
    Retype(form_->User_Edit, "anna2");

    PickNext();
    QCOMPARE(form_->CurrentGateway().name, std::string("Staging"));
    QCOMPARE(form_->windowTitle(), QString("Trovik Test - Staging"));
    QCOMPARE(form_->User_Edit->text(), QString("bert"));
    QCOMPARE(form_->Pw_Edit->text(), QString("pb"));
    QCOMPARE(form_->Status_Panel->text(), QString("n/a"));
    QCOMPARE(form_->Status_Panel->palette().color(QPalette::WindowText), kSilver);
    QVERIFY(!form_->Rio().IsConnected());
    QVERIFY(!form_->Rio().IsWsdlLoaded());
    QCOMPARE(LastLine(), "14:05:09 : gateway \"Staging\": " + QString::fromStdString(staging_->WsdlUrl()));

    QTest::mouseClick(form_->Test_Button, Qt::LeftButton);
    QCOMPARE(form_->Status_Panel->text(), QString("20.00"));
    QCOMPARE(staging_->Gets(), 1);
    const auto posts = staging_->Posts();
    QCOMPARE(posts.size(), std::size_t{1});
    QCOMPARE(ElementText(posts[0].body, "User").value_or("?"), std::string("bert"));
    QCOMPARE(ElementText(posts[0].body, "Password").value_or("?"), std::string("pb"));
    QCOMPARE(sandbox_->Posts().size(), std::size_t{1});

    // Back again: what was typed for the sandbox comes back, and its document is fetched anew.
    PickPrevious();
    QCOMPARE(form_->windowTitle(), QString("Trovik Test"));
    QCOMPARE(form_->User_Edit->text(), QString("anna2"));
    QCOMPARE(form_->Pw_Edit->text(), QString("pa"));
    QTest::mouseClick(form_->Test_Button, Qt::LeftButton);
    QCOMPARE(sandbox_->Gets(), 2);
    QCOMPARE(sandbox_->Posts().size(), std::size_t{2});
    QCOMPARE(ElementText(sandbox_->Posts()[1].body, "User").value_or("?"), std::string("anna2"));
    QCOMPARE(stores_.calls, std::vector<std::string>{});
    QVERIFY(dialogs_->errors.isEmpty());
  }

  void theCloseSavesEachProfilesAccountAndTheChoiceAndKeepsTheRest() {
    WriteSettings(TwoProfiles());
    Start();
    Retype(form_->Pw_Edit, "pa-new");
    PickNext();
    Retype(form_->User_Edit, "bert2");
    Retype(form_->Pw_Edit, "pb-new");
    QVERIFY(Close());
    QVERIFY(dialogs_->errors.isEmpty());
    QCOMPARE(
        Slurp(SettingsFile()),
        "; kept by hand\n[main]\nuser=anna\nsimple=1\nrec=\ncap=Test SMS\nmsg=Hello World\nsend=Mr. Test\n"
        "gateway=Staging\n[other tool]\nkey = value\n[gateway Staging]\nwsdl=" +
            staging_->WsdlUrl() + "\nuser=bert2\nnamespace=\ncafile=\ncert=\nkey=\nproxy=\nconfirm=0\n");
    QCOMPARE(stores_.calls, (std::vector<std::string>{"write pw pa-new", "write gateway Staging pb-new"}));

    // The next start is on the profile the close was on, with what it saved.
    stores_.calls.clear();
    Start();
    QCOMPARE(form_->CurrentGateway().name, std::string("Staging"));
    QCOMPARE(form_->windowTitle(), QString("Trovik Test - Staging"));
    QCOMPARE(form_->User_Edit->text(), QString("bert2"));
    QCOMPARE(form_->Pw_Edit->text(), QString("pb-new"));
    // Back on the built-in profile, the close removes the choice: the file reads as an older one.
    PickPrevious();
    QVERIFY(Close());
    const std::string saved = Slurp(SettingsFile());
    QVERIFY2(saved.find("gateway=") == std::string::npos, saved.c_str());
    QVERIFY2(saved.find("[other tool]\nkey = value\n") != std::string::npos, saved.c_str());
    QCOMPARE(stores_.calls, std::vector<std::string>{});
  }

  // A profile never chosen during the run keeps its entry and its section as they are.
  void aProfileNotChosenIsNotTouched() {
    WriteSettings(TwoProfiles("proxy = \"\"\n"));
    Start();
    Retype(form_->Pw_Edit, "pa-new");
    QVERIFY(Close());
    const std::string saved = Slurp(SettingsFile());
    QVERIFY2(saved.find("[gateway Staging]\nwsdl=" + staging_->WsdlUrl() + "\nuser=bert\nproxy = \"\"\n") !=
                 std::string::npos,
             saved.c_str());
    QCOMPARE(stores_.calls, std::vector<std::string>{"write pw pa-new"});
  }

  void aProfilesPasswordIsReadLaterAndWhatIsTypedMeanwhileStays() {
    WriteSettings(TwoProfiles() + "[gateway Prod]\nwsdl=" + staging_->WsdlUrl() + "\nuser=carl\n");
    stores_.entries["gateway Prod"] = "pc";
    stores_.held = {"gateway Staging", "gateway Prod"};
    Start();
    PickNext();
    QVERIFY(form_->PasswordPending());
    QCOMPARE(form_->Pw_Edit->text(), QString());
    QTest::keyClicks(form_->Pw_Edit, "typed");
    stores_.Answer("gateway Staging");
    QVERIFY(!form_->PasswordPending());
    QCOMPARE(form_->Pw_Edit->text(), QString("typed"));

    // An answer that comes once the profile is left waits for it.
    PickNext();
    QCOMPARE(form_->User_Edit->text(), QString("carl"));
    PickPrevious();
    stores_.Answer("gateway Prod");
    QCOMPARE(form_->Pw_Edit->text(), QString("typed"));
    PickNext();
    QCOMPARE(form_->Pw_Edit->text(), QString("pc"));
    QVERIFY(Close());
    QCOMPARE(stores_.calls, std::vector<std::string>{"write gateway Staging typed"});
  }

  // Starts the window on the two profiles and presses GET; while the sandbox holds its answer back,
  // runs the action and notes whether the window was still busy on the sandbox.
  bool DuringAHeldGet(const std::function<void()>& action) {
    WriteSettings(TwoProfiles());
    struct Hold {
      std::atomic<bool> arrived{false};
      std::promise<void> release;
      std::shared_future<void> released = release.get_future().share();
    };
    auto hold = std::make_shared<Hold>();
    sandbox_->Answer([hold](const trovik::test::HttpRequest&) {
      hold->arrived = true;
      hold->released.wait_for(std::chrono::seconds(60));
      return trovik::test::Reply{trovik::test::HttpAnswer(
          200, "OK", "text/xml", trovik::test::ResultEnvelope("QueryBalance2", "7.00"))};
    });
    Start();
    bool still_on_sandbox = false;
    QTimer look;
    look.setInterval(10);
    connect(&look, &QTimer::timeout, this, [&] {
      if (!hold->arrived) return;
      look.stop();
      action();
      still_on_sandbox = form_->CurrentGateway().built_in && form_->IsBusy();
      hold->release.set_value();
    });
    look.start();
    QTest::mouseClick(form_->Test_Button, Qt::LeftButton);
    look.stop();
    return still_on_sandbox;
  }

  void aChoiceDuringACallIsTakenWhenItReturns() {
    QVERIFY(DuringAHeldGet([this] { PickNext(); }));
    QCOMPARE(form_->CurrentGateway().name, std::string("Staging"));
    QCOMPARE(form_->User_Edit->text(), QString("bert"));
    QCOMPARE(form_->Status_Panel->text(), QString("n/a"));
    // The call's result came before the switch.
    const QString log = form_->Log_Memo->toPlainText();
    QVERIFY(log.indexOf("14:05:09 : 7.00") < log.indexOf("gateway \"Staging\""));
    QCOMPARE(Combo()->currentIndex(), 1);
  }

  void theDialogAskedForDuringACallOpensWhenItReturns() {
    bool opened_during_call = true;
    QVERIFY(DuringAHeldGet([this, &opened_during_call] {
      QTest::keyClick(Combo(), Qt::Key_End);
      opened_during_call = dialogs_->edits > 0;
    }));
    QVERIFY(!opened_during_call);
    QCOMPARE(Combo()->currentIndex(), 0);
    QTRY_COMPARE(dialogs_->edits, 1);
    QCOMPARE(form_->Status_Panel->text(), QString("7.00"));
  }

  void confirmSendsAsksFirstAndNoSendsNothing() {
    WriteSettings(TwoProfiles("confirm=1\n"));
    Start();
    form_->Rec_Memo->setPlainText("+491,+492");
    form_->Msg_Memo->setPlainText("Hi");
    // The built-in profile does not ask.
    QTest::mouseClick(form_->Send_Button, Qt::LeftButton);
    QCOMPARE(sandbox_->Posts().size(), std::size_t{1});
    QVERIFY(dialogs_->questions.isEmpty());

    PickNext();
    const QString log = form_->Log_Memo->toPlainText();
    QTest::mouseClick(form_->Send_Button, Qt::LeftButton);
    QCOMPARE(dialogs_->questions, QStringList{"Trovik Test|Send 2 SMS to 2 recipients through Staging?"});
    QCOMPARE(staging_->Requests().size(), std::size_t{0});
    QCOMPARE(form_->Log_Memo->toPlainText(), log);

    dialogs_->confirm = true;
    QTest::mouseClick(form_->Send_Button, Qt::LeftButton);
    QCOMPARE(dialogs_->questions.size(), 2);
    QCOMPARE(staging_->Posts().size(), std::size_t{1});
    QCOMPARE(LastLine(), QString("14:05:09 : >>>>> send simple SMS : 20.00"));
  }

  void startProfiles_data() {
    QTest::addColumn<QString>("chosen");
    QTest::addColumn<QString>("requested");
    QTest::addColumn<QString>("profile");
    QTest::addColumn<QString>("notice");
    // What the close leaves as the choice: a name not found stays until the person chooses.
    QTest::addColumn<QString>("saved");
    QTest::newRow("kept") << "Staging"
                          << ""
                          << "Staging" << QString() << "Staging";
    QTest::newRow("letter case") << "staging"
                                 << ""
                                 << "Staging" << QString() << "Staging";
    QTest::newRow("gone") << "Gone"
                          << ""
                          << "Sandbox"
                          << "gateway \"Gone\" not found in the settings; using \"Sandbox\""
                          << "Gone";
    QTest::newRow("command line") << "Sandbox"
                                  << "Staging"
                                  << "Staging" << QString() << "Staging";
    QTest::newRow("command line, unknown") << "Staging"
                                           << "Prod"
                                           << "Sandbox"
                                           << "gateway \"Prod\" not found in the settings; using \"Sandbox\""
                                           << "Staging";
  }
  void startProfiles() {
    QFETCH(QString, chosen);
    QFETCH(QString, requested);
    QFETCH(QString, profile);
    QFETCH(QString, notice);
    QFETCH(QString, saved);
    WriteSettings(TwoProfiles() + "[main]\ngateway=" + chosen.toStdString() +
                  "\n[gateway Staging]\nwsdl=elsewhere\n");
    Start(GatewayStart{requested.toStdString(), ""});
    QCOMPARE(QString::fromStdString(form_->CurrentGateway().name), profile);
    QCOMPARE(form_->User_Edit->text(), QString(profile == "Staging" ? "bert" : "anna"));
    const QString log = form_->Log_Memo->toPlainText();
    // The second section of a name is passed over, and said so.
    QVERIFY2(log.contains("settings: a second section [gateway Staging] is ignored; the first one is used"),
             qPrintable(log));
    if (!notice.isEmpty()) QVERIFY2(log.contains(notice), qPrintable(log));
    QCOMPARE(log.count("not found"), notice.isEmpty() ? 0 : 1);
    QVERIFY(Close());
    const std::string file = Slurp(SettingsFile());
    QVERIFY2(file.find("\ngateway=" + saved.toStdString() + "\n") != std::string::npos, file.c_str());
  }

  void aWsdlOfTheCommandLineIsNeverSaved() {
    WriteSettings(TwoProfiles() + "[main]\ngateway=Staging\n");
    const std::string before = Slurp(SettingsFile());
    Start(GatewayStart{"", staging_->WsdlUrl()});
    const QString url = QString::fromStdString(staging_->WsdlUrl());
    QCOMPARE(ComboItems(), QStringList({"Sandbox", "Staging", url, QString::fromUtf8("Edit gateways…")}));
    QCOMPARE(form_->windowTitle(), "Trovik Test - " + url);
    QCOMPARE(form_->User_Edit->text(), QString());
    QTest::keyClicks(form_->User_Edit, "dora");
    QTest::keyClicks(form_->Pw_Edit, "run-only");
    QTest::mouseClick(form_->Test_Button, Qt::LeftButton);
    QCOMPARE(staging_->Posts().size(), std::size_t{1});
    QCOMPARE(ElementText(staging_->Posts()[0].body, "User").value_or("?"), std::string("dora"));
    QVERIFY(Close());
    const std::string saved = Slurp(SettingsFile());
    QVERIFY2(saved.find("dora") == std::string::npos, saved.c_str());
    QVERIFY2(saved.find("gateway=Staging\n") != std::string::npos, saved.c_str());
    QVERIFY2(saved.find("?WSDL\nuser=bert\n") != std::string::npos, saved.c_str());
    QCOMPARE(stores_.calls, std::vector<std::string>{});
    QVERIFY(before != saved);  // main's other keys were written
  }

  void aProfileThatCannotBeUsedSaysWhyAndSendsNothing() {
    WriteSettings(TwoProfiles("cafile=/nonexistent/ca.pem\n"));
    Start();
    PickNext();
    QTest::mouseClick(form_->Test_Button, Qt::LeftButton);
    QCOMPARE(LastLine(), QString("14:05:09 : General Error -The CA file /nonexistent/ca.pem cannot be read: "
                                 "No such file or directory"));
    QCOMPARE(form_->Status_Panel->text(), QString("ERROR"));
    QCOMPARE(staging_->Requests().size(), std::size_t{0});
  }

  void aKeysPassphraseIsAskedBeforeTheFirstCallAndAgainAfterACallWithoutAnswer() {
    trovik::test::TempDir files("trovik-gateways-key");
    const auto cert =
        files.Write("client.pem", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n");
    const auto key = files.Write(
        "client.key", "-----BEGIN ENCRYPTED PRIVATE KEY-----\nAAAA\n-----END ENCRYPTED PRIVATE KEY-----\n");
    WriteSettings(TwoProfiles("cert=" + cert.string() + "\nkey=" + key.string() + "\n"));
    Start();
    PickNext();
    QTest::mouseClick(form_->Test_Button, Qt::LeftButton);
    QCOMPARE(dialogs_->passphrase_requests, QStringList{QString::fromStdString(key.string())});
    QCOMPARE(LastLine(), QString("14:05:09 : General Error -Operation abgebrochen"));
    QCOMPARE(staging_->Requests().size(), std::size_t{0});

    // Given, it goes with the calls; asked once while the calls get their answers.
    dialogs_->passphrase = "secret phrase";
    QTest::mouseClick(form_->Test_Button, Qt::LeftButton);
    QCOMPARE(form_->Status_Panel->text(), QString("20.00"));
    QTest::mouseClick(form_->Test_Button, Qt::LeftButton);
    QCOMPARE(dialogs_->passphrase_requests.size(), 2);
    QCOMPARE(staging_->Posts().size(), std::size_t{2});

    // A call that gets no answer at all may have failed on a wrong passphrase: the next one asks again.
    staging_->Answer([](const trovik::test::HttpRequest&) {
      return trovik::test::Reply{"", trovik::test::AfterReply::Close};
    });
    QTest::mouseClick(form_->Test_Button, Qt::LeftButton);
    QVERIFY(LastLine().startsWith("14:05:09 : General Error -"));
    QCOMPARE(dialogs_->passphrase_requests.size(), 2);
    QTest::mouseClick(form_->Test_Button, Qt::LeftButton);
    QCOMPARE(dialogs_->passphrase_requests.size(), 3);
    QVERIFY(Close());
    QVERIFY(Slurp(SettingsFile()).find("secret phrase") == std::string::npos);
  }

  void editedProfilesAreWrittenAtOnceAndTheirEntriesFollow() {
    WriteSettings(TwoProfiles("; the staging team's own note\n") +
                  "[gateway Old]\nwsdl=http://old.invalid/?WSDL\n");
    stores_.entries["gateway Old"] = "po";
    Start();
    PickNext();
    Retype(form_->User_Edit, "bert2");
    GatewayEdit seen;
    dialogs_->edit_gateways = [&](GatewayEdit& edit) {
      seen = edit;
      edit.profiles[1].name = "Prod";
      edit.profiles.erase(edit.profiles.begin() + 2);
      edit.original_names.erase(edit.original_names.begin() + 2);
      trovik::app::GatewayProfile added;
      added.name = "New";
      added.wsdl = "http://new.invalid/?WSDL";
      edit.profiles.push_back(added);
      edit.original_names.emplace_back();
      return true;
    };
    Combo()->setFocus();
    QTest::keyClick(Combo(), Qt::Key_End);
    QCOMPARE(dialogs_->edits, 1);
    QCOMPARE(seen.current, std::size_t{1});
    // The fields go into the profile first.
    QCOMPARE(seen.profiles[1].user, std::string("bert2"));
    QCOMPARE(seen.original_names, (std::vector<std::string>{"Sandbox", "Staging", "Old"}));

    QCOMPARE(ComboItems(), QStringList({"Sandbox", "Prod", "New", QString::fromUtf8("Edit gateways…")}));
    QCOMPARE(Combo()->currentIndex(), 1);
    QCOMPARE(form_->windowTitle(), QString("Trovik Test - Prod"));
    QCOMPARE(form_->User_Edit->text(), QString("bert2"));
    const std::string saved = Slurp(SettingsFile());
    QVERIFY2(saved.find("[gateway Staging]") == std::string::npos, saved.c_str());
    QVERIFY2(saved.find("[gateway Old]") == std::string::npos, saved.c_str());
    // Renamed in place: what was added to its section by hand stays.
    QVERIFY2(saved.find("[gateway Prod]\nwsdl=" + staging_->WsdlUrl() + "\n") != std::string::npos,
             saved.c_str());
    QVERIFY2(saved.find("; the staging team's own note\n") != std::string::npos, saved.c_str());
    QVERIFY2(saved.find("user=bert2\n") != std::string::npos, saved.c_str());
    QVERIFY2(saved.find("[gateway New]\nwsdl=http://new.invalid/?WSDL\n") != std::string::npos,
             saved.c_str());
    QVERIFY2(saved.find("[other tool]\nkey = value\n") != std::string::npos, saved.c_str());
    QCOMPARE(stores_.calls, (std::vector<std::string>{"remove gateway Old", "write gateway Prod pb",
                                                      "remove gateway Staging"}));
    QCOMPARE(form_->Pw_Edit->text(), QString("pb"));
    QVERIFY(dialogs_->errors.isEmpty());

    // Kept as it is, the dialog changes nothing; cancelled, neither.
    dialogs_->edit_gateways = [](GatewayEdit&) { return false; };
    const QString log = form_->Log_Memo->toPlainText();
    QTest::keyClick(Combo(), Qt::Key_End);
    QCOMPARE(dialogs_->edits, 2);
    QCOMPARE(Combo()->currentIndex(), 1);
    QCOMPARE(form_->Log_Memo->toPlainText(), log);
    QCOMPARE(Slurp(SettingsFile()), saved);
  }

  void deletingTheProfileInUseGoesBackToTheBuiltInOne() {
    WriteSettings(TwoProfiles());
    Start();
    PickNext();
    dialogs_->edit_gateways = [](GatewayEdit& edit) {
      edit.profiles.erase(edit.profiles.begin() + 1);
      edit.original_names.erase(edit.original_names.begin() + 1);
      edit.current = 0;
      return true;
    };
    QTest::keyClick(Combo(), Qt::Key_End);
    QCOMPARE(ComboItems(), QStringList({"Sandbox", QString::fromUtf8("Edit gateways…")}));
    QCOMPARE(Combo()->currentIndex(), 0);
    QCOMPARE(form_->windowTitle(), QString("Trovik Test"));
    QCOMPARE(form_->User_Edit->text(), QString("anna"));
    QCOMPARE(form_->Pw_Edit->text(), QString("pa"));
    QCOMPARE(LastLine(), "14:05:09 : gateway \"Sandbox\": " + QString::fromStdString(sandbox_->WsdlUrl()));
    QCOMPARE(stores_.calls, std::vector<std::string>{"remove gateway Staging"});
    const std::string saved = Slurp(SettingsFile());
    QVERIFY2(saved.find("Staging") == std::string::npos, saved.c_str());
    QTest::mouseClick(form_->Test_Button, Qt::LeftButton);
    QCOMPARE(sandbox_->Posts().size(), std::size_t{1});
  }

  void anEditTheFileRefusesIsKeptInMemoryAndSavedAtTheClose() {
    WriteSettings(TwoProfiles());
    Start();
    const std::string file = SettingsFile();
    const std::string content = Slurp(file);
    std::filesystem::remove(file);
    std::filesystem::create_directory(file);  // a folder where the file belongs
    dialogs_->edit_gateways = [](GatewayEdit& edit) {
      edit.profiles[1].confirm_sends = true;
      return true;
    };
    Combo()->setFocus();
    QTest::keyClick(Combo(), Qt::Key_End);
    QCOMPARE(dialogs_->errors.size(), 1);
    QVERIFY2(dialogs_->errors[0].startsWith("Trovik Test|The gateways could not be saved: "),
             qPrintable(dialogs_->errors[0]));
    QVERIFY(form_->Gateways()[1].confirm_sends);
    QCOMPARE(ComboItems().size(), 3);

    std::filesystem::remove(file);
    std::ofstream(file, std::ios::binary) << content;
    QVERIFY(Close());
    const std::string saved = Slurp(file);
    QVERIFY2(saved.find("confirm=1\n") != std::string::npos, saved.c_str());
  }
};

QTEST_MAIN(GatewaysWindowTest)
#include "gateways_window_test.moc"
