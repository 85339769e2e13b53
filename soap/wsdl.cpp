#include "soap/wsdl.h"

#include <libxml/uri.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <initializer_list>
#include <new>
#include <set>
#include <system_error>
#include <utility>
#include <vector>

#include "soap/errors.h"
#include "soap/text.h"
#include "soap/xml_parse.h"
#include "soap/xml_ptr.h"

namespace trovik::soap {

namespace {

constexpr std::string_view kWsdlNamespace = "http://schemas.xmlsoap.org/wsdl/";
constexpr std::string_view kXmlSchemaNamespace = "http://www.w3.org/2001/XMLSchema";
constexpr std::string_view kSoapBindingNamespace = "http://schemas.xmlsoap.org/wsdl/soap/";
// Documents one lookup may load through imports; bounds a server that names a new document each time.
constexpr int kMaxImportedDocuments = 32;

bool IsHttpLocation(std::string_view trimmed) {
  return StartsWithIgnoringCase(trimmed, "http://") || StartsWithIgnoringCase(trimmed, "https://");
}

std::string_view Text(const xmlChar* text) {
  return text ? std::string_view(reinterpret_cast<const char*>(text)) : std::string_view();
}

bool IsElement(const xmlNode* node, std::string_view namespace_uri, std::string_view local_name) {
  return node->type == XML_ELEMENT_NODE && node->ns && NamespaceUri(node) == namespace_uri &&
         LocalName(node) == local_name;
}

const xmlNode* FirstChild(const xmlNode* parent, std::string_view namespace_uri,
                          std::string_view local_name) {
  for (const xmlNode* child = parent->children; child; child = child->next) {
    if (IsElement(child, namespace_uri, local_name)) return child;
  }
  return nullptr;
}

// The value of an unqualified attribute; empty when it is missing.
std::string Attribute(const xmlNode* node, std::string_view name) {
  return AttributeValue(node, name).value_or("");
}

bool IsDefinitions(const xmlNode* root) { return root && IsElement(root, kWsdlNamespace, "definitions"); }

// Resolves prefixed names the way the document's root element declares them.
class NameScope {
 public:
  explicit NameScope(const xmlNode* root)
      : root_(root), target_namespace_(Attribute(root, "targetNamespace")) {}

  // A name in the document matches a sought one when the local parts are equal, letter case counting, and
  // the prefixes are equal or stand for the same namespace, letter case ignored.
  bool Matches(std::string_view in_document, std::string_view sought) const {
    const auto [document_prefix, document_local] = Split(in_document);
    const auto [sought_prefix, sought_local] = Split(sought);
    if (document_local != sought_local) return false;
    if (document_prefix == sought_prefix) return true;
    const std::optional<std::string_view> document_namespace = NamespaceOf(document_prefix);
    const std::optional<std::string_view> sought_namespace = NamespaceOf(sought_prefix);
    return document_namespace && sought_namespace &&
           EqualsIgnoringCase(*document_namespace, *sought_namespace);
  }

 private:
  static std::pair<std::string_view, std::string_view> Split(std::string_view name) {
    const std::size_t colon = name.find(':');
    if (colon == std::string_view::npos) return {std::string_view(), name};
    return {name.substr(0, colon), name.substr(colon + 1)};
  }

  // Only the root element's declarations count; a name without prefix stands for the target namespace.
  std::optional<std::string_view> NamespaceOf(std::string_view prefix) const {
    if (prefix.empty()) {
      if (!target_namespace_) return std::nullopt;
      return std::string_view(*target_namespace_);
    }
    for (const xmlNs* declared = root_->nsDef; declared; declared = declared->next) {
      if (declared->prefix && Text(declared->prefix) == prefix) return Text(declared->href);
    }
    return std::nullopt;
  }

