#include "service/send_soap_proxy.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "service/contract.h"
#include "service/records.h"
#include "soap/errors.h"

namespace trovik::service {
namespace {

template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

std::string Render(const soap::ArgRef& arg);

std::string RenderRecord(const soap::TRemotable& record) {
  std::string text = std::string(record.ClassName()) + "{";
  bool first = true;
  for (const auto& [name, value] : record.FieldArgs()) {
    text += (first ? "" : " ") + std::string(name) + "=" + Render(value);
    first = false;
  }
  return text + "}";
}

// Each kind of value rendered with its kind, so that a value passed as another kind shows.
std::string Render(const soap::ArgRef& arg) {
  return std::visit(
      Overload{
          [](const std::string* s) { return "s:" + *s; },
          [](const std::int32_t* i) { return "i:" + std::to_string(*i); },
          [](const soap::TXSDateTime* d) { return d == nullptr ? std::string("d:nil") : "d:" + d->Text(); },
          [](const soap::TByteDynArray* b) { return "b:" + std::string(b->begin(), b->end()); },
          [](const soap::ArrayOfString* a) {
            std::string text = "a:[";
            for (std::size_t i = 0; i < a->size(); ++i) text += (i ? "," : "") + (*a)[i];
            return text + "]";
          },
          [](const soap::TRemotable* r) {
            return r == nullptr ? std::string("r:nil") : "r:" + RenderRecord(*r);
          }},
      arg);
}

// Records what the proxy asks for and answers "result of <operation>", as a string or in the
// operation's own response record.
class RecordingInvoker final : public soap::Invoker {
 public:
  soap::CallResult Invoke(const soap::PortTypeInfo& port_type, std::size_t operation_index,
                          std::span<const soap::ArgRef> args) override {
    const soap::OperationInfo& operation = port_type.operations[operation_index];
    operation_ = std::string(operation.name);
    args_.clear();
    records_.clear();
    for (const auto& arg : args) {
      args_.push_back(Render(arg));
      if (const auto* record = std::get_if<const soap::TRemotable*>(&arg)) records_.push_back(*record);
    }
    const std::string result = "result of " + operation_;
    if (operation.style == soap::OperationStyle::Plain) return result;
    auto response = operation.response->create();
    *std::get<std::string*>(response->Fields().at(0).ref) = result;
    return response;
  }

