#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "soap/remotable.h"

namespace trovik::sandbox {

// A request the gateway cannot accept; answered with a SOAP fault of this code and text.
class RequestError : public std::runtime_error {
 public:
  RequestError(std::string fault_code, const std::string& message)
      : std::runtime_error(message), fault_code_(std::move(fault_code)) {}
  const std::string& FaultCode() const noexcept { return fault_code_; }

 private:
  std::string fault_code_;
};

// Bounds on what one request may make the reader do.
struct ReaderLimits {
  std::size_t max_bytes = 4 * 1024 * 1024;
  // Element nesting of the document, and of a value once its references are followed.
  int max_depth = 32;
  // Elements a request's values may stand for once shared references are followed.
  std::size_t max_value_nodes = 100000;
  // Bytes the request's values may add up to, every reference counted as a value of its own:
  // this many times the body, plus the allowance (so that a tiny request may still share a value).
  std::size_t max_expansion_factor = 4;
  std::size_t expansion_allowance = 64 * 1024;
};

// The texts of an array's items. Items that refer to one multi-reference value share its text.
class SharedTexts {
 public:
  using Text = std::shared_ptr<const std::string>;

  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = std::string;
    using difference_type = std::ptrdiff_t;
    using pointer = const std::string*;
    using reference = const std::string&;

    const_iterator() = default;
    explicit const_iterator(std::vector<Text>::const_iterator at) : at_(at) {}
    reference operator*() const { return **at_; }
    pointer operator->() const { return at_->get(); }
    const_iterator& operator++() {
      ++at_;
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator before = *this;
      ++at_;
      return before;
    }
    bool operator==(const const_iterator& other) const = default;

   private:
    std::vector<Text>::const_iterator at_;
  };

  void push_back(Text text) { texts_.push_back(std::move(text)); }
  std::size_t size() const { return texts_.size(); }
  bool empty() const { return texts_.empty(); }
  const std::string& operator[](std::size_t index) const { return *texts_[index]; }
  const_iterator begin() const { return const_iterator(texts_.begin()); }
  const_iterator end() const { return const_iterator(texts_.end()); }
  // Whether two items hold the very same text, not merely equal ones.
  bool Shared(std::size_t a, std::size_t b) const { return texts_[a] == texts_[b]; }

 private:
  std::vector<Text> texts_;
};

// One input value as received, converted to the type the contract gives its slot.
struct InputValue {
  std::string_view name;
  soap::ValueType type = soap::ValueType::String;
  // Whether the request carried the accessor at all.
  bool present = false;
  bool nil = false;
  std::string text;
  std::int32_t integer = 0;
  std::vector<std::uint8_t> bytes;
  SharedTexts items;
};

// A SOAP 1.1 RPC/encoded request read on the server side.
struct SoapRequest {
  const soap::OperationInfo* operation = nullptr;
  // The operation's inputs in wire order; for a wrapped operation the fields of its request record.
  std::vector<InputValue> inputs;

  // The input of that name; nullptr when the operation has none.
  const InputValue* Find(std::string_view name) const;
  // The text of a string input, empty when it is missing or nil.
  std::string Text(std::string_view name) const;
};

// Reads a request body: the Envelope in the SOAP 1.1 namespace (any prefixes), header entries (one
// that must be understood is refused), the operation element as the first element of the Body in the
// service namespace, its accessors matched to the contract by name. Values may be typed or untyped and
// may stand elsewhere in the Body as multi-reference elements (href/id). Throws RequestError.
SoapRequest ReadRequest(std::string_view body, const ReaderLimits& limits = {});

}  // namespace trovik::sandbox
