/*
 * Turns an operation of a port type and its arguments into a request body, posts it and decodes
 * the answer. Invoke drives the steps: BuildRequestFor loads the WSDL document when one is used
 * and builds the body, EndpointUrl and Action find where it goes, the transport exchanges it and
 * DecodeAnswer reads the result. What is looked up along the way stays in routes_, wsdl_endpoint_
 * and split_endpoint_ for later calls. The build has to come first, because its namespace lookup
 * loads the document and clears lookups that no longer hold. Scope guards keep cancellation and
 * the WSDL time bound right when calls nest or throw.
 */
#include "soap_client.h"

#include "envelope_reader.h"
#include "envelope_writer.h"
#include "errors.h"
#include "trace_text.h"

namespace trovik::soap {

namespace {

// Indices count from 0: with three operations, 0 to 2 pass and 3 throws, and a port type without
// operations rejects every index. RouteOf and the plain indexing further down do no check of their
// own and rely on this one having run.
const OperationInfo& OperationAt(const PortTypeInfo& port_type, std::size_t index) {
  if (index >= port_type.operations.size()) {
    throw ESOAPArgumentError("operation " + std::to_string(index) + " of " + port_type.name +
                             " does not exist; it has " + std::to_string(port_type.operations.size()));
  }
  return port_type.operations[index];
}

// A result as a record shows it: the text, or NAME=VALUE lines of a record's text and number fields.
std::string ResultText(const CallResult& result) {
  if (const auto* text = std::get_if<std::string>(&result)) return *text;
  // Held by reference, so the record stays owned by the result, which Invoke still has to return.
  const auto& record = std::get<std::unique_ptr<TRemotable>>(result);
  std::string out;
  if (!record) return out;
  // Fields of other kinds than text and number are left out. The line break goes before every
  // entry but the first, so a text A of "x" and a number B of 5 give "A=x", a line break and
  // "B=5", with none at the end.
  for (const auto& field : record->Fields()) {
    if (const auto* text = std::get_if<std::string*>(&field.ref)) {
      out.append(out.empty() ? "" : "\n").append(field.name).append("=").append(**text);
    } else if (const auto* number = std::get_if<std::int32_t*>(&field.ref)) {
      out.append(out.empty() ? "" : "\n").append(field.name).append("=").append(std::to_string(**number));
    }
  }
  return out;
}

}  // namespace

// wsdl_ calls this through the callback given in the constructor. Passing cancel_ lets Cancel
// reach a fetch as well as a POST. A failed fetch is reported and then rethrown, so recording does
// not change how the call fails.
std::string THTTPRIO::FetchWsdl(const std::string& location) {
  if (!OnExchange) {
    return FetchDocument(location, config_.transport, wait_hook_, WsdlDeadline(), nullptr, &cancel_);
  }
  ExchangeRecord record;
  record.kind = ExchangeKind::WsdlFetch;
  record.started = std::chrono::system_clock::now();
  record.operation = wsdl_operation_;
  std::string document;
  try {
    document = FetchDocument(location, config_.transport, wait_hook_, WsdlDeadline(), &record, &cancel_);
  } catch (const Exception& e) {
    record.outcome = ExchangeOutcome::Failure;
    record.outcome_text = MaskFailureText(e.Message());
    OnExchange(record);
    throw;
  }
  record.outcome = ExchangeOutcome::Result;
  OnExchange(record);
  return document;
}

// The members are built from config_, not from the parameter, which has been moved from by then;
// config_ must therefore stay declared ahead of wsdl_ and transport_. The callback captures this
// and the transport holds the address of cancel_, so the object has to stay where it was built.
THTTPRIO::THTTPRIO(RIOConfig config)
    : config_(std::move(config)),
      wsdl_(
          config_.wsdl_location, [this](const std::string& location) { return FetchWsdl(location); },
          config_.transport.max_answer_bytes),
      transport_(config_.transport) {
  transport_.SetCancelState(&cancel_);
}

// The destructor calls End, so the mark is also lifted when a call throws. Marks nest: Invoke and
// PlanRequest hold one while BuildRequestFor sets another, so Begin and End come in inner and
// outer pairs.
class THTTPRIO::CallUnderWay {
 public:
  explicit CallUnderWay(CancelState& cancel) : cancel_(cancel) { cancel_.Begin(); }
  ~CallUnderWay() { cancel_.End(); }
  CallUnderWay(const CallUnderWay&) = delete;
  CallUnderWay& operator=(const CallUnderWay&) = delete;

