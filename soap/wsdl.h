#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace trovik::soap {

// Loads the text at a location; throws an Exception whose message is the cause (status message, library
// failure, ...).
using DocumentFetcher = std::function<std::string(const std::string& location)>;

// The gateway's WSDL document: fetched on first need, held for the owner's life, never refreshed.
class WsdlDocument {
 public:
  // An http or https location goes to http_fetch; any other is read as a local file.
  WsdlDocument(std::string location, DocumentFetcher http_fetch);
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
  // The location of the first matching port's SOAP 1.1 address.
  std::optional<std::string> Endpoint(std::string_view service, std::string_view port);

 private:
  struct Held;

  std::string location_;
  DocumentFetcher http_fetch_;
  std::unique_ptr<Held> held_;
};

// Reads a location that is not http(s) as a local file; throws Exception
// "Datei %s kann nicht geöffnet werden. %s" with the full path and the system's error text.
std::string ReadLocalDocument(const std::string& location);

}  // namespace trovik::soap
