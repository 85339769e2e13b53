#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace trovik::soap {

// The size bound of every document read from outside unless configured otherwise: the WSDL document,
// each document it imports and all that one lookup imports together. Parsing a document of this size
// stays well below 1 GiB and a second whatever its markup, and below libxml2's own 10,000,000-byte
// lookahead and text limits.
inline constexpr std::size_t kDefaultMaxDocumentBytes = std::size_t{8} << 20;

// Loads the text at a location; throws an Exception whose message is the cause (status message, library
// failure, ...).
using DocumentFetcher = std::function<std::string(const std::string& location)>;

// The gateway's WSDL document: fetched on first need, held for the owner's life, never refreshed.
class WsdlDocument {
 public:
  // An http or https location goes to http_fetch; any other is read as a local file. A document longer
  // than max_document_bytes is refused, and so are imports that one lookup would read beyond it in all.
  WsdlDocument(std::string location, DocumentFetcher http_fetch,
               std::size_t max_document_bytes = kDefaultMaxDocumentBytes);
  ~WsdlDocument();
  WsdlDocument(const WsdlDocument&) = delete;
  WsdlDocument& operator=(const WsdlDocument&) = delete;
  WsdlDocument(WsdlDocument&&) noexcept;
  WsdlDocument& operator=(WsdlDocument&&) noexcept;

  const std::string& Location() const noexcept { return location_; }
  bool IsLoaded() const noexcept;

  // Fetches and parses unless held; a failure keeps nothing and throws Exception
  // "WSDL-Datei/-Ort kann nicht geladen werden: %s.  Fehler [%s]".
  void EnsureLoaded();

  // Each lookup makes sure the document is held first, goes on into the imported documents when the held
  // one yields nothing, and throws "Schnittstelle nicht unterstützt" when the held root is not a WSDL
  // definitions element.

  // The namespace of the operation's SOAP input body; empty when the path ends early.
  std::string OperationNamespace(std::string_view service, std::string_view port, std::string_view operation);
  // The soapAction of the operation's SOAP binding operation; empty when there is none.
  std::string SoapAction(std::string_view service, std::string_view port, std::string_view operation);
  // The namespace the document defines its types in: the target namespace of the first schema of its
  // types that defines a complex type, else the document's own; empty when it names none.
  std::string TypesNamespace();
  // The location of the first matching port's SOAP 1.1 address.
  std::optional<std::string> Endpoint(std::string_view service, std::string_view port);

 private:
  struct Held;

  std::string location_;
  DocumentFetcher http_fetch_;
  std::size_t max_document_bytes_;
  std::unique_ptr<Held> held_;
};

// Reads a location that is not http(s) as a local file; throws Exception
// "Datei %s kann nicht geöffnet werden. %s" with the full path and the system's error text, or
// "Datei %s ist zu groß: mehr als %d Bytes" before reading more than max_bytes + 1 bytes.
std::string ReadLocalDocument(const std::string& location, std::size_t max_bytes = kDefaultMaxDocumentBytes);

}  // namespace trovik::soap
