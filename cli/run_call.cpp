#include "cli/run_call.h"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "app/credential_store.h"
#include "app/gateway_profiles.h"
#include "app/profile_file.h"
#include "app/secret_lookup.h"
#include "app/settings_file.h"
#include "service/contract.h"
#include "service/send_soap_proxy.h"
#include "soap/curl_command.h"
#include "soap/envelope_reader.h"
#include "soap/envelope_writer.h"
#include "soap/errors.h"
#include "soap/exchange_record.h"
#include "soap/har_writer.h"
#include "soap/soap_client.h"
#include "soap/text.h"
#include "soap/trace_charset.h"
#include "soap/trace_text.h"

namespace trovik::cli {

namespace {

using soap::ValueType;

// A mistake in the command line: exit status 2, nothing sent.
class UsageError : public std::runtime_error {
  using std::runtime_error::runtime_error;
};

constexpr std::string_view kUsage =
    "usage: trovik-call [--gateway NAME] [--wsdl URL] [--namespace URI] [--proxy URL]\n"
    "                   [--cafile FILE] [--cert FILE [--key FILE]] [--trace]\n"
    "                   [--verbose] [--har FILE] [--as-curl] OPERATION [NAME=VALUE | NAME:=FILE ...]\n"
    "       trovik-call [--gateway NAME] [--wsdl URL] [--namespace URI]\n"
    "                   --print-request OPERATION [NAME=VALUE | NAME:=FILE ...]\n"
    "       trovik-call --decode FILE OPERATION\n"
    "       trovik-call --list\n"
    "       trovik-call --version\n";

// How long a password's look-up in the credential store may wait: for the session bus's first answer,
// then for the store's.
constexpr std::chrono::milliseconds kBusWait{2000};
constexpr std::chrono::milliseconds kStoreWait{5000};

std::string ReadSource(const std::string& file) {
  if (file == "-") return std::string(std::istreambuf_iterator<char>(std::cin), {});
  // A folder opens like a file and reads as nothing at all.
  std::error_code error;
  if (std::filesystem::is_directory(file, error))
    throw UsageError("cannot read " + file + ": it is a folder");
  std::ifstream in(file, std::ios::binary);
  if (!in) throw UsageError("cannot read " + file);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A string read from a file loses one trailing line end.
std::string WithoutTrailingLineEnd(std::string text) {
  if (text.ends_with("\r\n")) {
    text.resize(text.size() - 2);
  } else if (text.ends_with('\n')) {
    text.pop_back();
  }
  return text;
}

// The terminal's settings while its echo is off, for the signal handler below.
termios g_echo_saved{};
volatile std::sig_atomic_t g_echo_off = 0;

constexpr int kPromptSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// A signal that ends the program at the prompt must not leave the terminal without its echo: put the
// settings back, then let the signal do what it would have done.
extern "C" void RestoreEchoAndRaise(int signal_number) {
  if (g_echo_off != 0) tcsetattr(STDIN_FILENO, TCSAFLUSH, &g_echo_saved);
  g_echo_off = 0;
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  sigaction(signal_number, &fallback, nullptr);
  raise(signal_number);
}

// Turns the terminal's echo off for its lifetime, and back on however the prompt ends.
class EchoOff {
 public:
  EchoOff() {
    if (tcgetattr(STDIN_FILENO, &g_echo_saved) != 0) return;
    struct sigaction handler {};
    handler.sa_handler = RestoreEchoAndRaise;
    sigemptyset(&handler.sa_mask);
    // A signal the program was started to ignore stays ignored.
    for (std::size_t i = 0; i < std::size(kPromptSignals); ++i) {
      sigaction(kPromptSignals[i], nullptr, &previous_[i]);
      if (previous_[i].sa_handler != SIG_IGN) sigaction(kPromptSignals[i], &handler, nullptr);
    }
    termios quiet = g_echo_saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    g_echo_off = 1;
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    active_ = true;
  }
  ~EchoOff() {
    if (!active_) return;
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &g_echo_saved);
    g_echo_off = 0;
    for (std::size_t i = 0; i < std::size(kPromptSignals); ++i)
      sigaction(kPromptSignals[i], &previous_[i], nullptr);
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

 private:
  bool active_ = false;
  struct sigaction previous_[std::size(kPromptSignals)]{};
};

std::string AskPassword(std::string_view name) {
  std::cerr << name << ": " << std::flush;
  std::string line;
  {
    EchoOff quiet;
    std::getline(std::cin, line);
  }
  std::cerr << "\n";
  return line;
}

// A password that was not given, and where it came from (empty when from nowhere).
struct MissingPassword {
  std::string text;
  std::string source;
};

// The gateway's entry in the credential store, looked up once for every password of the call.
class StoredPassword {
 public:
  StoredPassword(std::string gateway, std::ostream& err) : gateway_(std::move(gateway)), err_(err) {}

  std::optional<std::string> Get() {
    if (gateway_.empty()) return std::nullopt;
    if (!lookup_) {
      lookup_ = app::LookUpSecret(app::kCredentialService, app::GatewayCredentialKey(gateway_), kBusWait,
                                  kStoreWait);
      if (lookup_->timed_out) err_ << "trovik-call: " << lookup_->reason << "\n";
    }
    if (lookup_->status != app::SecretLookup::Status::kFound) return std::nullopt;
    return lookup_->secret;
  }

 private:
  std::string gateway_;
  std::ostream& err_;
  std::optional<app::SecretLookup> lookup_;
};

MissingPassword FindPassword(std::string_view name, StoredPassword& stored) {
  if (const char* env = std::getenv("TROVIK_PASSWORD")) return {env, "TROVIK_PASSWORD"};
  if (auto secret = stored.Get()) return {std::move(*secret), "the credential store"};
  if (isatty(STDIN_FILENO)) return {AskPassword(name), "the prompt"};
  return {};
}

// The parameters that name the account's user.
bool IsUserElementName(std::string_view name) { return name == "User" || name == "USER"; }

std::string_view TypeName(ValueType type, bool in_record) {
  switch (type) {
    case ValueType::String:
      return "String";
    case ValueType::Integer:
      return "Integer";
    case ValueType::DateTime:
      return "TXSDateTime";
    case ValueType::ByteArray:
      return "TByteDynArray";
    case ValueType::StringArray:
      return in_record ? "ArrayOfString" : "ArrayOfString2";
    case ValueType::Record:
      return "Record";
  }
  return "?";
}

// The values given for one operation, held until the call is over.
class Arguments {
 public:
  explicit Arguments(const soap::OperationInfo& operation) : operation_(operation) {
    if (operation.style == soap::OperationStyle::Wrapped) {
      record_ = operation.request->create();
      for (const auto& field : record_->Fields()) slots_.emplace_back(field.name, soap::TypeOf(field.ref));
    } else {
      for (const auto& param : operation.params) slots_.emplace_back(param.name, param.type);
    }
  }

  void Set(const std::string& argument) {
    const auto eq = argument.find('=');
    if (eq == std::string::npos || eq == 0) throw UsageError("argument '" + argument + "' is not NAME=VALUE");
    const bool from_file = argument[eq - 1] == ':';
    const std::string name = argument.substr(0, from_file ? eq - 1 : eq);
    std::string value = argument.substr(eq + 1);
    Slot& slot = Find(name);
    if (from_file) {
      value = ReadSource(value);
      if (slot.type != ValueType::ByteArray) value = WithoutTrailingLineEnd(std::move(value));
    }
    CheckText(name, slot.type, value);
    if (slot.given && slot.type != ValueType::StringArray) {
      throw UsageError("parameter " + name + " is given more than once");
    }
    slot.given = true;
    switch (slot.type) {
      case ValueType::String:
        slot.text = std::move(value);
        break;
      case ValueType::Integer:
        slot.integer = ParseInteger(name, value);
        break;
      case ValueType::DateTime:
        slot.date_time = std::make_unique<soap::TXSDateTime>();
        if (!value.empty()) {
          try {
            slot.date_time->SetText(value);
          } catch (const soap::Exception& e) {
            throw UsageError("parameter " + name + ": " + e.Message());
          }
        }
        break;
      case ValueType::ByteArray:
        slot.bytes.assign(value.begin(), value.end());
        break;
      case ValueType::StringArray:
        slot.items.push_back(std::move(value));
        break;
      case ValueType::Record:
        throw UsageError("parameter " + name + " cannot be given");
    }
  }

  // For a command that stands for the call: a password that was not given is asked for nowhere, and
  // its element is masked like any other, so that the command takes it from $TROVIK_PASSWORD.
  void FillPasswordPlaceholders() {
    for (auto& slot : slots_) {
      if (!slot.given && slot.type == ValueType::String && soap::IsPasswordElementName(slot.name)) {
        slot.text = "********";
      }
    }
  }

  // Password parameters that were not given come from the environment, the credential store or a
  // prompt, held to the rules of a value given on the command line.
  void FillPasswords(StoredPassword& stored) {
    for (auto& slot : slots_) {
      if (!slot.given && slot.type == ValueType::String && soap::IsPasswordElementName(slot.name)) {
        MissingPassword found = FindPassword(slot.name, stored);
        slot.text = std::move(found.text);
        if (!found.source.empty())
          CheckText(std::string(slot.name) + " (from " + found.source + ")", slot.type, slot.text);
      }
    }
  }

  // User parameters that were not given take the gateway profile's user.
  void FillUser(const std::string& user, std::string_view gateway) {
    for (auto& slot : slots_) {
      if (!slot.given && slot.type == ValueType::String && IsUserElementName(slot.name)) {
        CheckText(std::string(slot.name) + " (from the gateway " + std::string(gateway) + ")", slot.type,
                  user);
        slot.text = user;
      }
    }
  }

  // The encoder's arguments; valid while this object lives.
  std::vector<soap::ArgRef> Refs() {
    if (record_) {
      auto fields = record_->Fields();
      for (std::size_t i = 0; i < fields.size(); ++i) Store(fields[i].ref, slots_[i]);
      return {static_cast<const soap::TRemotable*>(record_.get())};
    }
    std::vector<soap::ArgRef> refs;
    for (const auto& slot : slots_) refs.push_back(Ref(slot));
    return refs;
  }

 private:
  struct Slot {
    Slot(std::string_view slot_name, ValueType slot_type) : name(slot_name), type(slot_type) {}
    std::string_view name;
    ValueType type;
    bool given = false;
    std::string text;
    std::int32_t integer = 0;
    std::unique_ptr<soap::TXSDateTime> date_time;
    soap::TByteDynArray bytes;
    soap::ArrayOfString items;
  };

  Slot& Find(const std::string& name) {
    for (auto& slot : slots_) {
      if (slot.name == name) return slot;
    }
    throw UsageError("operation " + std::string(operation_.name) + " has no parameter " + name);
  }

  // Text goes into the request as XML character data, which cannot carry a NUL (the value would silently
  // end there), other control characters or bytes that are no UTF-8.
  static void CheckText(const std::string& name, ValueType type, const std::string& value) {
    if (type != ValueType::String && type != ValueType::StringArray && type != ValueType::DateTime) return;
    const std::string_view what = type == ValueType::DateTime ? "a date-time" : "a string";
    if (value.find('\0') != std::string::npos) {
      throw UsageError("parameter " + name + ": " + std::string(what) + " cannot hold a NUL byte");
    }
    if (!soap::IsXmlText(value)) {
      throw UsageError("parameter " + name + ": " + std::string(what) +
                       " must be UTF-8 text of characters XML can carry");
    }
  }

  static std::int32_t ParseInteger(const std::string& name, const std::string& text) {
    std::int32_t value = 0;
    const char* first = text.data();
    const char* last = first + text.size();
    auto [end, error] = std::from_chars(first, last, value);
    if (text.empty() || error != std::errc() || end != last) {
      throw UsageError("parameter " + name + ": '" + text + "' is not a 32-bit integer");
    }
    return value;
  }

  static soap::ArgRef Ref(const Slot& slot) {
    switch (slot.type) {
      case ValueType::String:
        return &slot.text;
      case ValueType::Integer:
        return &slot.integer;
      case ValueType::DateTime:
        return slot.date_time.get();
      case ValueType::ByteArray:
        return &slot.bytes;
      case ValueType::StringArray:
        return &slot.items;
      case ValueType::Record:
        break;
    }
    throw soap::ESOAPArgumentError("a record cannot be given as one value");
  }

  static void Store(const soap::FieldRef& ref, Slot& slot) {
    if (auto* p = std::get_if<std::string*>(&ref)) {
      **p = slot.text;
    } else if (auto* i = std::get_if<std::int32_t*>(&ref)) {
      **i = slot.integer;
    } else if (auto* d = std::get_if<std::unique_ptr<soap::TXSDateTime>*>(&ref)) {
      **d = std::move(slot.date_time);
    } else if (auto* b = std::get_if<soap::TByteDynArray*>(&ref)) {
      **b = slot.bytes;
    } else if (auto* a = std::get_if<soap::ArrayOfString*>(&ref)) {
      **a = slot.items;
    }
  }

  const soap::OperationInfo& operation_;
  std::unique_ptr<soap::TRemotable> record_;
  std::vector<Slot> slots_;
};

std::size_t OperationIndex(std::string_view name) {
  const auto ops = service::Operations();
  for (std::size_t i = 0; i < ops.size(); ++i) {
    if (ops[i].name == name) return i;
  }
  throw UsageError("unknown operation " + std::string(name) + " (trovik-call --list shows them)");
}

void PrintList(std::ostream& out) {
  for (const auto& op : service::Operations()) {
    out << op.name << "(";
    if (op.style == soap::OperationStyle::Wrapped) {
      auto record = op.request->create();
      bool first = true;
      out << "parameters: " << op.request->name << " {";
      for (const auto& field : record->Fields()) {
        out << (first ? "" : ", ") << field.name << ": " << TypeName(soap::TypeOf(field.ref), true);
        first = false;
      }
      out << "}): " << op.response->name << "\n";
    } else {
      bool first = true;
      for (const auto& param : op.params) {
        out << (first ? "" : ", ") << param.name << ": " << TypeName(param.type, false);
        first = false;
      }
      out << "): String\n";
    }
  }
}

// The options the shell's completion offers; --complete itself stays out of sight.
constexpr std::string_view kCompletedOptions[] = {
    "--gateway", "--wsdl", "--namespace", "--proxy",         "--cafile", "--cert", "--key",  "--trace",
    "--verbose", "--har",  "--as-curl",   "--print-request", "--decode", "--list", "--help", "--version",
};

// The names an operation's arguments take: its record's fields, or its parameters.
std::vector<std::string> ParameterNames(const soap::OperationInfo& operation) {
  std::vector<std::string> names;
  if (operation.style == soap::OperationStyle::Wrapped) {
    for (const auto& field : operation.request->create()->Fields()) names.emplace_back(field.name);
  } else {
    for (const auto& param : operation.params) names.emplace_back(param.name);
  }
  return names;
}

// The settings file of this user, or the empty text when there is no configuration folder.
std::string UserSettingsFile() {
  const std::string app_data = app::GetAppDataPath();
  return app_data.empty() ? "" : app::SettingsFileName(app::SettingsDirFor(app_data));
}

// The gateway profiles' names, the built-in one first. The settings file is only read, and a section
// passed over is not reported: nothing may land in the middle of the line being completed.
std::vector<std::string> GatewayNames() {
  const std::string file_name = UserSettingsFile();
  if (file_name.empty()) return {std::string(app::kBuiltInGateway)};
  app::ProfileFile ini(file_name);
  std::vector<std::string> names;
  for (const auto& profile : app::ReadGatewayProfiles(ini).profiles) names.push_back(profile.name);
  return names;
}

// --complete WHAT: the names the shell's completion offers, one a line. WHAT is options, operations,
// parameters OPERATION or gateways.
int Complete(const std::vector<std::string>& rest, std::ostream& out) {
  const std::string what = rest.empty() ? "" : rest[0];
  std::vector<std::string> names;
  if (what == "options" && rest.size() == 1) {
    names.assign(std::begin(kCompletedOptions), std::end(kCompletedOptions));
  } else if (what == "operations" && rest.size() == 1) {
    for (const auto& op : service::Operations()) names.emplace_back(op.name);
  } else if (what == "parameters" && rest.size() == 2) {
    names = ParameterNames(service::Operations()[OperationIndex(rest[1])]);
  } else if (what == "gateways" && rest.size() == 1) {
    names = GatewayNames();
  } else {
    throw UsageError("--complete takes options, operations, parameters OPERATION or gateways");
  }
  for (const std::string& name : names) out << name << "\n";
  return 0;
}

void PrintResult(const soap::CallResult& result, std::ostream& out) {
  if (const auto* text = std::get_if<std::string>(&result)) {
    out << *text << "\n";
    return;
  }
  const auto& record = std::get<std::unique_ptr<soap::TRemotable>>(result);
  if (!record) return;
  for (const auto& field : record->Fields()) {
    if (const auto* text = std::get_if<std::string*>(&field.ref)) out << field.name << "=" << **text << "\n";
  }
}

std::string TimeStamp() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[16];
  std::strftime(stamp, sizeof stamp, "%H:%M:%S", &local);
  return stamp;
}

// The trace goes to a terminal or a file: line ends become plain LF, in place.
void WriteTrace(std::ostream& err, std::string block) {
  std::size_t kept = 0;
  for (std::size_t i = 0; i < block.size(); ++i) {
    if (block[i] == '\r' && i + 1 < block.size() && block[i + 1] == '\n') continue;
    block[kept++] = block[i];
  }
  err.write(block.data(), static_cast<std::streamsize>(kept));
  err.flush();
}

// What --verbose, --har and --as-curl ask for: the exchanges' records to standard error or a HAR file,
// or the curl command that makes the call instead of the call.
struct RecordOptions {
  bool verbose = false;
  std::string har_file;
  bool as_curl = false;
};

// The command line's options; each one given wins over the gateway profile's value.
struct Options {
  // The gateway profile of the settings file; empty for none.
  std::string gateway;
  std::optional<std::string> wsdl;
  std::optional<std::string> service_namespace;
  std::optional<std::string> proxy;
  // TLS files, each checked readable when given.
  std::optional<std::string> ca_file;
  std::optional<std::string> cert_file;
  std::optional<std::string> key_file;
  bool trace = false;
  RecordOptions record;
};

// Where a call goes and as whom: the profile named, or the build's gateway, with the options applied.
struct Target {
  app::GatewayProfile profile;
  // A WSDL document was named, by --wsdl or by a profile.
  bool names_wsdl = false;
  // Asked for when the key is encrypted; never in the profile.
  std::string key_passphrase;
};

// The gateways of the settings file file_name (empty for none); the file is read, never written.
app::GatewayList ReadGateways(const std::string& file_name, std::ostream& err) {
  if (file_name.empty()) return {{app::BuiltInGateway()}, {}};
  app::ProfileFile ini(file_name);
  if (const auto& refusal = ini.Refusal()) err << "trovik-call: warning: " << *refusal << "\n";
  app::GatewayList list = app::ReadGatewayProfiles(ini);
  for (const std::string& notice : list.notices) err << "trovik-call: warning: " << notice << "\n";
  return list;
}

Target TargetOf(const Options& options, std::ostream& err) {
  Target target;
  if (!options.gateway.empty()) {
    const std::string file_name = UserSettingsFile();
    const app::GatewayList list = ReadGateways(file_name, err);
    const app::GatewayProfile* found = list.Find(options.gateway);
    if (found == nullptr) {
      std::string names;
      for (const auto& profile : list.profiles) names += (names.empty() ? "" : ", ") + profile.name;
      throw UsageError("there is no gateway \"" + options.gateway + "\" in " +
                       (file_name.empty() ? "the settings" : file_name) + " (gateways there: " + names + ")");
    }
    target.profile = *found;
    target.names_wsdl = true;
  } else {
    target.profile = app::BuiltInGateway();
    target.names_wsdl = options.wsdl.has_value();
  }
  app::GatewayProfile& profile = target.profile;
  profile.wsdl = options.wsdl.value_or(profile.wsdl);
  profile.service_namespace = options.service_namespace.value_or(profile.service_namespace);
  profile.proxy = options.proxy.value_or(profile.proxy);
  profile.ca_file = options.ca_file.value_or(profile.ca_file);
  if (options.cert_file) {
    // A certificate given here brings its own key, or none when its file holds it.
    profile.cert_file = *options.cert_file;
    profile.key_file = options.key_file.value_or("");
  }
  if (auto problem = app::GatewayProfileProblem(profile)) throw UsageError(*problem);
  return target;
}

// A file an option names: it must be a file that can be read (a usage error otherwise).
std::string ReadableFile(const std::string& option, const std::string& file) {
  std::error_code error;
  if (!std::filesystem::is_regular_file(file, error)) {
    throw UsageError(option + ": cannot read " + file +
                     (std::filesystem::is_directory(file, error) ? ": it is a folder" : ""));
  }
  std::ifstream in(file, std::ios::binary);
  if (!in) throw UsageError(option + ": cannot read " + file);
  return file;
}

// The client certificate's key passphrase, asked for at the terminal when the key needs one.
void AskKeyPassphrase(Target& target) {
  const app::GatewayProfile& profile = target.profile;
  if (profile.cert_file.empty()) return;
  const std::string& key = profile.key_file.empty() ? profile.cert_file : profile.key_file;
  if (!soap::PemKeyIsEncrypted(key)) return;
  if (!isatty(STDIN_FILENO))
    throw UsageError("the key " + key + " needs its passphrase, and there is no terminal to ask");
  target.key_passphrase = AskPassword("Passphrase of " + key);
}

soap::RIOConfig ConfigFor(const Target& target) {
  soap::RIOConfig config = app::GatewayRIOConfig(target.profile);
  config.transport.key_passphrase = target.key_passphrase;
  return config;
}

// Takes the record options at args[i] (and a FILE after --har); false for any other argument.
bool ParseRecordOption(const std::vector<std::string>& args, std::size_t& i, RecordOptions& options) {
  if (args[i] == "--verbose") {
    options.verbose = true;
  } else if (args[i] == "--as-curl") {
    options.as_curl = true;
  } else if (args[i] == "--har") {
    if (++i == args.size() || args[i].empty()) throw UsageError("--har needs a FILE");
    options.har_file = args[i];
  } else {
    return false;
  }
  return true;
}

// The HAR document written beside the file and renamed onto it, so that a reader never sees half of
// it; false, with the reason on err, when it cannot be written.
bool WriteHarFile(const std::string& file, const std::vector<soap::ExchangeRecord>& records,
                  std::ostream& err) {
  const std::string text = soap::HarDocument(records, "trovik-call", TROVIK_VERSION);
  const std::filesystem::path target(file);
  std::filesystem::path temporary = target;
  temporary += ".part";
  {
    std::ofstream stream(temporary, std::ios::binary | std::ios::trunc);
    stream.write(text.data(), static_cast<std::streamsize>(text.size()));
    stream.close();
    if (!stream) {
      std::error_code ignored;
      std::filesystem::remove(temporary, ignored);
      err << "trovik-call: cannot write " << file << "\n";
      return false;
    }
  }
  std::error_code error;
  std::filesystem::rename(temporary, target, error);
  if (error) {
    std::filesystem::remove(temporary, error);
    err << "trovik-call: cannot write " << file << ": " << error.message() << "\n";
    return false;
  }
  return true;
}

// Keeps the records of one call's exchanges, and shows each on err as it ends when verbose.
class ExchangeLog {
 public:
  ExchangeLog(const RecordOptions& options, std::ostream& err) : options_(options), err_(err) {}

