#include "request_reader.h"

#include <libxml/tree.h>

#include <charconv>
#include <map>

#include "sandbox/slots.h"
#include "sandbox/xml_out.h"
#include "service/contract.h"
#include "soap/errors.h"
#include "soap/text.h"
#include "soap/xml_parse.h"

namespace trovik::sandbox {

namespace {

using soap::AttributeValue;
using soap::LocalName;
using soap::NamespaceUri;
using soap::ValueType;

constexpr std::string_view kClient = "SOAP-ENV:Client";
// The instance namespaces a nil marker may come in: 2001, and the 1999 and 2000/10 drafts.
constexpr std::string_view kXsi1999 = "http://www.w3.org/1999/XMLSchema-instance";
constexpr std::string_view kXsi2000 = "http://www.w3.org/2000/10/XMLSchema-instance";

[[noreturn]] void Refuse(const std::string& message) { throw RequestError(std::string(kClient), message); }

bool IsElement(const xmlNode* node) { return node != nullptr && node->type == XML_ELEMENT_NODE; }

const xmlNode* FirstElement(const xmlNode* parent) {
  for (const xmlNode* child = parent->children; child != nullptr; child = child->next) {
    if (IsElement(child)) return child;
  }
  return nullptr;
}

bool IsTrue(const std::optional<std::string>& value) { return value && (*value == "1" || *value == "true"); }

bool IsNil(const xmlNode* element) {
  return IsTrue(AttributeValue(element, "nil", kXsiNs)) || IsTrue(AttributeValue(element, "nil", kXsi2000)) ||
         IsTrue(AttributeValue(element, "null", kXsi1999)) ||
         IsTrue(AttributeValue(element, "null", kXsi2000));
}

using soap::Trim;

// Depth and size of the whole document, walked without recursion.
void CheckShape(const xmlNode* root, const ReaderLimits& limits) {
  std::size_t elements = 0;
  int depth = 1;
  const xmlNode* node = root;
  while (node != nullptr) {
    if (IsElement(node)) {
      if (++elements > limits.max_value_nodes) Refuse("request has too many elements");
      if (depth > limits.max_depth) Refuse("request is nested too deeply");
    }
    if (IsElement(node) && node->children != nullptr) {
      node = node->children;
      ++depth;
      continue;
    }
    while (node != nullptr && node != root && node->next == nullptr) {
      node = node->parent;
      --depth;
    }
    node = node == root || node == nullptr ? nullptr : node->next;
  }
}

std::int32_t ParseInt(std::string_view name, std::string_view raw) {
  std::string_view text = Trim(raw);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  std::int32_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
    Refuse("value of " + std::string(name) + " is not a 32-bit integer");
  }
  return value;
}

int Base64Digit(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

std::vector<std::uint8_t> DecodeBase64(std::string_view name, std::string_view text) {
  std::vector<std::uint8_t> out;
  std::uint32_t group = 0;
  int count = 0;
  int pad = 0;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
    if (c == '=') {
      ++pad;
      continue;
    }
    const int digit = Base64Digit(c);
    if (digit < 0 || pad > 0) Refuse("value of " + std::string(name) + " is not base64");
    group = group << 6 | static_cast<std::uint32_t>(digit);
    if (++count == 4) {
      out.push_back(static_cast<std::uint8_t>(group >> 16));
      out.push_back(static_cast<std::uint8_t>(group >> 8));
      out.push_back(static_cast<std::uint8_t>(group));
      group = 0;
      count = 0;
    }
  }
  if (count == 1 || (count == 0 && pad > 0) || (count > 0 && pad != 4 - count && pad != 0)) {
    Refuse("value of " + std::string(name) + " is not base64");
  }
  if (count == 2) {
    out.push_back(static_cast<std::uint8_t>(group >> 4));
  } else if (count == 3) {
    out.push_back(static_cast<std::uint8_t>(group >> 10));
    out.push_back(static_cast<std::uint8_t>(group >> 2));
  }
  return out;
}

// Follows references within one Body: every element there that carries an id can be the value of an
// accessor elsewhere in it.
class References {
 public:
  References(const xmlNode* body, const ReaderLimits& limits) : limits_(limits) {
    const xmlNode* node = FirstElement(body);
    int depth = 0;
    while (node != nullptr) {
      if (IsElement(node)) {
        if (auto id = AttributeValue(node, "id")) {
          if (!ids_.emplace(*id, node).second) Refuse("id \"" + *id + "\" occurs twice in the Body");
        }
        if (const xmlNode* child = FirstElement(node)) {
          node = child;
          ++depth;
          continue;
        }
      }
      while (node != nullptr && node->next == nullptr && depth > 0) {
        node = node->parent;
        --depth;
      }
      node = node == nullptr ? nullptr : node->next;
    }
  }

