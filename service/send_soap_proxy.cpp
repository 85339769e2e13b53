/*
 * Implements the gateway interface over a SOAP invoker, finding each operation by name and
 * checking what comes back. A call has three steps: IndexOf turns a name and a style into a
 * position in the port type, the invoker carries out the operation, and Text or Wrapped confirms
 * the type of the answer before handing it over. A disagreement with the contract thus shows up
 * before anything is invoked, and an answer of the wrong type becomes a conversion error that
 * names the operation. The default client settings are built separately and don't touch the proxy.
 */
#include "send_soap_proxy.h"

#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "contract.h"
#include "soap/errors.h"

namespace trovik::service {

namespace {

class SendSoapProxy final : public SendSoap {
 public:
  explicit SendSoapProxy(soap::Invoker& rio) : rio_(rio), port_type_(SendSoapPortType()) {}

  std::unique_ptr<service::SendSimpleSMS2Response> SendSimpleSMS2(
      const service::SendSimpleSMS2* parameters) override {
    // The literal selects the operation, so it must equal the contract's name letter for letter.
    // Renaming the method alone doesn't change what is called.
    return Wrapped<service::SendSimpleSMS2Response>("SendSimpleSMS2", parameters);
  }
  std::unique_ptr<service::SendSimpleSMS3Response> SendSimpleSMS3(
      const service::SendSimpleSMS3* parameters) override {
    return Wrapped<service::SendSimpleSMS3Response>("SendSimpleSMS3", parameters);
  }
  std::unique_ptr<service::SendSimpleSMS4Response> SendSimpleSMS4(
      const service::SendSimpleSMS4* parameters) override {
    return Wrapped<service::SendSimpleSMS4Response>("SendSimpleSMS4", parameters);
  }
  std::string SendSimpleSMS(const std::string& User, const std::string& Password,
                            const std::string& Recipient, const std::string& SMSText) override {
    // Choosing Text also states that the operation is plain, which IndexOf checks. The addresses
    // refer to the caller's strings and are needed only until Text returns.
    return Text("SendSimpleSMS", {&User, &Password, &Recipient, &SMSText});
  }
  std::string SendText(const std::string& User, const std::string& Password, const std::string& Caption,
                       const std::string& Sender, const std::string& Recipient, const std::string& SMSText,
                       const std::string& SmsTyp, const std::string& SendDate) override {
    return Text("SendText", {&User, &Password, &Caption, &Sender, &Recipient, &SMSText, &SmsTyp, &SendDate});
  }
  std::unique_ptr<service::SendText2Response> SendText2(const service::SendText2* parameters) override {
    return Wrapped<service::SendText2Response>("SendText2", parameters);
  }
  std::string SendSMS(const std::string& User, const std::string& Password, const std::string& Caption,
                      const std::string& Sender, const soap::ArrayOfString2& Recipient,
                      const std::string& SMSText, std::int32_t SmsTyp,
                      const soap::TXSDateTime* SendDate) override {
    // SendDate is passed without & because it is a pointer already. A null one still takes the
    // eighth place, so the positions of the arguments don't depend on whether a date is given.
    return Text("SendSMS", {&User, &Password, &Caption, &Sender, &Recipient, &SMSText, &SmsTyp, SendDate});
  }
  std::unique_ptr<service::SendSMS2Response> SendSMS2(const service::SendSMS2* parameters) override {
    return Wrapped<service::SendSMS2Response>("SendSMS2", parameters);
  }
  std::string TROVIK(const std::string& serial, const std::string& password, const std::string& caption,
                     const std::string& Msg, const std::string& Sender, const soap::TByteDynArray& bRecipient,
                     const soap::TXSDateTime* SendDate, std::int32_t SmsTyp) override {
    // The order follows this operation's own parameters, with SendDate ahead of SmsTyp, not the
    // order used for SendSMS.
    return Text("TROVIK", {&serial, &password, &caption, &Msg, &Sender, &bRecipient, SendDate, &SmsTyp});
  }
  std::unique_ptr<service::SendBinURLResponse> SendBinURL(const service::SendBinURL* parameters) override {
    return Wrapped<service::SendBinURLResponse>("SendBinURL", parameters);
  }
  std::unique_ptr<service::SendBinDataResponse> SendBinData(const service::SendBinData* parameters) override {
    return Wrapped<service::SendBinDataResponse>("SendBinData", parameters);
  }
  std::unique_ptr<service::SendBinData2Response> SendBinData2(
      const service::SendBinData2* parameters) override {
    return Wrapped<service::SendBinData2Response>("SendBinData2", parameters);
  }
  std::unique_ptr<service::SendUDHResponse> SendUDH(const service::SendUDH* parameters) override {
    return Wrapped<service::SendUDHResponse>("SendUDH", parameters);
  }
  std::unique_ptr<service::WapPushResponse> WapPush(const service::WapPush* parameters) override {
    return Wrapped<service::WapPushResponse>("WapPush", parameters);
  }
  std::unique_ptr<service::SendMMSResponse> SendMMS(const service::SendMMS* parameters) override {
    return Wrapped<service::SendMMSResponse>("SendMMS", parameters);
  }
  std::unique_ptr<service::QueryBalanceResponse> QueryBalance(
      const service::QueryBalance* parameters) override {
    return Wrapped<service::QueryBalanceResponse>("QueryBalance", parameters);
  }
  std::string QueryBalance2(const std::string& User, const std::string& Password) override {
    // Plain in spite of the digit, unlike SendSMS2. Calling Wrapped here would fail the style
    // check if the contract lists the operation as plain.
    return Text("QueryBalance2", {&User, &Password});
  }
  std::string RecivedSMS2(const std::string& User, const std::string& Password,
                          const std::string& strLastDate) override {
    return Text("RecivedSMS2", {&User, &Password, &strLastDate});
  }
  std::unique_ptr<service::RecivedSMSResponse> RecivedSMS(const service::RecivedSMS* parameters) override {
    return Wrapped<service::RecivedSMSResponse>("RecivedSMS", parameters);
  }
  std::string GetRecivedSMS2(const std::string& User, const std::string& Password,
                             const std::string& SearchDate) override {
    return Text("GetRecivedSMS2", {&User, &Password, &SearchDate});
  }
  std::unique_ptr<service::GetRecivedSMSResponse> GetRecivedSMS(
      const service::GetRecivedSMS* parameters) override {
    return Wrapped<service::GetRecivedSMSResponse>("GetRecivedSMS", parameters);
  }
  std::string GetNewRecivedSMS2(const std::string& User, const std::string& Password) override {
    return Text("GetNewRecivedSMS2", {&User, &Password});
  }
  std::unique_ptr<service::GetNewRecivedSMSResponse> GetNewRecivedSMS(
      const service::GetNewRecivedSMS* parameters) override {
    return Wrapped<service::GetNewRecivedSMSResponse>("GetNewRecivedSMS", parameters);
  }
  std::unique_ptr<service::GetJobsResponse> GetJobs(const service::GetJobs* parameters) override {
    return Wrapped<service::GetJobsResponse>("GetJobs", parameters);
  }
  std::unique_ptr<service::GetJobs1Response> GetJobs1(const service::GetJobs1* parameters) override {
    return Wrapped<service::GetJobs1Response>("GetJobs1", parameters);
  }
  std::unique_ptr<service::GetGetJobsWithStatusResultResponse> GetGetJobsWithStatusResult(
      const service::GetGetJobsWithStatusResult* parameters) override {
    return Wrapped<service::GetGetJobsWithStatusResultResponse>("GetGetJobsWithStatusResult", parameters);
  }
  std::unique_ptr<service::StornoOpenJobResponse> StornoOpenJob(
      const service::StornoOpenJob* parameters) override {
    return Wrapped<service::StornoOpenJobResponse>("StornoOpenJob", parameters);
  }

