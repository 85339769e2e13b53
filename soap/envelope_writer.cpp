#include "envelope_writer.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "errors.h"
#include "text.h"
#include "trace_text.h"
#include "value_codec.h"

namespace trovik::soap {

namespace {

// The frame every request shares, up to the Body's own declarations: the declaration without
// encoding or standalone, the Envelope declaring its four prefixes in this order.
const std::string& FrameStart() {
  static const std::string frame = [] {
    std::string text = "<?xml version=\"1.0\"?>\n<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"";
    text.append(kSoapEnvelopeNamespace).append("\" xmlns:xsd=\"");
    text.append(kXmlSchemaNamespace).append("\" xmlns:xsi=\"");
    text.append(kXmlSchemaInstanceNamespace).append("\" xmlns:SOAP-ENC=\"");
    text.append(kSoapEncodingNamespace).append("\"><SOAP-ENV:Body");
    return text;
  }();
  return frame;
}

const std::string& EncodingStyleAttribute() {
  static const std::string attribute =
      " SOAP-ENV:encodingStyle=\"" + std::string(kSoapEncodingNamespace) + "\">";
  return attribute;
}

constexpr std::string_view kFrameEnd = "</SOAP-ENV:Body></SOAP-ENV:Envelope>\n";

// The value kinds with a wire type of their own: all but Record, which is the last.
constexpr std::size_t kBuiltInTypes = static_cast<std::size_t>(ValueType::Record);

bool HasLiteralParam(RemotableOption options) {
  return (static_cast<unsigned>(options) & static_cast<unsigned>(RemotableOption::LiteralParam)) != 0;
}

const char* TypeName(ValueType type) {
  switch (type) {
    case ValueType::String:
      return "string";
    case ValueType::Integer:
      return "integer";
    case ValueType::DateTime:
      return "date-time";
    case ValueType::ByteArray:
      return "byte array";
    case ValueType::StringArray:
      return "string array";
    case ValueType::Record:
      return "record";
  }
  return "?";
}

// Writes one request straight into its text. Holds the per-message state (prefix counter, reference
// counter, reference map), so a writer serves exactly one request and nothing outlives it.
//
// The Envelope declares the four standard prefixes; a record's namespace that is none of them is
// declared on the Body as "NS" and the next counter value (the operation element took NS1). Record
// reference elements go after the operation element, in the order the records are first met; they
// are collected apart and appended when the operation element is closed.
class RequestWriter {
 public:
  RequestWriter(const OperationInfo& operation, std::span<const ArgRef> args,
                std::string_view types_namespace)
      : operation_(operation), types_namespace_(types_namespace) {
    std::size_t estimate = FrameStart().size() + EncodingStyleAttribute().size() + kFrameEnd.size() +
                           2 * operation.name.size() + 64;
    for (std::size_t i = 0; i < args.size(); ++i) {
      estimate += 2 * operation.params[i].name.size() + 40;
      if (const auto* text = std::get_if<const std::string*>(&args[i]); text != nullptr && *text != nullptr) {
        estimate += (*text)->size();
      }
    }
    out_.reserve(estimate);
    DeclareRecordNamespaces(args);
  }

  std::string Write(std::span<const ArgRef> args, std::string_view operation_namespace) {
    out_ += FrameStart();
    for (const auto& declaration : body_declarations_) {
      out_.append(" xmlns:").append(declaration.prefix).append("=\"");
      AppendXmlAttribute(out_, declaration.uri);
      out_ += '"';
    }
    out_ += EncodingStyleAttribute();
    out_.append("<NS1:").append(operation_.name).append(" xmlns:NS1=\"");
    AppendXmlAttribute(out_, operation_namespace);
    out_ += '"';
    if (args.empty()) {
      out_ += "/>";
    } else {
      out_ += '>';
      for (std::size_t i = 0; i < args.size(); ++i) {
        WriteValue(out_, Where{{}, operation_.params[i].name}, args[i]);
      }
      out_.append("</NS1:").append(operation_.name).append(">");
    }
    // The references follow the parameters: their ranges move by where they start.
    for (auto& [first, end] : reference_ranges_) {
      first += out_.size();
      end += out_.size();
      body_ranges_.emplace_back(first, end);
    }
    out_ += references_text_;
    out_ += kFrameEnd;
    return std::move(out_);
  }

