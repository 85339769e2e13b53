/*
 * Implements the gateway interface by forwarding each operation to a SOAP invoker under a fixed
 * number. A method gathers its arguments as addresses and goes through Text when the operation
 * answers with a plain string, or through Wrapped when it takes and returns a record. Both helpers
 * pass on the port type, the number and a span of arguments, then unpack the variant that comes
 * back. The numbers are positions in the port type, so they have to stay in step with the
 * contract's list of operations.
 */
#include "send_soap.h"

#include <initializer_list>
#include <utility>
#include <variant>

#include "contract.h"

namespace trovik::service {

namespace {

class SendSoapProxy final : public SendSoap {
 public:
  explicit SendSoapProxy(soap::Invoker& rio) : rio_(rio), port_type_(SendSoapPortType()) {}

  std::unique_ptr<service::SendSimpleSMS2Response> SendSimpleSMS2(
      const service::SendSimpleSMS2* parameters) override {
    // Numbering starts at 0 and ends at 26 with StornoOpenJob. An operation inserted into the
    // middle of the contract moves each later number up by one.
    return Wrapped<service::SendSimpleSMS2Response>(0, parameters);
  }
  std::unique_ptr<service::SendSimpleSMS3Response> SendSimpleSMS3(
      const service::SendSimpleSMS3* parameters) override {
    return Wrapped<service::SendSimpleSMS3Response>(1, parameters);
  }
  std::unique_ptr<service::SendSimpleSMS4Response> SendSimpleSMS4(
      const service::SendSimpleSMS4* parameters) override {
    return Wrapped<service::SendSimpleSMS4Response>(2, parameters);
  }
  std::string SendSimpleSMS(const std::string& User, const std::string& Password,
                            const std::string& Recipient, const std::string& SMSText) override {
    // The braces build a temporary array that lives until Text returns, so the span made from it
    // stays valid throughout the call. The order carries the meaning: swapped string addresses
    // would still compile.
    return Text(3, {&User, &Password, &Recipient, &SMSText});
  }
  std::string SendText(const std::string& User, const std::string& Password, const std::string& Caption,
                       const std::string& Sender, const std::string& Recipient, const std::string& SMSText,
                       const std::string& SmsTyp, const std::string& SendDate) override {
    return Text(4, {&User, &Password, &Caption, &Sender, &Recipient, &SMSText, &SmsTyp, &SendDate});
  }
  std::unique_ptr<service::SendText2Response> SendText2(const service::SendText2* parameters) override {
    return Wrapped<service::SendText2Response>(5, parameters);
  }
  std::string SendSMS(const std::string& User, const std::string& Password, const std::string& Caption,
                      const std::string& Sender, const soap::ArrayOfString2& Recipient,
                      const std::string& SMSText, std::int32_t SmsTyp,
                      const soap::TXSDateTime* SendDate) override {
    // SmsTyp arrives by value, so its address is that of this method's own parameter, which lives
    // until the call is over. SendDate is a pointer already and goes in without &. When it is null
    // it still fills the eighth place, so the list keeps its length.
    return Text(6, {&User, &Password, &Caption, &Sender, &Recipient, &SMSText, &SmsTyp, SendDate});
  }
  std::unique_ptr<service::SendSMS2Response> SendSMS2(const service::SendSMS2* parameters) override {
    return Wrapped<service::SendSMS2Response>(7, parameters);
  }
  std::string TROVIK(const std::string& serial, const std::string& password, const std::string& caption,
                     const std::string& Msg, const std::string& Sender, const soap::TByteDynArray& bRecipient,
                     const soap::TXSDateTime* SendDate, std::int32_t SmsTyp) override {
    // SendDate stands before SmsTyp here, the reverse of SendSMS, so the argument list can't be
    // copied from there.
    return Text(8, {&serial, &password, &caption, &Msg, &Sender, &bRecipient, SendDate, &SmsTyp});
  }
  std::unique_ptr<service::SendBinURLResponse> SendBinURL(const service::SendBinURL* parameters) override {
    return Wrapped<service::SendBinURLResponse>(9, parameters);
  }
  std::unique_ptr<service::SendBinDataResponse> SendBinData(const service::SendBinData* parameters) override {
    return Wrapped<service::SendBinDataResponse>(10, parameters);
  }
  std::unique_ptr<service::SendBinData2Response> SendBinData2(
      const service::SendBinData2* parameters) override {
    return Wrapped<service::SendBinData2Response>(11, parameters);
  }
  std::unique_ptr<service::SendUDHResponse> SendUDH(const service::SendUDH* parameters) override {
    return Wrapped<service::SendUDHResponse>(12, parameters);
  }
  std::unique_ptr<service::WapPushResponse> WapPush(const service::WapPush* parameters) override {
    return Wrapped<service::WapPushResponse>(13, parameters);
  }
  std::unique_ptr<service::SendMMSResponse> SendMMS(const service::SendMMS* parameters) override {
    return Wrapped<service::SendMMSResponse>(14, parameters);
  }
  std::unique_ptr<service::QueryBalanceResponse> QueryBalance(
      const service::QueryBalance* parameters) override {
    return Wrapped<service::QueryBalanceResponse>(15, parameters);
  }
  std::string QueryBalance2(const std::string& User, const std::string& Password) override {
    return Text(16, {&User, &Password});
  }
  std::string RecivedSMS2(const std::string& User, const std::string& Password,
                          const std::string& strLastDate) override {
    // The suffix doesn't predict the order: RecivedSMS2 is 17 and RecivedSMS 18, whereas
    // QueryBalance is 15 and QueryBalance2 16.
    return Text(17, {&User, &Password, &strLastDate});
  }
  std::unique_ptr<service::RecivedSMSResponse> RecivedSMS(const service::RecivedSMS* parameters) override {
    return Wrapped<service::RecivedSMSResponse>(18, parameters);
  }
  std::string GetRecivedSMS2(const std::string& User, const std::string& Password,
                             const std::string& SearchDate) override {
    return Text(19, {&User, &Password, &SearchDate});
  }
  std::unique_ptr<service::GetRecivedSMSResponse> GetRecivedSMS(
      const service::GetRecivedSMS* parameters) override {
    return Wrapped<service::GetRecivedSMSResponse>(20, parameters);
  }
  std::string GetNewRecivedSMS2(const std::string& User, const std::string& Password) override {
    return Text(21, {&User, &Password});
  }
  std::unique_ptr<service::GetNewRecivedSMSResponse> GetNewRecivedSMS(
      const service::GetNewRecivedSMS* parameters) override {
    return Wrapped<service::GetNewRecivedSMSResponse>(22, parameters);
  }
  std::unique_ptr<service::GetJobsResponse> GetJobs(const service::GetJobs* parameters) override {
    return Wrapped<service::GetJobsResponse>(23, parameters);
  }
  std::unique_ptr<service::GetJobs1Response> GetJobs1(const service::GetJobs1* parameters) override {
    return Wrapped<service::GetJobs1Response>(24, parameters);
  }
  std::unique_ptr<service::GetGetJobsWithStatusResultResponse> GetGetJobsWithStatusResult(
      const service::GetGetJobsWithStatusResult* parameters) override {
    return Wrapped<service::GetGetJobsWithStatusResultResponse>(25, parameters);
  }
  std::unique_ptr<service::StornoOpenJobResponse> StornoOpenJob(
      const service::StornoOpenJob* parameters) override {
    return Wrapped<service::StornoOpenJobResponse>(26, parameters);
  }