  // The element that stands for the value of this accessor: the accessor itself, or the element its
  // href names (followed as long as that one refers on).
  const xmlNode* Resolve(const xmlNode* accessor) {
    const xmlNode* element = accessor;
    for (int hops = 0;; ++hops) {
      Count();
      auto href = AttributeValue(element, "href");
      if (!href || href->empty()) return element;
      if (hops >= limits_.max_depth) Refuse("references lead round in a circle");
      if ((*href)[0] != '#') Refuse("reference \"" + *href + "\" does not point into the message");
      auto found = ids_.find(href->substr(1));
      if (found == ids_.end()) Refuse("reference \"" + *href + "\" names no element of the Body");
      element = found->second;
    }
  }

 private:
  void Count() {
    if (++visited_ > limits_.max_value_nodes) Refuse("request values refer to too many elements");
  }

  const ReaderLimits& limits_;
  std::map<std::string, const xmlNode*, std::less<>> ids_;
  std::size_t visited_ = 0;
};

const xmlNode* ChildNamed(const xmlNode* parent, std::string_view name) {
  for (const xmlNode* child = parent->children; child != nullptr; child = child->next) {
    if (IsElement(child) && LocalName(child) == name) return child;
  }
  return nullptr;
}

void ReadValue(InputValue& value, const xmlNode* accessor, References& refs) {
  value.present = true;
  const xmlNode* element = refs.Resolve(accessor);
  if (IsNil(accessor) || IsNil(element)) {
    value.nil = true;
    return;
  }
  switch (value.type) {
    case ValueType::String:
    case ValueType::DateTime:
      value.text = soap::DirectText(element);
      break;
    case ValueType::Integer:
      value.integer = ParseInt(value.name, soap::DirectText(element));
      break;
    case ValueType::ByteArray:
      value.bytes = DecodeBase64(value.name, soap::DirectText(element));
      break;
    case ValueType::StringArray:
      for (const xmlNode* item = element->children; item != nullptr; item = item->next) {
        if (!IsElement(item)) continue;
        const xmlNode* target = refs.Resolve(item);
        value.items.push_back(IsNil(item) || IsNil(target) ? std::string() : soap::DirectText(target));
      }
      break;
    case ValueType::Record:
      Refuse("value of " + std::string(value.name) + " cannot be read");
  }
}

// The element of the call among the Body's entries: the one marked as the root of the serialization,
// else the first that is no multi-reference value (which carries an id).
const xmlNode* CallElement(const xmlNode* body) {
  const xmlNode* first_plain = nullptr;
  for (const xmlNode* child = body->children; child != nullptr; child = child->next) {
    if (!IsElement(child)) continue;
    if (IsTrue(AttributeValue(child, "root", kSoapEncodingNs))) return child;
    if (first_plain == nullptr && !AttributeValue(child, "id")) first_plain = child;
  }
  return first_plain;
}

std::vector<InputValue> EmptyInputs(const soap::OperationInfo& operation) {
  std::vector<InputValue> inputs;
  for (const Slot& slot : InputSlots(operation)) {
    InputValue value;
    value.name = slot.name;
    value.type = slot.type;
    inputs.push_back(std::move(value));
  }
  return inputs;
}

}  // namespace