  // Where the content of each password element stands in the text Write returned, in text order.
  std::vector<std::pair<std::size_t, std::size_t>> TakePasswordRanges() { return std::move(body_ranges_); }

 private:
  struct Declaration {
    std::string uri;
    std::string prefix;
  };
  struct RecordEntry {
    const TRemotable* record;
    const RecordClass* cls;
    int id = 0;
  };

  // The namespace a record of this class is typed in.
  std::string_view NamespaceOf(const RecordClass& cls) const {
    return types_namespace_.empty() ? cls.namespace_uri : types_namespace_;
  }

  RecordEntry* Find(const TRemotable* record) {
    for (RecordEntry& entry : records_) {
      if (entry.record == record) return &entry;
    }
    return nullptr;
  }

  // The prefix the Envelope declares for uri; empty for any other namespace.
  static std::string_view EnvelopePrefix(std::string_view uri) {
    if (uri == kSoapEnvelopeNamespace) return "SOAP-ENV";
    if (uri == kXmlSchemaNamespace) return "xsd";
    if (uri == kXmlSchemaInstanceNamespace) return "xsi";
    if (uri == kSoapEncodingNamespace) return "SOAP-ENC";
    return {};
  }

  // The prefix that stands for uri at the Body: one of the Envelope's, else one declared on the Body.
  std::string_view PrefixAtBody(std::string_view uri) const {
    if (const std::string_view prefix = EnvelopePrefix(uri); !prefix.empty()) return prefix;
    for (const auto& declaration : body_declarations_) {
      if (declaration.uri == uri) return declaration.prefix;
    }
    return {};
  }

  // Records are the only values whose namespace is not declared on the Envelope, and they stand only
  // among the arguments, so the Body's declarations are known before anything is written. Each record's
  // class is its parameter's, checked against the record before.
  void DeclareRecordNamespaces(std::span<const ArgRef> args) {
    int prefix_counter = 1;  // NS1 is the operation element's
    for (std::size_t i = 0; i < args.size(); ++i) {
      const auto* record = std::get_if<const TRemotable*>(&args[i]);
      if (record == nullptr || *record == nullptr || Find(*record) != nullptr) continue;
      const RecordClass& cls = *operation_.params[i].record;
      records_.push_back({*record, &cls});
      references_text_.reserve(512);
      if (PrefixAtBody(NamespaceOf(cls)).empty()) {
        body_declarations_.push_back(
            {std::string(NamespaceOf(cls)), "NS" + std::to_string(++prefix_counter)});
      }
    }
  }

  static void TypeAttribute(std::string& out, std::string_view prefix, std::string_view type_name) {
    out.append(" xsi:type=\"").append(prefix).append(":").append(type_name).append("\"");
  }

  // The type attribute of a value of a built-in type. Those types stand in namespaces the Envelope
  // declares, so the text is the same in every request and is made once.
  static std::string_view BuiltInTypeAttribute(ValueType type) {
    static const std::array<std::string, kBuiltInTypes> attributes = [] {
      std::array<std::string, kBuiltInTypes> texts;
      for (std::size_t i = 0; i < texts.size(); ++i) {
        const WireTypeName wire = WireType(static_cast<ValueType>(i));
        TypeAttribute(texts[i], EnvelopePrefix(wire.namespace_uri), wire.name);
      }
      return texts;
    }();
    return attributes[static_cast<std::size_t>(type)];
  }

  static void StartTypedElement(std::string& out, std::string_view name, ValueType type) {
    out += '<';
    out += name;
    out += BuiltInTypeAttribute(type);
  }

  static void EndElement(std::string& out, std::string_view name, bool had_content) {
    if (had_content) {
      out += "</";
      out += name;
      out += '>';
    } else {
      out += "/>";
    }
  }

