/*
 * Declares the abstract interface through which callers reach the gateway's operations. Two styles
 * are mixed: wrapped operations take a pointer to a request record and give back an owned response
 * record, while plain ones take their values one by one and return a string. Some operations come
 * as a pair, one in each style, and the digit at the end of a name doesn't tell which is which:
 * SendSMS2 is wrapped, but QueryBalance2 is plain.
 */
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "records.h"
#include "soap/value_types.h"

namespace trovik::service {

// The gateway's port type: the 27 operations in contract order. Every call is synchronous and
// returns the result or throws a soap::Exception; a wrapped operation may return no record.
class SendSoap {
 public:
  // Implementations are held and deleted through a pointer to this class, which requires a virtual
  // destructor.
  virtual ~SendSoap() = default;

  // The service:: qualifier is needed on the parameter type. Inside this class the plain name
  // SendSimpleSMS2 means the method, which hides the struct of the same name, and the same holds
  // for the other wrapped operations.
  virtual std::unique_ptr<service::SendSimpleSMS2Response> SendSimpleSMS2(
      const service::SendSimpleSMS2* parameters) = 0;
  virtual std::unique_ptr<service::SendSimpleSMS3Response> SendSimpleSMS3(
      const service::SendSimpleSMS3* parameters) = 0;
  virtual std::unique_ptr<service::SendSimpleSMS4Response> SendSimpleSMS4(
      const service::SendSimpleSMS4* parameters) = 0;
  virtual std::string SendSimpleSMS(const std::string& User, const std::string& Password,
                                    const std::string& Recipient, const std::string& SMSText) = 0;
  // All eight values are strings, including SmsTyp and SendDate, so the compiler can't notice two
  // arguments that have changed places.
  virtual std::string SendText(const std::string& User, const std::string& Password,
                               const std::string& Caption, const std::string& Sender,
                               const std::string& Recipient, const std::string& SMSText,
                               const std::string& SmsTyp, const std::string& SendDate) = 0;
  virtual std::unique_ptr<service::SendText2Response> SendText2(const service::SendText2* parameters) = 0;
  // SendDate is a pointer, so null can be passed for it, while the reference parameters need an
  // object. Recipient is an ArrayOfString2, not the ArrayOfString that the SendSMS2 record holds.
  virtual std::string SendSMS(const std::string& User, const std::string& Password,
                              const std::string& Caption, const std::string& Sender,
                              const soap::ArrayOfString2& Recipient, const std::string& SMSText,
                              std::int32_t SmsTyp, const soap::TXSDateTime* SendDate) = 0;
  virtual std::unique_ptr<service::SendSMS2Response> SendSMS2(const service::SendSMS2* parameters) = 0;
  // The last two parameters are in the opposite order to SendSMS, and bRecipient is a byte array
  // rather than a list of strings.
  virtual std::string TROVIK(const std::string& serial, const std::string& password,
                             const std::string& caption, const std::string& Msg, const std::string& Sender,
                             const soap::TByteDynArray& bRecipient, const soap::TXSDateTime* SendDate,
                             std::int32_t SmsTyp) = 0;
  virtual std::unique_ptr<service::SendBinURLResponse> SendBinURL(const service::SendBinURL* parameters) = 0;
  virtual std::unique_ptr<service::SendBinDataResponse> SendBinData(
      const service::SendBinData* parameters) = 0;
  virtual std::unique_ptr<service::SendBinData2Response> SendBinData2(
      const service::SendBinData2* parameters) = 0;
  virtual std::unique_ptr<service::SendUDHResponse> SendUDH(const service::SendUDH* parameters) = 0;
  virtual std::unique_ptr<service::WapPushResponse> WapPush(const service::WapPush* parameters) = 0;
  virtual std::unique_ptr<service::SendMMSResponse> SendMMS(const service::SendMMS* parameters) = 0;
  virtual std::unique_ptr<service::QueryBalanceResponse> QueryBalance(
      const service::QueryBalance* parameters) = 0;
  virtual std::string QueryBalance2(const std::string& User, const std::string& Password) = 0;
  virtual std::string RecivedSMS2(const std::string& User, const std::string& Password,
                                  const std::string& strLastDate) = 0;
  virtual std::unique_ptr<service::RecivedSMSResponse> RecivedSMS(const service::RecivedSMS* parameters) = 0;
  virtual std::string GetRecivedSMS2(const std::string& User, const std::string& Password,
                                     const std::string& SearchDate) = 0;
  virtual std::unique_ptr<service::GetRecivedSMSResponse> GetRecivedSMS(
      const service::GetRecivedSMS* parameters) = 0;
  virtual std::string GetNewRecivedSMS2(const std::string& User, const std::string& Password) = 0;
  virtual std::unique_ptr<service::GetNewRecivedSMSResponse> GetNewRecivedSMS(
      const service::GetNewRecivedSMS* parameters) = 0;
  virtual std::unique_ptr<service::GetJobsResponse> GetJobs(const service::GetJobs* parameters) = 0;
  virtual std::unique_ptr<service::GetJobs1Response> GetJobs1(const service::GetJobs1* parameters) = 0;
  // GetGetJobsWithStatusResult is the request, despite its ending. The answer is the type with
  // Response added.
  virtual std::unique_ptr<service::GetGetJobsWithStatusResultResponse> GetGetJobsWithStatusResult(
      const service::GetGetJobsWithStatusResult* parameters) = 0;
  virtual std::unique_ptr<service::StornoOpenJobResponse> StornoOpenJob(
      const service::StornoOpenJob* parameters) = 0;
};

}  // namespace trovik::service
