/*
 * Turns the sections of a settings file into gateway profiles and back, checks their values and
 * builds the SOAP client's settings from one of them. ReadGatewayProfiles puts the built-in
 * profile first and appends the usable "gateway NAME" sections; ChooseGateway then gives an index
 * into that list. Writing, renaming and removing find their sections again by parsing the headers
 * with ProfileNameOf, so the reader and the writers agree on what a profile's section is. No state
 * is kept here: edits go into the caller's ProfileFile, and renames belong before writes, because
 * a write looks for the new name.
 */
#include "app/gateway_profiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "app/credential_store.h"
#include "app/settings_file.h"
#include "service/contract.h"
#include "service/send_soap_proxy.h"
#include "soap/text.h"

namespace trovik::app {
namespace {

constexpr std::string_view kSectionPrefix = "gateway";

bool IsAsciiBlank(char c) { return c == ' ' || c == '\t'; }

// The profile name of a section "gateway NAME" (the word in any letter case, then blanks), or nothing.
std::optional<std::string_view> ProfileNameOf(std::string_view section) {
  // The size test comes first, so there is a character behind the prefix to look at. "gateway" and
  // "gateways" are no profile sections, while "Gateway  Test" gives "Test".
  if (section.size() <= kSectionPrefix.size() || !soap::StartsWithIgnoringCase(section, kSectionPrefix) ||
      !IsAsciiBlank(section[kSectionPrefix.size()])) {
    return std::nullopt;
  }
  return soap::Trim(section.substr(kSectionPrefix.size()));
}

// Works on UTF-8 bytes: C2 85 (U+0085) is refused, but C2 A0, the no-break space, and C3 A9, an
// accented letter, pass.
bool HasControl(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A plain char may be signed; without the cast, bytes from 0x80 up would be negative and count
    // as below 0x20.
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x20 || byte == 0x7F) return true;
    // C1 controls are U+0080..U+009F: C2 80..C2 9F in UTF-8.
    if (byte == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F) return true;
  }
  return false;
}

bool IsAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsAsciiDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

GatewayProfile BuiltInGateway() {
  GatewayProfile profile;
  profile.name = std::string(kBuiltInGateway);
  profile.wsdl = std::string(service::DefaultWsdlLocation());
  // Left empty: the built-in profile talks to its gateway exactly as a build without profiles did,
  // with the namespaces the document gives and the build's where it gives none.
  profile.built_in = true;
  return profile;
}

// Starts from the build's settings and replaces what a profile decides, with empty values too. A
// passphrase for an encrypted key has to be set on the result by the caller, as
// GatewaysDialog::Test does.
soap::RIOConfig GatewayRIOConfig(const GatewayProfile& profile) {
  soap::RIOConfig config = service::DefaultRIOConfig();
  config.wsdl_location = profile.wsdl;
  config.service_namespace = profile.service_namespace;
  config.transport.ca_file = profile.ca_file;
  config.transport.cert_file = profile.cert_file;
  config.transport.key_file = profile.key_file;
  config.transport.proxy = profile.proxy;
  return config;
}

std::optional<std::string> ReadableFileProblem(std::string_view what, const std::string& file) {
  // Built before the system calls, so that building it cannot change errno between a failing call
  // and strerror.
  const std::string start = std::string(what) + " " + file + " cannot be read: ";
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return start + std::strerror(errno);
  if (S_ISDIR(st.st_mode)) return start + "it is a folder";
  // Pipes and devices must be stopped before open: opening a pipe for reading can block until
  // something opens it for writing.
  if (!S_ISREG(st.st_mode)) return start + "it is no regular file";
  // Whether this process may read the file is found by opening it, since the mode bits alone do
  // not tell. The answer holds for this moment only; a later open can still fail.
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return start + std::strerror(errno);
  ::close(fd);
  return std::nullopt;
}

// Gives the first problem found. The name is not checked here: callers that accept new names also
// need GatewayNameProblem.
std::optional<std::string> GatewayProfileProblem(const GatewayProfile& profile) {
  if (soap::Trim(profile.wsdl).empty()) return "The gateway " + profile.name + " has no WSDL location.";
  if (auto problem = NamespaceProblem(profile.service_namespace)) return problem;
  // The reverse is allowed: a certificate without a key file means that the key is in the
  // certificate's file.
  if (!profile.key_file.empty() && profile.cert_file.empty())
    return "A key needs the certificate it belongs to.";
  const std::pair<std::string_view, const std::string*> files[] = {{"The CA file", &profile.ca_file},
                                                                   {"The certificate", &profile.cert_file},
                                                                   {"The key", &profile.key_file}};
  for (const auto& [what, file] : files) {
    if (file->empty()) continue;
    if (auto problem = ReadableFileProblem(what, *file)) return problem;
  }
  return std::nullopt;
}