 private:
  CancelState& cancel_;
};

// Only the outermost round clears the deadline. In PlanRequest the count goes 0 to 1,
// BuildRequestFor takes it to 2 and back to 1, and the deadline of the first fetch still holds for
// the lookups that follow.
class THTTPRIO::WsdlRound {
 public:
  explicit WsdlRound(THTTPRIO& rio) : rio_(rio) {
    if (rio_.wsdl_rounds_++ == 0) rio_.wsdl_deadline_.reset();
  }
  ~WsdlRound() { --rio_.wsdl_rounds_; }
  WsdlRound(const WsdlRound&) = delete;
  WsdlRound& operator=(const WsdlRound&) = delete;

 private:
  THTTPRIO& rio_;
};

std::optional<Deadline> THTTPRIO::WsdlDeadline() {
  const long bound = config_.transport.transfer_timeout_seconds;
  if (bound <= 0) return std::nullopt;
  // Set once per round, so later fetches get what is left and not a fresh bound. With a bound of
  // 30 seconds, a fetch that starts 12 seconds after the first has 18 left.
  if (!wsdl_deadline_) wsdl_deadline_ = std::chrono::steady_clock::now() + std::chrono::seconds(bound);
  // Outside a call's round each fetch is one of its own.
  const std::optional<Deadline> deadline = wsdl_deadline_;
  if (wsdl_rounds_ == 0) wsdl_deadline_.reset();
  return deadline;
}

void THTTPRIO::SetCredentialPrompt(CredentialPrompt prompt) {
  // Read before the move below, after which the state of prompt is unspecified. Invoke uses the
  // flag to decide whether it needs copies.
  has_credential_prompt_ = static_cast<bool>(prompt);
  transport_.SetCredentialPrompt(std::move(prompt));
}

void THTTPRIO::SetWaitHook(WaitHook hook) {
  // Copied here for the WSDL fetches, which do not go through transport_, and then moved on to the
  // transport for the POST.
  wait_hook_ = hook;
  transport_.SetWaitHook(std::move(hook));
}

// A configured URL wins: with both set, the document is neither loaded nor asked for namespaces,
// actions or the endpoint.
bool THTTPRIO::UsesWsdl() const noexcept { return config_.url.empty() && !config_.wsdl_location.empty(); }

THTTPRIO::Route& THTTPRIO::RouteOf(const PortTypeInfo& port_type, std::size_t operation_index) {
  const bool from_wsdl = wsdl_.IsLoaded();
  // Port types are told apart by address, not by content. The endpoint is dropped together with
  // the routes since it was read from the same document. References handed out earlier into
  // routes_ or wsdl_endpoint_ do not survive this.
  if (routes_port_type_ != &port_type || routes_from_wsdl_ != from_wsdl) {
    routes_.assign(port_type.operations.size(), Route{});
    routes_port_type_ = &port_type;
    routes_from_wsdl_ = from_wsdl;
    wsdl_endpoint_.reset();
  }
  return routes_[operation_index];
}

const std::string& THTTPRIO::OperationNamespace(const PortTypeInfo& port_type, std::size_t operation_index) {
  const OperationInfo& operation = OperationAt(port_type, operation_index);
  // Fetched here on the first call, before anything is looked up in it.
  if (UsesWsdl()) wsdl_.EnsureLoaded();
  // Taken after EnsureLoaded, so that the load state RouteOf compares is already settled;
  // otherwise the load would discard the route at the next lookup.
  Route& route = RouteOf(port_type, operation_index);
  if (!route.operation_namespace) {
    std::string ns = config_.service_namespace;
    if (ns.empty() && UsesWsdl())
      ns = wsdl_.OperationNamespace(config_.service, config_.port, operation.name);
    // The order is configured namespace, then document, then contract. The optional marks the
    // lookup as done, so it is not repeated for this route.
    route.operation_namespace = ns.empty() ? port_type.namespace_uri : std::move(ns);
  }
  return *route.operation_namespace;
}

const std::string& THTTPRIO::TypesNamespace(const PortTypeInfo& port_type, std::size_t operation_index) {
  Route& route = RouteOf(port_type, operation_index);
  // An empty namespace is a valid answer here and is kept as well; only an optional without a
  // value means not looked up yet.
  if (!route.types_namespace) {
    route.types_namespace = !config_.service_namespace.empty() ? config_.service_namespace
                            : UsesWsdl()                       ? wsdl_.TypesNamespace()
                                                               : std::string();
  }
  return *route.types_namespace;
}

const std::string& THTTPRIO::Action(const PortTypeInfo& port_type, std::size_t operation_index) {
  const OperationInfo& operation = OperationAt(port_type, operation_index);
  Route& route = RouteOf(port_type, operation_index);
  if (!route.action) {
    std::string action;
    // A configured namespace "urn:a" and an operation "Get" give "urn:a/Get". Without one the
    // document is asked, and an empty answer falls through to the contract's action.
    if (!config_.service_namespace.empty()) {
      action = config_.service_namespace + "/" + std::string(operation.name);
    } else if (UsesWsdl()) {
      action = wsdl_.SoapAction(config_.service, config_.port, operation.name);
    }
    if (action.empty()) action = operation.action;
    route.action = std::move(action);
  }
  return *route.action;
}

const std::string& THTTPRIO::EndpointUrl() {
  if (!config_.url.empty()) return config_.url;
  if (config_.wsdl_location.empty()) throw MissingConfigurationError();
  if (!wsdl_endpoint_) {
    std::optional<std::string> found = wsdl_.Endpoint(config_.service, config_.port);
    // An endpoint that is present but empty counts as missing. Nothing is stored before the throw,
    // so the next call looks again.
    if (!found || found->empty()) {
      throw ESOAPHTTPException("URL-Endpunkt für Service/Port '" + config_.service + "'/'" + config_.port +
                               "' kann nicht von WSDL '" + config_.wsdl_location + "' gelesen werden");
    }
    wsdl_endpoint_ = std::move(found);
  }
  return *wsdl_endpoint_;
}

const Endpoint& THTTPRIO::EndpointOf(const std::string& url) {
  // Holds one URL at a time. Another URL overwrites the split parts in place, so a reference
  // returned earlier then shows the new endpoint.
  if (!split_endpoint_ || split_endpoint_->url != url) split_endpoint_ = SplitURL(url);
  return *split_endpoint_;
}

std::string THTTPRIO::BuildRequestFor(const PortTypeInfo& port_type, std::size_t operation_index,
                                      std::span<const ArgRef> args,
                                      std::vector<std::pair<std::size_t, std::size_t>>* password_ranges) {
  const CallUnderWay call(cancel_);
  const WsdlRound round(*this);
  // Set ahead of the lookups, since the first of them may fetch and FetchWsdl puts this name in
  // its record. OperationAt also checks the index before it is used unchecked below.
  wsdl_operation_ = OperationAt(port_type, operation_index).name;
  // A statement of its own, because the document must be loaded before TypesNamespace reads it,
  // and the evaluation order of function arguments is not fixed.
  const std::string& ns = OperationNamespace(port_type, operation_index);
  return BuildRequest(port_type.operations[operation_index], args, ns,
                      TypesNamespace(port_type, operation_index), password_ranges);
}

ServiceDescription THTTPRIO::DescribeService(const PortTypeInfo& port_type) {
  const CallUnderWay call(cancel_);
  const WsdlRound round(*this);
  ServiceDescription description{config_.service, config_.port, {}, {}};
  // The first operation stands for all: its lookup fetches the document, as a call's build does.
  description.service_namespace = OperationNamespace(port_type, 0);
  // Follows the namespace lookup, which loads the document and drops an endpoint kept from an
  // earlier state.
  description.endpoint = EndpointUrl();
  return description;
}

CallResult THTTPRIO::Invoke(const PortTypeInfo& port_type, std::size_t operation_index,
                            std::span<const ArgRef> args) {
  const CallUnderWay call(cancel_);
  std::optional<WsdlRound> round(std::in_place, *this);
  // 1. Build; on the first call this fetches the WSDL document. A recorded call learns where the
  // passwords stand as it builds, so that the record's masked copy needs no second reading.
  struct TakenRecord {
    std::unique_ptr<RecordStorage>& spare;
    std::unique_ptr<RecordStorage> storage;
    // Runs on every way out, exceptions included. A call made from a hook finds spare_record_
    // empty, makes its own storage and leaves that as the spare; the outer call then replaces it
    // with its own when it ends.
    ~TakenRecord() {
      if (storage) spare = std::move(storage);
    }
  } taken{spare_record_, {}};
  if (OnExchange) {
    taken.storage = spare_record_ ? std::move(spare_record_) : std::make_unique<RecordStorage>();
    taken.storage->record.Clear();
  }
  const std::string request = BuildRequestFor(port_type, operation_index, args,
                                              taken.storage ? &taken.storage->password_ranges : nullptr);
  const OperationInfo& operation = port_type.operations[operation_index];

  // 2. Endpoint and action, taken from the held document once and kept.
  const std::string* url = &EndpointUrl();
  const std::string* action = &Action(port_type, operation_index);
  const Endpoint* endpoint = &EndpointOf(*url);
  // A hook or a prompt may call again before the exchange is done, and that call may replace what these
  // point to: then the call goes on with copies.
  std::optional<std::string> action_copy;
  std::optional<Endpoint> endpoint_copy;
  // OnAfterExecute is not in this test because it runs after Post, when action and endpoint are no
  // longer needed. Without hooks or a prompt the pointers go straight to the kept values and
  // nothing is copied.
  if (OnBeforeExecute || wait_hook_ || has_credential_prompt_) {
    action = &action_copy.emplace(*action);
    endpoint = &endpoint_copy.emplace(*endpoint);
  }
  // The WSDL work of this call ends here; a hook that calls again starts a round of its own.
  round.reset();

  // 3. Request hook, on a copy: what it does to the text changes nothing on the wire.
  if (OnBeforeExecute) {
    std::string text = request;
    OnBeforeExecute(operation.name, text);
  }

  // 4-5. Exchange; the transport closes its connection after any failure.
  MemoryStream response;
  if (!taken.storage) {
    const Answer answer = transport_.Post(*endpoint, *action, request, response.Data());
    response.Seek(response.Size());
    response_content_type_ = answer.content_type;

    // 6. Response hook, then back to the start whatever the hook did.
    if (OnAfterExecute) OnAfterExecute(operation.name, response);
    response.Seek(0);
    // Data is read after the hook has run, so the decoder sees the bytes as the hook left them.
    return DecodeAnswer(answer, response.Data(), operation);
  }

  // The same, recorded: the record goes to OnExchange whatever the outcome.
  ExchangeRecord& record = taken.storage->record;
  const auto& password_ranges = taken.storage->password_ranges;
  record.started = std::chrono::system_clock::now();
  record.operation = operation.name;
  // The ranges are byte offsets into request as it was built, so they fit only this string and not
  // the copy the request hook may have changed.
  MaskAt(request, password_ranges, record.request_body);
  record.request_body_bytes = request.size();
  record.request_password_masked = !password_ranges.empty();
  try {
    const Answer answer = transport_.Post(*endpoint, *action, request, response.Data(), &record);
    response.Seek(response.Size());
    response_content_type_ = answer.content_type;
    if (OnAfterExecute) OnAfterExecute(operation.name, response);
    response.Seek(0);
    // Decoding stands inside the try block so that a fault or an unreadable answer found here is
    // recorded like a failed exchange.
    CallResult result = DecodeAnswer(answer, response.Data(), operation);
    record.outcome = ExchangeOutcome::Result;
    record.outcome_text = ResultText(result);
    OnExchange(record);
    return result;
  } catch (const ERemotableException& e) {
    record.outcome = ExchangeOutcome::Fault;
    record.outcome_text = MaskFailureText(e.Message());
    record.fault_code = e.FaultCode();
    record.fault_detail = MaskPasswords(e.FaultDetail());
    OnExchange(record);
    throw;
  } catch (const Exception& e) {
    record.outcome = ExchangeOutcome::Failure;
    record.outcome_text = MaskFailureText(e.Message());
    OnExchange(record);
    throw;
  }
}

// 7. Decode the bytes where they stand; only a multipart answer's envelope is taken out.
CallResult THTTPRIO::DecodeAnswer(const Answer& answer, const std::string& response,
                                  const OperationInfo& operation) {
  // An empty boundary means the answer is not multipart, and the whole response is the envelope.
  if (!answer.boundary.empty()) {
    return DecodeResponse(ExtractMultipartEnvelope(response, answer.boundary, answer.start), operation);
  }
  return DecodeResponse(response, operation);
}

THTTPRIO::PlannedRequest THTTPRIO::PlanRequest(const PortTypeInfo& port_type, std::size_t operation_index,
                                               std::span<const ArgRef> args) {
  const CallUnderWay call(cancel_);
  const WsdlRound round(*this);
  PlannedRequest planned;
  // The body comes first, as in Invoke, since building it loads the document that the URL and the
  // action are read from. The results are copied into planned, so later calls that replace the
  // kept values leave them alone.
  planned.body = BuildRequestFor(port_type, operation_index, args);
  planned.url = EndpointUrl();
  planned.soap_action = Action(port_type, operation_index);
  return planned;
}

}  // namespace trovik::soap
