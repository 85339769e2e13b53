// The window's settings across runs, with a real Secret Service: each case runs through
// scripts/session-bus.sh --unlocked, in a fresh HOME with an unlocked throw-away keyring.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "app/settings/session.h"
#include "app/settings/window_fixture.h"

namespace trovik::test {
namespace {

class SettingsWindow : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { EnsureApplication(); }
  void SetUp() override {
    TROVIK_REQUIRE_SESSION("unlocked");
    ClearSecrets();
    std::filesystem::remove_all(HomeDir() + "/.config");
  }
};

template <typename T>
T* Control(app::TTrovik_MainForm& form, const char* name) {
  auto* control = form.findChild<T*>(QString::fromLatin1(name));
  EXPECT_NE(control, nullptr) << name;
  return control;
}

// Key presses carrying each character's text, as a keyboard layout would deliver them.
void Type(QWidget* control, const QString& text) {
  for (const QChar c : text) {
    QTest::sendKeyEvent(QTest::Click, control, Qt::Key_unknown, QString(c), Qt::NoModifier);
  }
}

void Retype(QWidget* control, const QString& text) {
  control->setFocus();
  QTest::keyClick(control, Qt::Key_A, Qt::ControlModifier);
  QTest::keyClick(control, Qt::Key_Delete);
  Type(control, text);
}

TEST_F(SettingsWindow, FirstRunShowsTheDefaultsAndTheFirstCloseCreatesTheFile) {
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
  EXPECT_FALSE(Control<QLineEdit>(form, "Caption_Edit")->isEnabled());

  ASSERT_TRUE(run.Close());
  EXPECT_TRUE(run.dialogs.boxes.empty());
  EXPECT_EQ(ReadFile(SettingsFile()),
            "[main]\nuser=\nrec=\ncap=Test SMS\nmsg=Hello World\nsend=Mr. Test\nsimple=1\n");
  EXPECT_EQ(StoredSecret(), std::nullopt) << "an empty password leaves no entry";
}

TEST_F(SettingsWindow, TypedValuesComeBackAtTheNextStart) {
  const QString password = QString::fromUtf8("G3h31m & <w\xC3\xB6rt>");
  {
    WindowRun run;
    auto& form = *run.form;
    Retype(Control<QLineEdit>(form, "User_Edit"), "anna");
    Retype(Control<QLineEdit>(form, "Pw_Edit"), password);
    auto* rec = Control<QPlainTextEdit>(form, "Rec_Memo");
    Retype(rec, "+4917012345,+4917054321,");
    QTest::keyClick(rec, Qt::Key_Return);
    Type(rec, "+4917099999");
    auto* msg = Control<QPlainTextEdit>(form, "Msg_Memo");
    Retype(msg, "Hallo \"Welt\"");
    QTest::keyClick(msg, Qt::Key_Return);
    QTest::keyClick(msg, Qt::Key_Return);
    Type(msg, "C:\\temp\\new");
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
  EXPECT_NE(before.find("simple=0\n"), std::string::npos) << before;
  ASSERT_TRUE(next.Close());
  EXPECT_EQ(ReadFile(SettingsFile()), before);
}

TEST_F(SettingsWindow, PasswordOfAnOlderFileMovesToTheStore) {
  ASSERT_TRUE(std::filesystem::create_directories(SettingsDir()));
  WriteFile(SettingsFile(), "[main]\nuser=anna\npw=old secret\nsimple=0\n");
  WindowRun run;
  EXPECT_EQ(Control<QLineEdit>(*run.form, "Pw_Edit")->text(), "old secret");
  ASSERT_TRUE(run.Close());
  EXPECT_EQ(StoredSecret(), "old secret");
  EXPECT_EQ(FilesHolding(HomeDir(), "old secret"), std::vector<std::string>{});
  EXPECT_EQ(ReadFile(SettingsFile()).find("pw="), std::string::npos);

  WindowRun next;
  EXPECT_EQ(Control<QLineEdit>(*next.form, "Pw_Edit")->text(), "old secret");
}

TEST_F(SettingsWindow, EmptiedPasswordFieldRemovesTheEntry) {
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
  ASSERT_TRUE(std::filesystem::remove_all(SettingsDir()) > 0);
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
  const std::string box = "Trovik Test|In " + SettingsFile() + " kann nicht geschrieben werden.";
  EXPECT_FALSE(run.Close());
  EXPECT_EQ(run.dialogs.boxes, std::vector<std::string>{"error|" + box});

  std::filesystem::remove(SettingsFile());
  EXPECT_TRUE(run.Close()) << "the next close saves again";
  EXPECT_EQ(run.dialogs.boxes.size(), 1u);
  EXPECT_NE(ReadFile(SettingsFile()).find("user=anna\n"), std::string::npos);
}

TEST_F(SettingsWindow, SecondFailedSaveOffersToCloseWithoutSaving) {
  ASSERT_TRUE(std::filesystem::create_directories(SettingsFile()));
  WindowRun run;
  const std::string box = "Trovik Test|In " + SettingsFile() + " kann nicht geschrieben werden.";
  EXPECT_FALSE(run.Close());
  EXPECT_FALSE(run.Close()) << "the person declines";
  run.dialogs.close_without_saving = true;
  EXPECT_TRUE(run.Close());
  EXPECT_EQ(run.dialogs.boxes, (std::vector<std::string>{"error|" + box, "close without saving?|" + box,
                                                         "close without saving?|" + box}));
  EXPECT_TRUE(std::filesystem::is_directory(SettingsFile()));
}

}  // namespace
}  // namespace trovik::test
