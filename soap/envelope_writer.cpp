#include "envelope_writer.h"

#include <libxml/tree.h>
#include <libxml/xmlsave.h>

#include <climits>
#include <map>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <variant>

#include "registry.h"
#include "value_codec.h"
#include "xml_ptr.h"

namespace trovik::soap {

namespace {

struct XmlSaveCtxtClose {
  void operator()(xmlSaveCtxt* ctxt) const noexcept { xmlSaveClose(ctxt); }
};
using XmlSaveCtxtPtr = std::unique_ptr<xmlSaveCtxt, XmlSaveCtxtClose>;

const xmlChar* X(const std::string& text) { return reinterpret_cast<const xmlChar*>(text.c_str()); }
const xmlChar* X(const char* text) { return reinterpret_cast<const xmlChar*>(text); }

template <class T>
T* Checked(T* created) {
  if (created == nullptr) throw std::bad_alloc();
  return created;
}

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

// Builds one request document. Holds the per-message writing state (prefix counter, reference
// counter, reference map), so a writer serves exactly one request and nothing outlives it.
class RequestWriter {
 public:
  RequestWriter() : doc_(Checked(xmlNewDoc(X("1.0")))) {
    xmlNode* envelope = Checked(xmlNewDocNode(doc_.get(), nullptr, X("Envelope"), nullptr));
    xmlDocSetRootElement(doc_.get(), envelope);
    xmlNs* soap_env = Declare(envelope, kSoapEnvelopeNamespace, "SOAP-ENV");
    Declare(envelope, kXmlSchemaNamespace, "xsd");
    xsi_ = Declare(envelope, kXmlSchemaInstanceNamespace, "xsi");
    Declare(envelope, kSoapEncodingNamespace, "SOAP-ENC");
    xmlSetNs(envelope, soap_env);
    body_ = Checked(xmlNewChild(envelope, soap_env, X("Body"), nullptr));
    soap_env_ = soap_env;
  }

  // Appends the operation element, then marks the Body with the encoding style.
  xmlNode* AddOperation(std::string_view name, std::string_view operation_namespace) {
    xmlNode* operation = AppendElement(body_, nullptr, name);
    xmlSetNs(operation, Declare(operation, operation_namespace, GeneratePrefix(operation)));
    Checked(xmlNewNsProp(body_, soap_env_, X("encodingStyle"), X(std::string(kSoapEncodingNamespace))));
    return operation;
  }

  // One element named after the parameter or field, appended as the last child of parent.
  void WriteValue(xmlNode* parent, std::string_view name, const ArgRef& value) {
    std::visit([&](auto* pointer) { Write(parent, name, pointer); }, value);
  }

  std::string Serialize() {
    XmlBufferPtr buffer(Checked(xmlBufferCreate()));
    // With an encoding the serializer writes non-ASCII characters as their UTF-8 bytes (without one it
    // falls back to character references) and every CR as "&#13;", so a parser hands back CR LF intact.
    // The declaration is written here because the serializer's own one would name the encoding.
    XmlSaveCtxtPtr save(Checked(xmlSaveToBuffer(buffer.get(), "UTF-8", XML_SAVE_NO_DECL)));
    const long written = xmlSaveDoc(save.get(), doc_.get());
    if (xmlSaveClose(save.release()) < 0 || written < 0) throw std::bad_alloc();
    std::string request = "<?xml version=\"1.0\"?>\n";
    request.append(reinterpret_cast<const char*>(xmlBufferContent(buffer.get())),
                   static_cast<std::size_t>(xmlBufferLength(buffer.get())));
    return request;
  }

 private:
  xmlNs* Declare(xmlNode* node, std::string_view uri, const std::string& prefix) {
    return Checked(xmlNewNs(node, X(std::string(uri)), X(prefix)));
  }

  // "NS" and the next counter value, passing over prefixes already bound in scope of the asking element.
  std::string GeneratePrefix(xmlNode* asking) {
    for (;;) {
      std::string candidate = "NS" + std::to_string(++prefix_counter_);
      if (xmlSearchNs(doc_.get(), asking, X(candidate)) == nullptr) return candidate;
    }
  }

  // The declaration of uri in scope at the Body, declared on the Body under a new prefix when missing.
  xmlNs* NamespaceAtBody(std::string_view uri) {
    const std::string href(uri);
    xmlNs* found = xmlSearchNsByHref(doc_.get(), body_, X(href));
    if (found != nullptr && found->prefix != nullptr) return found;
    return Declare(body_, uri, GeneratePrefix(body_));
  }

  xmlNode* AppendElement(xmlNode* parent, xmlNs* ns, std::string_view name) {
    // Created unattached and then appended: xmlNewChild would let an element without namespace
    // inherit the parent's.
    xmlNode* element = Checked(xmlNewDocNode(doc_.get(), ns, X(std::string(name)), nullptr));
    xmlAddChild(parent, element);
    return element;
  }

  void SetTypeAttribute(xmlNode* element, std::string_view type_namespace, std::string_view type_name) {
    const xmlNs* ns = NamespaceAtBody(type_namespace);
    std::string value = reinterpret_cast<const char*>(ns->prefix);
    value += ':';
    value += type_name;
    Checked(xmlNewNsProp(element, xsi_, X("type"), X(value)));
  }

  void SetNil(xmlNode* element) { Checked(xmlNewNsProp(element, xsi_, X("nil"), X("true"))); }

  static void AddText(xmlNode* element, std::string_view text) {
    if (text.empty()) return;
    if (text.size() > static_cast<std::size_t>(INT_MAX))
      throw std::length_error("value too long for XML text");
    xmlNodeAddContentLen(element, reinterpret_cast<const xmlChar*>(text.data()),
                         static_cast<int>(text.size()));
  }

