#include "soap_client.h"

#include "envelope_reader.h"
#include "envelope_writer.h"
#include "errors.h"

namespace trovik::soap {

namespace {

const OperationInfo& OperationAt(const PortTypeInfo& port_type, std::size_t index) {
  if (index >= port_type.operations.size()) throw std::out_of_range("operation index out of range");
  return port_type.operations[index];
}

}  // namespace

THTTPRIO::THTTPRIO(RIOConfig config)
    : config_(std::move(config)),
      wsdl_(config_.wsdl_location,
            [settings = config_.transport](const std::string& location) {
              return FetchDocument(location, settings);
            }),
      transport_(config_.transport) {}

void THTTPRIO::SetCredentialPrompt(CredentialPrompt prompt) {
  transport_.SetCredentialPrompt(std::move(prompt));
}

std::string THTTPRIO::OperationNamespace(const PortTypeInfo& port_type, const OperationInfo& operation) {
  std::string ns;
  if (config_.url.empty() && !config_.wsdl_location.empty()) {
    ns = wsdl_.OperationNamespace(config_.service, config_.port, operation.name);
  }
  return ns.empty() ? port_type.namespace_uri : ns;
}

std::string THTTPRIO::BuildRequestFor(const PortTypeInfo& port_type, std::size_t operation_index,
                                      std::span<const ArgRef> args) {
  const OperationInfo& operation = OperationAt(port_type, operation_index);
  return BuildRequest(operation, args, OperationNamespace(port_type, operation));
}

CallResult THTTPRIO::Invoke(const PortTypeInfo& port_type, std::size_t operation_index,
                            std::span<const ArgRef> args) {
  const OperationInfo& operation = OperationAt(port_type, operation_index);

  // 1. Build; on the first call this fetches the WSDL document.
  const std::string request = BuildRequest(operation, args, OperationNamespace(port_type, operation));

  // 2. Endpoint and action.
  std::string url = config_.url;
  std::string action;
  if (!url.empty()) {
    action = InvRegistry().GetActionURIOfIndex(port_type.name, operation_index);
  } else if (config_.wsdl_location.empty()) {
    throw MissingConfigurationError();
  } else {
    auto endpoint = wsdl_.Endpoint(config_.service, config_.port);
    if (!endpoint || endpoint->empty()) {
      throw ESOAPHTTPException("URL-Endpunkt für Service/Port '" + config_.service + "'/'" + config_.port +
                               "' kann nicht von WSDL '" + config_.wsdl_location + "' gelesen werden");
    }
    url = *endpoint;
    action = wsdl_.SoapAction(config_.service, config_.port, operation.name);
    if (action.empty()) action = InvRegistry().GetActionURIOfIndex(port_type.name, operation_index);
  }
  const Endpoint endpoint = SplitURL(url);

  // 3. Request hook, on a copy: what it does to the text changes nothing on the wire.
  if (OnBeforeExecute) {
    std::string text = request;
    OnBeforeExecute(operation.name, text);
  }

  // 4-5. Exchange; the transport closes its connection after any failure.
  MemoryStream response;
  const Answer answer = transport_.Post(endpoint, action, request, response.Data());
  response.Seek(response.Size());

  // 6. Response hook, then back to the start whatever the hook did.
  if (OnAfterExecute) OnAfterExecute(operation.name, response);
  response.Seek(0);

  // 7. Decode.
  std::string body = response.ReadToEnd();
  if (!answer.boundary.empty()) body = ExtractMultipartEnvelope(body, answer.boundary);
  return DecodeResponse(body, operation);
}

std::string ExtractMultipartEnvelope(std::string_view body, std::string_view boundary) {
  const std::string delimiter = "--" + std::string(boundary);
  auto start = body.find(delimiter);
  if (start == std::string_view::npos) return std::string(body);
  start += delimiter.size();
  // The part's headers end at the first empty line.
  auto headers_end = body.find("\r\n\r\n", start);
  std::size_t content = headers_end == std::string_view::npos ? std::string_view::npos : headers_end + 4;
  if (content == std::string_view::npos) {
    headers_end = body.find("\n\n", start);
    if (headers_end == std::string_view::npos) return {};
    content = headers_end + 2;
  }
  auto end = body.find(delimiter, content);
  std::string_view part =
      body.substr(content, end == std::string_view::npos ? std::string_view::npos : end - content);
  // The line end before the next delimiter belongs to the delimiter.
  if (part.ends_with("\r\n")) {
    part.remove_suffix(2);
  } else if (part.ends_with("\n")) {
    part.remove_suffix(1);
  }
  return std::string(part);
}

}  // namespace trovik::soap