  std::string operation_;
  std::vector<std::string> args_;
  std::vector<const soap::TRemotable*> records_;
};

// Gives every field of a request record a value of its own: "<field>-v" for strings, the field's
// position plus 100 for integers, and so on.
template <class Request>
std::unique_ptr<Request> FilledRequest() {
  auto request = std::make_unique<Request>();
  std::int32_t position = 100;
  for (const auto& field : request->Fields()) {
    const std::string value = std::string(field.name) + "-v";
    std::visit(Overload{[&](std::string* s) { *s = value; }, [&](std::int32_t* i) { *i = position; },
                        [&](std::unique_ptr<soap::TXSDateTime>* d) {
                          *d = std::make_unique<soap::TXSDateTime>();
                          (*d)->SetText("2004-05-06T07:08:09Z");
                        },
                        [&](soap::TByteDynArray* b) { b->assign(value.begin(), value.end()); },
                        [&](soap::ArrayOfString* a) {
                          *a = {value + "1", value + "2"};
                        }},
               field.ref);
    ++position;
  }
  return request;
}

struct ProxyCase {
  std::string operation;
  std::vector<std::string> args;  // empty for a wrapped operation: its one record is checked instead
  // Makes the call; returns the result as the caller receives it (a response record's Result field).
  std::function<std::string(SendSoap&, RecordingInvoker&)> call;
};

template <class Request, class Response>
ProxyCase Wrapped(std::string operation, std::unique_ptr<Response> (SendSoap::*method)(const Request*),
                  std::string Response::*result) {
  return {operation, {}, [=](SendSoap& proxy, RecordingInvoker& rio) -> std::string {
            auto request = FilledRequest<Request>();
            std::unique_ptr<Response> response = (proxy.*method)(request.get());
            // The record itself is handed on, not a copy, and it is the only argument.
            EXPECT_EQ(rio.records_, std::vector<const soap::TRemotable*>{request.get()}) << operation;
            EXPECT_EQ(rio.args_, std::vector<std::string>{"r:" + RenderRecord(*request)}) << operation;
            if (response == nullptr) return "no record";
            return response.get()->*result;
          }};
}

std::vector<ProxyCase> AllOperations() {
  soap::TXSDateTime date;
  date.SetText("2004-05-06T07:08:09.123+02:00");
  return {
      Wrapped("SendSimpleSMS2", &SendSoap::SendSimpleSMS2, &SendSimpleSMS2Response::SendSimpleSMS2Result),
      Wrapped("SendSimpleSMS3", &SendSoap::SendSimpleSMS3, &SendSimpleSMS3Response::SendSimpleSMS3Result),
      Wrapped("SendSimpleSMS4", &SendSoap::SendSimpleSMS4, &SendSimpleSMS4Response::SendSimpleSMS4Result),
      {"SendSimpleSMS",
       {"s:u", "s:p", "s:0170", "s:text"},
       [](SendSoap& proxy, RecordingInvoker&) { return proxy.SendSimpleSMS("u", "p", "0170", "text"); }},
      {"SendText",
       {"s:u", "s:p", "s:caption", "s:sender", "s:0170", "s:text", "s:2", "s:21.12.2006"},
       [](SendSoap& proxy, RecordingInvoker&) {
         return proxy.SendText("u", "p", "caption", "sender", "0170", "text", "2", "21.12.2006");
       }},
      Wrapped("SendText2", &SendSoap::SendText2, &SendText2Response::SendText2Result),
      {"SendSMS",
       {"s:u", "s:p", "s:caption", "s:sender", "a:[0170,0171]", "s:text", "i:-7",
        "d:2004-05-06T07:08:09.123+02:00"},
       [date](SendSoap& proxy, RecordingInvoker&) {
         return proxy.SendSMS("u", "p", "caption", "sender", {"0170", "0171"}, "text", -7, &date);
       }},
      {"SendSMS",
       {"s:u", "s:p", "s:c", "s:s", "a:[]", "s:t", "i:0", "d:nil"},
       [](SendSoap& proxy, RecordingInvoker&) {
         return proxy.SendSMS("u", "p", "c", "s", {}, "t", 0, nullptr);
       }},
      Wrapped("SendSMS2", &SendSoap::SendSMS2, &SendSMS2Response::SendSMS2Result),
      {"TROVIK",
       {"s:serial", "s:pw", "s:caption", "s:msg", "s:sender", "b:\x01\x02", "d:2004-05-06T07:08:09.123+02:00",
        "i:2147483647"},
       [date](SendSoap& proxy, RecordingInvoker&) {
         return proxy.TROVIK("serial", "pw", "caption", "msg", "sender", {1, 2}, &date, 2147483647);
       }},
      Wrapped("SendBinURL", &SendSoap::SendBinURL, &SendBinURLResponse::SendBinURLResult),
      Wrapped("SendBinData", &SendSoap::SendBinData, &SendBinDataResponse::SendBinDataResult),
      Wrapped("SendBinData2", &SendSoap::SendBinData2, &SendBinData2Response::SendBinData2Result),
      Wrapped("SendUDH", &SendSoap::SendUDH, &SendUDHResponse::SendUDHResult),
      Wrapped("WapPush", &SendSoap::WapPush, &WapPushResponse::WapPushResult),
      Wrapped("SendMMS", &SendSoap::SendMMS, &SendMMSResponse::SendMMSResult),
      Wrapped("QueryBalance", &SendSoap::QueryBalance, &QueryBalanceResponse::QueryBalanceResult),
      {"QueryBalance2",
       {"s:u", "s:p"},
       [](SendSoap& proxy, RecordingInvoker&) { return proxy.QueryBalance2("u", "p"); }},
      {"RecivedSMS2",
       {"s:u", "s:p", "s:last"},
       [](SendSoap& proxy, RecordingInvoker&) { return proxy.RecivedSMS2("u", "p", "last"); }},
      Wrapped("RecivedSMS", &SendSoap::RecivedSMS, &RecivedSMSResponse::RecivedSMSResult),
      {"GetRecivedSMS2",
       {"s:u", "s:p", "s:search"},
       [](SendSoap& proxy, RecordingInvoker&) { return proxy.GetRecivedSMS2("u", "p", "search"); }},
      Wrapped("GetRecivedSMS", &SendSoap::GetRecivedSMS, &GetRecivedSMSResponse::GetRecivedSMSResult),
      {"GetNewRecivedSMS2",
       {"s:u", "s:p"},
       [](SendSoap& proxy, RecordingInvoker&) { return proxy.GetNewRecivedSMS2("u", "p"); }},
      Wrapped("GetNewRecivedSMS", &SendSoap::GetNewRecivedSMS,
              &GetNewRecivedSMSResponse::GetNewRecivedSMSResult),
      Wrapped("GetJobs", &SendSoap::GetJobs, &GetJobsResponse::GetJobsResult),
      Wrapped("GetJobs1", &SendSoap::GetJobs1, &GetJobs1Response::GetJobs1Result),
      Wrapped("GetGetJobsWithStatusResult", &SendSoap::GetGetJobsWithStatusResult,
              &GetGetJobsWithStatusResultResponse::GetGetJobsWithStatusResultResult),
      Wrapped("StornoOpenJob", &SendSoap::StornoOpenJob, &StornoOpenJobResponse::StornoOpenJobResult),
  };
}

TEST(SendSoapProxy, EveryMethodCallsItsOwnOperationWithItsArgumentsAndReturnsTheResult) {
  RecordingInvoker rio;
  auto proxy = GetSendSoap(rio);
  std::vector<std::string> called;
  for (const auto& c : AllOperations()) {
    rio.operation_.clear();
    const std::string result = c.call(*proxy, rio);
    EXPECT_EQ(rio.operation_, c.operation);
    if (!c.args.empty()) {
      EXPECT_EQ(rio.args_, c.args) << c.operation;
    }
    EXPECT_EQ(result, "result of " + c.operation) << c.operation;
    if (called.empty() || called.back() != c.operation) called.push_back(c.operation);
  }
  // Every operation of the contract, each once, in contract order.
  std::vector<std::string> contract;
  for (const auto& op : Operations()) contract.emplace_back(op.name);
  EXPECT_EQ(called, contract);
}

// Answers every call with what it is given, whatever the operation.
class FixedInvoker final : public soap::Invoker {
 public:
  explicit FixedInvoker(std::function<soap::CallResult()> make) : make_(std::move(make)) {}
  soap::CallResult Invoke(const soap::PortTypeInfo&, std::size_t, std::span<const soap::ArgRef>) override {
    return make_();
  }