std::string GatewaySection(std::string_view name) {
  return std::string(kSectionPrefix) + " " + std::string(name);
}

// The built-in name is recognised in any letter case, but another name goes into the key as it is
// spelt: "Test" gives "gateway Test" and "test" gives "gateway test".
std::string GatewayCredentialKey(std::string_view name) {
  if (SameGatewayName(name, kBuiltInGateway)) return std::string(kCredentialKey);
  return GatewaySection(name);
}

bool SameGatewayName(std::string_view a, std::string_view b) { return soap::EqualsIgnoringCase(a, b); }

std::optional<std::string> GatewayNameProblem(std::string_view name) {
  if (name.empty()) return "A gateway needs a name.";
  // ProfileNameOf trims what follows the prefix, so a name with outer blanks would be read back as
  // a different one. The empty test above makes front() and back() valid.
  if (IsAsciiBlank(name.front()) || IsAsciiBlank(name.back()))
    return "A gateway's name cannot begin or end with a blank.";
  if (!soap::IsXmlText(name) || HasControl(name))
    return "A gateway's name cannot hold line breaks, tabs or other control characters.";
  if (name.find_first_of("[]") != std::string_view::npos)
    return "A gateway's name cannot hold \"[\" or \"]\".";
  // The built-in profile itself would fail here, so a check over a whole list has to skip it, as
  // FindProblem does.
  if (SameGatewayName(name, kBuiltInGateway))
    return "\"" + std::string(kBuiltInGateway) + "\" is the built-in gateway's name.";
  return std::nullopt;
}

std::optional<std::string> NamespaceProblem(std::string_view text) {
  if (text.empty()) return std::nullopt;
  const std::string quoted = "The namespace \"" + std::string(text) + "\" ";
  // Tabs and line breaks are caught by HasControl, which leaves only the space to look for.
  if (!soap::IsXmlText(text) || HasControl(text) || text.find(' ') != std::string_view::npos)
    return quoted + "is not a URI: it holds a blank or a control character.";
  const auto colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0 || !IsAsciiLetter(text.front()))
    return quoted + "is not a URI: it does not begin with a scheme such as \"http:\" or \"urn:\".";
  // In "urn:example" the colon is at 3 and "urn" is checked; "a/b:c" is refused because of the "/"
  // before its colon.
  for (char c : text.substr(0, colon)) {
    if (!IsAsciiLetter(c) && !IsAsciiDigit(c) && c != '+' && c != '-' && c != '.')
      return quoted + "is not a URI: it does not begin with a scheme such as \"http:\" or \"urn:\".";
  }
  // In "urn:" the colon is at 3 and the size is 4, so nothing follows it.
  if (colon + 1 == text.size()) return quoted + "is not a URI: nothing follows its scheme.";
  return std::nullopt;
}

// The pointer goes into profiles, so it is valid only until that vector grows or the list is gone.
const GatewayProfile* GatewayList::Find(std::string_view name) const {
  for (const auto& profile : profiles) {
    if (SameGatewayName(profile.name, name)) return &profile;
  }
  return nullptr;
}

GatewayList ReadGatewayProfiles(ProfileFile& ini) {
  GatewayList list;
  GatewayProfile built_in = BuiltInGateway();
  built_in.user = ini.ReadString(kSettingsSection, "user", "");
  // Goes in before the loop, so that it has index 0, the default of GatewayChoice, and Find sees
  // its name.
  list.profiles.push_back(std::move(built_in));
  for (const std::string& section : ini.SectionNames()) {
    const auto name = ProfileNameOf(section);
    if (!name) continue;
    // A section named like the built-in profile is found too, but falls through to
    // GatewayNameProblem, whose notice says that the name is reserved.
    if (list.Find(*name) != nullptr) {
      // A second section of a name: the first one read is the profile; this one stays as it is.
      if (!SameGatewayName(*name, kBuiltInGateway)) {
        list.notices.push_back("settings: a second section [" + section +
                               "] is ignored; the first one is used");
        continue;
      }
    }
    if (const auto problem = GatewayNameProblem(*name)) {
      list.notices.push_back("settings: the section [" + section + "] is ignored: " + *problem);
      continue;
    }
    GatewayProfile profile;
    profile.name = std::string(*name);
    // The values are taken unchecked; a missing file or a bad namespace comes out in
    // GatewayProfileProblem.
    profile.wsdl = ini.ReadFirstString(section, "wsdl", "");
    profile.service_namespace = ini.ReadFirstString(section, "namespace", "");
    profile.ca_file = ini.ReadFirstString(section, "cafile", "");
    profile.cert_file = ini.ReadFirstString(section, "cert", "");
    profile.key_file = ini.ReadFirstString(section, "key", "");
    profile.proxy = ini.ReadFirstString(section, "proxy", "");
    profile.confirm_sends = ini.ReadFirstBool(section, "confirm", false);
    profile.user = ini.ReadFirstString(section, "user", "");
    list.profiles.push_back(std::move(profile));
  }
  return list;
}

