#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "curl_transport.h"
#include "invoker.h"
#include "memory_stream.h"
#include "multipart.h"
#include "remotable.h"
#include "wsdl.h"

namespace trovik::soap {

// The fixed properties of the SOAP client component. The gateway's own values (service, port, WSDL
// location) are the contract's: service::DefaultRIOConfig() holds them.
struct RIOConfig {
  std::string wsdl_location;
  std::string service;
  std::string port;
  // The endpoint; empty, it comes from the WSDL document.
  std::string url;
  // The service namespace the gateway speaks, when it is not the one its WSDL document gives: the
  // operations' namespace, the records' types and every SOAP action ("NAMESPACE/Operation") are then
  // taken from it rather than from the document. Empty: from the document, and where the document
  // says nothing, from the contract.
  std::string service_namespace;
  TransportSettings transport;
};

// What the WSDL document tells of the service and port the component is set to: where a call posts and
// the namespace it speaks.
struct ServiceDescription {
  std::string service;
  std::string port;
  std::string endpoint;
  std::string service_namespace;
};

// The SOAP client component: one call in the order build, endpoint and action, request hook,
// exchange, response hook, decode. Holds the WSDL document once fetched and one connection.
class THTTPRIO final : public Invoker {
 public:
  // Receives the request body as it will be posted; a change to the text is discarded.
  using BeforeExecuteEvent = std::function<void(std::string_view method_name, std::string& soap_request)>;
  // Receives the response stream positioned at its end; it is rewound afterwards, whatever the hook did.
  using AfterExecuteEvent = std::function<void(std::string_view method_name, MemoryStream& soap_response)>;

  explicit THTTPRIO(RIOConfig config);

  // Receives every exchange once it is over (each WSDL document fetched over http, each POST), failed
  // ones included, with passwords masked. Unset, nothing is recorded. The record lives for the call of
  // the event only (the component reuses its storage): what is kept is copied.
  using ExchangeEvent = std::function<void(const ExchangeRecord& record)>;

  BeforeExecuteEvent OnBeforeExecute;
  AfterExecuteEvent OnAfterExecute;
  ExchangeEvent OnExchange;
  void SetCredentialPrompt(CredentialPrompt prompt);
  // Called while the WSDL fetch or the exchange waits for the network.
  void SetWaitHook(WaitHook hook);
  // Ends the call under way (its WSDL fetch or its exchange) soon after, closing its connection; the call
  // fails with ECallCancelled, and the next call starts afresh. May be called from any thread, and from
  // the wait hook; without a call under way it does nothing. True when there was a call to cancel.
  bool Cancel() noexcept { return cancel_.Cancel(); }

  CallResult Invoke(const PortTypeInfo& port_type, std::size_t operation_index,
                    std::span<const ArgRef> args) override;

  // The request body a call would post, built as the call builds it (this may fetch the WSDL document).
  // An operation index outside the port type fails with ESOAPArgumentError, here and in Invoke. Where
  // password_ranges is given, it receives where each password element's content stands in the body.
  std::string BuildRequestFor(const PortTypeInfo& port_type, std::size_t operation_index,
                              std::span<const ArgRef> args,
                              std::vector<std::pair<std::size_t, std::size_t>>* password_ranges = nullptr);

  // Fetches the WSDL document unless held, as a call does and within one call's bound, and tells the
  // endpoint and namespace a call of the port type would use; fails as that call would when the
  // document does not load or names no endpoint for the service and port.
  ServiceDescription DescribeService(const PortTypeInfo& port_type);

  // What a call would post, found as the call finds it (this may fetch the WSDL document); nothing is
  // posted.
  struct PlannedRequest {
    std::string url;
    std::string soap_action;
    std::string body;
  };
  PlannedRequest PlanRequest(const PortTypeInfo& port_type, std::size_t operation_index,
                             std::span<const ArgRef> args);

  const RIOConfig& Config() const noexcept { return config_; }
  bool IsConnected() const noexcept { return transport_.IsOpen(); }
  bool IsWsdlLoaded() const noexcept { return wsdl_.IsLoaded(); }
  // The Content-Type of the last call's answer, set before the response hook runs; empty when the
  // answer carried none.
  const std::string& ResponseContentType() const noexcept { return response_content_type_; }

 private:
  // What the held WSDL document says about one operation, looked up once: the document never changes
  // while it is held. Empty until looked up.
  struct Route {
    std::optional<std::string> operation_namespace;
    std::optional<std::string> types_namespace;
    std::optional<std::string> action;
  };

  // Forgets the lookups when the document they were read from is not held (any more), or when a
  // call names another port type than the lookups were made for.
  Route& RouteOf(const PortTypeInfo& port_type, std::size_t operation_index);
  bool UsesWsdl() const noexcept;
  const std::string& OperationNamespace(const PortTypeInfo& port_type, std::size_t operation_index);
  const std::string& Action(const PortTypeInfo& port_type, std::size_t operation_index);
  // The namespace the WSDL document types records in; empty without a document, or when it names none.
  const std::string& TypesNamespace(const PortTypeInfo& port_type, std::size_t operation_index);
  // The configured endpoint, else the one the WSDL document gives, looked up once.
  const std::string& EndpointUrl();
  const Endpoint& EndpointOf(const std::string& url);
  std::string FetchWsdl(const std::string& location);
  CallResult DecodeAnswer(const Answer& answer, const std::string& response, const OperationInfo& operation);
  // The deadline of the WSDL fetches of the call under way: set by its first fetch, one transfer bound
  // later; nullopt without a bound.
  std::optional<Deadline> WsdlDeadline();

  // Marks the WSDL work of one call (its build, endpoint and action): every fetch in it, the document
  // and whatever its lookups import, shares one transfer bound.
  class WsdlRound;
  // Marks a call under way for Cancel, from any of the public calls that may reach the network.
  class CallUnderWay;

  RIOConfig config_;
  // Before the transport, which holds its address.
  CancelState cancel_;
  WsdlDocument wsdl_;
  CurlTransport transport_;
  WaitHook wait_hook_;
  bool has_credential_prompt_ = false;
  std::string response_content_type_;
  // The record of the last recorded call and where its passwords stood, kept for the next one so that
  // recording reuses their storage; taken by the call under way (one that starts meanwhile makes its
  // own).
  struct RecordStorage {
    ExchangeRecord record;
    std::vector<std::pair<std::size_t, std::size_t>> password_ranges;
  };
  std::unique_ptr<RecordStorage> spare_record_;

  const PortTypeInfo* routes_port_type_ = nullptr;
  bool routes_from_wsdl_ = false;
  std::vector<Route> routes_;
  std::optional<std::string> wsdl_endpoint_;
  // The endpoint split once per distinct URL.
  std::optional<Endpoint> split_endpoint_;
  // The operation of the call whose WSDL work is under way, for the records of its fetches.
  std::string_view wsdl_operation_;
  int wsdl_rounds_ = 0;
  std::optional<Deadline> wsdl_deadline_;
};

}  // namespace trovik::soap