  // The element's content, or none at all when the text is empty.
  static void TextContent(std::string& out, std::string_view name, std::string_view text) {
    if (text.empty()) {
      out += "/>";
      return;
    }
    out += '>';
    AppendXmlText(out, text);
    EndElement(out, name, true);
  }

  // Where a value stands, for failures: the parameter, or the record parameter and its field.
  struct Where {
    std::string_view record;
    std::string_view name;

    std::string Describe() const {
      return record.empty() ? std::string(name) : std::string(record) + "." + std::string(name);
    }
  };

  // A value that is not XML text would make the whole request unreadable to the gateway.
  static std::string_view Checked(std::string_view text, const Where& where, const std::string& item = {}) {
    if (!IsXmlText(text)) {
      throw ESOAPArgumentError(where.Describe() + item +
                               ": the value is not valid UTF-8 or holds a character XML cannot carry");
    }
    return text;
  }

  template <class T>
  static const T& Required(const T* value, const Where& where) {
    if (value == nullptr) throw ESOAPArgumentError("no value for " + where.Describe());
    return *value;
  }

  // One element named after the parameter or field.
  void WriteValue(std::string& out, const Where& where, const ArgRef& value) {
    const std::size_t start = out.size();
    std::visit([&](auto* pointer) { Write(out, where, pointer); }, value);
    if (IsPasswordElementName(where.name)) NotePasswordContent(out, start, where.name);
  }

  // The element just written from start on is a password element. Without content it ends in "/>" (a
  // record's reference element may stand before it); with content, it is its start tag (no value
  // written in a tag holds a ">"), the content, and its end tag "</name>".
  void NotePasswordContent(const std::string& out, std::size_t start, std::string_view name) {
    if (out.ends_with("/>")) return;
    const std::size_t content = out.find('>', start) + 1;
    const std::size_t end = out.size() - name.size() - 3;
    if (end <= content) return;
    (&out == &out_ ? body_ranges_ : reference_ranges_).emplace_back(content, end);
  }

  void Write(std::string& out, const Where& where, const std::string* value) {
    const std::string_view text = Checked(Required(value, where), where);
    StartTypedElement(out, where.name, ValueType::String);
    TextContent(out, where.name, text);
  }

  void Write(std::string& out, const Where& where, const std::int32_t* value) {
    const std::int32_t number = Required(value, where);
    StartTypedElement(out, where.name, ValueType::Integer);
    TextContent(out, where.name, IntegerText(number));
  }

  void Write(std::string& out, const Where& where, const TXSDateTime* value) {
    // A date-time takes a reference number like a record, though it is always written in place.
    ++next_reference_;
    if (value == nullptr) {
      out.append("<").append(where.name).append(" xsi:nil=\"true\"/>");
      return;
    }
    const std::string_view text = Checked(value->Text(), where);
    StartTypedElement(out, where.name, ValueType::DateTime);
    TextContent(out, where.name, text);
  }

  void Write(std::string& out, const Where& where, const TByteDynArray* value) {
    const TByteDynArray& bytes = Required(value, where);
    StartTypedElement(out, where.name, ValueType::ByteArray);
    TextContent(out, where.name, Base64Text(bytes));
  }

  void Write(std::string& out, const Where& where, const ArrayOfString* value) {
    const std::string_view name = where.name;
    const ArrayOfString& items = Required(value, where);
    StartTypedElement(out, name, ValueType::StringArray);
    out.append(" ").append(PrefixAtBody(kSoapEncodingNamespace)).append(":arrayType=\"");
    AppendXmlAttribute(out, StringArrayType(PrefixAtBody(kXmlSchemaNamespace), items.size()));
    out += '"';
    if (items.empty()) {
      out += "/>";
      return;
    }
    out += '>';
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (!IsXmlText(items[i])) {
        std::string index(1, '[');
        index.append(std::to_string(i)).append("]");
        Checked(items[i], where, index);
      }
      const std::string_view item = items[i];
      out += "<item";
      TextContent(out, "item", item);
    }
    EndElement(out, name, true);
  }

