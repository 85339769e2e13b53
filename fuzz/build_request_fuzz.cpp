// libFuzzer target: requests built for any of the contract's operations from any argument values.
// The first input byte picks the operation; the rest gives the operation namespace and a value for
// each parameter (or each field of the request record): strings of any bytes, integers, date-times
// set from text (or absent), byte arrays and string arrays. BuildRequest either refuses with
// ESOAPArgumentError, which it may only do when some text is not valid UTF-8 of XML 1.0 characters
// (checked here independently), or returns a well-formed document whose operation element stands in
// the given namespace and whose string values read back unchanged.
#include <libxml/parser.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "service/contract.h"
#include "soap/envelope_writer.h"
#include "soap/errors.h"
#include "soap/text.h"
#include "soap/xml_parse.h"
#include "soap/xml_ptr.h"

namespace {

using trovik::soap::ArgRef;
using trovik::soap::OperationInfo;

using trovik::fuzz::Bytes;

// Valid UTF-8 (shortest forms, no surrogates) made of XML 1.0 characters; written apart from the
// writer's own check so that the two can disagree.
bool IsXmlCharacters(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t length = 0;
    std::uint32_t code = 0;
    if (lead < 0x80) {
      length = 1;
      code = lead;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
      code = lead & 0x1Fu;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      code = lead & 0x0Fu;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      code = lead & 0x07u;
    } else {
      return false;
    }
    if (i + length > text.size()) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0u) != 0x80u) return false;
      code = (code << 6) | (next & 0x3Fu);
    }
    const bool shortest = length == 1 || (length == 2 && code >= 0x80) || (length == 3 && code >= 0x800) ||
                          (length == 4 && code >= 0x10000);
    const bool xml_char = code == 0x9 || code == 0xA || code == 0xD || (code >= 0x20 && code <= 0xD7FF) ||
                          (code >= 0xE000 && code <= 0xFFFD) || (code >= 0x10000 && code <= 0x10FFFF);
    if (!shortest || !xml_char) return false;
    i += length;
  }
  return true;
}

// The values of one request, kept at fixed addresses for the argument pointers.
struct Values {
  std::deque<std::string> strings;
  std::deque<std::int32_t> integers;
  std::deque<trovik::soap::TXSDateTime> date_times;
  std::deque<trovik::soap::TByteDynArray> byte_arrays;
  std::deque<trovik::soap::ArrayOfString> string_arrays;
  std::unique_ptr<trovik::soap::TRemotable> record;
  // Every text the writer must carry, and the named strings that must read back.
  bool all_text_valid = true;
  std::vector<std::pair<std::string_view, const std::string*>> named_strings;

  void Note(std::string_view text) { all_text_valid = all_text_valid && IsXmlCharacters(text); }
};

std::string& MakeString(Bytes& bytes, Values& values, std::string_view name) {
  std::string& text = values.strings.emplace_back(bytes.Text());
  values.Note(text);
  values.named_strings.emplace_back(name, &text);
  return text;
}

std::int32_t MakeInteger(Bytes& bytes) {
  std::uint32_t value = 0;
  for (int i = 0; i < 4; ++i) value = (value << 8) | bytes.Next();
  return static_cast<std::int32_t>(value);
}

void FillDateTime(Bytes& bytes, trovik::soap::TXSDateTime& value) {
  try {
    value.SetText(bytes.Text());
  } catch (const trovik::soap::EDateTimeError&) {
    // Left empty: written typed without content.
  }
}

trovik::soap::TByteDynArray MakeBytes(Bytes& bytes) {
  const std::string text = bytes.Text();
  return trovik::soap::TByteDynArray(text.begin(), text.end());
}

trovik::soap::ArrayOfString MakeStrings(Bytes& bytes, Values& values) {
  trovik::soap::ArrayOfString items(bytes.Next() % 4);
  for (std::string& item : items) {
    item = bytes.Text();
    values.Note(item);
  }
  return items;
}

std::vector<ArgRef> PlainArguments(const OperationInfo& operation, Bytes& bytes, Values& values) {
  std::vector<ArgRef> args;
  for (const auto& param : operation.params) {
    switch (param.type) {
      case trovik::soap::ValueType::String:
        args.emplace_back(&MakeString(bytes, values, param.name));
        break;
      case trovik::soap::ValueType::Integer:
        args.emplace_back(&values.integers.emplace_back(MakeInteger(bytes)));
        break;
      case trovik::soap::ValueType::DateTime:
        if (bytes.Next() % 4 == 0) {
          args.emplace_back(static_cast<const trovik::soap::TXSDateTime*>(nullptr));
        } else {
          FillDateTime(bytes, values.date_times.emplace_back());
          args.emplace_back(&values.date_times.back());
        }
        break;
      case trovik::soap::ValueType::ByteArray:
        args.emplace_back(&values.byte_arrays.emplace_back(MakeBytes(bytes)));
        break;
      case trovik::soap::ValueType::StringArray:
        args.emplace_back(&values.string_arrays.emplace_back(MakeStrings(bytes, values)));
        break;
      case trovik::soap::ValueType::Record:
        args.emplace_back(static_cast<const trovik::soap::TRemotable*>(nullptr));
        break;
    }
  }
  return args;
}

