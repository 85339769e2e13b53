#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/profile_file.h"
#include "soap/soap_client.h"

// Gateway profiles: which gateway the program talks to and with which account. No Qt: the window and
// trovik-call read the same settings file through this.
namespace trovik::app {

// The profile every settings file has, on the build's WSDL location and namespace. Its account is the
// one of the section "main" (key "user", the store's entry "pw"); it cannot be deleted or renamed.
inline constexpr std::string_view kBuiltInGateway = "Sandbox";
// The key of "main" that names the profile in use.
inline constexpr std::string_view kGatewayKey = "gateway";

struct GatewayProfile {
  std::string name;
  // The WSDL location: an http or https URL, or a local file.
  std::string wsdl;
  // The service namespace; empty, the WSDL document's own is used.
  std::string service_namespace;
  // PEM files; empty for the system's trust store and no client certificate. An empty key_file with a
  // cert_file means the key is in the certificate's file.
  std::string ca_file;
  std::string cert_file;
  std::string key_file;
  // The proxy URL; empty, the environment's variables are used.
  std::string proxy;
  // SEND asks before it sends.
  bool confirm_sends = false;
  std::string user;
  bool built_in = false;

  bool operator==(const GatewayProfile&) const = default;
};

// What the gateways dialog edits, and gives back when the edit is kept.
struct GatewayEdit {
  // The built-in profile first; the dialog never removes or renames it.
  std::vector<GatewayProfile> profiles;
  // The profile chosen in the window; the dialog leaves it at the same profile (or at the built-in one
  // when that one was deleted).
  std::size_t current = 0;
  // Beside profiles: the name each had when the dialog opened, empty for a new one or a copy, so that
  // the caller can move a renamed profile's password entry and remove a deleted one's.
  std::vector<std::string> original_names;
};

// The built-in profile with the build's WSDL location and an empty user.
GatewayProfile BuiltInGateway();

// The client component's settings for a profile: the contract's service and port, the profile's WSDL
// location, namespace, TLS files and proxy. The key's passphrase is not in the profile.
soap::RIOConfig GatewayRIOConfig(const GatewayProfile& profile);
// Why a profile cannot be used as it stands, or nothing: no WSDL location, a namespace that is no URI,
// a CA file, certificate or key that is no readable file, a key without a certificate.
std::optional<std::string> GatewayProfileProblem(const GatewayProfile& profile);
// Why a file a profile names cannot be used ("the CA file FILE cannot be read: ..."), or nothing.
std::optional<std::string> ReadableFileProblem(std::string_view what, const std::string& file);

// The section of a profile other than the built-in one: "gateway NAME".
std::string GatewaySection(std::string_view name);
// The key of a profile's password entry in the credential store: "pw" for the built-in profile,
// else its section's name.
std::string GatewayCredentialKey(std::string_view name);

// Two names name the same profile when they are equal but for the letter case of ASCII letters, as
// section names match.
bool SameGatewayName(std::string_view a, std::string_view b);

// Why a text cannot be a profile's name, or nothing when it can: it is empty, has blanks at either
// end, holds a character a section header cannot carry ("[", "]", a control character, bytes that
// are not UTF-8), or is the built-in profile's name.
std::optional<std::string> GatewayNameProblem(std::string_view name);
// Why a text is not a namespace URI (a scheme of a letter and letters, digits, "+", "-" or "." then
// ":" and at least one character, with no blank, control character or byte that is not UTF-8), or
// nothing when it is one. The empty text passes: it stands for the document's namespace.
std::optional<std::string> NamespaceProblem(std::string_view text);

// The profiles of a settings file.
struct GatewayList {
  // The built-in profile first (its user from "main"), then the file's in the file's order.
  std::vector<GatewayProfile> profiles;
  // One line for each section that was passed over: a second section of a name already read (the
  // first wins; the others stay in the file untouched), a name that cannot be a profile's.
  std::vector<std::string> notices;

  // The profile of this name, or nullptr.
  const GatewayProfile* Find(std::string_view name) const;
};

GatewayList ReadGatewayProfiles(ProfileFile& ini);

// The profile that "main"'s key "gateway" names, or the one requested instead of it.
struct GatewayChoice {
  std::size_t index = 0;
  // Set when the name asked for is not in the list and the built-in profile is used instead.
  std::optional<std::string> notice;
};
// requested empty: the built-in profile.
GatewayChoice ChooseGateway(const GatewayList& list, std::string_view requested);
// The name "main"'s key "gateway" holds; empty when there is none.
std::string ReadChosenGateway(ProfileFile& ini);

// Writes the profile's keys (wsdl, namespace, cafile, cert, key, proxy, confirm, user) into the first
// section of its name, creating it at the file's end when there is none; the built-in profile's only
// key is "user" of "main". Other keys and lines of the section stay. Nothing reaches the disk before
// ini.UpdateFile().
void WriteGatewayProfile(ProfileFile& ini, const GatewayProfile& profile);
// Removes every section of the profile's name with all its lines; the built-in profile has none.
void RemoveGatewayProfile(ProfileFile& ini, std::string_view name);
// Renames profiles in place: the first section of each pair's first name gets the second name, its
// other lines (keys and comments added by hand) staying. All the sections are found before any is
// renamed, so that one profile may take the name another gives up in the same step.
void RenameGatewayProfiles(ProfileFile& ini, const std::vector<std::pair<std::string, std::string>>& renames);

}  // namespace trovik::app