  // A record by reference: its fields go into a reference element at the end of the Body, and the
  // parameter element points there. A record met again points to the element written first.
  void Write(std::string& out, const Where& where, const TRemotable* record) {
    const std::string_view name = where.name;
    if (record == nullptr) {
      out.append("<").append(name).append(" xsi:nil=\"true\"/>");
      return;
    }
    RecordEntry& entry = *Find(record);
    if (entry.id == 0) {
      const RecordClass& cls = *entry.cls;
      entry.id = next_reference_++;
      const std::string_view prefix = PrefixAtBody(NamespaceOf(cls));
      std::string element;
      if (!prefix.empty()) element.append(prefix).append(":");
      element += cls.name;
      std::string& refs = references_text_;
      refs.append("<").append(element).append(" id=\"").append(std::to_string(entry.id)).append("\"");
      if (!HasLiteralParam(record->Options())) TypeAttribute(refs, prefix, cls.name);
      const auto fields = record->FieldArgs();
      if (fields.empty()) {
        refs += "/>";
      } else {
        refs += '>';
        for (const auto& [field_name, field_value] : fields) {
          WriteValue(refs, Where{name, field_name}, field_value);
        }
        EndElement(refs, element, true);
      }
    }
    out.append("<").append(name).append(" href=\"#").append(std::to_string(entry.id)).append("\"/>");
  }

  const OperationInfo& operation_;
  std::string_view types_namespace_;
  std::string out_;
  std::string references_text_;
  std::vector<std::pair<std::size_t, std::size_t>> body_ranges_;
  std::vector<std::pair<std::size_t, std::size_t>> reference_ranges_;
  std::vector<Declaration> body_declarations_;
  // The records among the arguments, each once, with the reference number it was written under (0 while
  // not written yet). A call carries few of them.
  std::vector<RecordEntry> records_;
  int next_reference_ = 1;
};

void CheckArguments(const OperationInfo& operation, std::span<const ArgRef> args) {
  if (args.size() != operation.params.size()) {
    throw ESOAPArgumentError(std::string(operation.name) + " takes " +
                             std::to_string(operation.params.size()) + " arguments, got " +
                             std::to_string(args.size()));
  }
  for (std::size_t i = 0; i < args.size(); ++i) {
    const ParamInfo& param = operation.params[i];
    const ValueType given = TypeOf(args[i]);
    if (given != param.type) {
      throw ESOAPArgumentError(std::string(operation.name) + ": " + std::string(param.name) + " is a " +
                               TypeName(param.type) + ", got a " + TypeName(given));
    }
    if (param.type != ValueType::Record) continue;
    const TRemotable* record = std::get<const TRemotable*>(args[i]);
    if (record == nullptr) continue;  // written nil, whatever the class
    if (param.record == nullptr) {
      throw ESOAPArgumentError(std::string(operation.name) + ": " + std::string(param.name) +
                               " names no record class");
    }
    if (record->ClassName() != param.record->name) {
      throw ESOAPArgumentError(std::string(operation.name) + ": " + std::string(param.name) + " is a " +
                               std::string(param.record->name) + ", got a " +
                               std::string(record->ClassName()));
    }
  }
}

}  // namespace

std::string BuildRequest(const OperationInfo& operation, std::span<const ArgRef> args,
                         std::string_view operation_namespace, std::string_view types_namespace,
                         std::vector<std::pair<std::size_t, std::size_t>>* password_ranges) {
  CheckArguments(operation, args);
  if (operation_namespace.empty()) {
    throw ESOAPArgumentError(std::string(operation.name) + ": the operation namespace is empty");
  }
  if (!IsXmlText(operation_namespace)) {
    throw ESOAPArgumentError(std::string(operation.name) +
                             ": the operation namespace is not valid UTF-8 or holds a character XML "
                             "cannot carry");
  }
  if (!IsXmlText(types_namespace)) {
    throw ESOAPArgumentError(
        std::string(operation.name) +
        ": the types namespace is not valid UTF-8 or holds a character XML cannot carry");
  }
  RequestWriter writer(operation, args, types_namespace);
  std::string text = writer.Write(args, operation_namespace);
  if (password_ranges != nullptr) *password_ranges = writer.TakePasswordRanges();
  return text;
}

}  // namespace trovik::soap
