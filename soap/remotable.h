#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "value_types.h"

namespace trovik::soap {

class TRemotable;

// The kinds of value the contract carries.
enum class ValueType { String, Integer, DateTime, ByteArray, StringArray, Record };

// A record field, by pointer into the record; a date-time field owns its value.
using FieldRef =
    std::variant<std::string*, std::int32_t*, std::unique_ptr<TXSDateTime>*, TByteDynArray*, ArrayOfString*>;

struct Field {
  std::string_view name;
  FieldRef ref;
};

// A value handed to the encoder, by pointer. A null date-time or a null record is written nil.
using ArgRef = std::variant<const std::string*, const std::int32_t*, const TXSDateTime*, const TByteDynArray*,
                            const ArrayOfString*, const TRemotable*>;

ValueType TypeOf(const FieldRef& ref);
ValueType TypeOf(const ArgRef& ref);

enum class RemotableOption : unsigned { None = 0, LiteralParam = 1 };

// Base of every wrapper record. Records are plain structs that list their fields in wire order.
class TRemotable {
 public:
  virtual ~TRemotable() = default;
  TRemotable(const TRemotable&) = delete;
  TRemotable& operator=(const TRemotable&) = delete;

  virtual std::string_view ClassName() const = 0;
  virtual std::vector<Field> Fields() = 0;

  // The fields as encoder arguments, in wire order.
  std::vector<std::pair<std::string_view, ArgRef>> FieldArgs() const;

  RemotableOption Options() const noexcept { return options_; }

 protected:
  explicit TRemotable(RemotableOption options = RemotableOption::None) : options_(options) {}

 private:
  RemotableOption options_;
};

// A record class: its name, the namespace its element stands in on the wire, and a way to make an
// empty instance.
struct RecordClass {
  std::string_view name;
  std::string_view namespace_uri;
  std::unique_ptr<TRemotable> (*create)();
};

enum class OperationStyle { Plain, Wrapped };

// A parameter; one of type Record names the class its records belong to.
struct ParamInfo {
  std::string_view name;
  ValueType type;
  const RecordClass* record = nullptr;
};

// One operation of a port type. A wrapped operation has the single parameter "parameters" of type
// Record, and request and response record classes; a plain one returns a string. The action is the
// SOAPAction sent when the WSDL document names none.
struct OperationInfo {
  std::string_view name;
  OperationStyle style = OperationStyle::Plain;
  std::vector<ParamInfo> params;
  const RecordClass* request = nullptr;
  const RecordClass* response = nullptr;
  std::string action = {};
};

// A port type: its name, the namespace of its operations when the WSDL document gives none, and its
// operations in contract order.
struct PortTypeInfo {
  std::string name;
  std::string namespace_uri;
  std::span<const OperationInfo> operations;
};

// What a call returns: the string of a plain operation, or the response record of a wrapped one
// (null when the answer carries none).
using CallResult = std::variant<std::string, std::unique_ptr<TRemotable>>;

}  // namespace trovik::soap
