/*
 * Defines one struct for each wrapped request and, through a macro, one for its response, so that
 * generic SOAP code can handle them all without knowing their types. A struct gives its wire name
 * through ClassName and, through Fields, a list that pairs the wire name of a field with the
 * address of the member that holds it. A reader of Fields sees the order of that list, not the
 * order of the declarations, so the two are kept the same. The addresses point into the instance
 * itself, so a list must not be used after its record is gone.
 */
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "soap/remotable.h"
#include "soap/value_types.h"

// The 38 wrapper records of the gateway contract: plain structs, fields in wire order.
namespace trovik::service {

// Every record carries the literal-parameter option on its instances.
class Record : public soap::TRemotable {
 protected:
  // The constructor is protected, so a bare Record can't be created from outside, and the option
  // is passed down in this one place rather than in each struct.
  Record() : TRemotable(soap::RemotableOption::LiteralParam) {}
};

// The operation name is both pasted into the identifiers and turned into text, so a member and its
// wire name can't drift apart. GetJobs gives GetJobsResponse with a member GetJobsResult listed as
// "GetJobsResult". The suffix is added even to a name that already ends in it:
// GetGetJobsWithStatusResult gets the member GetGetJobsWithStatusResultResult.
#define TROVIK_RESPONSE_RECORD(Op)                                                       \
  struct Op##Response final : Record {                                                   \
    std::string Op##Result;                                                              \
    std::string_view ClassName() const override { return #Op "Response"; }               \
    std::vector<soap::Field> Fields() override { return {{#Op "Result", &Op##Result}}; } \
  };

struct SendSimpleSMS2 final : Record {
  std::string User;
  std::string Password;
  std::string Recipient;
  std::string SMSText;

  std::string_view ClassName() const override { return "SendSimpleSMS2"; }
  // The members are all strings, so pairing a name with the wrong member would still compile. Each
  // entry must join a name to the member of the same spelling.
  std::vector<soap::Field> Fields() override {
    return {{"User", &User}, {"Password", &Password}, {"Recipient", &Recipient}, {"SMSText", &SMSText}};
  }
};

// ID comes ahead of the credentials here, and the names are in upper case. XML names are
// case-sensitive, so they can't be brought into line with those of SendSimpleSMS2.
struct SendSimpleSMS3 final : Record {
  std::string ID;
  std::string USERNAME;
  std::string PASSWORD;
  std::string DESTADDR;
  std::string SOURCEADDR;
  std::string MESSAGE;

  std::string_view ClassName() const override { return "SendSimpleSMS3"; }
  std::vector<soap::Field> Fields() override {
    return {{"ID", &ID},
            {"USERNAME", &USERNAME},
            {"PASSWORD", &PASSWORD},
            {"DESTADDR", &DESTADDR},
            {"SOURCEADDR", &SOURCEADDR},
            {"MESSAGE", &MESSAGE}};
  }
};

// The records share no base for credentials: USER and PASS here are USERNAME and PASSWORD in
// SendSimpleSMS3, so code that fills them has to handle each struct by its own names.
struct SendSimpleSMS4 final : Record {
  std::string USER;
  std::string PASS;
  std::string VON;
  std::string AN;
  std::string TEXT;

  std::string_view ClassName() const override { return "SendSimpleSMS4"; }
  std::vector<soap::Field> Fields() override {
    return {{"USER", &USER}, {"PASS", &PASS}, {"VON", &VON}, {"AN", &AN}, {"TEXT", &TEXT}};
  }
};

struct SendText2 final : Record {
  std::string User;
  std::string Password;
  std::string Caption;
  std::string Sender;
  std::string Recipient;
  std::string SMSText;
  // SmsTyp and SendDate are text here, while SendSMS2 holds an integer and an optional date under
  // the same names. Moving values between the two records needs a conversion.
  std::string SmsTyp;
  std::string SendDate;

  std::string_view ClassName() const override { return "SendText2"; }
  std::vector<soap::Field> Fields() override {
    return {{"User", &User},     {"Password", &Password},   {"Caption", &Caption},
            {"Sender", &Sender}, {"Recipient", &Recipient}, {"SMSText", &SMSText},
            {"SmsTyp", &SmsTyp}, {"SendDate", &SendDate}};
  }
};

struct SendSMS2 final : Record {
  std::string User;
  std::string Password;
  std::string Caption;
  std::string Sender;
  // An array type where SendText2 has a single string, so one record can hold several entries.
  soap::ArrayOfString Recipient;
  std::string SMSText;
  // Starts at 0 so that a new record never holds an indeterminate number. A value left unset
  // therefore can't be told from an explicit 0.
  std::int32_t SmsTyp = 0;
  // Null until a value is set, which keeps "no date" apart from every real date. The record owns
  // the date, and the unique_ptr makes the struct non-copyable.
  std::unique_ptr<soap::TXSDateTime> SendDate;

  std::string_view ClassName() const override { return "SendSMS2"; }
  // SendDate goes in as the address of the unique_ptr itself, not of the date, so the entry is
  // valid even while the pointer is null.
  std::vector<soap::Field> Fields() override {
    return {{"User", &User},     {"Password", &Password},   {"Caption", &Caption},
            {"Sender", &Sender}, {"Recipient", &Recipient}, {"SMSText", &SMSText},
            {"SmsTyp", &SmsTyp}, {"SendDate", &SendDate}};
  }
};

struct SendBinURL final : Record {
  std::string User;
  std::string Password;
  std::string Recipient;
  std::int32_t MsgType = 0;
  std::int32_t binTyp = 0;
  std::string URL;
  // Spelled with a small s, unlike SendDate in SendSMS2, and listed in Fields with the same
  // spelling. Member and literal have to change together.
  std::unique_ptr<soap::TXSDateTime> sendDate;

  std::string_view ClassName() const override { return "SendBinURL"; }
  std::vector<soap::Field> Fields() override {
    return {{"User", &User},     {"Password", &Password}, {"Recipient", &Recipient}, {"MsgType", &MsgType},
            {"binTyp", &binTyp}, {"URL", &URL},           {"sendDate", &sendDate}};
  }
};

struct SendBinData final : Record {
  std::string User;
  std::string Password;
  std::string Recipient;
  std::string strMsg;
  std::int32_t MsgType = 0;
  std::int32_t binTyp = 0;
  soap::TByteDynArray Data;
  std::unique_ptr<soap::TXSDateTime> sendDate;

  std::string_view ClassName() const override { return "SendBinData"; }
  std::vector<soap::Field> Fields() override {
    return {{"User", &User},     {"Password", &Password}, {"Recipient", &Recipient},
            {"strMsg", &strMsg}, {"MsgType", &MsgType},   {"binTyp", &binTyp},
            {"Data", &Data},     {"sendDate", &sendDate}};
  }
};

// Lists the same field names in the same order as SendBinData, but Data and sendDate are strings
// here. The struct does no conversion, so the caller must supply both in the text form that the
// operation expects.
struct SendBinData2 final : Record {
  std::string User;
  std::string Password;
  std::string Recipient;
  std::string strMsg;
  std::int32_t MsgType = 0;
  std::int32_t binTyp = 0;
  std::string Data;
  // A string has no null state, so unlike in SendBinData a value is always present, empty by
  // default.
  std::string sendDate;

  std::string_view ClassName() const override { return "SendBinData2"; }
  std::vector<soap::Field> Fields() override {
    return {{"User", &User},     {"Password", &Password}, {"Recipient", &Recipient},
            {"strMsg", &strMsg}, {"MsgType", &MsgType},   {"binTyp", &binTyp},
            {"Data", &Data},     {"sendDate", &sendDate}};
  }
};

struct SendUDH final : Record {
  std::string User;
  std::string Password;
  std::string Recipient;
  std::string Sender;
  std::string Data;
  std::string sendDate;

  std::string_view ClassName() const override { return "SendUDH"; }
  std::vector<soap::Field> Fields() override {
    return {{"User", &User},     {"Password", &Password}, {"Recipient", &Recipient},
            {"Sender", &Sender}, {"Data", &Data},         {"sendDate", &sendDate}};
  }
};

struct WapPush final : Record {
  std::string User;
  std::string Password;
  std::string Recipient;
  std::string Text;
  std::string Url;
  std::string sendDate;

  std::string_view ClassName() const override { return "WapPush"; }
  std::vector<soap::Field> Fields() override {
    return {{"User", &User}, {"Password", &Password}, {"Recipient", &Recipient},
            {"Text", &Text}, {"Url", &Url},           {"sendDate", &sendDate}};
  }
};

// Matches SendUDH field for field except for the capital S in SendDate, a difference that is
// easily lost when code is copied from one to the other.
struct SendMMS final : Record {
  std::string User;
  std::string Password;
  std::string Recipient;
  std::string Sender;
  std::string Data;
  std::string SendDate;

  std::string_view ClassName() const override { return "SendMMS"; }
  std::vector<soap::Field> Fields() override {
    return {{"User", &User},     {"Password", &Password}, {"Recipient", &Recipient},
            {"Sender", &Sender}, {"Data", &Data},         {"SendDate", &SendDate}};
  }
};

struct QueryBalance final : Record {
  std::string User;
  std::string Password;

  std::string_view ClassName() const override { return "QueryBalance"; }
  std::vector<soap::Field> Fields() override { return {{"User", &User}, {"Password", &Password}}; }
};

struct RecivedSMS final : Record {
  std::string User;
  std::string Password;
  std::string strLastDate;

  std::string_view ClassName() const override { return "RecivedSMS"; }
  std::vector<soap::Field> Fields() override {
    return {{"User", &User}, {"Password", &Password}, {"strLastDate", &strLastDate}};
  }
};

struct GetRecivedSMS final : Record {
  std::string User;
  std::string Password;
  // Takes the third place that strLastDate has in RecivedSMS. Both are plain strings that the
  // records neither parse nor check.
  std::string SearchDate;

  std::string_view ClassName() const override { return "GetRecivedSMS"; }
  std::vector<soap::Field> Fields() override {
    return {{"User", &User}, {"Password", &Password}, {"SearchDate", &SearchDate}};
  }
};

// Has the same two fields as QueryBalance, so only the type and the ClassName tell the two
// requests apart.
struct GetNewRecivedSMS final : Record {
  std::string User;
  std::string Password;

  std::string_view ClassName() const override { return "GetNewRecivedSMS"; }
  std::vector<soap::Field> Fields() override { return {{"User", &User}, {"Password", &Password}}; }
};

struct GetJobs final : Record {
  std::string User;
  std::string Password;
  std::string StartDate;
  std::string EndDate;

  std::string_view ClassName() const override { return "GetJobs"; }
  std::vector<soap::Field> Fields() override {
    return {{"User", &User}, {"Password", &Password}, {"StartDate", &StartDate}, {"EndDate", &EndDate}};
  }
};

struct GetJobs1 final : Record {
  std::string User;
  std::string Password;
  std::string StartDate;
  std::string EndDate;
  std::string Trennzeichen;
  std::string JobId;

  std::string_view ClassName() const override { return "GetJobs1"; }
  std::vector<soap::Field> Fields() override {
    return {{"User", &User},       {"Password", &Password},         {"StartDate", &StartDate},
            {"EndDate", &EndDate}, {"Trennzeichen", &Trennzeichen}, {"JobId", &JobId}};
  }
};

// Repeats the six fields of GetJobs1 but stays a type of its own, so the compiler rejects one
// where the other is due.
struct GetGetJobsWithStatusResult final : Record {
  std::string User;
  std::string Password;
  std::string StartDate;
  std::string EndDate;
  std::string Trennzeichen;
  std::string JobId;

  std::string_view ClassName() const override { return "GetGetJobsWithStatusResult"; }
  std::vector<soap::Field> Fields() override {
    return {{"User", &User},       {"Password", &Password},         {"StartDate", &StartDate},
            {"EndDate", &EndDate}, {"Trennzeichen", &Trennzeichen}, {"JobId", &JobId}};
  }
};

struct StornoOpenJob final : Record {
  std::string User;
  std::string Password;
  // A number here, whereas GetJobs1 carries JobId as a string, so an id taken from there has to be
  // parsed first.
  std::int32_t JobId = 0;

  std::string_view ClassName() const override { return "StornoOpenJob"; }
  std::vector<soap::Field> Fields() override {
    return {{"User", &User}, {"Password", &Password}, {"JobId", &JobId}};
  }
};

// Responses: one string field named after the operation with the suffix "Result".
TROVIK_RESPONSE_RECORD(SendSimpleSMS2)
TROVIK_RESPONSE_RECORD(SendSimpleSMS3)
TROVIK_RESPONSE_RECORD(SendSimpleSMS4)
TROVIK_RESPONSE_RECORD(SendText2)
TROVIK_RESPONSE_RECORD(SendSMS2)
TROVIK_RESPONSE_RECORD(SendBinURL)
TROVIK_RESPONSE_RECORD(SendBinData)
TROVIK_RESPONSE_RECORD(SendBinData2)
TROVIK_RESPONSE_RECORD(SendUDH)
TROVIK_RESPONSE_RECORD(WapPush)
TROVIK_RESPONSE_RECORD(SendMMS)
TROVIK_RESPONSE_RECORD(QueryBalance)
TROVIK_RESPONSE_RECORD(RecivedSMS)
TROVIK_RESPONSE_RECORD(GetRecivedSMS)
TROVIK_RESPONSE_RECORD(GetNewRecivedSMS)
TROVIK_RESPONSE_RECORD(GetJobs)
TROVIK_RESPONSE_RECORD(GetJobs1)
TROVIK_RESPONSE_RECORD(GetGetJobsWithStatusResult)
TROVIK_RESPONSE_RECORD(StornoOpenJob)

#undef TROVIK_RESPONSE_RECORD

}  // namespace trovik::service