  const xmlNode* root_;
  std::optional<std::string> target_namespace_;
};

// The first port of the service, in document order; with_address asks for one holding a SOAP 1.1 address.
const xmlNode* FindPort(const xmlNode* definitions, const NameScope& names, std::string_view service,
                        std::string_view port, bool with_address) {
  for (const xmlNode* s = definitions->children; s; s = s->next) {
    if (!IsElement(s, kWsdlNamespace, "service") || !names.Matches(Attribute(s, "name"), service)) continue;
    for (const xmlNode* p = s->children; p; p = p->next) {
      if (!IsElement(p, kWsdlNamespace, "port") || !names.Matches(Attribute(p, "name"), port)) continue;
      if (!with_address || FirstChild(p, kSoapBindingNamespace, "address")) return p;
    }
  }
  return nullptr;
}

// The operation of the binding that the service's port names.
const xmlNode* FindBindingOperation(const xmlNode* definitions, std::string_view service,
                                    std::string_view port, std::string_view operation) {
  const NameScope names(definitions);
  const xmlNode* found_port = FindPort(definitions, names, service, port, false);
  if (!found_port) return nullptr;
  const std::string binding_name = Attribute(found_port, "binding");
  if (binding_name.empty()) return nullptr;
  for (const xmlNode* b = definitions->children; b; b = b->next) {
    if (!IsElement(b, kWsdlNamespace, "binding") || !names.Matches(Attribute(b, "name"), binding_name))
      continue;
    for (const xmlNode* o = b->children; o; o = o->next) {
      if (IsElement(o, kWsdlNamespace, "operation") && names.Matches(Attribute(o, "name"), operation))
        return o;
    }
  }
  return nullptr;
}

std::string LoadFailureMessage(std::string_view location, std::string_view cause) {
  std::string message = "WSDL-Datei/-Ort kann nicht geladen werden: ";
  message.append(location).append(".  Fehler [").append(cause).append("]");
  return message;
}

std::string TooLargeText(std::size_t max_bytes) {
  return "Dokument zu groß: mehr als " + std::to_string(max_bytes) + " Bytes";
}

// What one lookup may still read through imports, all imported documents together.
struct ImportBudget {
  std::size_t max_bytes;
  std::size_t left;
};

// Loads and parses the document at the trimmed location; failures name message_location and the cause.
// An imported document also spends its size from the budget, and is refused before it is parsed when
// the budget does not cover it.
XmlDocPtr LoadDocument(std::string_view message_location, const std::string& trimmed,
                       const DocumentFetcher& http_fetch, std::size_t max_bytes,
                       ImportBudget* budget = nullptr) {
  try {
    const std::string text =
        IsHttpLocation(trimmed) ? http_fetch(trimmed) : ReadLocalDocument(trimmed, max_bytes);
    if (text.empty()) throw Exception("Leeres Dokument");
    if (text.size() > max_bytes) throw Exception(TooLargeText(max_bytes));
    if (budget != nullptr) {
      if (text.size() > budget->left) {
        throw Exception("Importierte Dokumente zu groß: zusammen mehr als " +
                        std::to_string(budget->max_bytes) + " Bytes");
      }
      budget->left -= text.size();
    }
    return ParseXml(text);
  } catch (const ECallCancelled&) {
    throw;
  } catch (const Exception& cause) {
    throw Exception(LoadFailureMessage(message_location, cause.Message()));
  } catch (const std::bad_alloc&) {
    throw Exception(LoadFailureMessage(message_location, "Not enough memory to load the document"));
  }
}

// Where an import points, seen from the document that names it; nullopt for an import not to follow.
std::optional<std::string> ResolveImport(const std::string& base, std::string_view location) {
  location = TrimUrl(location);
  if (location.empty()) return std::nullopt;
  if (IsHttpLocation(location)) return std::string(location);
  if (IsHttpLocation(base)) {
    // A remote document may only lead to remote documents, never to files of this machine.
    const std::string relative(location);
    XmlCharPtr resolved(xmlBuildURI(reinterpret_cast<const xmlChar*>(relative.c_str()),
                                    reinterpret_cast<const xmlChar*>(base.c_str())));
    if (!resolved || !IsHttpLocation(Text(resolved.get()))) return std::nullopt;
    return std::string(Text(resolved.get()));
  }
  const std::filesystem::path path(location);
  if (path.is_absolute()) return path.string();
  return (std::filesystem::path(base).parent_path() / path).string();
}

// Identifies a document across spellings of its location, so that an import cycle is seen as one.
std::string VisitKey(const std::string& location) {
  if (IsHttpLocation(location)) return location;
  std::error_code error;
  std::filesystem::path canonical = std::filesystem::weakly_canonical(location, error);
  return error ? location : canonical.string();
}

using DocumentSearch = std::function<std::optional<std::string>(const xmlNode* definitions)>;

// The documents that the import elements of definitions name, in document order, seen from base.
std::vector<std::string> ImportLocations(const xmlNode* definitions, const std::string& base) {
  std::vector<std::string> locations;
  for (const xmlNode* child = definitions->children; child; child = child->next) {
    if (!IsElement(child, kWsdlNamespace, "import")) continue;
    if (std::optional<std::string> location = ResolveImport(base, Attribute(child, "location"))) {
      locations.push_back(std::move(*location));
    }
  }
  return locations;
}

struct ImportWalk {
  const DocumentFetcher& http_fetch;
  std::size_t max_bytes;
  std::set<std::string> visited;
  int loaded = 0;
  ImportBudget budget{max_bytes, max_bytes};

