/*
 * Checks where the settings folder is looked up and made, how settings go to and from the file in
 * it, and how the password moves between that file and a credential store. Most cases run
 * ReadSettings, change a value or the state of the store, run WriteSettings, and then compare the
 * file's bytes and the calls the store recorded. The store lives in memory, so these cases need no
 * keyring. Folder cases change HOME and XDG_CONFIG_HOME for the whole process, through a scope
 * guard that puts the old values back.
 */
#include "app/settings_file.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/profile_file.h"
#include "app/settings/temp_folder.h"

namespace trovik::app {
namespace {

using test::ReadFile;
using test::TempDir;
using test::WriteFile;

// A store in memory that records what was asked of it.
class MemoryStore : public CredentialStore {
 public:
  // nullopt means no entry; an empty string is an entry whose secret is empty. Read reports the
  // two with different statuses.
  std::optional<std::string> entry;
  // When false, Read gives a default result and Write and Remove fail, while the entry itself
  // stays as it was.
  bool reachable = true;
  // When false, Write alone is refused; Read and Remove still work.
  bool writable = true;
  // Filled before the reachable and writable checks, so refused attempts are listed too. A write
  // is logged with its secret, for example "write typed".
  std::vector<std::string> calls;

  ReadResult Read() override {
    calls.push_back("read");
    if (!reachable) return {};
    if (!entry) return {ReadStatus::kNoEntry, {}};
    return {ReadStatus::kFound, *entry};
  }
  bool Write(std::string_view secret) override {
    calls.push_back("write " + std::string(secret));
    if (!reachable || !writable) return false;
    entry = std::string(secret);
    return true;
  }
  bool Remove() override {
    calls.push_back("remove");
    if (!reachable) return false;
    entry.reset();
    return true;
  }
};

// Sets or unsets an environment variable for one scope.
class ScopedEnv {
 public:
  // A null value unsets the variable and "" sets it to empty, which the lookup cases tell apart.
  // The name is kept as a pointer, so it must outlive the guard; string literals do.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // The old value is copied before the change, because setenv may invalidate what getenv
    // returned.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    // A variable that was unset before is unset again, not left behind as an empty one.
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

struct LookupCase {
  const char* xdg_config_home;  // nullptr: unset
  const char* home;
  // Expected without an added slash, but a slash already in XDG_CONFIG_HOME is kept: "/x/config/"
  // stays "/x/config/".
  const char* app_data;
  // Ends in exactly one slash, or is empty when there is no application-data folder.
  const char* settings_dir;
};

// An absolute XDG_CONFIG_HOME wins. Unset, empty or relative, it gives way to ".config" under
// HOME, and when HOME is missing, empty or relative as well, both results are empty. A slash at
// the end of HOME is not doubled: "/home/anna/" gives "/home/anna/.config".
TEST(SettingsFolder, LookupFollowsTheConfigurationFolderRules) {
  const LookupCase cases[] = {
      {"/x/config", "/home/anna", "/x/config", "/x/config/Trovik/"},
      {"/x/config/", "/home/anna", "/x/config/", "/x/config/Trovik/"},
      {nullptr, "/home/anna", "/home/anna/.config", "/home/anna/.config/Trovik/"},
      {"", "/home/anna", "/home/anna/.config", "/home/anna/.config/Trovik/"},
      {"relative/config", "/home/anna", "/home/anna/.config", "/home/anna/.config/Trovik/"},
      {nullptr, "/home/anna/", "/home/anna/.config", "/home/anna/.config/Trovik/"},
      {nullptr, "/", "/.config", "/.config/Trovik/"},
      {nullptr, nullptr, "", ""},
      {nullptr, "", "", ""},
      {nullptr, "relative-home", "", ""},
  };
  for (const auto& c : cases) {
    // Declared inside the loop, so each row's values are undone before the next row sets its own.
    ScopedEnv xdg("XDG_CONFIG_HOME", c.xdg_config_home);
    ScopedEnv home("HOME", c.home);
    EXPECT_EQ(GetAppDataPath(), c.app_data)
        << (c.xdg_config_home ? c.xdg_config_home : "-") << " " << (c.home ? c.home : "-");
    EXPECT_EQ(GetSpecialFolderPath(CSIDL_APPDATA), c.app_data);
    EXPECT_EQ(SettingsDirFor(GetAppDataPath()), c.settings_dir);
  }
  // With HOME set, an empty answer below comes from the folder number and not from a missing home.
  ScopedEnv home("HOME", "/home/anna");
  EXPECT_EQ(GetSpecialFolderPath(28), "") << "only the application-data folder is known";
}

TEST(SettingsFolder, PrepareCreatesTheFolderWithItsParents) {
  TempDir dir;
  // The temporary path may end with this statement: setenv copies the value and the guard keeps
  // only the name.
  ScopedEnv xdg("XDG_CONFIG_HOME", (dir / "deep/config").c_str());
  const std::string settings_dir = PrepareSettingsDir();
  EXPECT_EQ(settings_dir, dir / "deep/config/Trovik/");
  EXPECT_TRUE(DirectoryExists(settings_dir));
  struct stat st {};
  ASSERT_EQ(::stat(settings_dir.c_str(), &st), 0);
  // The mask drops the file-type bits from st_mode. What remains must be access for the owner
  // alone, whatever a usual umask would have left.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_FALSE(std::filesystem::exists(SettingsFileName(settings_dir))) << "the file waits for the close";
}

TEST(SettingsFolder, NoApplicationDataFolderGivesNoFolder) {
  ScopedEnv xdg("XDG_CONFIG_HOME", nullptr);
  ScopedEnv home("HOME", nullptr);
  EXPECT_EQ(PrepareSettingsDir(), "");
}

TEST(SettingsFolder, FolderThatCannotBeMadeIsNotReported) {
  TempDir dir;
  // A regular file where a parent folder is needed makes creation fail, even for a user whom
  // permission bits do not stop.
  WriteFile(dir / "file", "");
  ScopedEnv xdg("XDG_CONFIG_HOME", (dir / "file/config").c_str());
  const std::string settings_dir = PrepareSettingsDir();
  EXPECT_FALSE(DirectoryExists(settings_dir));
  MemoryStore store;
  // Without a folder, reading still gives usable defaults; the failure shows in the false that
  // WriteSettings returns.
  const auto v = ReadSettings(settings_dir, store);
  EXPECT_EQ(v.cap, "Test SMS");
  EXPECT_TRUE(v.simple);
  EXPECT_FALSE(WriteSettings(settings_dir, v, store));
}

// googletest builds a new fixture object for each test, so every case starts with an empty folder
// and an empty store.
class SettingsTest : public ::testing::Test {
 protected:
  // The slash is added because the settings functions take the folder in the form SettingsDirFor
  // gives it.
  std::string Dir() const { return dir_.Path().string() + "/"; }
  std::string File() const { return SettingsFileName(Dir()); }

