/*
 * Keeps the service contract in two linked tables and answers lookups from them. The record
 * classes form a compile-time array, with requests in the first half and the matching responses at
 * the same place in the second. The operation table is built on the first call that needs it, and
 * its wrapped entries point into that array. Callers get views and pointers into these tables, not
 * copies, so the tables must not change once built.
 */
#include "contract.h"

#include <algorithm>
#include <array>

#include "records.h"

namespace trovik::service {

// The namespace is taken as it stands, so one that already ends in a slash gives two in a row.
std::string ActionURI(std::string_view operation) {
  return std::string(ServiceNamespace()) + "/" + std::string(operation);
}

namespace {

using soap::OperationInfo;
using soap::OperationStyle;
using soap::ParamInfo;
using soap::RecordClass;
using soap::ValueType;

// The address of an instance of this template is a constant expression, which lets the record
// tables hold a factory for each class and still be constexpr.
template <class R>
std::unique_ptr<soap::TRemotable> Make() {
  return std::make_unique<R>();
}

// One name yields two neighbouring entries: SendMMS gives "SendMMS" with Make<SendMMS>, then
// "SendMMSResponse" with Make<SendMMSResponse>. The wire name is the class name turned into text,
// so renaming a class changes the contract.
#define TROVIK_RECORD_PAIR(Name)                                           \
  RecordClass{#Name, TROVIK_SERVICE_NAMESPACE, &Make<Name>}, RecordClass { \
#Name "Response", TROVIK_SERVICE_NAMESPACE, &Make < Name##Response>    \
  }

// The record tables are constants, made before any code runs: other files' globals may look up the
// contract while they are made, before this file's own dynamic initialisation.

// Pairs of request and response classes, requests in contract order.
constexpr std::array<RecordClass, 38> kRecordPairs = {
    TROVIK_RECORD_PAIR(SendSimpleSMS2),   TROVIK_RECORD_PAIR(SendSimpleSMS3),
    TROVIK_RECORD_PAIR(SendSimpleSMS4),   TROVIK_RECORD_PAIR(SendText2),
    TROVIK_RECORD_PAIR(SendSMS2),         TROVIK_RECORD_PAIR(SendBinURL),
    TROVIK_RECORD_PAIR(SendBinData),      TROVIK_RECORD_PAIR(SendBinData2),
    TROVIK_RECORD_PAIR(SendUDH),          TROVIK_RECORD_PAIR(WapPush),
    TROVIK_RECORD_PAIR(SendMMS),          TROVIK_RECORD_PAIR(QueryBalance),
    TROVIK_RECORD_PAIR(RecivedSMS),       TROVIK_RECORD_PAIR(GetRecivedSMS),
    TROVIK_RECORD_PAIR(GetNewRecivedSMS), TROVIK_RECORD_PAIR(GetJobs),
    TROVIK_RECORD_PAIR(GetJobs1),         TROVIK_RECORD_PAIR(GetGetJobsWithStatusResult),
    TROVIK_RECORD_PAIR(StornoOpenJob),
};

#undef TROVIK_RECORD_PAIR

// Requests first, then responses, as RecordClasses() promises.
constexpr std::array<RecordClass, 38> SortRecordClasses() {
  // Entry i of the pairs goes to i and its response to 19 + i: i = 0 moves 0 and 1 to 0 and 19, i
  // = 18 moves 36 and 37 to 18 and 37. Wrapped relies on this distance, so a new pair means
  // changing each 19 and 38 together.
  std::array<RecordClass, 38> sorted{};
  for (std::size_t i = 0; i < 19; ++i) {
    sorted[i] = kRecordPairs[2 * i];
    sorted[19 + i] = kRecordPairs[2 * i + 1];
  }
  return sorted;
}
// Static storage gives these entries fixed addresses, which the operation table keeps as pointers.
constexpr std::array<RecordClass, 38> kRecordClasses = SortRecordClasses();

// Looks the name up among the requests and takes the response 19 places on: SendText2 is found at
// 3, its response at 22. A name without a request class would leave both pointers null, so each
// name given here must also be in kRecordPairs.
OperationInfo Wrapped(std::string_view name) {
  OperationInfo op{name, OperationStyle::Wrapped, {}, nullptr, nullptr, ActionURI(name)};
  for (std::size_t i = 0; i < 19; ++i) {
    if (kRecordClasses[i].name == name) {
      op.request = &kRecordClasses[i];
      op.response = &kRecordClasses[19 + i];
    }
  }
  // Has to follow the loop, because it copies the request pointer found there. The whole record
  // counts as a single parameter, named like the message part in the WSDL.
  op.params = {{"parameters", ValueType::Record, op.request}};
  return op;
}

// There are no record classes here, so both pointers stay null and the inputs are described by
// params alone. Their order is the order of the parts in the WSDL message.
OperationInfo Plain(std::string_view name, std::vector<ParamInfo> params) {
  return OperationInfo{name, OperationStyle::Plain, std::move(params), nullptr, nullptr, ActionURI(name)};
}

constexpr ValueType kS = ValueType::String;

// A static inside the function is initialised on first use, once even with several threads, so
// globals of other files can call this during their own construction. The vector is const and
// never reallocates, which keeps pointers to its elements valid.
const std::vector<OperationInfo>& OperationTable() {
  // Types are set per operation, not per parameter name: SmsTyp is a string in SendText but an
  // integer in SendSMS. The order of the entries is also the order in the generated WSDL.
  static const std::vector<OperationInfo> table = {
      Wrapped("SendSimpleSMS2"),
      Wrapped("SendSimpleSMS3"),
      Wrapped("SendSimpleSMS4"),
      Plain("SendSimpleSMS", {{"User", kS}, {"Password", kS}, {"Recipient", kS}, {"SMSText", kS}}),
      Plain("SendText", {{"User", kS},
                         {"Password", kS},
                         {"Caption", kS},
                         {"Sender", kS},
                         {"Recipient", kS},
                         {"SMSText", kS},
                         {"SmsTyp", kS},
                         {"SendDate", kS}}),
      Wrapped("SendText2"),
      Plain("SendSMS", {{"User", kS},
                        {"Password", kS},
                        {"Caption", kS},
                        {"Sender", kS},
                        {"Recipient", ValueType::StringArray},
                        {"SMSText", kS},
                        {"SmsTyp", ValueType::Integer},
                        {"SendDate", ValueType::DateTime}}),
      Wrapped("SendSMS2"),
      Plain("TROVIK", {{"serial", kS},
                       {"password", kS},
                       {"caption", kS},
                       {"Msg", kS},
                       {"Sender", kS},
                       {"bRecipient", ValueType::ByteArray},
                       {"SendDate", ValueType::DateTime},
                       {"SmsTyp", ValueType::Integer}}),
      Wrapped("SendBinURL"),
      Wrapped("SendBinData"),
      Wrapped("SendBinData2"),
      Wrapped("SendUDH"),
      Wrapped("WapPush"),
      Wrapped("SendMMS"),
      Wrapped("QueryBalance"),
      Plain("QueryBalance2", {{"User", kS}, {"Password", kS}}),
      Plain("RecivedSMS2", {{"User", kS}, {"Password", kS}, {"strLastDate", kS}}),
      Wrapped("RecivedSMS"),
      Plain("GetRecivedSMS2", {{"User", kS}, {"Password", kS}, {"SearchDate", kS}}),
      Wrapped("GetRecivedSMS"),
      Plain("GetNewRecivedSMS2", {{"User", kS}, {"Password", kS}}),
      Wrapped("GetNewRecivedSMS"),
      Wrapped("GetJobs"),
      Wrapped("GetJobs1"),
      Wrapped("GetGetJobsWithStatusResult"),
      Wrapped("StornoOpenJob"),
  };
  return table;
}

}  // namespace

// The same build setting fills the record table, so records and action URIs agree on the
// namespace.
std::string_view ServiceNamespace() { return TROVIK_SERVICE_NAMESPACE; }

std::string_view DefaultWsdlLocation() { return TROVIK_WSDL_URL; }

std::span<const OperationInfo> Operations() { return OperationTable(); }

// Compares whole names, case included, so SendSMS does not find SendSMS2. An unknown name gives
// null, which callers must check; otherwise the pointer refers to the table's own entry.
const OperationInfo* FindOperation(std::string_view name) {
  const auto& table = OperationTable();
  auto found = std::find_if(table.begin(), table.end(), [&](const auto& op) { return op.name == name; });
  return found == table.end() ? nullptr : &*found;
}

std::span<const RecordClass> RecordClasses() { return kRecordClasses; }

// Calling Operations() here completes the operation table before the port type, so at exit the
// port type is destroyed first.
const soap::PortTypeInfo& SendSoapPortType() {
  static const soap::PortTypeInfo port_type{std::string(kSendSoapName), std::string(ServiceNamespace()),
                                            Operations()};
  return port_type;
}

}  // namespace trovik::service