const InputValue* SoapRequest::Find(std::string_view name) const {
  for (const auto& input : inputs) {
    if (input.name == name) return &input;
  }
  return nullptr;
}

std::string SoapRequest::Text(std::string_view name) const {
  const InputValue* input = Find(name);
  return input != nullptr && !input->nil ? input->text : std::string();
}

SoapRequest ReadRequest(std::string_view body, const ReaderLimits& limits) {
  if (body.size() > limits.max_bytes) {
    Refuse("request is larger than " + std::to_string(limits.max_bytes) + " bytes");
  }
  soap::XmlDocPtr doc;
  try {
    doc = soap::ParseXml(body);
  } catch (const soap::Exception& e) {
    std::string reason = e.Message();
    reason = reason.substr(0, reason.find('\r'));
    Refuse("request is not well-formed XML: " + reason);
  }
  // SOAP 1.1 forbids a document type declaration in a message; refusing it keeps entities out.
  if (doc->intSubset != nullptr || doc->extSubset != nullptr)
    Refuse("request carries a document type declaration");
  const xmlNode* envelope = xmlDocGetRootElement(doc.get());
  if (envelope == nullptr || LocalName(envelope) != "Envelope")
    Refuse("document element is not a SOAP Envelope");
  if (NamespaceUri(envelope) != kSoapEnvelopeNs) {
    throw RequestError("SOAP-ENV:VersionMismatch",
                       "Envelope is not in the SOAP 1.1 namespace " + std::string(kSoapEnvelopeNs));
  }
  CheckShape(envelope, limits);

  const xmlNode* body_element = nullptr;
  bool header_seen = false;
  for (const xmlNode* child = envelope->children; child != nullptr; child = child->next) {
    if (!IsElement(child) || NamespaceUri(child) != kSoapEnvelopeNs) continue;
    if (LocalName(child) == "Header") {
      if (header_seen || body_element != nullptr) Refuse("misplaced or second Header");
      header_seen = true;
      for (const xmlNode* entry = child->children; entry != nullptr; entry = entry->next) {
        if (IsElement(entry) && IsTrue(AttributeValue(entry, "mustUnderstand", kSoapEnvelopeNs))) {
          throw RequestError("SOAP-ENV:MustUnderstand",
                             "header entry " + std::string(LocalName(entry)) + " is not understood");
        }
      }
    } else if (LocalName(child) == "Body") {
      if (body_element != nullptr) Refuse("second Body");
      body_element = child;
    }
  }
  if (body_element == nullptr) Refuse("Envelope has no Body");
  const xmlNode* call = CallElement(body_element);
  if (call == nullptr) Refuse("Body holds no operation element");

  const std::string name(LocalName(call));
  SoapRequest request;
  request.operation = service::FindOperation(name);
  if (request.operation == nullptr) Refuse("unknown operation " + name);
  if (NamespaceUri(call) != service::ServiceNamespace()) {
    Refuse("operation " + name + " is expected in namespace " + std::string(service::ServiceNamespace()) +
           ", found in \"" + std::string(NamespaceUri(call)) + "\"");
  }

  References refs(body_element, limits);
  request.inputs = EmptyInputs(*request.operation);
  const xmlNode* holder = call;
  if (request.operation->style == soap::OperationStyle::Wrapped) {
    const xmlNode* parameters = ChildNamed(call, "parameters");
    if (parameters == nullptr) return request;
    holder = refs.Resolve(parameters);
    if (IsNil(parameters) || IsNil(holder)) return request;
  }
  for (auto& input : request.inputs) {
    if (const xmlNode* accessor = ChildNamed(holder, input.name)) ReadValue(input, accessor, refs);
  }
  return request;
}

}  // namespace trovik::sandbox
