#pragma once

#include <exception>
#include <string>
#include <utility>

namespace trovik::soap {

// Base of every failure a call can raise; the message is what the user is shown.
class Exception : public std::exception {
 public:
  explicit Exception(std::string message) : message_(std::move(message)) {}
  const std::string& Message() const noexcept { return message_; }
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

// A SOAP fault, or a header entry that demands understanding.
class ERemotableException : public Exception {
 public:
  ERemotableException(std::string message, std::string fault_code = {}, std::string fault_actor = {},
                      std::string fault_detail = {})
      : Exception(std::move(message)),
        fault_code_(std::move(fault_code)),
        fault_actor_(std::move(fault_actor)),
        fault_detail_(std::move(fault_detail)) {}
  const std::string& FaultCode() const noexcept { return fault_code_; }
  const std::string& FaultActor() const noexcept { return fault_actor_; }
  const std::string& FaultDetail() const noexcept { return fault_detail_; }

 private:
  std::string fault_code_;
  std::string fault_actor_;
  std::string fault_detail_;
};

// The answer is XML but not an acceptable SOAP response.
class ESOAPDomConvertError : public Exception {
  using Exception::Exception;
};

// The answer is not well-formed XML.
class EDOMParseError : public Exception {
  using Exception::Exception;
};

// A fault field holds anything but a single text node.
class EXMLDocError : public Exception {
  using Exception::Exception;
};

// A transport failure; the status code is 0 unless the server answered with an error status.
class ESOAPHTTPException : public Exception {
 public:
  explicit ESOAPHTTPException(std::string message, int status_code = 0)
      : Exception(std::move(message)), status_code_(status_code) {}
  int StatusCode() const noexcept { return status_code_; }

 private:
  int status_code_;
};

// Arguments that cannot become the operation's request: a value of the wrong kind or number, a record
// of another class than its parameter names, text that XML cannot carry. Raised before anything is sent.
class ESOAPArgumentError : public Exception {
  using Exception::Exception;
};

// The person ended the call: a credential prompt cancelled, or the call cancelled while it ran. Shown as
// any plain failure; a class of its own so that nothing on its way out words it as another failure.
class ECallCancelled : public Exception {
 public:
  ECallCancelled() : Exception("Operation abgebrochen") {}
};

// A date-time component or text that cannot be set or converted.
class EDateTimeError : public Exception {
  using Exception::Exception;
};

}  // namespace trovik::soap
