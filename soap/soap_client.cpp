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
            [this](const std::string& location) {
              return FetchDocument(location, config_.transport, wait_hook_);
            }),
      transport_(config_.transport) {}

void THTTPRIO::SetCredentialPrompt(CredentialPrompt prompt) {
  transport_.SetCredentialPrompt(std::move(prompt));
}

void THTTPRIO::SetWaitHook(WaitHook hook) {
  wait_hook_ = hook;
  transport_.SetWaitHook(std::move(hook));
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
  if (!answer.boundary.empty()) body = ExtractMultipartEnvelope(body, answer.boundary, answer.start);
  return DecodeResponse(body, operation);
}

}  // namespace trovik::soap