 private:
  std::string Text(std::size_t index, std::initializer_list<soap::ArgRef> args) {
    auto result = rio_.Invoke(port_type_, index, std::span(args.begin(), args.size()));
    // Throws std::bad_variant_access if the answer holds a record instead of a string. Moving the
    // variant lets the string be moved out rather than copied.
    return std::get<std::string>(std::move(result));
  }

  // Response can't be deduced from the arguments, so each method names it. It has to be the
  // response class of the operation at index, because static_cast makes no check at run time.
  template <class Response>
  std::unique_ptr<Response> Wrapped(std::size_t index, const soap::TRemotable* parameters) {
    // Kept in a local so that its address can serve as a span of length one. The request travels
    // as a pointer to its base class.
    const soap::ArgRef arg = parameters;
    auto result = rio_.Invoke(port_type_, index, std::span(&arg, 1));
    // The pointer may be null, in which case release gives null and the caller receives an empty
    // unique_ptr. Otherwise ownership passes from the base pointer to the one for Response, a step
    // that unique_ptr doesn't make implicitly from base to derived.
    auto record = std::get<std::unique_ptr<soap::TRemotable>>(std::move(result));
    // The decoder makes records from the operation's own response class.
    return std::unique_ptr<Response>(static_cast<Response*>(record.release()));
  }

  // Not owned: the invoker must outlive the proxy.
  soap::Invoker& rio_;
  const soap::PortTypeInfo& port_type_;
};

}  // namespace

// Each call builds a new proxy, which holds just two references and keeps no state between
// operations.
std::unique_ptr<SendSoap> GetSendSoap(soap::Invoker& rio) { return std::make_unique<SendSoapProxy>(rio); }

}  // namespace trovik::service