 private:
  // The operation's position in the port type, found by its name; what a method says about
  // the operation's style must be what the contract says.
  std::size_t IndexOf(std::string_view name, soap::OperationStyle style) const {
    const auto operations = port_type_.operations;
    for (std::size_t i = 0; i < operations.size(); ++i) {
      if (operations[i].name != name) continue;
      // The first entry with the name decides, so the search ends here even when the style
      // differs. If SendText were looked up as Wrapped while the contract lists it as Plain, the
      // loop would stop and the throw below would follow, just as for an unknown name.
      if (operations[i].style != style) break;
      return i;
    }
    // No special index stands for failure, so callers can use the returned position without
    // testing it.
    throw soap::Exception("operation " + std::string(name) + " is not one of " + port_type_.name);
  }

  // Being noreturn, it lets the callers go on after their null checks without an else branch: past
  // such a check the pointer is known to be set.
  [[noreturn]] static void WrongResult(std::string_view name, std::string_view what) {
    throw soap::ESOAPDomConvertError("the result of " + std::string(name) + " is " + std::string(what));
  }

  std::string Text(std::string_view name, std::initializer_list<soap::ArgRef> args) {
    // Done before Invoke, so a wrong name or style throws without a request being made.
    const std::size_t index = IndexOf(name, soap::OperationStyle::Plain);
    auto result = rio_.Invoke(port_type_, index, std::span(args.begin(), args.size()));
    // get_if gives null for the other alternative, where std::get would throw an exception that
    // doesn't say which operation was involved.
    auto* text = std::get_if<std::string>(&result);
    if (text == nullptr) WrongResult(name, "a record where a string is due");
    // The move has to be explicit: *text is a part of result, not a local variable, so a plain
    // return would copy the string.
    return std::move(*text);
  }