std::string ReadChosenGateway(ProfileFile& ini) { return ini.ReadString(kSettingsSection, kGatewayKey, ""); }

// With Sandbox, Test and Live in the list, "live" gives 2; "Demo" gives 0 and a notice. The list
// has to have the built-in profile first, as ReadGatewayProfiles makes it.
GatewayChoice ChooseGateway(const GatewayList& list, std::string_view requested) {
  GatewayChoice choice;
  if (requested.empty()) return choice;
  for (std::size_t i = 0; i < list.profiles.size(); ++i) {
    if (SameGatewayName(list.profiles[i].name, requested)) {
      choice.index = i;
      return choice;
    }
  }
  choice.notice = "gateway \"" + std::string(requested) + "\" not found in the settings; using \"" +
                  std::string(kBuiltInGateway) + "\"";
  return choice;
}

void WriteGatewayProfile(ProfileFile& ini, const GatewayProfile& profile) {
  if (profile.built_in) {
    ini.WriteString(kSettingsSection, "user", profile.user);
    return;
  }
  // The section's header as the file has it, so that a name written in another letter case finds it.
  std::string section = GatewaySection(profile.name);
  // Stops at the first match because ReadGatewayProfiles reads the first section of a name; values
  // written into a later one would be ignored.
  for (const std::string& existing : ini.SectionNames()) {
    const auto name = ProfileNameOf(existing);
    if (name && SameGatewayName(*name, profile.name)) {
      section = existing;
      break;
    }
  }
  // Empty values are passed on as well: a skipped key would keep its old value in the section.
  ini.WriteFirstString(section, "wsdl", profile.wsdl);
  ini.WriteFirstString(section, "namespace", profile.service_namespace);
  ini.WriteFirstString(section, "cafile", profile.ca_file);
  ini.WriteFirstString(section, "cert", profile.cert_file);
  ini.WriteFirstString(section, "key", profile.key_file);
  ini.WriteFirstString(section, "proxy", profile.proxy);
  ini.WriteFirstBool(section, "confirm", profile.confirm_sends);
  ini.WriteFirstString(section, "user", profile.user);
}

void RenameGatewayProfiles(ProfileFile& ini,
                           const std::vector<std::pair<std::string, std::string>>& renames) {
  // The sections as they are named now; each renamed one first to a name no section can have (a
  // control character), then to its new name.
  const std::vector<std::string> sections = ini.SectionNames();
  std::vector<std::pair<std::string, std::string>> steps;
  for (std::size_t i = 0; i < renames.size(); ++i) {
    if (SameGatewayName(renames[i].first, kBuiltInGateway)) continue;
    for (const std::string& section : sections) {
      const auto name = ProfileNameOf(section);
      if (!name || !SameGatewayName(*name, renames[i].first)) continue;
      // The index keeps the parked names apart. To swap A and B, "gateway A" is parked with 0 and
      // "gateway B" with 1, and only then do they become "gateway B" and "gateway A"; renaming
      // directly would give two sections one name halfway.
      const std::string parked = "\x01" + std::to_string(i);
      ini.RenameSection(section, parked);
      steps.emplace_back(parked, GatewaySection(renames[i].second));
      break;
    }
  }
  for (const auto& [parked, section] : steps) ini.RenameSection(parked, section);
}

// Goes on after the first match: a second section of the name, ignored so far, would otherwise
// become the profile at the next reading.
void RemoveGatewayProfile(ProfileFile& ini, std::string_view name) {
  if (SameGatewayName(name, kBuiltInGateway)) return;
  for (const std::string& section : ini.SectionNames()) {
    const auto found = ProfileNameOf(section);
    if (found && SameGatewayName(*found, name)) ini.EraseSection(section);
  }
}

}  // namespace trovik::app