  // Each import in order, depth first: the document itself, then the documents it imports; the first
  // answer wins. An imported document is released once searched, before the ones it imports are loaded.
  std::optional<std::string> Search(const std::vector<std::string>& locations, const DocumentSearch& search) {
    for (const std::string& location : locations) {
      if (!visited.insert(VisitKey(location)).second) continue;
      if (loaded == kMaxImportedDocuments) return std::nullopt;
      ++loaded;
      std::vector<std::string> nested;
      {
        const XmlDocPtr imported = LoadDocument(location, location, http_fetch, max_bytes, &budget);
        // An imported schema or other non-WSDL document simply holds nothing to find.
        const xmlNode* root = xmlDocGetRootElement(imported.get());
        if (!IsDefinitions(root)) continue;
        if (std::optional<std::string> found = search(root)) return found;
        nested = ImportLocations(root, location);
      }
      if (std::optional<std::string> found = Search(nested, search)) return found;
    }
    return std::nullopt;
  }
};

// The held document, then its imports; the held root must be WSDL definitions.
std::optional<std::string> SearchHeld(const xmlDoc* doc, const std::string& base,
                                      const DocumentFetcher& http_fetch, std::size_t max_bytes,
                                      const DocumentSearch& search) {
  const xmlNode* root = xmlDocGetRootElement(doc);
  if (!IsDefinitions(root)) throw Exception("Schnittstelle nicht unterstützt");
  if (std::optional<std::string> found = search(root)) return found;
  ImportWalk walk{http_fetch, max_bytes, {VisitKey(base)}};
  return walk.Search(ImportLocations(root, base), search);
}

struct Kept {
  std::string_view namespace_uri;
  std::string_view local_name;
};

// Frees every child node of parent but the elements listed.
void KeepOnly(xmlNode* parent, std::initializer_list<Kept> kept) {
  xmlNode* child = parent->children;
  while (child) {
    xmlNode* next = child->next;
    const bool keep = std::any_of(kept.begin(), kept.end(), [child](const Kept& k) {
      return IsElement(child, k.namespace_uri, k.local_name);
    });
    if (!keep) {
      xmlUnlinkNode(child);
      xmlFreeNode(child);
    }
    child = next;
  }
}

template <typename Visit>
void ForEachChild(xmlNode* parent, std::string_view namespace_uri, std::string_view local_name, Visit visit) {
  for (xmlNode* child = parent->children; child; child = child->next) {
    if (IsElement(child, namespace_uri, local_name)) visit(child);
  }
}

// The held document keeps only what the lookups read: the root element with its attributes and
// declarations; services, their ports and SOAP addresses; bindings, their operations with the SOAP
// operation and the input's SOAP body; imports; the types' schemas, emptied. Messages, port types,
// documentation and text would otherwise stay in memory for the component's life.
void KeepWhatLookupsRead(xmlNode* root) {
  if (!root) return;
  if (!IsDefinitions(root)) {
    KeepOnly(root, {});
    return;
  }
  KeepOnly(root, {{kWsdlNamespace, "service"},
                  {kWsdlNamespace, "binding"},
                  {kWsdlNamespace, "import"},
                  {kWsdlNamespace, "types"}});
  // Of the types, the schemas with their target namespace and whether they define a complex type.
  ForEachChild(root, kWsdlNamespace, "types", [](xmlNode* types) {
    KeepOnly(types, {{kXmlSchemaNamespace, "schema"}});
    ForEachChild(types, kXmlSchemaNamespace, "schema", [](xmlNode* schema) {
      const bool defines_types = FirstChild(schema, kXmlSchemaNamespace, "complexType") != nullptr;
      KeepOnly(schema, {});
      if (defines_types) xmlNewChild(schema, schema->ns, BAD_CAST "complexType", nullptr);
    });
  });
  ForEachChild(root, kWsdlNamespace, "service", [](xmlNode* service) {
    KeepOnly(service, {{kWsdlNamespace, "port"}});
    ForEachChild(service, kWsdlNamespace, "port", [](xmlNode* port) {
      KeepOnly(port, {{kSoapBindingNamespace, "address"}});
      ForEachChild(port, kSoapBindingNamespace, "address", [](xmlNode* address) { KeepOnly(address, {}); });
    });
  });
  ForEachChild(root, kWsdlNamespace, "binding", [](xmlNode* binding) {
    KeepOnly(binding, {{kWsdlNamespace, "operation"}});
    ForEachChild(binding, kWsdlNamespace, "operation", [](xmlNode* operation) {
      KeepOnly(operation, {{kSoapBindingNamespace, "operation"}, {kWsdlNamespace, "input"}});
      ForEachChild(operation, kSoapBindingNamespace, "operation", [](xmlNode* soap) { KeepOnly(soap, {}); });
      ForEachChild(operation, kWsdlNamespace, "input", [](xmlNode* input) {
        KeepOnly(input, {{kSoapBindingNamespace, "body"}});
        ForEachChild(input, kSoapBindingNamespace, "body", [](xmlNode* body) { KeepOnly(body, {}); });
      });
    });
  });
  ForEachChild(root, kWsdlNamespace, "import", [](xmlNode* import) { KeepOnly(import, {}); });
}

struct FileClose {
  void operator()(std::FILE* file) const noexcept { std::fclose(file); }
};

}  // namespace

struct WsdlDocument::Held {
  XmlDocPtr doc;
  std::string base;
};

WsdlDocument::WsdlDocument(std::string location, DocumentFetcher http_fetch, std::size_t max_document_bytes)
    : location_(std::move(location)),
      http_fetch_(std::move(http_fetch)),
      max_document_bytes_(max_document_bytes) {}
WsdlDocument::~WsdlDocument() = default;
WsdlDocument::WsdlDocument(WsdlDocument&&) noexcept = default;
WsdlDocument& WsdlDocument::operator=(WsdlDocument&&) noexcept = default;

bool WsdlDocument::IsLoaded() const noexcept { return held_ != nullptr; }

void WsdlDocument::EnsureLoaded() {
  if (held_) return;
  std::string trimmed(TrimUrl(location_));
  XmlDocPtr doc = LoadDocument(location_, trimmed, http_fetch_, max_document_bytes_);
  KeepWhatLookupsRead(xmlDocGetRootElement(doc.get()));
  held_ = std::make_unique<Held>(Held{std::move(doc), std::move(trimmed)});
}

std::string WsdlDocument::OperationNamespace(std::string_view service, std::string_view port,
                                             std::string_view operation) {
  EnsureLoaded();
  const auto search = [&](const xmlNode* definitions) -> std::optional<std::string> {
    const xmlNode* found = FindBindingOperation(definitions, service, port, operation);
    const xmlNode* input = found ? FirstChild(found, kWsdlNamespace, "input") : nullptr;
    const xmlNode* body = input ? FirstChild(input, kSoapBindingNamespace, "body") : nullptr;
    std::string value = body ? Attribute(body, "namespace") : std::string();
    if (value.empty()) return std::nullopt;
    return value;
  };
  return SearchHeld(held_->doc.get(), held_->base, http_fetch_, max_document_bytes_, search)
      .value_or(std::string());
}

std::string WsdlDocument::TypesNamespace() {
  EnsureLoaded();
  const auto search = [&](const xmlNode* definitions) -> std::optional<std::string> {
    for (const xmlNode* types = definitions->children; types; types = types->next) {
      if (!IsElement(types, kWsdlNamespace, "types")) continue;
      for (const xmlNode* schema = types->children; schema; schema = schema->next) {
        if (!IsElement(schema, kXmlSchemaNamespace, "schema") ||
            !FirstChild(schema, kXmlSchemaNamespace, "complexType")) {
          continue;
        }
        std::string value = Attribute(schema, "targetNamespace");
        if (!value.empty()) return value;
      }
    }
    std::string value = Attribute(definitions, "targetNamespace");
    if (value.empty()) return std::nullopt;
    return value;
  };
  return SearchHeld(held_->doc.get(), held_->base, http_fetch_, max_document_bytes_, search)
      .value_or(std::string());
}

std::string WsdlDocument::SoapAction(std::string_view service, std::string_view port,
                                     std::string_view operation) {
  EnsureLoaded();
  const auto search = [&](const xmlNode* definitions) -> std::optional<std::string> {
    const xmlNode* found = FindBindingOperation(definitions, service, port, operation);
    const xmlNode* soap_operation = found ? FirstChild(found, kSoapBindingNamespace, "operation") : nullptr;
    std::string value = soap_operation ? Attribute(soap_operation, "soapAction") : std::string();
    if (value.empty()) return std::nullopt;
    return value;
  };
  return SearchHeld(held_->doc.get(), held_->base, http_fetch_, max_document_bytes_, search)
      .value_or(std::string());
}

std::optional<std::string> WsdlDocument::Endpoint(std::string_view service, std::string_view port) {
  EnsureLoaded();
  const auto search = [&](const xmlNode* definitions) -> std::optional<std::string> {
    const xmlNode* found = FindPort(definitions, NameScope(definitions), service, port, true);
    std::string value =
        found ? Attribute(FirstChild(found, kSoapBindingNamespace, "address"), "location") : std::string();
    if (value.empty()) return std::nullopt;
    return value;
  };
  return SearchHeld(held_->doc.get(), held_->base, http_fetch_, max_document_bytes_, search);
}

std::string ReadLocalDocument(const std::string& location, std::size_t max_bytes) {
  const auto shown = [&location] {
    std::error_code ignored;
    std::filesystem::path full = std::filesystem::absolute(location, ignored);
    return ignored ? location : full.lexically_normal().string();
  };
  const auto failure = [&shown](int error) {
    return Exception("Datei " + shown() + " kann nicht geöffnet werden. " +
                     std::generic_category().message(error));
  };
  const auto too_large = [&shown, max_bytes] {
    return Exception("Datei " + shown() + " ist zu groß: mehr als " + std::to_string(max_bytes) + " Bytes");
  };
  errno = 0;
  std::unique_ptr<std::FILE, FileClose> file(std::fopen(location.c_str(), "rb"));
  if (!file) throw failure(errno);
  std::string text;
  struct stat status {};
  if (fstat(fileno(file.get()), &status) == 0 && S_ISREG(status.st_mode)) {
    if (static_cast<std::uintmax_t>(status.st_size) > max_bytes) throw too_large();
    text.reserve(static_cast<std::size_t>(status.st_size));
  }
  // A file that grows while it is read, or a device without end, stops one byte past the bound.
  char chunk[8192];
  std::size_t read = 0;
  while (text.size() <= max_bytes &&
         (read = std::fread(chunk, 1, std::min(sizeof chunk, max_bytes + 1 - text.size()), file.get())) > 0) {
    text.append(chunk, read);
  }
  if (std::ferror(file.get())) throw failure(errno);
  if (text.size() > max_bytes) throw too_large();
  return text;
}

}  // namespace trovik::soap
