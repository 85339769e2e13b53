#include "envelope_reader.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors.h"
#include "fast_decode.h"
#include "text.h"
#include "value_codec.h"
#include "xml_parse.h"

namespace trovik::soap {

namespace {

constexpr std::string_view kEnvelopeNamespace = kSoapEnvelopeNamespace;
constexpr std::string_view kInstanceNamespace = kXmlSchemaInstanceNamespace;
constexpr const char* kInvalidResponse = "Ungültige SOAP-Antwort";

// "1" or, in any case, "true": how a header entry or a value says yes.
bool IsTrue(const std::optional<std::string>& value) {
  return value.has_value() && (*value == "1" || EqualsIgnoringCase(*value, "true"));
}

bool IsElement(const xmlNode* node) { return node != nullptr && node->type == XML_ELEMENT_NODE; }

const xmlNode* FirstElementChild(const xmlNode* parent) {
  for (const xmlNode* child = parent->children; child != nullptr; child = child->next) {
    if (IsElement(child)) return child;
  }
  return nullptr;
}

// The elements a reference can point into: the children of the response element, the Body and the
// Envelope, searched in this order.
struct Scope {
  const xmlNode* envelope = nullptr;
  const xmlNode* body = nullptr;
  const xmlNode* response = nullptr;
};

// Follows the element's href, if it has a non-empty one, to the element whose id it names; the
// element itself when nothing matches. Exactly one hop is taken and the target's own href is never
// followed, so a reference to itself or a ring of references ends here.
const xmlNode* Resolve(const xmlNode* element, const Scope& scope) {
  auto href = AttributeValue(element, "href");
  if (!href.has_value() || href->empty()) return element;
  for (const xmlNode* parent : {scope.response, scope.body, scope.envelope}) {
    for (const xmlNode* child = parent->children; child != nullptr; child = child->next) {
      if (!IsElement(child)) continue;
      auto id = AttributeValue(child, "id");
      if (id.has_value() && href->size() == id->size() + 1 && (*href)[0] == '#' &&
          std::string_view(*href).substr(1) == *id) {
        return child;
      }
    }
  }
  return element;
}

// The text of a value element: its one text child as parsed, or else the markup of all children.
std::string ValueText(const xmlNode* element) {
  const xmlNode* child = element->children;
  if (child != nullptr && child->next == nullptr && child->type == XML_TEXT_NODE) {
    return child->content != nullptr ? reinterpret_cast<const char*>(child->content) : "";
  }
  return ChildrenMarkup(element);
}

// The return element: the only element child, or else the first one named Result or Return.
const xmlNode* ReturnElement(const xmlNode* response) {
  const xmlNode* only = nullptr;
  int count = 0;
  for (const xmlNode* child = response->children; child != nullptr; child = child->next) {
    if (!IsElement(child)) continue;
    only = child;
    if (++count > 1) break;
  }
  if (count == 1) return only;
  for (const xmlNode* child = response->children; child != nullptr; child = child->next) {
    if (!IsElement(child)) continue;
    if (EqualsIgnoringCase(LocalName(child), "Result") || EqualsIgnoringCase(LocalName(child), "Return")) {
      return child;
    }
  }
  return nullptr;
}

// The text of a fault field, which must be empty or a single text or CDATA node.
std::string FaultFieldText(const xmlNode* field) {
  if (field == nullptr) return {};
  const xmlNode* child = field->children;
  if (child == nullptr) return {};
  if (child->next != nullptr || (child->type != XML_TEXT_NODE && child->type != XML_CDATA_SECTION_NODE)) {
    throw EXMLDocError("Element enthält keinen einzelnen Textknoten");
  }
  return child->content != nullptr ? reinterpret_cast<const char*>(child->content) : "";
}

[[noreturn]] void ThrowFault(const xmlNode* fault) {
  const xmlNode* code = nullptr;
  const xmlNode* text = nullptr;
  const xmlNode* actor = nullptr;
  const xmlNode* detail = nullptr;
  for (const xmlNode* child = fault->children; child != nullptr; child = child->next) {
    if (!IsElement(child)) continue;
    std::string_view name = LocalName(child);
    if (EqualsIgnoringCase(name, "faultcode")) code = child;
    if (EqualsIgnoringCase(name, "faultstring")) text = child;
    if (EqualsIgnoringCase(name, "faultactor")) actor = child;
    if (EqualsIgnoringCase(name, "detail")) detail = child;
  }
  std::string message = FaultFieldText(text);
  std::string fault_code = FaultFieldText(code);
  std::string fault_actor = FaultFieldText(actor);
  throw ERemotableException(std::move(message), std::move(fault_code), std::move(fault_actor),
                            detail != nullptr ? NodeMarkup(detail) : std::string());
}

void CheckHeader(const xmlNode* header) {
  for (const xmlNode* entry = header->children; entry != nullptr; entry = entry->next) {
    if (!IsElement(entry)) continue;
    // No header entry is ever handled, so one that must be understood fails the call.
    if (IsTrue(AttributeValue(entry, "mustUnderstand"))) {
      throw ERemotableException("SOAP-Header " + std::string(LocalName(entry)) +
                                    " mit Attribut 'mustUnderstand' true wurde nicht behandelt",
                                "MustUnderstand");
    }
  }
}

std::string DecodePlainResult(const Scope& scope) {
  const xmlNode* result = ReturnElement(scope.response);
  if (result == nullptr) {
    throw ESOAPDomConvertError("SOAP-Antwortpaket: Ergebniselement erwartet, \"" +
                               NodeMarkup(scope.response) + "\" gefunden");
  }
  return ValueText(Resolve(result, scope));
}

std::unique_ptr<TRemotable> DecodeRecord(const Scope& scope, const OperationInfo& operation) {
  const xmlNode* element = ReturnElement(scope.response);
  if (element == nullptr) return nullptr;
  element = Resolve(element, scope);
  if (IsTrue(AttributeValue(element, "nil", kInstanceNamespace)) ||
      IsTrue(AttributeValue(element, "NULL", kInstanceNamespace))) {
    return nullptr;
  }
  if (element->children == nullptr && !AttributeValue(element, "href").has_value()) return nullptr;
  if (operation.response == nullptr || operation.response->create == nullptr) {
    throw Exception("No response record class is registered for the operation " +
                    std::string(operation.name));
  }
  std::unique_ptr<TRemotable> record = operation.response->create();
  std::vector<const xmlNode*> taken;
  for (const Field& field : record->Fields()) {
    // Response records of the contract hold only strings; a field of another kind stays as created.
    auto* text = std::get_if<std::string*>(&field.ref);
    if (text == nullptr) continue;
    for (const xmlNode* child = element->children; child != nullptr; child = child->next) {
      if (!IsElement(child) || LocalName(child) != field.name) continue;
      if (std::find(taken.begin(), taken.end(), child) != taken.end()) continue;
      taken.push_back(child);
      **text = ValueText(Resolve(child, scope));
      break;
    }
  }
  return record;
}

}  // namespace

CallResult DecodeResponseTree(std::string_view body, const OperationInfo& operation) {
  XmlDocPtr doc = ParseXml(body);
  const xmlNode* envelope = xmlDocGetRootElement(doc.get());
  if (envelope == nullptr) throw ESOAPDomConvertError(kInvalidResponse);
  if (LocalName(envelope) != "Envelope" || NamespaceUri(envelope) != kEnvelopeNamespace) {
    throw ESOAPDomConvertError("Dokumentelement " + std::string(kEnvelopeNamespace) + ":Envelope erwartet, " +
                               std::string(NamespaceUri(envelope)) + ":" + std::string(LocalName(envelope)) +
                               " gefunden");
  }
  if (envelope->children == nullptr) throw ESOAPDomConvertError(kInvalidResponse);

  const bool wrapped = operation.style == OperationStyle::Wrapped;
  CallResult result = wrapped ? CallResult(std::unique_ptr<TRemotable>()) : CallResult(std::string());
  bool header_seen = false;
  bool body_seen = false;
  for (const xmlNode* child = envelope->children; child != nullptr; child = child->next) {
    if (!IsElement(child)) continue;
    std::string_view name = LocalName(child);
    if (name == "Header") {
      if (header_seen) throw ESOAPDomConvertError(kInvalidResponse);
      header_seen = true;
      CheckHeader(child);
    } else if (name == "Body") {
      if (body_seen) throw ESOAPDomConvertError(kInvalidResponse);
      body_seen = true;
      const xmlNode* response = FirstElementChild(child);
      if (response == nullptr) continue;
      if (LocalName(response) == "Fault") ThrowFault(response);
      Scope scope{envelope, child, response};
      if (wrapped) {
        result = DecodeRecord(scope, operation);
      } else {
        result = DecodePlainResult(scope);
      }
    }
  }
  return result;
}

CallResult DecodeResponse(std::string_view body, const OperationInfo& operation) {
  if (std::optional<CallResult> common = DecodeCommonAnswer(body, operation)) return std::move(*common);
  return DecodeResponseTree(body, operation);
}

}  // namespace trovik::soap