  void Attach(soap::THTTPRIO& rio) {
    if (!options_.verbose && options_.har_file.empty()) return;
    rio.OnExchange = [this](const soap::ExchangeRecord& record) {
      if (options_.verbose) {
        err_ << soap::VerboseText(record);
        err_.flush();
      }
      if (!options_.har_file.empty()) records_.push_back(record);
    };
  }

  // Writes the HAR file, if one is asked for; false when it cannot be.
  bool Finish() { return options_.har_file.empty() || WriteHarFile(options_.har_file, records_, err_); }

 private:
  const RecordOptions& options_;
  std::ostream& err_;
  std::vector<soap::ExchangeRecord> records_;
};

// The curl command that makes the call: the endpoint and action found as the call finds them (the WSDL
// document may be fetched), the request built as the call builds it; nothing is posted.
void PrintCurlCommand(soap::THTTPRIO& rio, const soap::PortTypeInfo& port_type, std::size_t index,
                      const std::vector<soap::ArgRef>& refs, const Target& target, std::ostream& out) {
  const soap::THTTPRIO::PlannedRequest planned = rio.PlanRequest(port_type, index, refs);
  soap::CurlRequest request;
  request.url = planned.url;
  request.headers.push_back({"User-Agent", rio.Config().transport.agent});
  for (soap::HeaderField& header : soap::PostHeaders(planned.soap_action)) request.headers.push_back(header);
  request.body = soap::MaskPasswords(planned.body);
  request.password_masked = !soap::PasswordContentRanges(planned.body).empty();
  request.ca_file = target.profile.ca_file;
  request.cert_file = target.profile.cert_file;
  request.key_file = target.profile.key_file;
  out << soap::CurlCommand(request);
}

int Call(const Options& options, const std::vector<std::string>& rest, bool print_only, std::ostream& out,
         std::ostream& err) {
  if (rest.empty()) throw UsageError("no operation given");
  const std::size_t index = OperationIndex(rest[0]);
  const auto& port_type = service::SendSoapPortType();
  Arguments arguments(port_type.operations[index]);
  for (std::size_t i = 1; i < rest.size(); ++i) arguments.Set(rest[i]);
  Target target = TargetOf(options, err);
  if (!options.gateway.empty()) arguments.FillUser(target.profile.user, target.profile.name);
  if (options.record.as_curl && !print_only) {
    arguments.FillPasswordPlaceholders();
  } else {
    StoredPassword stored(options.gateway.empty() ? std::string() : target.profile.name, err);
    arguments.FillPasswords(stored);
  }
  const auto refs = arguments.Refs();

  if (print_only) {
    // Without a WSDL document named, nothing is fetched: a component that knows no WSDL location and no
    // endpoint builds the request, and it decides the operation namespace unless one is given.
    soap::RIOConfig config;
    config.service_namespace = target.profile.service_namespace;
    soap::THTTPRIO rio(target.names_wsdl ? ConfigFor(target) : config);
    out << soap::MaskPasswords(rio.BuildRequestFor(port_type, index, refs));
    return 0;
  }
  AskKeyPassphrase(target);
  soap::THTTPRIO rio(ConfigFor(target));
  // The WSDL fetch that finds the endpoint for --as-curl is an exchange of its own.
  ExchangeLog log(options.record, err);
  log.Attach(rio);
  if (options.trace) {
    rio.OnBeforeExecute = [&err](std::string_view, std::string& request) {
      WriteTrace(err, soap::TraceBlock(TimeStamp(), soap::RequestTraceText(request)));
    };
    rio.OnAfterExecute = [&err, &rio](std::string_view, soap::MemoryStream& response) {
      // Read once, where the bytes lie: in the charset the answer declares, as the window shows it; an
      // answer traced as it is has the block as its only copy.
      response.Seek(0);
      const std::optional<std::string> text =
          soap::TraceBodyAsUtf8(response.Data(), rio.ResponseContentType());
      WriteTrace(err, soap::ResponseTraceBlock(TimeStamp(), text ? *text : response.Data()));
      response.Seek(response.Size());
    };
  }
  try {
    if (options.record.as_curl) {
      PrintCurlCommand(rio, port_type, index, refs, target, out);
    } else {
      PrintResult(rio.Invoke(port_type, index, refs), out);
    }
  } catch (const soap::Exception&) {
    log.Finish();
    throw;
  }
  return log.Finish() ? 0 : 1;
}

int Decode(const std::vector<std::string>& rest, std::ostream& out) {
  if (rest.size() != 2) throw UsageError("--decode takes FILE and OPERATION");
  const std::size_t index = OperationIndex(rest[1]);
  const std::string body = ReadSource(rest[0]);
  PrintResult(soap::DecodeResponse(body, service::SendSoapPortType().operations[index]), out);
  return 0;
}

}  // namespace

int RunCall(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  try {
    if (!args.empty() && args[0] == "--complete") return Complete({args.begin() + 1, args.end()}, out);
    Options options;
    std::size_t i = 0;
    for (; i < args.size(); ++i) {
      if (args[i] == "--gateway") {
        if (++i == args.size() || args[i].empty()) throw UsageError("--gateway needs a NAME");
        options.gateway = args[i];
      } else if (args[i] == "--wsdl" || args[i] == "--proxy") {
        const std::string option = args[i];
        // An empty proxy leaves the choice to the environment's variables; an empty WSDL location is none.
        if (++i == args.size() || (option == "--wsdl" && args[i].empty()))
          throw UsageError(option + " needs a URL");
        (option == "--wsdl" ? options.wsdl : options.proxy) = args[i];
      } else if (args[i] == "--namespace") {
        if (++i == args.size()) throw UsageError("--namespace needs a URI");
        if (auto problem = app::NamespaceProblem(args[i])) throw UsageError(*problem);
        options.service_namespace = args[i];
      } else if (args[i] == "--cafile" || args[i] == "--cert" || args[i] == "--key") {
        const std::string option = args[i];
        if (++i == args.size()) throw UsageError(option + " needs a FILE");
        std::optional<std::string>& file = option == "--cafile" ? options.ca_file
                                           : option == "--cert" ? options.cert_file
                                                                : options.key_file;
        file = ReadableFile(option, args[i]);
      } else if (args[i] == "--trace") {
        options.trace = true;
      } else if (ParseRecordOption(args, i, options.record)) {
        continue;
      } else {
        break;
      }
    }
    if (options.key_file && !options.cert_file) throw UsageError("--key goes with --cert");
    if (i == args.size()) throw UsageError("no operation given");
    const std::string& mode = args[i];
    const std::vector<std::string> rest(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
    if (mode == "--help" || mode == "-h") {
      out << kUsage;
      return 0;
    }
    if (mode == "--list") {
      PrintList(out);
      return 0;
    }
    if (mode == "--version") {
      out << "trovik-call " TROVIK_VERSION "\n";
      return 0;
    }
    if (mode == "--decode") return Decode(rest, out);
    if (mode == "--print-request") return Call(options, rest, true, out, err);
    if (mode.starts_with("--")) throw UsageError("unknown option " + mode);
    std::vector<std::string> call(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
    return Call(options, call, false, out, err);
  } catch (const UsageError& e) {
    err << "trovik-call: " << e.what() << "\n" << kUsage;
    return 2;
  } catch (const soap::Exception& e) {
    err << "General Error -" << soap::MaskFailureText(e.Message()) << "\n";
    return 1;
  }
}

}  // namespace trovik::cli
