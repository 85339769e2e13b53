#pragma once

#include <deque>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "remotable.h"

namespace trovik::soap {

// A port type as registered: its operations in contract order.
struct PortTypeInfo {
  std::string name;
  std::string guid;
  std::string namespace_uri;
  std::string wsdl_encoding;
  bool document = false;
  bool literal = false;
  std::span<const OperationInfo> operations;
};

// Port types and their SOAP actions, registered once at start. What the Find functions return stays
// valid, and in place, for the registry's life, whatever is registered after.
class InvokableRegistry {
 public:
  void RegisterInterface(PortTypeInfo info);
  // One string holding, for each operation in order, "|" followed by its action URI. The port type may
  // be registered before or after; a second call replaces the first.
  void RegisterAllSOAPActions(std::string_view port_type, std::string actions);

  const PortTypeInfo* FindInterface(std::string_view name_or_guid) const;
  // The action URI of the operation at this index, or empty when none is registered.
  std::string GetActionURIOfIndex(std::string_view port_type, std::size_t index) const;

 private:
  std::deque<PortTypeInfo> entries_;
  std::map<std::string, std::string, std::less<>> actions_;
};

struct RemotableClassInfo {
  const RecordClass* cls = nullptr;
  std::string namespace_uri;
  std::string name;
  std::string external_name;
  RemotableOption options = RemotableOption::None;
};

struct TypeInfo {
  std::string type_name;
  std::string name;
  std::string namespace_uri;
  std::string external_name;
};

// Record classes and array types by the names they carry on the wire. What the Find functions return
// stays valid for the registry's life.
class RemotableClassRegistry {
 public:
  void RegisterXSClass(const RecordClass& cls, std::string namespace_uri, std::string name,
                       std::string external_name = {});
  void RegisterSerializeOptions(std::string_view class_name, RemotableOption options);
  void RegisterXSInfo(std::string type_name, std::string namespace_uri, std::string name,
                      std::string external_name = {});

  const RemotableClassInfo* FindClass(std::string_view class_name) const;
  const TypeInfo* FindType(std::string_view type_name) const;

 private:
  std::deque<RemotableClassInfo> classes_;
  std::deque<TypeInfo> types_;
};

InvokableRegistry& InvRegistry();
RemotableClassRegistry& RemClassRegistry();

}  // namespace trovik::soap
