/*
 * Pins down the contract tables that describe the service's operations and records, working in
 * memory without any network call. Three globals read the tables during static initialization, and
 * the first test checks what they saw. The remaining tests look up operations, create records
 * through their class entries and inspect them through Fields(), whose references point into the
 * record, so the record has to stay alive meanwhile. Order, counts and spelling are compared
 * literally, so a change to the contract needs a matching change here.
 */
#include "service/contract.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "service/records.h"
#include "service/send_soap.h"

namespace trovik::soap {
// Declared but not defined, so that the check below can name both classes. Including their headers
// here would complete the types and break the build.
class THTTPRIO;
class CurlTransport;
}  // namespace trovik::soap

namespace trovik::service {
namespace {

// sizeof on an incomplete type is invalid, and inside a requires expression that yields false
// instead of a compile error.
template <class T>
concept Complete = requires {
  sizeof(T);
};
// The contract is data: its headers bring in no part of the client component, which only the proxy
// binds to.
static_assert(!Complete<soap::THTTPRIO> && !Complete<soap::CurlTransport>);

using soap::OperationStyle;
using soap::ValueType;

// Looked up while this file's globals are made, which comes before the contract library's own.
const soap::OperationInfo* const kEarlySendSMS2 = FindOperation("SendSMS2");
// Holds the address of the table's last entry, so the table must stay where it is until the tests
// run. On an empty table back() would be undefined.
const soap::RecordClass* const kEarlyResponseClass = &RecordClasses().back();
// A true snapshot, unlike the two pointers: a table filled later would leave 0 here, however
// complete it is by the time the test runs.
const std::size_t kEarlyRecordCount = RecordClasses().size();

TEST(Contract, TheTablesAreCompleteForCodeThatRunsBeforeMain) {
  ASSERT_NE(kEarlySendSMS2, nullptr);
  ASSERT_NE(kEarlySendSMS2->request, nullptr);
  EXPECT_EQ(kEarlySendSMS2->request->name, "SendSMS2");
  ASSERT_NE(kEarlySendSMS2->response, nullptr);
  EXPECT_EQ(kEarlySendSMS2->response->name, "SendSMS2Response");
  ASSERT_NE(kEarlyResponseClass, nullptr);
  EXPECT_EQ(kEarlyResponseClass->create()->ClassName(), "StornoOpenJobResponse");
  // Two records, request and response, for each of the 19 wrapped operations give 38.
  EXPECT_EQ(kEarlyRecordCount, 38u);
}

TEST(Contract, OperationsStandInContractOrderWithWireNames) {
  // These spellings are the names on the wire, "RecivedSMS2" and "GetGetJobsWithStatusResult"
  // included; tidying one up would change the contract.
  const char* expected[] = {"SendSimpleSMS2",   "SendSimpleSMS3",
                            "SendSimpleSMS4",   "SendSimpleSMS",
                            "SendText",         "SendText2",
                            "SendSMS",          "SendSMS2",
                            "TROVIK",           "SendBinURL",
                            "SendBinData",      "SendBinData2",
                            "SendUDH",          "WapPush",
                            "SendMMS",          "QueryBalance",
                            "QueryBalance2",    "RecivedSMS2",
                            "RecivedSMS",       "GetRecivedSMS2",
                            "GetRecivedSMS",    "GetNewRecivedSMS2",
                            "GetNewRecivedSMS", "GetJobs",
                            "GetJobs1",         "GetGetJobsWithStatusResult",
                            "StornoOpenJob"};
  auto ops = Operations();
  // Must stop the test on a mismatch, since the loop indexes expected by the size of ops.
  ASSERT_EQ(ops.size(), std::size(expected));
  for (std::size_t i = 0; i < ops.size(); ++i) EXPECT_EQ(ops[i].name, expected[i]) << i;
  const auto& port = SendSoapPortType();
  EXPECT_EQ(port.name, "SendSoap");
  // Equal addresses mean that the port type refers to the same table and not to a copy that could
  // drift from it.
  EXPECT_EQ(port.operations.data(), ops.data());
}

TEST(Contract, PlainOperationsCarryTheirTypedParameters) {
  const auto* trovik = FindOperation("TROVIK");
  ASSERT_NE(trovik, nullptr);
  ASSERT_EQ(trovik->params.size(), 8u);
  EXPECT_EQ(trovik->params[0].name, "serial");
  EXPECT_EQ(trovik->params[1].name, "password");
  EXPECT_EQ(trovik->params[5].name, "bRecipient");
  EXPECT_EQ(trovik->params[5].type, ValueType::ByteArray);
  EXPECT_EQ(trovik->params[6].type, ValueType::DateTime);
  EXPECT_EQ(trovik->params[7].type, ValueType::Integer);

  const auto* send_sms = FindOperation("SendSMS");
  ASSERT_NE(send_sms, nullptr);
  EXPECT_EQ(send_sms->params[4].type, ValueType::StringArray);
  EXPECT_EQ(send_sms->params[6].type, ValueType::Integer);

  const auto* send_text = FindOperation("SendText");
  ASSERT_NE(send_text, nullptr);
  // SendText differs from SendSMS in this: none of its parameters has a type other than String.
  for (const auto& p : send_text->params) EXPECT_EQ(p.type, ValueType::String) << p.name;
}

TEST(Contract, EveryWrappedOperationHasItsRequestAndResponseRecord) {
  int wrapped = 0;
  for (const auto& op : Operations()) {
    if (op.style != OperationStyle::Wrapped) {
      // A plain operation lists its parameters directly and has no request record, so the checks
      // below would not apply.
      EXPECT_EQ(op.request, nullptr);
      continue;
    }
    ++wrapped;
    ASSERT_NE(op.request, nullptr) << op.name;
    ASSERT_NE(op.response, nullptr) << op.name;
    EXPECT_EQ(op.request->name, op.name);
    EXPECT_EQ(op.response->name, std::string(op.name) + "Response");
    ASSERT_EQ(op.params.size(), 1u);
    EXPECT_EQ(op.params[0].name, "parameters");
    EXPECT_EQ(op.params[0].record, op.request);  // what the writer names the record after
    // Kept in a variable because the field references point into this instance.
    auto response = op.response->create();
    auto fields = response->Fields();
    ASSERT_EQ(fields.size(), 1u);
    EXPECT_EQ(fields[0].name, std::string(op.name) + "Result");
    EXPECT_EQ(soap::TypeOf(fields[0].ref), ValueType::String);
  }
  // Shows that the loop really met wrapped operations; of the 27 in the contract, 8 remain plain.
  EXPECT_EQ(wrapped, 19);
}

TEST(Contract, RecordClassesCreateInstancesOfTheirOwnName) {
  std::set<std::string> names;
  for (const auto& cls : RecordClasses()) {
    auto record = cls.create();
    EXPECT_EQ(record->ClassName(), cls.name);
    EXPECT_EQ(cls.namespace_uri, ServiceNamespace()) << cls.name;
    EXPECT_EQ(record->Options(), soap::RemotableOption::LiteralParam) << cls.name;
    names.insert(std::string(cls.name));
  }
  // The set drops duplicates, so 38 entries mean 38 different names and not merely 38 table rows.
  EXPECT_EQ(names.size(), 38u);
}

TEST(Contract, RecordFieldsStandInWireOrderWithTheirTypes) {
  SendSMS2 sms2;
  auto fields = sms2.Fields();
  ASSERT_EQ(fields.size(), 8u);
  const char* names[] = {"User",      "Password", "Caption", "Sender",
                         "Recipient", "SMSText",  "SmsTyp",  "SendDate"};
  const ValueType types[] = {ValueType::String,  ValueType::String,      ValueType::String,
                             ValueType::String,  ValueType::StringArray, ValueType::String,
                             ValueType::Integer, ValueType::DateTime};
  for (std::size_t i = 0; i < fields.size(); ++i) {
    EXPECT_EQ(fields[i].name, names[i]);
    EXPECT_EQ(soap::TypeOf(fields[i].ref), types[i]) << names[i];
  }
  // The look-alikes that differ in type are part of the contract.
  SendText2 text2;
  // Index 6 is the seventh field, which is an Integer in SendSMS2 above but a String here.
  EXPECT_EQ(soap::TypeOf(text2.Fields()[6].ref), ValueType::String);
  SendBinData2 bin2;
  EXPECT_EQ(soap::TypeOf(bin2.Fields()[6].ref), ValueType::String);
  SendBinData bin;
  EXPECT_EQ(soap::TypeOf(bin.Fields()[6].ref), ValueType::ByteArray);
  // Lower-case s, where SendSMS2 has "SendDate"; XML names are case-sensitive, so the two must not
  // be unified.
  EXPECT_EQ(bin.Fields()[7].name, "sendDate");
  StornoOpenJob storno;
  EXPECT_EQ(soap::TypeOf(storno.Fields()[2].ref), ValueType::Integer);
  GetJobs1 jobs1;
  EXPECT_EQ(soap::TypeOf(jobs1.Fields()[5].ref), ValueType::String);
}

TEST(Contract, ARecordOwnsItsDateTime) {
  auto record = std::make_unique<SendSMS2>();
  record.reset();  // never set: nothing else to destroy
  auto with_date = std::make_unique<SendBinURL>();
  with_date->sendDate = std::make_unique<soap::TXSDateTime>();
  auto args = with_date->FieldArgs();
  // The argument holds the record's own pointer, not a copy of the date. Ownership stays with the
  // record, so args must not be used after the reset below.
  EXPECT_EQ(std::get<const soap::TXSDateTime*>(args[6].second), with_date->sendDate.get());
  with_date.reset();  // the sanitizer build sees a leak or a double free here
}

// The action is what a call sends when the WSDL document names none.
TEST(Contract, EveryOperationCarriesItsActionURI) {
  // The namespace is a setting of the build: whatever it is, everything else derives from it.
  const std::string ns(ServiceNamespace());
  // With an empty namespace the comparisons below would still agree with each other, on actions
  // such as "/TROVIK".
  ASSERT_FALSE(ns.empty());
  const auto& port = SendSoapPortType();
  EXPECT_EQ(port.namespace_uri, ns);
  ASSERT_EQ(port.operations.size(), 27u);
  for (const auto& op : port.operations) EXPECT_EQ(op.action, ns + "/" + std::string(op.name));
  // Index 16 is the seventeenth name in the order test above; moving an operation changes these
  // two positions as well.
  EXPECT_EQ(port.operations[16].action, ns + "/QueryBalance2");
  EXPECT_EQ(port.operations[8].action, ns + "/TROVIK");
  // The function builds the same text from a bare name that the table entries carry.
  EXPECT_EQ(ActionURI("StornoOpenJob"), ns + "/StornoOpenJob");
}

}  // namespace
}  // namespace trovik::service
