// The window's settings across runs, with a real Secret Service: each case runs through
// scripts/session-bus.sh --unlocked, in a fresh HOME with an unlocked throw-away keyring.
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>

#include <QClipboard>

#include <gtest/gtest.h>

#include "app/settings/session.h"
#include "app/settings/window_fixture.h"

namespace trovik::test {
namespace {

class SettingsWindow : public ::testing::Test {
 protected:
  // Runs once per suite, and again for PasswordAfterShow, which inherits it; widgets need an
  // application object first.
  static void SetUpTestSuite() { EnsureApplication(); }
  void SetUp() override {
    // Must come first: outside the session the macro returns from SetUp, so the lines below do not
    // clear the user's own entries or delete the user's .config folder. googletest then skips the
    // test body.
    TROVIK_REQUIRE_SESSION("unlocked");
    ClearSecrets();
    std::filesystem::remove_all(HomeDir() + "/.config");
  }
};

// Finds a control by its object name. A missing one is recorded as a failure and comes back as
// null; an ASSERT cannot be used here because the function returns a value.
template <typename T>
T* Control(app::TTrovik_MainForm& form, const char* name) {
  auto* control = form.findChild<T*>(QString::fromLatin1(name));
  EXPECT_NE(control, nullptr) << name;
  return control;
}

// Key presses carrying each character's text, as a keyboard layout would deliver them.
void Type(QWidget* control, const QString& text) {
  for (const QChar c : text) {
    // The edit controls insert the event's text, not its key code, so characters without a key
    // constant of their own on this path, such as an umlaut, arrive as well.
    QTest::sendKeyEvent(QTest::Click, control, Qt::Key_unknown, QString(c), Qt::NoModifier);
  }
}

// Replaces the content through key presses, as a person would, rather than through setText. An
// empty text just empties the field.
void Retype(QWidget* control, const QString& text) {
  control->setFocus();
  QTest::keyClick(control, Qt::Key_A, Qt::ControlModifier);
  QTest::keyClick(control, Qt::Key_Delete);
  Type(control, text);
}

TEST_F(SettingsWindow, FirstRunShowsTheDefaultsAndTheFirstCloseCreatesTheFile) {
  // The folder is made while the window starts and the file at the first close, so the two are
  // checked separately before Close.
  WindowRun run;
  EXPECT_TRUE(std::filesystem::is_directory(SettingsDir())) << "made at start";
  EXPECT_FALSE(std::filesystem::exists(SettingsFile()));
  auto& form = *run.form;
  EXPECT_EQ(form.FSettingsDir, SettingsDir());
  EXPECT_EQ(Control<QLineEdit>(form, "User_Edit")->text(), "");
  EXPECT_EQ(Control<QLineEdit>(form, "Pw_Edit")->text(), "");
  EXPECT_EQ(Control<QPlainTextEdit>(form, "Rec_Memo")->toPlainText(), "");
  EXPECT_EQ(Control<QLineEdit>(form, "Caption_Edit")->text(), "Test SMS");
  EXPECT_EQ(Control<QPlainTextEdit>(form, "Msg_Memo")->toPlainText(), "Hello World");
  EXPECT_EQ(Control<QLineEdit>(form, "Sender_Edit")->text(), "Mr. Test");
  EXPECT_TRUE(Control<QCheckBox>(form, "Simple_CB")->isChecked());
  // While the simple box is checked, the caption field is disabled.
  EXPECT_FALSE(Control<QLineEdit>(form, "Caption_Edit")->isEnabled());

  ASSERT_TRUE(run.Close());
  EXPECT_TRUE(run.dialogs.boxes.empty());
  EXPECT_EQ(ReadFile(SettingsFile()),
            "[main]\nuser=\nrec=\ncap=Test SMS\nmsg=Hello World\nsend=Mr. Test\nsimple=1\n");
  EXPECT_EQ(StoredSecret(), std::nullopt) << "an empty password leaves no entry";
}

TEST_F(SettingsWindow, TypedValuesComeBackAtTheNextStart) {
  // The blanks, markup characters and non-ASCII letter would show any damage on the way to the
  // store and back.
  const QString password = QString::fromUtf8("G3h31m & <w\xC3\xB6rt>");
  {
    // The block destroys the first window before the second one starts.
    WindowRun run;
    auto& form = *run.form;
    Retype(Control<QLineEdit>(form, "User_Edit"), "anna");
    Retype(Control<QLineEdit>(form, "Pw_Edit"), password);
    auto* rec = Control<QPlainTextEdit>(form, "Rec_Memo");
    Retype(rec, "+4917012345,+4917054321,");
    // Return puts a line break into the memo; the file stores it as \r\n, while toPlainText gives
    // \n.
    QTest::keyClick(rec, Qt::Key_Return);
    Type(rec, "+4917099999");
    auto* msg = Control<QPlainTextEdit>(form, "Msg_Memo");
    Retype(msg, "Hallo \"Welt\"");
    QTest::keyClick(msg, Qt::Key_Return);
    QTest::keyClick(msg, Qt::Key_Return);
    Type(msg, "C:\\temp\\new");
    // Unchecking the box enables the caption and sender fields. This has to come before they are
    // typed into, since a disabled widget takes no key presses.
    QTest::mouseClick(Control<QCheckBox>(form, "Simple_CB"), Qt::LeftButton);
    EXPECT_TRUE(Control<QLineEdit>(form, "Caption_Edit")->isEnabled());
    Retype(Control<QLineEdit>(form, "Caption_Edit"), "Tarif");
    Retype(Control<QLineEdit>(form, "Sender_Edit"), "Trovik");
    ASSERT_TRUE(run.Close());
    EXPECT_TRUE(run.dialogs.boxes.empty());
  }

  EXPECT_EQ(ReadFile(SettingsFile()),
            "[main]\n"
            "user=anna\n"
            "rec=\"+4917012345,+4917054321,\\r\\n+4917099999\"\n"
            "cap=Tarif\n"
            "msg=\"Hallo \\\"Welt\\\"\\r\\n\\r\\nC:\\\\temp\\\\new\"\n"
            "send=Trovik\n"
            "simple=0\n");
  EXPECT_EQ(StoredSecret(), password.toStdString()) << "the password sits in the credential store";
  EXPECT_EQ(FilesHolding(HomeDir(), password.toStdString()), std::vector<std::string>{})
      << "and in no file under HOME";
  // The ASCII part alone would also turn up in a copy saved in another encoding, which the UTF-8
  // search above would miss.
  EXPECT_EQ(FilesHolding(HomeDir(), "G3h31m"), std::vector<std::string>{});

  WindowRun next;
  auto& form = *next.form;
  EXPECT_EQ(Control<QLineEdit>(form, "User_Edit")->text(), "anna");
  EXPECT_EQ(Control<QLineEdit>(form, "Pw_Edit")->text(), password);
  EXPECT_EQ(Control<QPlainTextEdit>(form, "Rec_Memo")->toPlainText(),
            "+4917012345,+4917054321,\n+4917099999");
  EXPECT_EQ(Control<QPlainTextEdit>(form, "Msg_Memo")->toPlainText(), "Hallo \"Welt\"\n\nC:\\temp\\new");
  EXPECT_EQ(Control<QLineEdit>(form, "Caption_Edit")->text(), "Tarif");
  EXPECT_EQ(Control<QLineEdit>(form, "Sender_Edit")->text(), "Trovik");
  EXPECT_FALSE(Control<QCheckBox>(form, "Simple_CB")->isChecked());
  EXPECT_TRUE(Control<QLineEdit>(form, "Caption_Edit")->isEnabled());
  EXPECT_TRUE(Control<QLineEdit>(form, "Sender_Edit")->isEnabled());

  // Unchanged, the next close writes the same bytes: the memos' line breaks do not multiply.
  const std::string before = ReadFile(SettingsFile());
  // Makes sure the comparison below starts from the saved values and not from an empty or default
  // file.
  EXPECT_NE(before.find("simple=0\n"), std::string::npos) << before;
  ASSERT_TRUE(next.Close());
  EXPECT_EQ(ReadFile(SettingsFile()), before);
}

TEST_F(SettingsWindow, PasswordOfAnOlderFileMovesToTheStore) {
  // The file has to be in place before the window starts, so the test makes the folder itself.
  ASSERT_TRUE(std::filesystem::create_directories(SettingsDir()));
  WriteFile(SettingsFile(), "[main]\nuser=anna\npw=old secret\nsimple=0\n");
  WindowRun run;
  EXPECT_EQ(Control<QLineEdit>(*run.form, "Pw_Edit")->text(), "old secret");
  ASSERT_TRUE(run.Close());
  EXPECT_EQ(StoredSecret(), "old secret");
  EXPECT_EQ(FilesHolding(HomeDir(), "old secret"), std::vector<std::string>{});
  EXPECT_EQ(ReadFile(SettingsFile()).find("pw="), std::string::npos);

  // The file no longer holds the password, so this window can have it only from the store.
  WindowRun next;
  EXPECT_EQ(Control<QLineEdit>(*next.form, "Pw_Edit")->text(), "old secret");
}

TEST_F(SettingsWindow, EmptiedPasswordFieldRemovesTheEntry) {
  // Seeded before the window starts, so that the field is filled from the store and emptying it is
  // a change.
  ASSERT_TRUE(SeedSecret("stored"));
  WindowRun run;
  auto* pw = Control<QLineEdit>(*run.form, "Pw_Edit");
  EXPECT_EQ(pw->text(), "stored");
  Retype(pw, "");
  ASSERT_TRUE(run.Close());
  EXPECT_EQ(StoredSecret(), std::nullopt);
}

TEST_F(SettingsWindow, FolderDeletedWhileRunningSavesNothingAndSaysNothing) {
  WindowRun run;
  // The count of removed items also proves that the window had made the folder.
  ASSERT_TRUE(std::filesystem::remove_all(SettingsDir()) > 0);
  // Gives the close a changed password to save, so the missing entry below shows that the store
  // was not touched.
  Retype(Control<QLineEdit>(*run.form, "Pw_Edit"), "secret");
  ASSERT_TRUE(run.Close());
  EXPECT_TRUE(run.dialogs.boxes.empty());
  EXPECT_FALSE(std::filesystem::exists(SettingsDir()));
  EXPECT_EQ(StoredSecret(), std::nullopt);
}

TEST_F(SettingsWindow, FailedSaveKeepsTheWindowOpenUntilTheCauseIsFixed) {
  ASSERT_TRUE(std::filesystem::create_directories(SettingsFile()));  // a folder where the file belongs
  WindowRun run;
  Retype(Control<QLineEdit>(*run.form, "User_Edit"), "anna");
  // The recorded boxes join their parts with "|": the kind, added below, then the title and the
  // text.
  const std::string box = "Trovik Test|In " + SettingsFile() + " kann nicht geschrieben werden.";
  EXPECT_FALSE(run.Close());
  EXPECT_EQ(run.dialogs.boxes, std::vector<std::string>{"error|" + box});

  std::filesystem::remove(SettingsFile());
  EXPECT_TRUE(run.Close()) << "the next close saves again";
  // Still the one box of the failed close; the save that works shows none.
  EXPECT_EQ(run.dialogs.boxes.size(), 1u);
  EXPECT_NE(ReadFile(SettingsFile()).find("user=anna\n"), std::string::npos);
}

// The first failure is only reported. From the second on, the window asks whether to close without
// saving: declining keeps it open and asks again at the next close, agreeing closes it.
TEST_F(SettingsWindow, SecondFailedSaveOffersToCloseWithoutSaving) {
  ASSERT_TRUE(std::filesystem::create_directories(SettingsFile()));
  WindowRun run;
  const std::string box = "Trovik Test|In " + SettingsFile() + " kann nicht geschrieben werden.";
  EXPECT_FALSE(run.Close());
  EXPECT_FALSE(run.Close()) << "the person declines";
  // Changes the answer to the question; until here it was no.
  run.dialogs.close_without_saving = true;
  EXPECT_TRUE(run.Close());
  EXPECT_EQ(run.dialogs.boxes, (std::vector<std::string>{"error|" + box, "close without saving?|" + box,
                                                         "close without saving?|" + box}));
  EXPECT_TRUE(std::filesystem::is_directory(SettingsFile()));
}

// A FIFO in the settings file's place is not opened for reading: the window opens with the defaults,
// the log says why, and the close leaves it alone.
TEST_F(SettingsWindow, SettingsFileThatIsNoRegularFileIsLeftAlone) {
  ASSERT_TRUE(std::filesystem::create_directories(SettingsDir()));
  // The owner may read and write it, so permissions are not what keeps it closed. Opening a FIFO
  // for reading normally blocks until a writer appears, which would hang the start of the window.
  ASSERT_EQ(::mkfifo(SettingsFile().c_str(), 0600), 0);
  WindowRun run;
  EXPECT_EQ(Control<QLineEdit>(*run.form, "Caption_Edit")->text(), "Test SMS");
  EXPECT_NE(run.LogText().find("is not a regular file"), std::string::npos) << run.LogText();
  Retype(Control<QLineEdit>(*run.form, "User_Edit"), "anna");
  // The close succeeds although the typed user name is not saved.
  ASSERT_TRUE(run.Close());
  EXPECT_TRUE(run.dialogs.boxes.empty());
  EXPECT_TRUE(std::filesystem::is_fifo(SettingsFile()));
}

// The secret of an entry of the program's service, as secret-tool reads it; nullopt when none.
std::optional<std::string> SecretOf(const std::string& key) {
  // The key stands between single quotes in a shell command, so it may hold blanks, as "gateway
  // Staging" does, but no single quote.
  FILE* pipe =
      ::popen(("secret-tool lookup server 'Trovik Test' user '" + key + "' 2>/dev/null").c_str(), "r");
  if (pipe == nullptr) return std::nullopt;
  std::string out;
  char buffer[256];
  while (const std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  const int status = ::pclose(pipe);
  // A failed lookup shows in the exit status, which keeps a missing entry apart from one with an
  // empty secret.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return out;
}

// A gateway profile's password has an entry of its own beside the built-in profile's "pw".
TEST_F(SettingsWindow, EachProfilesPasswordHasAnEntryOfItsOwn) {
  // ClearSecrets does not cover this entry. The command's result is ignored because there may be
  // nothing to clear; the next line checks the outcome.
  static_cast<void>(std::system("secret-tool clear server 'Trovik Test' user 'gateway Staging' 2>/dev/null"));
  ASSERT_EQ(SecretOf("gateway Staging"), std::nullopt);
  ASSERT_TRUE(std::filesystem::create_directories(SettingsDir()));
  // The section's name, "gateway Staging", is also the user attribute of the profile's entry in
  // the store.
  WriteFile(SettingsFile(),
            "[main]\nuser=anna\n[gateway Staging]\nwsdl=http://staging.invalid/?WSDL\nuser=bert\n");
  ASSERT_TRUE(SeedSecret("main secret"));
  {
    WindowRun run;
    auto& form = *run.form;
    EXPECT_EQ(Control<QLineEdit>(form, "Pw_Edit")->text(), "main secret");
    // Index 1 is the profile from the file; the built-in one comes before it.
    form.SelectGateway(1);
    // The selected profile's password is read from the store as well, so the fields are checked
    // after the wait.
    run.WaitForPassword();
    EXPECT_EQ(Control<QLineEdit>(form, "User_Edit")->text(), "bert");
    // Empty, and not "main secret": the built-in profile's password does not carry over.
    EXPECT_EQ(Control<QLineEdit>(form, "Pw_Edit")->text(), "");
    Retype(Control<QLineEdit>(form, "Pw_Edit"), "staging secret");
    ASSERT_TRUE(run.Close());
    EXPECT_TRUE(run.dialogs.boxes.empty());
  }
  EXPECT_EQ(StoredSecret(), "main secret");
  EXPECT_EQ(SecretOf("gateway Staging"), "staging secret");
  EXPECT_EQ(FilesHolding(HomeDir(), "staging secret"), std::vector<std::string>{});

  WindowRun next;
  // The selected profile is remembered across runs, so its password is the one shown.
  EXPECT_EQ(next.form->CurrentGateway().name, "Staging");
  EXPECT_EQ(Control<QLineEdit>(*next.form, "Pw_Edit")->text(), "staging secret");
}

// A store whose read answers when the test says so; it records what the close asks of it.
class HeldStore final : public app::CredentialStore {
 public:
  // Kept apart from the store because the store is handed over to the window; through the record
  // the test can still answer the read and see the calls.
  struct Record {
    std::vector<std::string> calls;
    ReadDone pending;
  };
  explicit HeldStore(Record& record) : record_(record) {}
  // Gives a default result without waiting; the answers these tests choose go through ReadLater.
  ReadResult Read() override { return {}; }
  // Holds the callback without calling it, so the read stays open until Answer runs.
  void ReadLater(ReadDone done) override { record_.pending = std::move(done); }
  bool Write(std::string_view secret) override {
    record_.calls.push_back("write " + std::string(secret));
    return true;
  }
  bool Remove() override {
    record_.calls.push_back("remove");
    return true;
  }

 private:
  // Refers to the fixture's record, which must outlive the store.
  Record& record_;
};

using Status = app::CredentialStore::ReadStatus;

// Covers the time between showing the window and the store's answer, using a held store in place
// of the session's keyring.
class PasswordAfterShow : public SettingsWindow {
 protected:
  // A run whose store holds its answer back; the read has started once the window is painted.
  std::unique_ptr<WindowRun> Start() {
    // With false, the run comes back while the password is still pending, as the next check
    // confirms.
    auto run = std::make_unique<WindowRun>(std::make_unique<HeldStore>(store_), false);
    EXPECT_TRUE(run->form->PasswordPending()) << "the window is up before the store has answered";
    // Runs the event loop until the window has asked the store, for at most 60 seconds. Without
    // this, Answer could find no callback to call.
    EXPECT_TRUE(QTest::qWaitFor([this] { return store_.pending != nullptr; }, 60000));
    return run;
  }
  void Answer(app::CredentialStore::ReadResult result) {
    ASSERT_TRUE(store_.pending);
    // The callback is taken out before it is called, so it runs once, and a new read started from
    // inside it would not be overwritten.
    auto done = std::exchange(store_.pending, nullptr);
    done(std::move(result));
  }
  // A member of the fixture, so it outlives the window each test holds in a local variable.
  HeldStore::Record store_;
};

TEST_F(PasswordAfterShow, AnswerFillsTheUntouchedField) {
  auto run = Start();
  auto* pw = Control<QLineEdit>(*run->form, "Pw_Edit");
  EXPECT_EQ(pw->text(), "");
  Answer({Status::kFound, "stored"});
  EXPECT_FALSE(run->form->PasswordPending());
  EXPECT_EQ(pw->text(), "stored");
  ASSERT_TRUE(run->Close());
  EXPECT_EQ(store_.calls, std::vector<std::string>{}) << "an unchanged entry is not written again";
}

TEST_F(PasswordAfterShow, WhatThePersonTypedBeforeTheAnswerStays) {
  auto run = Start();
  auto* pw = Control<QLineEdit>(*run->form, "Pw_Edit");
  // Typed while the read is still open, so the answer meets a field the person has changed.
  Retype(pw, "mine");
  Answer({Status::kFound, "stored"});
  EXPECT_EQ(pw->text(), "mine");
  ASSERT_TRUE(run->Close());
  EXPECT_EQ(store_.calls, std::vector<std::string>{"write mine"});
}

// A locked keyring whose prompt nobody answered in time: the field stays empty, the log says why,
// and the close leaves the entry alone unless the person typed a password.
TEST_F(PasswordAfterShow, EntryThatCouldNotBeReadIsLeftAlone) {
  ASSERT_TRUE(std::filesystem::create_directories(SettingsDir()));
  WriteFile(SettingsFile(), "[main]\nuser=anna\npw=from file\n");
  auto run = Start();
  Answer({Status::kUnavailable, "", true});
  // The pw line of the file fills the field when the store gives no password.
  EXPECT_EQ(Control<QLineEdit>(*run->form, "Pw_Edit")->text(), "from file");
  EXPECT_NE(run->LogText().find("password store not answering"), std::string::npos) << run->LogText();
  ASSERT_TRUE(run->Close());
  EXPECT_EQ(store_.calls, std::vector<std::string>{});
  EXPECT_NE(ReadFile(SettingsFile()).find("pw=from file"), std::string::npos) << "the only copy";

  // The second run shares the record with the first, whose close asked nothing, so the single call
  // below belongs to this run.
  auto next = Start();
  Answer({Status::kUnavailable, "", true});
  Retype(Control<QLineEdit>(*next->form, "Pw_Edit"), "typed");
  ASSERT_TRUE(next->Close());
  EXPECT_EQ(store_.calls, std::vector<std::string>{"write typed"});
}

TEST_F(PasswordAfterShow, CloseBeforeTheAnswerLeavesTheEntryAlone) {
  auto run = Start();
  ASSERT_TRUE(run->Close());
  EXPECT_EQ(store_.calls, std::vector<std::string>{});
  // The window is closed but its object still exists; the late answer must be accepted without
  // harm.
  Answer({Status::kFound, "late"});
}

// A one-line field takes no line breaks: a password pasted with its line end is the password.
TEST_F(SettingsWindow, OneLineFieldsDropLineBreaks) {
  WindowRun run;
  for (const char* name : {"User_Edit", "Pw_Edit", "Caption_Edit", "Sender_Edit"}) {
    auto* edit = Control<QLineEdit>(*run.form, name);
    edit->setEnabled(true);
    // setText, insert and paste are separate ways into the field, and each is tried. Breaks are
    // dropped, not turned into blanks: "se\r\ncret\n" becomes "secret".
    edit->setText(QStringLiteral("se\r\ncret\n"));
    EXPECT_EQ(edit->text(), "secret") << name;
    edit->clear();
    edit->insert(QStringLiteral("pass\r\n"));
    EXPECT_EQ(edit->text(), "pass") << name;
  }
  auto* pw = Control<QLineEdit>(*run.form, "Pw_Edit");
  pw->clear();
  QApplication::clipboard()->setText(QStringLiteral("pasted\n"));
  // Some platforms may not hand the text back from the clipboard; the paste check is then left out
  // instead of failing.
  if (QApplication::clipboard()->text() == "pasted\n") {
    pw->paste();
    EXPECT_EQ(pw->text(), "pasted");
  }
  // Sets a known password whether or not the paste ran, so the check of the store holds either
  // way.
  Retype(pw, "typed");
  ASSERT_TRUE(run.Close());
  EXPECT_EQ(StoredSecret(), "typed");
}

}  // namespace
}  // namespace trovik::test
