/*
 * Turns a recorded SOAP request back into a call that can be shown, copied or run once more.
 * ReadRecordedCall parses the request body against the contract into a RecordedCall, with one
 * argument per parameter in contract order. TrovikCallCommand, CallValues and RunAgainQuestion all
 * work from that: a shell command, typed values for the client, and a question for the person.
 * EffectOf tells whether the question is needed, and ResultLogText puts a call's result into
 * words.
 */
#include "app/exchange_replay.h"

#include <array>
#include <cstddef>
#include <variant>

#include "app/sms_segments.h"
#include "service/contract.h"
#include "soap/curl_command.h"
#include "soap/errors.h"
#include "soap/text.h"
#include "soap/trace_text.h"
#include "soap/value_codec.h"
#include "soap/xml_document.h"

namespace trovik::app {
namespace {

using soap::ValueType;

// An operation marked ReadOnly is run again without a question, so that mark belongs only to calls
// that change nothing. The array's size is fixed: a row too many does not compile, but a row too
// few leaves an empty entry at the end.
constexpr std::array<OperationEffect, 27> kEffects = {{
    {"SendSimpleSMS2", CallEffect::Sends},
    {"SendSimpleSMS3", CallEffect::Sends},
    {"SendSimpleSMS4", CallEffect::Sends},
    {"SendSimpleSMS", CallEffect::Sends},
    {"SendText", CallEffect::Sends},
    {"SendText2", CallEffect::Sends},
    {"SendSMS", CallEffect::Sends},
    {"SendSMS2", CallEffect::Sends},
    {"TROVIK", CallEffect::Sends},
    {"SendBinURL", CallEffect::Sends},
    {"SendBinData", CallEffect::Sends},
    {"SendBinData2", CallEffect::Sends},
    {"SendUDH", CallEffect::Sends},
    {"WapPush", CallEffect::Sends},
    {"SendMMS", CallEffect::Sends},
    {"QueryBalance", CallEffect::ReadOnly},
    {"QueryBalance2", CallEffect::ReadOnly},
    {"RecivedSMS2", CallEffect::ReadOnly},
    {"RecivedSMS", CallEffect::ReadOnly},
    {"GetRecivedSMS2", CallEffect::ReadOnly},
    {"GetRecivedSMS", CallEffect::ReadOnly},
    {"GetNewRecivedSMS2", CallEffect::ReadOnly},
    {"GetNewRecivedSMS", CallEffect::ReadOnly},
    {"GetJobs", CallEffect::ReadOnly},
    {"GetJobs1", CallEffect::ReadOnly},
    {"GetGetJobsWithStatusResult", CallEffect::ReadOnly},
    // Cancels a job.
    {"StornoOpenJob", CallEffect::Sends},
}};

// The SOAP 1.1 namespace; a Body in another one is refused.
constexpr std::string_view kEnvelopeNamespace = "http://schemas.xmlsoap.org/soap/envelope/";
constexpr std::string_view kInstanceNamespace = "http://www.w3.org/2001/XMLSchema-instance";

// The parameters that hold a send's text and its recipients, whatever the operation calls them.
constexpr std::string_view kTextNames[] = {"SMSText", "Msg", "MESSAGE", "TEXT", "Text", "strMsg"};
constexpr std::string_view kRecipientNames[] = {"Recipient", "DESTADDR", "AN", "bRecipient"};

// The element a parameter's element stands for: itself, or the multi-reference element its href
// names among the Body's children.
soap::XmlElement Referenced(soap::XmlElement element, soap::XmlElement body) {
  const std::optional<std::string> href = element.Attribute("href");
  // An element without a local reference stands for itself. "#id1" leads to the Body's child whose
  // id is "id1".
  if (!href || !href->starts_with('#')) return element;
  const std::string_view id = std::string_view(*href).substr(1);
  for (soap::XmlElement child = body.FirstChild(); child; child = child.NextSibling()) {
    if (child.Attribute("id") == id) return child;
  }
  // A reference that names nothing gives a null element, which ReadArgument takes as an absent
  // parameter.
  return {};
}

// Returns the first child with that local name, whatever its prefix or namespace, or a null
// element.
soap::XmlElement ChildNamed(soap::XmlElement parent, std::string_view name) {
  for (soap::XmlElement child = parent.FirstChild(); child; child = child.NextSibling()) {
    if (child.LocalName() == name) return child;
  }
  return {};
}

CallArgument ReadArgument(std::string_view name, ValueType type, soap::XmlElement element,
                          soap::XmlElement body) {
  CallArgument argument;
  argument.name = std::string(name);
  argument.type = type;
  argument.password = soap::IsPasswordElementName(name);
  if (element) element = Referenced(element, body);
  // Absent and empty stay apart: a nil or missing element leaves values without an entry, while an
  // empty string element adds one empty value.
  if (!element || element.Attribute("nil", kInstanceNamespace) == "true") {
    argument.absent = true;
    return argument;
  }
  switch (type) {
    case ValueType::StringArray:
      for (soap::XmlElement item = element.FirstChild(); item; item = item.NextSibling())
        argument.values.push_back(Referenced(item, body).DirectText());
      break;
    case ValueType::ByteArray: {
      const auto bytes = soap::Base64Bytes(element.DirectText());
      // Text that is no base64 leaves an argument that is present but holds zero bytes.
      argument.values.push_back(bytes ? std::string(bytes->begin(), bytes->end()) : std::string());
      break;
    }
    default:
      // Numbers and dates stay text here; CallValues converts them.
      argument.values.push_back(element.DirectText());
      break;
  }
  return argument;
}

bool IsPlainWord(std::string_view word) {
  // Without quotes an empty word would vanish from the command line.
  if (word.empty()) return false;
  for (char c : word) {
    // A list of what may stay bare, not of what must be quoted: a blank, a quote, '$' or a byte
    // beyond ASCII each send the word to ShellQuoted.
    const bool safe = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      std::string_view("_-=:/.,@%+").find(c) != std::string_view::npos;
    if (!safe) return false;
  }
  return true;
}

std::string Word(std::string_view word) {
  return IsPlainWord(word) ? std::string(word) : soap::ShellQuoted(word);
}

// Text that a command-line word can carry as it is: no NUL, nothing that is no UTF-8.
bool IsWordText(std::string_view bytes) {
  return bytes.find('\0') == std::string_view::npos && soap::IsXmlText(bytes);
}

}  // namespace

std::span<const OperationEffect> OperationEffects() { return kEffects; }

CallEffect EffectOf(std::string_view operation) {
  for (const OperationEffect& entry : kEffects) {
    if (entry.operation == operation) return entry.effect;
  }
  // An operation missing from the table is thus asked about before it runs again.
  return CallEffect::Sends;
}

std::string RecordedCall::Value(std::string_view name) const {
  for (const CallArgument& argument : arguments) {
    if (argument.name == name && !argument.values.empty()) return argument.values.front();
  }
  return {};
}

std::optional<RecordedCall> ReadRecordedCall(const soap::ExchangeRecord& record, std::string& problem) {
  if (record.kind != soap::ExchangeKind::Post) {
    problem = "a WSDL fetch is no call";
    return std::nullopt;
  }
  RecordedCall call;
  call.operation = service::FindOperation(record.operation);
  if (call.operation == nullptr) {
    problem = "the operation \"" + record.operation + "\" is not one of the contract";
    return std::nullopt;
  }
  try {
    const soap::XmlDocument document = soap::XmlDocument::Parse(record.request_body);
    const soap::XmlElement envelope = document.Root();
    soap::XmlElement body = ChildNamed(envelope, "Body");
    if (!body || body.NamespaceUri() != kEnvelopeNamespace) {
      problem = "the request has no SOAP Body";
      return std::nullopt;
    }
    const soap::XmlElement operation = body.FirstChild();
    // The record's operation and the element in the Body have to agree, or the arguments would be
    // read by another operation's parameter list.
    if (!operation || operation.LocalName() != call.operation->name) {
      problem = "the request's Body does not hold " + record.operation;
      return std::nullopt;
    }
    if (call.operation->style == soap::OperationStyle::Wrapped) {
      const soap::XmlElement parameters = Referenced(ChildNamed(operation, "parameters"), body);
      // This empty request object serves only for its field list, which gives the names, types and
      // order of the parameters.
      const std::unique_ptr<soap::TRemotable> request = call.operation->request->create();
      for (const soap::Field& field : request->Fields()) {
        // A field without an element still gets its entry, marked absent. CallValues matches
        // arguments to fields by position and relies on there being no gaps.
        call.arguments.push_back(
            ReadArgument(field.name, soap::TypeOf(field.ref),
                         parameters ? ChildNamed(parameters, field.name) : soap::XmlElement(), body));
      }
    } else {
      for (const soap::ParamInfo& param : call.operation->params)
        call.arguments.push_back(
            ReadArgument(param.name, param.type, ChildNamed(operation, param.name), body));
    }
  } catch (const soap::Exception& failure) {
    // A soap::Exception thrown anywhere in the block becomes a reason for the person and does not
    // reach the window.
    problem = "the request does not parse: " + failure.Message();
    return std::nullopt;
  }
  return call;
}

std::string TrovikCallCommand(const RecordedCall& call, const std::vector<std::string>& gateway_options) {
  std::string input;
  std::string command = "trovik-call";
  for (const std::string& option : gateway_options) command += " " + Word(option);
  command += " " + Word(call.operation->name);
  for (const CallArgument& argument : call.arguments) {
    // Left out altogether: what the call did not pass, what trovik-call asks for itself, and
    // records, which have no NAME=VALUE form here.
    if (argument.absent || argument.password || argument.type == ValueType::Record) continue;
    for (const std::string& value : argument.values) {
      if (argument.type == ValueType::String && value.empty()) continue;
      if (argument.type == ValueType::ByteArray && !IsWordText(value) && input.empty()) {
        // Standard input carries one such value.
        std::vector<std::uint8_t> bytes(value.begin(), value.end());
        // The bytes 00 FF, for example, become "AP8=", and the line starts with printf '%s' AP8= |
        // base64 -d | before trovik-call. The argument then reads NAME:=- and points at standard
        // input. A filled input also marks standard input as taken.
        input = "printf '%s' " + Word(soap::Base64Line(bytes)) + " | base64 -d | ";
        command += " " + Word(argument.name + ":=-");
        continue;
      }
      // Name and value are quoted as one word, so "Msg=a b" stays a single argument.
      command += " " + Word(argument.name + "=" + value);
    }
  }
  return input + command + "\n";
}

// Holds one argument's value; only the member that fits the argument's type is filled. Each slot
// has its own allocation, so the pointers in refs_ stay good while slots_ grows.
struct CallValues::Slot {
  std::string text;
  std::int32_t integer = 0;
  std::unique_ptr<soap::TXSDateTime> date_time;
  soap::TByteDynArray bytes;
  soap::ArrayOfString items;
};

CallValues::CallValues(const RecordedCall& call, const std::string& user, const std::string& password) {
  for (const CallArgument& argument : call.arguments) {
    auto slot = std::make_unique<Slot>();
    const std::string first = argument.values.empty() ? std::string() : argument.values.front();
    switch (argument.type) {
      case ValueType::String:
        // The password wins over the name test, and the user name given now replaces the recorded
        // one. Other strings are taken as recorded.
        slot->text = argument.password                                      ? password
                     : (argument.name == "User" || argument.name == "USER") ? user
                                                                            : first;
        break;
      case ValueType::Integer:
        // std::stol throws on text without a leading number. "12" gives 12; an absent or empty
        // argument gives 0.
        try {
          slot->integer = static_cast<std::int32_t>(std::stol(first));
        } catch (const std::exception&) {
          slot->integer = 0;
        }
        break;
      case ValueType::DateTime:
        // An absent date stays a null pointer, so it differs from a date whose text is empty.
        if (!argument.absent) {
          slot->date_time = std::make_unique<soap::TXSDateTime>();
          slot->date_time->SetText(first);
        }
        break;
      case ValueType::ByteArray:
        slot->bytes.assign(first.begin(), first.end());
        break;
      case ValueType::StringArray:
        slot->items = argument.values;
        break;
      case ValueType::Record:
        break;
    }
    slots_.push_back(std::move(slot));
  }
  if (call.operation->style == soap::OperationStyle::Wrapped) {
    record_ = call.operation->request->create();
    const std::vector<soap::Field> fields = record_->Fields();
    // Slot i belongs to field i, because ReadRecordedCall walked the same field list. The second
    // bound covers a call with fewer arguments than fields.
    for (std::size_t i = 0; i < fields.size() && i < slots_.size(); ++i) {
      Slot& slot = *slots_[i];
      const soap::FieldRef& ref = fields[i].ref;
      // The pointer type held in the field's variant selects the slot member to use. A field of
      // another kind keeps what create() gave it.
      if (auto* text = std::get_if<std::string*>(&ref)) {
        **text = slot.text;
      } else if (auto* integer = std::get_if<std::int32_t*>(&ref)) {
        **integer = slot.integer;
      } else if (auto* date_time = std::get_if<std::unique_ptr<soap::TXSDateTime>*>(&ref)) {
        **date_time = std::move(slot.date_time);
      } else if (auto* bytes = std::get_if<soap::TByteDynArray*>(&ref)) {
        **bytes = slot.bytes;
      } else if (auto* items = std::get_if<soap::ArrayOfString*>(&ref)) {
        **items = slot.items;
      }
    }
    // A wrapped operation takes one argument, the whole record, which record_ keeps alive.
    refs_.emplace_back(static_cast<const soap::TRemotable*>(record_.get()));
    return;
  }
  for (std::size_t i = 0; i < slots_.size(); ++i) {
    // An unwrapped operation gets one reference per parameter. They point into the slots without
    // copying, so they end with this object.
    const Slot& slot = *slots_[i];
    switch (call.arguments[i].type) {
      case ValueType::String:
        refs_.emplace_back(&slot.text);
        break;
      case ValueType::Integer:
        refs_.emplace_back(&slot.integer);
        break;
      case ValueType::DateTime:
        refs_.emplace_back(static_cast<const soap::TXSDateTime*>(slot.date_time.get()));
        break;
      case ValueType::ByteArray:
        refs_.emplace_back(&slot.bytes);
        break;
      case ValueType::StringArray:
        refs_.emplace_back(&slot.items);
        break;
      case ValueType::Record:
        refs_.emplace_back(static_cast<const soap::TRemotable*>(nullptr));
        break;
    }
  }
}

// Defined here because destroying slots_ needs the complete Slot, which the header only declares.
CallValues::~CallValues() = default;

std::string RunAgainQuestion(const RecordedCall& call, std::string_view profile) {
  const std::string operation(call.operation->name);
  std::string text;
  for (std::string_view name : kTextNames) {
    // The first parameter in kTextNames order with a text that is not empty wins.
    if (text.empty()) text = call.Value(name);
  }
  std::string recipients;
  bool has_recipients = false;
  for (const CallArgument& argument : call.arguments) {
    for (std::string_view name : kRecipientNames) {
      if (argument.name != name || argument.absent) continue;
      has_recipients = true;
      // One recipient per line, so an array and several recipient parameters end up in the same
      // list for CountSms.
      for (const std::string& value : argument.values) recipients += value + "\n";
    }
  }
  const std::string through = " through \"" + std::string(profile) + "\"";
  // Without a recipient there is nothing to count. A JobId of 17 then gives: Run StornoOpenJob
  // again for job 17 through "main"?
  if (!has_recipients) {
    const std::string job = call.Value("JobId");
    return "Run " + operation + " again" + (job.empty() ? "" : " for job " + job) + through + "?";
  }
  const SmsCount count = CountSms(text, recipients);
  // Counts of 2, 3 and 6 read: 2 segments × 3 recipients = 6 SMS. Each noun takes its singular at
  // exactly 1.
  return "Run " + operation + " again: " + std::to_string(count.segments) +
         (count.segments == 1 ? " segment × " : " segments × ") + std::to_string(count.recipients) +
         (count.recipients == 1 ? " recipient = " : " recipients = ") + std::to_string(count.total) + " SMS" +
         through + "?";
}

std::string ResultLogText(const soap::CallResult& result) {
  if (const auto* text = std::get_if<std::string>(&result)) return *text;
  const auto& record = std::get<std::unique_ptr<soap::TRemotable>>(result);
  // The call may succeed and still bring no record, so the pointer is tested before its fields are
  // read.
  if (!record) return "(no record)";
  std::string out;
  for (const soap::Field& field : record->Fields()) {
    std::string value;
    if (const auto* text = std::get_if<std::string*>(&field.ref)) {
      value = **text;
    } else if (const auto* number = std::get_if<std::int32_t*>(&field.ref)) {
      value = std::to_string(**number);
    } else {
      // Fields that are neither a string nor an integer are passed over.
      continue;
    }
    // The separator goes before every field but the first: State "OK" and Count 3 give "State=OK",
    // a line break and "Count=3".
    out += (out.empty() ? "" : "\r\n") + std::string(field.name) + "=" + value;
  }
  return out;
}

}  // namespace trovik::app
