#include "cli/run_call.h"

#include <termios.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <ctime>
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

#include "service/contract.h"
#include "soap/envelope_reader.h"
#include "soap/envelope_writer.h"
#include "soap/errors.h"
#include "soap/soap_client.h"
#include "soap/trace_text.h"

namespace trovik::cli {

namespace {

using soap::ValueType;

// A mistake in the command line: exit status 2, nothing sent.
class UsageError : public std::runtime_error {
  using std::runtime_error::runtime_error;
};

constexpr std::string_view kUsage =
    "usage: trovik-call [--wsdl URL] [--trace] OPERATION [NAME=VALUE | NAME:=FILE ...]\n"
    "       trovik-call [--wsdl URL] --print-request OPERATION [NAME=VALUE | NAME:=FILE ...]\n"
    "       trovik-call --decode FILE OPERATION\n"
    "       trovik-call --list\n";

bool IsPasswordName(std::string_view name) {
  return name == "Password" || name == "password" || name == "PASSWORD" || name == "PASS";
}

std::string ReadSource(const std::string& file) {
  if (file == "-") return std::string(std::istreambuf_iterator<char>(std::cin), {});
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

std::string AskPassword(std::string_view name) {
  std::cerr << name << ": " << std::flush;
  termios saved{};
  const bool is_tty = tcgetattr(STDIN_FILENO, &saved) == 0;
  if (is_tty) {
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
  }
  std::string line;
  std::getline(std::cin, line);
  if (is_tty) tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
  std::cerr << "\n";
  return line;
}

std::string MissingPassword(std::string_view name) {
  if (const char* env = std::getenv("TROVIK_PASSWORD")) return env;
  if (isatty(STDIN_FILENO)) return AskPassword(name);
  return {};
}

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
    // XML cannot carry a NUL character: the value would silently end there.
    if ((slot.type == ValueType::String || slot.type == ValueType::StringArray) &&
        value.find('\0') != std::string::npos) {
      throw UsageError("parameter " + name + ": a string cannot hold a NUL byte");
    }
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

  // Password parameters that were not given come from the environment or a prompt.
  void FillPasswords() {
    for (auto& slot : slots_) {
      if (!slot.given && slot.type == ValueType::String && IsPasswordName(slot.name)) {
        slot.text = MissingPassword(slot.name);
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
    throw std::logic_error("record parameter");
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

// The trace goes to a terminal or a file: line ends become plain LF.
void WriteTrace(std::ostream& err, std::string_view block) {
  std::string text = std::string(soap::kTraceOpen) + "\r\n" + TimeStamp() + " : " + std::string(block) +
                     "\r\n" + std::string(soap::kTraceClose) + "\r\n";
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out += text[i];
  }
  err << out << std::flush;
}

struct Options {
  std::string wsdl;
  bool trace = false;
};

soap::RIOConfig ConfigFor(const Options& options) {
  soap::RIOConfig config = service::DefaultRIOConfig();
  if (!options.wsdl.empty()) config.wsdl_location = options.wsdl;
  return config;
}

int Call(const Options& options, const std::vector<std::string>& rest, bool print_only, std::ostream& out,
         std::ostream& err) {
  if (rest.empty()) throw UsageError("no operation given");
  const std::size_t index = OperationIndex(rest[0]);
  const auto& port_type = service::SendSoapPortType();
  Arguments arguments(port_type.operations[index]);
  for (std::size_t i = 1; i < rest.size(); ++i) arguments.Set(rest[i]);
  arguments.FillPasswords();
  const auto refs = arguments.Refs();

  if (print_only && options.wsdl.empty()) {
    // Without a WSDL document named, the operation namespace is the service namespace; nothing is fetched.
    out << soap::MaskPasswords(
        soap::BuildRequest(port_type.operations[index], refs, port_type.namespace_uri));
    return 0;
  }
  soap::THTTPRIO rio(ConfigFor(options));
  if (print_only) {
    out << soap::MaskPasswords(rio.BuildRequestFor(port_type, index, refs));
    return 0;
  }
  if (options.trace) {
    rio.OnBeforeExecute = [&err](std::string_view, std::string& request) {
      WriteTrace(err, soap::RequestTraceText(request));
    };
    rio.OnAfterExecute = [&err](std::string_view, soap::MemoryStream& response) {
      response.Seek(0);
      WriteTrace(err, soap::ResponseTraceText(response.ReadToEnd()));
    };
  }
  PrintResult(rio.Invoke(port_type, index, refs), out);
  return 0;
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
  service::RegisterSendSoap();
  try {
    Options options;
    std::size_t i = 0;
    for (; i < args.size(); ++i) {
      if (args[i] == "--wsdl") {
        if (++i == args.size()) throw UsageError("--wsdl needs a URL");
        options.wsdl = args[i];
      } else if (args[i] == "--trace") {
        options.trace = true;
      } else {
        break;
      }
    }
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
    if (mode == "--decode") return Decode(rest, out);
    if (mode == "--print-request") return Call(options, rest, true, out, err);
    if (mode.starts_with("--")) throw UsageError("unknown option " + mode);
    std::vector<std::string> call(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
    return Call(options, call, false, out, err);
  } catch (const UsageError& e) {
    err << "trovik-call: " << e.what() << "\n" << kUsage;
    return 2;
  } catch (const soap::Exception& e) {
    err << "General Error -" << e.Message() << "\n";
    return 1;
  }
}

}  // namespace trovik::cli