  template <class Response>
  std::unique_ptr<Response> Wrapped(std::string_view name, const soap::TRemotable* parameters) {
    const std::size_t index = IndexOf(name, soap::OperationStyle::Wrapped);
    const soap::ArgRef arg = parameters;
    auto result = rio_.Invoke(port_type_, index, std::span(&arg, 1));
    auto* record = std::get_if<std::unique_ptr<soap::TRemotable>>(&result);
    if (record == nullptr) WrongResult(name, "a string where a record is due");
    // Has to come before the cast. dynamic_cast turns null into null, so the branch below would
    // call ClassName through a null pointer. An empty answer is a valid outcome here, not an
    // error.
    if (*record == nullptr) return nullptr;  // the answer carries no record
    // The response structs are final and unrelated to one another, so just the exact class passes.
    // A GetJobs1Response arriving for GetJobs is rejected, although both hold a single string. The
    // record still belongs to result at this point, so it is freed when the exception leaves the
    // method.
    if (dynamic_cast<Response*>(record->get()) == nullptr) {
      // Reports both the class found and the class due. The latter comes from the contract, or
      // reads "response record" when the operation's entry has no response type.
      WrongResult(name, "a record of class " + std::string((*record)->ClassName()) + " where a " +
                            std::string(port_type_.operations[index].response != nullptr
                                            ? port_type_.operations[index].response->name
                                            : std::string_view("response record")) +
                            " is due");
    }
    // Checked above: the record is a Response.
    return std::unique_ptr<Response>(static_cast<Response*>(record->release()));
  }

  // Held by reference, so the invoker has to live at least as long as the proxy.
  soap::Invoker& rio_;
  const soap::PortTypeInfo& port_type_;
};

}  // namespace

// Callers see just the interface, and the proxy class stays private to this translation unit. The
// returned pointer owns the proxy but not rio.
std::unique_ptr<SendSoap> GetSendSoap(soap::Invoker& rio) { return std::make_unique<SendSoapProxy>(rio); }

// Each value is turned into a std::string, so the result owns its text and a caller can alter it
// without affecting the constants. Members that aren't assigned here keep what RIOConfig gives
// them.
soap::RIOConfig DefaultRIOConfig() {
  soap::RIOConfig config;
  config.wsdl_location = std::string(DefaultWsdlLocation());
  config.service = std::string(kServiceName);
  config.port = std::string(kPortName);
  return config;
}

}  // namespace trovik::service