 private:
  std::function<soap::CallResult()> make_;
};

TEST(SendSoapProxy, AResultOfTheWrongKindIsAConversionFailure) {
  struct Row {
    const char* name;
    std::function<soap::CallResult()> answer;
    std::function<void(SendSoap&)> call;
    std::string message;
  };
  const GetJobs request;
  const Row rows[] = {
      {"record where a string is due", [] { return std::make_unique<QueryBalanceResponse>(); },
       [](SendSoap& p) { p.QueryBalance2("u", "p"); },
       "the result of QueryBalance2 is a record where a string is due"},
      {"no record where a string is due", [] { return std::unique_ptr<soap::TRemotable>(); },
       [](SendSoap& p) { p.SendSimpleSMS("u", "p", "r", "t"); },
       "the result of SendSimpleSMS is a record where a string is due"},
      {"string where a record is due", [] { return std::string("12"); },
       [&](SendSoap& p) { p.GetJobs(&request); }, "the result of GetJobs is a string where a record is due"},
      {"record of another class", [] { return std::make_unique<GetJobs1Response>(); },
       [&](SendSoap& p) { p.GetJobs(&request); },
       "the result of GetJobs is a record of class GetJobs1Response where a GetJobsResponse is due"},
      {"request record as the answer", [] { return std::make_unique<GetJobs>(); },
       [&](SendSoap& p) { p.GetJobs(&request); },
       "the result of GetJobs is a record of class GetJobs where a GetJobsResponse is due"},
  };
  for (const auto& row : rows) {
    FixedInvoker rio(row.answer);
    auto proxy = GetSendSoap(rio);
    try {
      row.call(*proxy);
      ADD_FAILURE() << row.name << ": no failure";
    } catch (const soap::ESOAPDomConvertError& e) {
      EXPECT_EQ(e.Message(), row.message) << row.name;
    }
  }
}

TEST(SendSoapProxy, AnAnswerWithoutARecordGivesNoRecord) {
  FixedInvoker rio([] { return std::unique_ptr<soap::TRemotable>(); });
  const StornoOpenJob request;
  EXPECT_EQ(GetSendSoap(rio)->StornoOpenJob(&request), nullptr);
}

TEST(SendSoapProxy, TheComponentsDefaultsAreTheGatewaysOwn) {
  const soap::RIOConfig config = DefaultRIOConfig();
  EXPECT_EQ(config.service, "Send");
  EXPECT_EQ(config.port, "SendSoap");
  EXPECT_EQ(config.wsdl_location, DefaultWsdlLocation());
  EXPECT_FALSE(config.wsdl_location.empty());
  EXPECT_TRUE(config.url.empty());  // the endpoint comes from the WSDL document
}

}  // namespace
}  // namespace trovik::service
