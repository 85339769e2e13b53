#include "request_reader.h"

#include <charconv>
#include <map>
#include <memory>
#include <optional>

#include "sandbox/slots.h"
#include "sandbox/xml_out.h"
#include "service/contract.h"
#include "soap/errors.h"
#include "soap/text.h"
#include "soap/value_codec.h"
#include "soap/xml_document.h"

namespace trovik::sandbox {

namespace {

using soap::ValueType;
using soap::XmlElement;

constexpr std::string_view kClient = "SOAP-ENV:Client";
// The instance namespaces a nil marker may come in: 2001, and the 1999 and 2000/10 drafts.
constexpr std::string_view kXsi1999 = "http://www.w3.org/1999/XMLSchema-instance";
constexpr std::string_view kXsi2000 = "http://www.w3.org/2000/10/XMLSchema-instance";

[[noreturn]] void Refuse(const std::string& message) { throw RequestError(std::string(kClient), message); }

bool IsTrue(const std::optional<std::string>& value) { return value && (*value == "1" || *value == "true"); }

bool IsNil(XmlElement element) {
  return IsTrue(element.Attribute("nil", kXsiNs)) || IsTrue(element.Attribute("nil", kXsi2000)) ||
         IsTrue(element.Attribute("null", kXsi1999)) || IsTrue(element.Attribute("null", kXsi2000));
}

using soap::Trim;

// Depth and size of the whole document, walked without recursion.
void CheckShape(XmlElement root, const ReaderLimits& limits) {
  std::size_t elements = 0;
  int depth = 1;
  XmlElement element = root;
  while (element) {
    if (++elements > limits.max_value_nodes) Refuse("request has too many elements");
    if (depth > limits.max_depth) Refuse("request is nested too deeply");
    if (XmlElement child = element.FirstChild()) {
      element = child;
      ++depth;
      continue;
    }
    while (element && element != root && !element.NextSibling()) {
      element = element.Parent();
      --depth;
    }
    element = element == root || !element ? XmlElement() : element.NextSibling();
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

std::vector<std::uint8_t> DecodeBase64(std::string_view name, std::string_view text) {
  std::optional<std::vector<std::uint8_t>> bytes = soap::Base64Bytes(text);
  if (!bytes) Refuse("value of " + std::string(name) + " is not base64");
  return std::move(*bytes);
}

// Follows references within one Body: every element there that carries an id can be the value of an
// accessor elsewhere in it. The text of such an element is taken once and shared by every accessor
// that refers to it; the bytes each accessor stands for are counted against a bound on the whole
// request, since the gateway treats every reference as a value of its own.
class References {
 public:
  struct Target {
    XmlElement element;
    // The element's text, taken the first time a value needs it.
    SharedTexts::Text text;
  };

  // The element that stands for a value, and the entry it is shared through (nullptr when the
  // accessor holds the value itself).
  struct Resolved {
    XmlElement element;
    Target* shared = nullptr;
  };

  References(XmlElement body, std::size_t body_bytes, const ReaderLimits& limits) : limits_(limits) {
    max_expanded_ = limits.expansion_allowance + limits.max_expansion_factor * body_bytes;
    XmlElement element = body.FirstChild();
    int depth = 0;
    while (element) {
      if (auto id = element.Attribute("id")) {
        if (!ids_.emplace(*id, Target{element, nullptr}).second) {
          Refuse("id \"" + *id + "\" occurs twice in the Body");
        }
      }
      if (XmlElement child = element.FirstChild()) {
        element = child;
        ++depth;
        continue;
      }
      while (element && !element.NextSibling() && depth > 0) {
        element = element.Parent();
        --depth;
      }
      element = element.NextSibling();
    }
  }

  // The element that stands for the value of this accessor: the accessor itself, or the element its
  // href names (followed as long as that one refers on).
  Resolved Resolve(XmlElement accessor) {
    Resolved resolved{accessor, nullptr};
    for (int hops = 0;; ++hops) {
      Count();
      auto href = resolved.element.Attribute("href");
      if (!href || href->empty()) return resolved;
      if (hops >= limits_.max_depth) Refuse("references lead round in a circle");
      if ((*href)[0] != '#') Refuse("reference \"" + *href + "\" does not point into the message");
      auto found = ids_.find(std::string_view(*href).substr(1));
      if (found == ids_.end()) Refuse("reference \"" + *href + "\" names no element of the Body");
      resolved = Resolved{found->second.element, &found->second};
    }
  }

  // The text of a resolved value, shared with every other reference to the same element, and
  // counted against the bound once for each reference.
  SharedTexts::Text Text(const Resolved& resolved) {
    SharedTexts::Text text;
    if (resolved.shared == nullptr) {
      text = std::make_shared<const std::string>(resolved.element.DirectText());
    } else {
      if (!resolved.shared->text) {
        resolved.shared->text = std::make_shared<const std::string>(resolved.element.DirectText());
      }
      text = resolved.shared->text;
    }
    Charge(text->size());
    return text;
  }

 private:
  void Count() {
    if (++visited_ > limits_.max_value_nodes) Refuse("request values refer to too many elements");
  }

  void Charge(std::size_t bytes) {
    if (bytes > max_expanded_ - expanded_) {
      Refuse("request values expand to more than " + std::to_string(max_expanded_) +
             " bytes once their references are followed");
    }
    expanded_ += bytes;
  }

  const ReaderLimits& limits_;
  std::map<std::string, Target, std::less<>> ids_;
  std::size_t visited_ = 0;
  std::size_t expanded_ = 0;
  std::size_t max_expanded_ = 0;
};

XmlElement ChildNamed(XmlElement parent, std::string_view name) {
  for (XmlElement child = parent.FirstChild(); child; child = child.NextSibling()) {
    if (child.LocalName() == name) return child;
  }
  return {};
}

void ReadValue(InputValue& value, XmlElement accessor, References& refs) {
  value.present = true;
  const References::Resolved resolved = refs.Resolve(accessor);
  if (IsNil(accessor) || IsNil(resolved.element)) {
    value.nil = true;
    return;
  }
  switch (value.type) {
    case ValueType::String:
    case ValueType::DateTime:
      value.text = *refs.Text(resolved);
      break;
    case ValueType::Integer:
      value.integer = ParseInt(value.name, *refs.Text(resolved));
      break;
    case ValueType::ByteArray:
      value.bytes = DecodeBase64(value.name, *refs.Text(resolved));
      break;
    case ValueType::StringArray: {
      const auto empty = std::make_shared<const std::string>();
      for (XmlElement item = resolved.element.FirstChild(); item; item = item.NextSibling()) {
        const References::Resolved target = refs.Resolve(item);
        value.items.push_back(IsNil(item) || IsNil(target.element) ? empty : refs.Text(target));
      }
      break;
    }
    case ValueType::Record:
      Refuse("value of " + std::string(value.name) + " cannot be read");
  }
}

// The element of the call among the Body's entries: the one marked as the root of the serialization,
// else the first that is no multi-reference value (which carries an id).
XmlElement CallElement(XmlElement body) {
  XmlElement first_plain;
  for (XmlElement child = body.FirstChild(); child; child = child.NextSibling()) {
    if (IsTrue(child.Attribute("root", kSoapEncodingNs))) return child;
    if (!first_plain && !child.Attribute("id")) first_plain = child;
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
  std::optional<soap::XmlDocument> doc;
  try {
    doc.emplace(soap::XmlDocument::Parse(body));
  } catch (const soap::Exception& e) {
    std::string reason = e.Message();
    reason = reason.substr(0, reason.find('\r'));
    Refuse("request is not well-formed XML: " + reason);
  }
  // SOAP 1.1 forbids a document type declaration in a message; refusing it keeps entities out.
  if (doc->HasDocumentType()) Refuse("request carries a document type declaration");
  const XmlElement envelope = doc->Root();
  if (!envelope || envelope.LocalName() != "Envelope") Refuse("document element is not a SOAP Envelope");
  if (envelope.NamespaceUri() != kSoapEnvelopeNs) {
    throw RequestError("SOAP-ENV:VersionMismatch",
                       "Envelope is not in the SOAP 1.1 namespace " + std::string(kSoapEnvelopeNs));
  }
  CheckShape(envelope, limits);

  XmlElement body_element;
  bool header_seen = false;
  for (XmlElement child = envelope.FirstChild(); child; child = child.NextSibling()) {
    if (child.NamespaceUri() != kSoapEnvelopeNs) continue;
    if (child.LocalName() == "Header") {
      if (header_seen || body_element) Refuse("misplaced or second Header");
      header_seen = true;
      for (XmlElement entry = child.FirstChild(); entry; entry = entry.NextSibling()) {
        if (IsTrue(entry.Attribute("mustUnderstand", kSoapEnvelopeNs))) {
          throw RequestError("SOAP-ENV:MustUnderstand",
                             "header entry " + std::string(entry.LocalName()) + " is not understood");
        }
      }
    } else if (child.LocalName() == "Body") {
      if (body_element) Refuse("second Body");
      body_element = child;
    }
  }
  if (!body_element) Refuse("Envelope has no Body");
  const XmlElement call = CallElement(body_element);
  if (!call) Refuse("Body holds no operation element");

  const std::string name(call.LocalName());
  SoapRequest request;
  request.operation = service::FindOperation(name);
  if (request.operation == nullptr) Refuse("unknown operation " + name);
  if (call.NamespaceUri() != service::ServiceNamespace()) {
    Refuse("operation " + name + " is expected in namespace " + std::string(service::ServiceNamespace()) +
           ", found in \"" + std::string(call.NamespaceUri()) + "\"");
  }

  References refs(body_element, body.size(), limits);
  request.inputs = EmptyInputs(*request.operation);
  XmlElement holder = call;
  if (request.operation->style == soap::OperationStyle::Wrapped) {
    const XmlElement parameters = ChildNamed(call, "parameters");
    if (!parameters) return request;
    holder = refs.Resolve(parameters).element;
    if (IsNil(parameters) || IsNil(holder)) return request;
  }
  for (auto& input : request.inputs) {
    if (const XmlElement accessor = ChildNamed(holder, input.name)) ReadValue(input, accessor, refs);
  }
  return request;
}

}  // namespace trovik::sandbox
