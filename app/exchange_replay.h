#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "soap/exchange_record.h"
#include "soap/remotable.h"
#include "soap/value_types.h"

namespace trovik::app {

// What running an operation does at the gateway: only reads the account, or sends, changes or cancels.
enum class CallEffect { ReadOnly, Sends };

struct OperationEffect {
  std::string_view operation;
  CallEffect effect;
};

// Every operation of the contract, once.
std::span<const OperationEffect> OperationEffects();
// Unknown operations count as sends.
CallEffect EffectOf(std::string_view operation);

// One parameter of a recorded call, read back from its request body.
struct CallArgument {
  std::string name;
  soap::ValueType type = soap::ValueType::String;
  // One value; a string array's items in order. A byte array's value is its bytes.
  std::vector<std::string> values;
  // The element was nil, or absent: the call passed nothing.
  bool absent = false;
  // A password: the record holds only its mask.
  bool password = false;
};

// A call as its exchange's request shows it: the operation and its parameters in contract order.
struct RecordedCall {
  const soap::OperationInfo* operation = nullptr;
  std::vector<CallArgument> arguments;

  // The first value of the parameter named so; empty when it has none.
  std::string Value(std::string_view name) const;
};

// The call behind a POST's record; nullopt with the reason in problem when the record is no call of the
// contract that can be read back (a WSDL fetch, an unknown operation, a body that does not parse).
std::optional<RecordedCall> ReadRecordedCall(const soap::ExchangeRecord& record, std::string& problem);

// A POSIX shell command line of trovik-call that makes the same call: the gateway options, the
// operation, and each parameter as NAME=VALUE, every word quoted as needed. Passwords are left out, so
// that trovik-call takes them from $TROVIK_PASSWORD (or asks); bytes that are no text are given on
// standard input, decoded from base64.
std::string TrovikCallCommand(const RecordedCall& call, const std::vector<std::string>& gateway_options);

// The values of a recorded call as the client component takes them, the user and password in place of
// the recorded ones; valid while this object lives.
class CallValues {
 public:
  CallValues(const RecordedCall& call, const std::string& user, const std::string& password);
  CallValues(const CallValues&) = delete;
  CallValues& operator=(const CallValues&) = delete;
  ~CallValues();

  std::vector<soap::ArgRef> Refs() const { return refs_; }

 private:
  struct Slot;
  std::vector<std::unique_ptr<Slot>> slots_;
  std::unique_ptr<soap::TRemotable> record_;
  std::vector<soap::ArgRef> refs_;
};

// What a send asks before it runs again: the operation, segments × recipients of its text, and the
// profile it goes through.
std::string RunAgainQuestion(const RecordedCall& call, std::string_view profile);

// A call's result as one log line: the string, or a record's fields as NAME=VALUE.
std::string ResultLogText(const soap::CallResult& result);

}  // namespace trovik::app