std::vector<ArgRef> RecordArguments(const OperationInfo& operation, Bytes& bytes, Values& values) {
  values.record = operation.request->create();
  for (const auto& field : values.record->Fields()) {
    std::visit(
        [&](auto* target) {
          using Target = std::remove_pointer_t<decltype(target)>;
          if constexpr (std::is_same_v<Target, std::string>) {
            *target = bytes.Text();
            values.Note(*target);
            values.named_strings.emplace_back(field.name, target);
          } else if constexpr (std::is_same_v<Target, std::int32_t>) {
            *target = MakeInteger(bytes);
          } else if constexpr (std::is_same_v<Target, std::unique_ptr<trovik::soap::TXSDateTime>>) {
            if (bytes.Next() % 4 != 0) {
              *target = std::make_unique<trovik::soap::TXSDateTime>();
              FillDateTime(bytes, **target);
            }
          } else if constexpr (std::is_same_v<Target, trovik::soap::TByteDynArray>) {
            *target = MakeBytes(bytes);
          } else {
            *target = MakeStrings(bytes, values);
          }
        },
        field.ref);
  }
  return {ArgRef(static_cast<const trovik::soap::TRemotable*>(values.record.get()))};
}

// Depth first, every element of the tree.
template <typename Visit>
void ForEachElement(const xmlNode* node, const Visit& visit) {
  for (; node != nullptr; node = node->next) {
    if (node->type != XML_ELEMENT_NODE) continue;
    visit(node);
    ForEachElement(node->children, visit);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::span<const OperationInfo> operations = [] { return trovik::service::Operations(); }();
  Bytes bytes(std::string_view(reinterpret_cast<const char*>(data), size));
  const OperationInfo& operation = operations[bytes.Next() % operations.size()];

  // A namespace as a WSDL document may give it: never empty, any characters XML can carry.
  static constexpr std::string_view kPieces[] = {"urn:gw",   "&",
                                                 "<",        ">",
                                                 "\"",       "'",
                                                 "&amp;",    "/",
                                                 "\xC3\xA4", " ",
                                                 "\t",       "http://gateway.example/sms",
                                                 "]]>",      "\xF0\x9F\x93\xA8"};
  std::string operation_namespace = "urn:";
  for (int pieces = bytes.Next() % 6; pieces > 0; --pieces) {
    operation_namespace += kPieces[bytes.Next() % std::size(kPieces)];
  }

  Values values;
  const std::vector<ArgRef> args = operation.style == trovik::soap::OperationStyle::Wrapped
                                       ? RecordArguments(operation, bytes, values)
                                       : PlainArguments(operation, bytes, values);
  std::string request;
  try {
    request = trovik::soap::BuildRequest(operation, args, operation_namespace);
  } catch (const trovik::soap::ESOAPArgumentError& error) {
    if (values.all_text_valid) std::fprintf(stderr, "refused valid arguments: %s\n", error.what());
    TROVIK_FUZZ_CHECK(!values.all_text_valid);
    return 0;
  }
  TROVIK_FUZZ_CHECK(values.all_text_valid);

  // Parsed by libxml2 itself, strict on well-formedness only: the project's hardened parser also refuses
  // a namespace that is no URI, which is no fault of the writer. Entities are substituted because
  // libxml2 2.9 otherwise hands out "&#38;" for an "&amp;" in a namespace declaration; the request holds
  // no document type, so nothing else changes.
  const trovik::soap::XmlDocPtr doc(
      xmlReadMemory(request.data(), static_cast<int>(request.size()), nullptr, "UTF-8",
                    XML_PARSE_NONET | XML_PARSE_NOENT | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
  if (!doc) std::fprintf(stderr, "request not well-formed:\n%s\n", request.c_str());
  TROVIK_FUZZ_CHECK(doc != nullptr);
  bool operation_found = false;
  ForEachElement(xmlDocGetRootElement(doc.get()), [&](const xmlNode* element) {
    operation_found = operation_found || (trovik::soap::LocalName(element) == operation.name &&
                                          trovik::soap::NamespaceUri(element) == operation_namespace);
  });
  if (!operation_found) {
    std::fprintf(stderr, "no %.*s element in %s:\n%s\n", static_cast<int>(operation.name.size()),
                 operation.name.data(), operation_namespace.c_str(), request.c_str());
  }
  TROVIK_FUZZ_CHECK(operation_found);
  // A string reads back as it was given; a parser folds CR LF and drops blank text, so those are
  // left out.
  for (const auto& named : values.named_strings) {
    const std::string_view name = named.first;
    const std::string* value = named.second;
    if (trovik::soap::Trim(*value).empty() || value->find('\r') != std::string::npos) continue;
    bool read_back = false;
    ForEachElement(xmlDocGetRootElement(doc.get()), [&](const xmlNode* element) {
      read_back = read_back ||
                  (trovik::soap::LocalName(element) == name && trovik::soap::DirectText(element) == *value);
    });
    if (!read_back) {
      std::fprintf(stderr, "%.*s does not read back:\n%s\n", static_cast<int>(name.size()), name.data(),
                   request.c_str());
    }
    TROVIK_FUZZ_CHECK(read_back);
  }
  return 0;
}