  xmlNode* TypedElement(xmlNode* parent, std::string_view name, ValueType type) {
    xmlNode* element = AppendElement(parent, nullptr, name);
    const WireTypeName wire = WireType(type);
    SetTypeAttribute(element, wire.namespace_uri, wire.name);
    return element;
  }

  template <class T>
  static const T& Required(const T* value, std::string_view name) {
    if (value == nullptr) throw std::invalid_argument("no value for " + std::string(name));
    return *value;
  }

  void Write(xmlNode* parent, std::string_view name, const std::string* value) {
    AddText(TypedElement(parent, name, ValueType::String), Required(value, name));
  }

  void Write(xmlNode* parent, std::string_view name, const std::int32_t* value) {
    AddText(TypedElement(parent, name, ValueType::Integer), IntegerText(Required(value, name)));
  }

  void Write(xmlNode* parent, std::string_view name, const TXSDateTime* value) {
    // A date-time takes a reference number like a record, though it is always written in place.
    ++next_reference_;
    if (value == nullptr) {
      SetNil(AppendElement(parent, nullptr, name));
      return;
    }
    AddText(TypedElement(parent, name, ValueType::DateTime), value->Text());
  }

  void Write(xmlNode* parent, std::string_view name, const TByteDynArray* value) {
    AddText(TypedElement(parent, name, ValueType::ByteArray), Base64Text(Required(value, name)));
  }

  void Write(xmlNode* parent, std::string_view name, const ArrayOfString* value) {
    const ArrayOfString& items = Required(value, name);
    xmlNode* array = TypedElement(parent, name, ValueType::StringArray);
    xmlNs* encoding = NamespaceAtBody(kSoapEncodingNamespace);
    const xmlNs* schema = NamespaceAtBody(kXmlSchemaNamespace);
    const std::string array_type =
        StringArrayType(reinterpret_cast<const char*>(schema->prefix), items.size());
    Checked(xmlNewNsProp(array, encoding, X("arrayType"), X(array_type)));
    for (const auto& item : items) AddText(AppendElement(array, nullptr, "item"), item);
  }

  // A record by reference: its fields go into a reference element at the end of the Body, and the
  // parameter element points there. A record met again points to the element written first.
  void Write(xmlNode* parent, std::string_view name, const TRemotable* record) {
    if (record == nullptr) {
      SetNil(AppendElement(parent, nullptr, name));
      return;
    }
    int id = 0;
    if (auto found = references_.find(record); found != references_.end()) {
      id = found->second;
    } else {
      const RemotableClassInfo* info = RemClassRegistry().FindClass(record->ClassName());
      if (info == nullptr) {
        throw std::invalid_argument("record class not registered: " + std::string(record->ClassName()));
      }
      id = next_reference_++;
      references_.emplace(record, id);
      xmlNode* reference = AppendElement(body_, NamespaceAtBody(info->namespace_uri), info->name);
      Checked(xmlNewProp(reference, X("id"), X(std::to_string(id))));
      if (!HasLiteralParam(info->options) && !HasLiteralParam(record->Options())) {
        SetTypeAttribute(reference, info->namespace_uri, info->name);
      }
      for (const auto& [field_name, field_value] : record->FieldArgs()) {
        WriteValue(reference, field_name, field_value);
      }
    }
    Checked(xmlNewProp(AppendElement(parent, nullptr, name), X("href"), X("#" + std::to_string(id))));
  }

  XmlDocPtr doc_;
  xmlNode* body_ = nullptr;
  xmlNs* soap_env_ = nullptr;
  xmlNs* xsi_ = nullptr;
  int prefix_counter_ = 0;
  int next_reference_ = 1;
  std::map<const TRemotable*, int> references_;
};

void CheckArguments(const OperationInfo& operation, std::span<const ArgRef> args) {
  if (args.size() != operation.params.size()) {
    throw std::invalid_argument(std::string(operation.name) + " takes " +
                                std::to_string(operation.params.size()) + " arguments, got " +
                                std::to_string(args.size()));
  }
  for (std::size_t i = 0; i < args.size(); ++i) {
    const ParamInfo& param = operation.params[i];
    const ValueType given = TypeOf(args[i]);
    if (given != param.type) {
      throw std::invalid_argument(std::string(operation.name) + ": " + std::string(param.name) + " is a " +
                                  TypeName(param.type) + ", got a " + TypeName(given));
    }
    if (param.type == ValueType::Record && operation.request != nullptr) {
      const TRemotable* record = std::get<const TRemotable*>(args[i]);
      if (record != nullptr && record->ClassName() != operation.request->name) {
        throw std::invalid_argument(std::string(operation.name) + ": " + std::string(param.name) + " is a " +
                                    std::string(operation.request->name) + ", got a " +
                                    std::string(record->ClassName()));
      }
    }
  }
}

}  // namespace

std::string BuildRequest(const OperationInfo& operation, std::span<const ArgRef> args,
                         std::string_view operation_namespace) {
  CheckArguments(operation, args);
  if (operation_namespace.empty()) {
    throw std::invalid_argument(std::string(operation.name) + ": the operation namespace is empty");
  }
  RequestWriter writer;
  xmlNode* operation_element = writer.AddOperation(operation.name, operation_namespace);
  for (std::size_t i = 0; i < args.size(); ++i) {
    writer.WriteValue(operation_element, operation.params[i].name, args[i]);
  }
  return writer.Serialize();
}

}  // namespace trovik::soap
