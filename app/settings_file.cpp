/*
 * Finds the per-user settings folder, loads the settings file together with the password from the
 * credential store, and saves both again. Reading records what the store answered and what the
 * password field was filled with; saving compares the current password with those records to
 * decide whether the store's entry is written, removed or left alone. The file is updated before
 * the store is touched, and a password the store refuses can return to the file it came from.
 */
#include "app/settings_file.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

#include "app/profile_file.h"

namespace trovik::app {
namespace {

// Unset, empty and relative values all come back as empty text, so callers need a single test to
// move on to their next choice.
std::string AbsoluteEnv(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || value[0] != '/') return {};
  return value;
}

// Empty text would become the root folder "/", so callers rule it out first.
std::string WithSlash(std::string path) {
  if (path.empty() || path.back() != '/') path += '/';
  return path;
}

}  // namespace

std::string GetSpecialFolderPath(int folder) {
  if (folder != CSIDL_APPDATA) return {};
  if (auto config = AbsoluteEnv("XDG_CONFIG_HOME"); !config.empty()) return config;
  if (auto home = AbsoluteEnv("HOME"); !home.empty()) return WithSlash(std::move(home)) + ".config";
  return {};
}

std::string GetAppDataPath() { return GetSpecialFolderPath(CSIDL_APPDATA); }

std::string SettingsDirFor(std::string_view app_data_path) {
  if (app_data_path.empty()) return {};
  return WithSlash(std::string(app_data_path)) + "Trovik/";
}

// The folder must already end in a slash, as SettingsDirFor leaves it; none is added here.
std::string SettingsFileName(std::string_view settings_dir) {
  return std::string(settings_dir) + "trovik.ini";
}

bool DirectoryExists(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool ForceDirectories(const std::string& path) {
  if (path.empty()) return false;
  // Starting at 1 skips the root slash. "/a/b/" makes "/a", then "/a/b". Results are ignored
  // because existing parents fail too; the final check decides.
  for (std::size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
    ::mkdir(path.substr(0, slash).c_str(), 0700);
  }
  ::mkdir(path.c_str(), 0700);
  return DirectoryExists(path);
}

std::string PrepareSettingsDir() {
  const std::string dir = SettingsDirFor(GetAppDataPath());
  if (!dir.empty() && !DirectoryExists(dir)) ForceDirectories(dir);
  return dir;
}

std::string PasswordToShow(const CredentialStore::ReadResult& stored, std::string_view file_pw) {
  // A found entry wins even when it is empty; the file's password doesn't replace it.
  return stored.status == CredentialStore::ReadStatus::kFound ? stored.secret : std::string(file_pw);
}

StoreChange PasswordStoreChange(const SettingsValues& values) {
  const auto change_to = [&](std::string_view known) {
    if (values.pw == known) return StoreChange::kNone;
    return values.pw.empty() ? StoreChange::kRemove : StoreChange::kWrite;
  };
  // An edited field is settled before the store's status is looked at, so it takes effect even
  // when the store couldn't be read.
  if (values.pw != values.pw_shown) return values.pw.empty() ? StoreChange::kRemove : StoreChange::kWrite;
  switch (values.stored.status) {
    case CredentialStore::ReadStatus::kFound:
      return change_to(values.stored.secret);
    case CredentialStore::ReadStatus::kNoEntry:
      // With no entry and an untouched field filled from the file's "x", this gives kWrite: that
      // is how a password moves from the file to the store. An empty field gives kNone.
      return change_to("");
    case CredentialStore::ReadStatus::kUnavailable:
      break;
  }
  return StoreChange::kNone;
}

SettingsValues ReadSettingsFile(const std::string& settings_dir) {
  ProfileFile ini(SettingsFileName(settings_dir));
  SettingsValues v;
  v.file_refusal = ini.Refusal();
  v.user = ini.ReadString(kSettingsSection, "user", "");
  v.file_pw = ini.ReadString(kSettingsSection, "pw", "");
  v.rec = ini.ReadString(kSettingsSection, "rec", "");
  v.cap = ini.ReadString(kSettingsSection, "cap", "Test SMS");
  v.msg = ini.ReadString(kSettingsSection, "msg", "Hello World");
  v.send = ini.ReadString(kSettingsSection, "send", "Mr. Test");
  v.simple = ini.ReadBool(kSettingsSection, "simple", true);
  v.gateways = ReadGatewayProfiles(ini);
  v.chosen_gateway = ReadChosenGateway(ini);
  return v;
}

SettingsValues ReadSettings(const std::string& settings_dir, CredentialStore& store) {
  SettingsValues v = ReadSettingsFile(settings_dir);
  v.stored = store.Read();
  v.pw = PasswordToShow(v.stored, v.file_pw);
  // Must equal pw at this point, or the next save would take the untouched field for an edited
  // one.
  v.pw_shown = v.pw;
  return v;
}

bool ChangeStoredPassword(const SettingsValues& values, CredentialStore& store) {
  // Writing an empty secret would keep an empty entry; the entry goes instead.
  switch (PasswordStoreChange(values)) {
    case StoreChange::kWrite:
      return store.Write(values.pw);
    case StoreChange::kRemove:
      store.Remove();
      return true;
    case StoreChange::kNone:
      break;
  }
  return true;
}

bool WriteSettings(const std::string& settings_dir, const SettingsValues& values, CredentialStore& store,
                   const std::function<void(ProfileFile&)>& also_write) {
  // This also turns away an empty folder name.
  if (!DirectoryExists(settings_dir)) return false;
  ProfileFile ini(SettingsFileName(settings_dir));
  ini.WriteString(kSettingsSection, "user", values.user);
  // The file's password goes once the store holds it; while the store could not be read and the
  // person left the field alone, the line is the only copy there is.
  const bool file_pw_only_copy = !values.file_pw.empty() &&
                                 values.stored.status == CredentialStore::ReadStatus::kUnavailable &&
                                 values.pw == values.pw_shown;
  if (!file_pw_only_copy) ini.DeleteKey(kSettingsSection, "pw");
  ini.WriteString(kSettingsSection, "rec", values.rec);
  ini.WriteString(kSettingsSection, "cap", values.cap);
  ini.WriteString(kSettingsSection, "msg", values.msg);
  ini.WriteString(kSettingsSection, "send", values.send);
  ini.WriteBool(kSettingsSection, "simple", values.simple);
  // Runs after the values above are set, so it can override them, and before the update, so both
  // reach the disk together.
  if (also_write) also_write(ini);
  // If this throws, the store hasn't been touched yet.
  ini.UpdateFile();
  // The store is changed first in this condition, whatever the other tests say. Only a password
  // equal to the file's old one goes back; a newly typed one is not put into the file.
  if (!ChangeStoredPassword(values, store) && !values.file_pw.empty() && values.pw == values.file_pw) {
    // The store refused the file's password: it goes back where it came from.
    ini.WriteString(kSettingsSection, "pw", values.file_pw);
    ini.UpdateFile();
  }
  return true;
}

}  // namespace trovik::app
