#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/credential_store.h"
#include "app/gateway_profiles.h"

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
  // The password: what the field shows or holds.
  std::string pw;
  std::string rec;
  std::string cap;
  std::string msg;
  std::string send;
  bool simple = false;

  // The key "pw" of the file, which stands in for the store's entry only where the store has none.
  std::string file_pw;
  // What the store answered when it was read (kUnavailable: no answer, or not read yet), and the
  // password the field was filled with from it. A save changes an entry it could not read only when
  // the password differs from what the field was filled with.
  CredentialStore::ReadResult stored;
  std::string pw_shown;
  // Why the file was neither read nor is saved (see ProfileFile::Refusal), when it is not.
  std::optional<std::string> file_refusal;

  // The gateway profiles of the file, and the name "main"'s key "gateway" holds (empty: none).
  GatewayList gateways;
  std::string chosen_gateway;
};

// The password the field shows once the store has answered: its entry, else the file's key "pw".
std::string PasswordToShow(const CredentialStore::ReadResult& stored, std::string_view file_pw);

// What a save does with the store's entry.
enum class StoreChange { kNone, kWrite, kRemove };
// Nothing while the entry is unknown and the field holds what it was filled with: a store that did
// not answer in time (a keyring locked behind a prompt, say) may well hold an entry, and neither an
// empty field nor the file's password may replace it. A known entry is written when the field differs
// from it (an empty field removes it); a password the person typed is written in any case.
StoreChange PasswordStoreChange(const SettingsValues& values);

// The section and keys of the settings file, in the order a new file holds them.
inline constexpr std::string_view kSettingsSection = "main";

// The settings folder of this user, created when missing (quietly: a failure is not reported);
// empty when the user has no application-data folder.
std::string PrepareSettingsDir();

// Reads the settings of the folder's file with their defaults, without the store: pw stays empty and
// file_pw holds the file's key "pw".
SettingsValues ReadSettingsFile(const std::string& settings_dir);
// The same, and the store read (waiting for its answer): the password is the store's entry, and the
// file's key "pw" only when the store gives no entry.
SettingsValues ReadSettings(const std::string& settings_dir, CredentialStore& store);

// Changes a store's entry as PasswordStoreChange says for the values' pw, stored and pw_shown; false
// when the store refused to keep the password.
bool ChangeStoredPassword(const SettingsValues& values, CredentialStore& store);

// Writes the values to the folder's file and deletes the key "pw" from it, then, once the file is in
// place, changes the store's entry as PasswordStoreChange says. also_write makes further changes to
// the file before it goes to disk. Returns false, writing nothing, when the folder does not exist. A
// file that refuses the write throws EIniFileException; the file and the store are then unchanged.
bool WriteSettings(const std::string& settings_dir, const SettingsValues& values, CredentialStore& store,
                   const std::function<void(ProfileFile&)>& also_write = {});

}  // namespace trovik::app
