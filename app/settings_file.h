#pragma once

#include <string>
#include <string_view>

#include "app/credential_store.h"

namespace trovik::app {

// The shell folder identifier of the per-user application-data folder.
inline constexpr int CSIDL_APPDATA = 26;

// The path of a per-user folder, or the empty text when there is none. CSIDL_APPDATA is the user's
// configuration folder: $XDG_CONFIG_HOME when it is an absolute path, else $HOME/.config when HOME is
// an absolute path. Other identifiers name no folder here.
std::string GetSpecialFolderPath(int folder);
std::string GetAppDataPath();

// The settings folder inside an application-data folder: the path, "/" unless it ends in one, and
// "Trovik/". Empty for an empty path.
std::string SettingsDirFor(std::string_view app_data_path);
// The settings file of a settings folder.
std::string SettingsFileName(std::string_view settings_dir);

bool DirectoryExists(const std::string& path);
// Creates the folder and its missing parents (mode 0700, as the per-user folders are made); false
// when it does not exist afterwards.
bool ForceDirectories(const std::string& path);

// What the settings file and the credential store hold for the window.
struct SettingsValues {
  std::string user;
  std::string pw;
  std::string rec;
  std::string cap;
  std::string msg;
  std::string send;
  bool simple = false;
};

// The section and keys of the settings file, in the order a new file holds them.
inline constexpr std::string_view kSettingsSection = "main";

// The settings folder of this user, created when missing (quietly: a failure is not reported);
// empty when the user has no application-data folder.
std::string PrepareSettingsDir();

// Reads the settings of the folder's file with their defaults; the password is the store's entry,
// and the file's key "pw" only when the store gives no entry.
SettingsValues ReadSettings(const std::string& settings_dir, CredentialStore& store);

// Writes the values to the folder's file and the password to the store (an empty password removes
// the entry), and deletes the key "pw" from the file. Returns false, writing nothing, when the folder
// does not exist. A file that refuses the write throws EIniFileException; the file is then unchanged.
bool WriteSettings(const std::string& settings_dir, const SettingsValues& values, CredentialStore& store);

}  // namespace trovik::app