  TempDir dir_;
  MemoryStore store_;
};

TEST_F(SettingsTest, FirstRunGivesTheDefaultsAndTheFirstCloseCreatesTheFile) {
  const auto v = ReadSettings(Dir(), store_);
  EXPECT_EQ(v.user, "");
  EXPECT_EQ(v.pw, "");
  EXPECT_EQ(v.rec, "");
  EXPECT_EQ(v.cap, "Test SMS");
  EXPECT_EQ(v.msg, "Hello World");
  EXPECT_EQ(v.send, "Mr. Test");
  EXPECT_TRUE(v.simple);
  EXPECT_FALSE(std::filesystem::exists(File()));

  ASSERT_TRUE(WriteSettings(Dir(), v, store_));
  // A new file gets its keys in this order, and no pw key even though the password is empty.
  EXPECT_EQ(ReadFile(File()),
            "[main]\nuser=\nrec=\ncap=Test SMS\nmsg=Hello World\nsend=Mr. Test\nsimple=1\n");
}

TEST_F(SettingsTest, ValuesComeBackIncludingMemosOfSeveralLines) {
  SettingsValues v;
  v.user = "anna";
  v.pw = "p&ss<w\xC3\xB6rt>";
  v.rec = "+4917012345,\r\n+4917054321";
  v.cap = "";
  // Empty lines, quotes, backslashes and a final line break are the parts a line-based file could
  // lose.
  v.msg = "Hallo\r\n\r\nzweite \"Zeile\"\r\nC:\\temp\\new\r\n";
  v.send = "Trovik";
  v.simple = false;
  ASSERT_TRUE(WriteSettings(Dir(), v, store_));
  const auto back = ReadSettings(Dir(), store_);
  EXPECT_EQ(back.user, v.user);
  EXPECT_EQ(back.pw, v.pw);
  EXPECT_EQ(back.rec, v.rec);
  EXPECT_EQ(back.cap, "") << "present and empty, not the default";
  EXPECT_EQ(back.msg, v.msg);
  EXPECT_EQ(back.send, v.send);
  EXPECT_FALSE(back.simple);
  // Searching for the ASCII start of the password finds it whichever encoding the rest was written
  // in.
  EXPECT_EQ(ReadFile(File()).find("p&ss"), std::string::npos) << "the password is not in the file";
}

TEST_F(SettingsTest, PasswordOfTheFileMovesToTheStore) {
  WriteFile(File(), "[main]\nuser=anna\npw=old secret\nsimple=0\n");
  auto v = ReadSettings(Dir(), store_);
  EXPECT_EQ(v.pw, "old secret");
  ASSERT_TRUE(WriteSettings(Dir(), v, store_));
  EXPECT_EQ(store_.entry, "old secret");
  // Keys already in the file keep their places, here user and simple; the missing ones follow in
  // the usual order, and the pw line is gone.
  EXPECT_EQ(ReadFile(File()),
            "[main]\nuser=anna\nsimple=0\nrec=\ncap=Test SMS\nmsg=Hello World\nsend=Mr. Test\n");
}

// The files that still hold "pw" lines are those of the older program, in an 8-bit code page.
TEST_F(SettingsTest, PasswordOfAnEightBitFileReachesTheStoreWhole) {
  // The literals are split because a hex escape takes in all hex digits that follow: "\xDFe" would
  // be read as one escape.
  WriteFile(File(),
            "[main]\nuser=J\xF6rg\npw=Gr\xFC\xDF"
            "e\x80\nmsg=Gr\xFC\xDF"
            "e\n");
  auto v = ReadSettings(Dir(), store_);
  EXPECT_EQ(v.user, "J\xC3\xB6rg");
  // Each 8-bit character becomes UTF-8: FC turns into C3 BC, DF into C3 9F, and 80, the euro sign
  // in Windows-1252, into E2 82 AC.
  EXPECT_EQ(v.pw,
            "Gr\xC3\xBC\xC3\x9F"
            "e\xE2\x82\xAC");
  ASSERT_TRUE(WriteSettings(Dir(), v, store_));
  EXPECT_EQ(store_.entry,
            "Gr\xC3\xBC\xC3\x9F"
            "e\xE2\x82\xAC");
  // The rewritten file keeps its 8-bit encoding: the name goes back from C3 B6 to F6.
  EXPECT_EQ(ReadFile(File()),
            "[main]\nuser=J\xF6rg\nmsg=Gr\xFC\xDF"
            "e\nrec=\ncap=Test SMS\nsend=Mr. Test\nsimple=1\n");
}

TEST_F(SettingsTest, StoreEntryWinsOverTheFile) {
  WriteFile(File(), "[main]\npw=from file\n");
  store_.entry = "from store";
  EXPECT_EQ(ReadSettings(Dir(), store_).pw, "from store");
  store_.entry = "";
  EXPECT_EQ(ReadSettings(Dir(), store_).pw, "") << "an empty entry is an entry";
}

TEST_F(SettingsTest, WithoutAStoreThePasswordIsNotKeptAndNeverWritten) {
  WriteFile(File(), "[main]\npw=from file\n");
  store_.reachable = false;
  auto v = ReadSettings(Dir(), store_);
  EXPECT_EQ(v.pw, "from file");
  // Once the field differs from the file's password, the old pw line is dropped even though the
  // store cannot take the new one.
  v.pw = "typed";
  ASSERT_TRUE(WriteSettings(Dir(), v, store_));
  const std::string content = ReadFile(File());
  EXPECT_EQ(content.find("pw"), std::string::npos) << content;
  EXPECT_EQ(content.find("typed"), std::string::npos) << content;
  EXPECT_EQ(ReadSettings(Dir(), store_).pw, "");
}

// The older program's pw line is the only copy of the password until the store has taken it.
TEST_F(SettingsTest, PasswordOfTheFileStaysUntilTheStoreHasIt) {
  WriteFile(File(), "[main]\npw=from file\n");
  store_.reachable = false;
  ASSERT_TRUE(WriteSettings(Dir(), ReadSettings(Dir(), store_), store_));
  EXPECT_NE(ReadFile(File()).find("pw=from file\n"), std::string::npos) << "store not answering";

  // These values come from the file alone and carry no answer from a store.
  SettingsValues pending = ReadSettingsFile(Dir());  // closed before the store answered the read
  ASSERT_TRUE(WriteSettings(Dir(), pending, store_));
  EXPECT_NE(ReadFile(File()).find("pw=from file\n"), std::string::npos) << "read still pending";

  store_.reachable = true;
  // The store now answers that it has no entry, so the save tries to move the password. The
  // refusal does not make WriteSettings fail.
  store_.writable = false;
  ASSERT_TRUE(WriteSettings(Dir(), ReadSettings(Dir(), store_), store_));
  EXPECT_NE(ReadFile(File()).find("pw=from file\n"), std::string::npos) << "the store refused the write";

  store_.writable = true;
  ASSERT_TRUE(WriteSettings(Dir(), ReadSettings(Dir(), store_), store_));
  EXPECT_EQ(store_.entry, "from file");
  EXPECT_EQ(ReadFile(File()).find("pw="), std::string::npos) << "moved once the store took it";
}

TEST_F(SettingsTest, EmptyPasswordRemovesTheEntry) {
  store_.entry = "old";
  SettingsValues v = ReadSettings(Dir(), store_);
  v.pw = "";
  ASSERT_TRUE(WriteSettings(Dir(), v, store_));
  EXPECT_FALSE(store_.entry.has_value());
  EXPECT_EQ(store_.calls, (std::vector<std::string>{"read", "remove"})) << "no empty entry is written";
}

struct StoreChangeCase {
  const char* name;
  CredentialStore::ReadStatus status;  // what the store answered at start
  const char* shown;                   // what the field was filled with
  const char* field;                   // what it holds at the close
  std::vector<std::string> calls;      // what the close asks of the store
};

class SettingsStoreChange : public ::testing::TestWithParam<StoreChangeCase> {};

// An entry the window could not read (a locked keyring whose prompt was answered too late, a store
// that did not answer) is neither removed nor replaced, unless the person changed the field.
TEST_P(SettingsStoreChange, ChangesOnlyWhatItKnowsOrWasTold) {
  const auto& c = GetParam();
  TempDir dir;
  MemoryStore store;
  SettingsValues v;
  v.stored = {c.status, c.status == CredentialStore::ReadStatus::kFound ? "stored" : ""};
  // The save compares pw with this value to tell whether the person changed the field.
  v.pw_shown = c.shown;
  v.pw = c.field;
  ASSERT_TRUE(WriteSettings(dir.Path().string() + "/", v, store));
  EXPECT_EQ(store.calls, c.calls);
}

using Status = CredentialStore::ReadStatus;
// A field that differs from what was shown is written, or removed when emptied. An unchanged field
// asks nothing of the store, except where the store has no entry and the file supplied a password,
// which is then moved. googletest needs the names to be unique and free of spaces.
INSTANTIATE_TEST_SUITE_P(
    Cases, SettingsStoreChange,
    ::testing::Values(
        StoreChangeCase{"UnreadEntryAndEmptyField", Status::kUnavailable, "", "", {}},
        StoreChangeCase{"UnreadEntryAndTheFilesPassword", Status::kUnavailable, "from file", "from file", {}},
        StoreChangeCase{"UnreadEntryAndATypedPassword", Status::kUnavailable, "", "typed", {"write typed"}},
        StoreChangeCase{"UnreadEntryAndAnEmptiedField", Status::kUnavailable, "from file", "", {"remove"}},
        StoreChangeCase{"KnownEntryUnchanged", Status::kFound, "stored", "stored", {}},
        StoreChangeCase{"KnownEntryRetyped", Status::kFound, "stored", "new", {"write new"}},
        StoreChangeCase{"KnownEntryEmptied", Status::kFound, "stored", "", {"remove"}},
        StoreChangeCase{
            "NoEntryAndTheFilesPassword", Status::kNoEntry, "from file", "from file", {"write from file"}},
        StoreChangeCase{"NoEntryAndEmptyField", Status::kNoEntry, "", "", {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SettingsTest, FolderDeletedWhileRunningSavesNothing) {
  TempDir other;
  const std::string settings_dir = other.Path().string() + "/Trovik/";
  ASSERT_TRUE(ForceDirectories(settings_dir));
  std::filesystem::remove(settings_dir);
  SettingsValues v;
  v.pw = "secret";
  EXPECT_FALSE(WriteSettings(settings_dir, v, store_));
  EXPECT_FALSE(std::filesystem::exists(settings_dir)) << "the folder is made at start, never at close";
  // The save stops before it reaches the store, so the password is not changed on its own.
  EXPECT_TRUE(store_.calls.empty());
  EXPECT_FALSE(WriteSettings("", v, store_));
}

TEST_F(SettingsTest, UnwritableFileFailsWithItsPath) {
  // A folder in the file's place makes the write fail for any user, root included.
  std::filesystem::create_directory(File());
  SettingsValues v;
  v.pw = "typed";
  try {
    WriteSettings(Dir(), v, store_);
    FAIL() << "no failure";
  } catch (const EIniFileException& e) {
    EXPECT_EQ(e.Message(), "In " + File() + " kann nicht geschrieben werden");
  }
  EXPECT_EQ(store_.calls, std::vector<std::string>{}) << "the store is written once the file is in place";
}

// Zero counts as false in decimal and in both hex spellings. -1 is true, and text that is no
// number falls back to the default, true. Section and key names match in any letter case.
TEST_F(SettingsTest, SimpleFlagAndEmptyValuesAsStored) {
  struct Case {
    const char* file;
    bool simple;
    const char* cap;
  };
  const Case cases[] = {
      {"[main]\nsimple=0\ncap=\n", false, ""},    {"[main]\nsimple=0x0\n", false, "Test SMS"},
      {"[main]\nsimple=$0\n", false, "Test SMS"}, {"[main]\nsimple=-1\n", true, "Test SMS"},
      {"[main]\nsimple=no\n", true, "Test SMS"},  {"[main]\nsimple=\n", true, "Test SMS"},
      {"[Main]\nSIMPLE=0\nCap=x\n", false, "x"},
  };
  for (const auto& c : cases) {
    WriteFile(File(), c.file);
    const auto v = ReadSettings(Dir(), store_);
    EXPECT_EQ(v.simple, c.simple) << c.file;
    EXPECT_EQ(v.cap, c.cap) << c.file;
  }
}

}  // namespace
}  // namespace trovik::app
