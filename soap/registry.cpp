/*
 * Keeps two process-wide tables, one of port types with their SOAP actions and one of record
 * classes and types with their wire names. Registering a known key replaces its entry in place,
 * and lookups scan in registration order or search the action map. No lock is taken, so
 * registration must not overlap with use from other threads.
 */
#include "registry.h"

#include <algorithm>

namespace trovik::soap {

void InvokableRegistry::RegisterInterface(PortTypeInfo info) {
  for (auto& entry : entries_) {
    if (entry.name == info.name) {
      entry = std::move(info);
      return;
    }
  }
  // Appending to a deque leaves references to its elements valid, which keeps pointers from
  // FindInterface good.
  entries_.push_back(std::move(info));
}

void InvokableRegistry::RegisterAllSOAPActions(std::string_view port_type, std::string actions) {
  if (auto found = actions_.find(port_type); found != actions_.end()) {
    found->second = std::move(actions);
  } else {
    actions_.emplace(std::string(port_type), std::move(actions));
  }
}

const PortTypeInfo* InvokableRegistry::FindInterface(std::string_view name_or_guid) const {
  for (const auto& entry : entries_) {
    if (entry.name == name_or_guid || entry.guid == name_or_guid) return &entry;
  }
  return nullptr;
}

std::string InvokableRegistry::GetActionURIOfIndex(std::string_view port_type, std::size_t index) const {
  const auto found = actions_.find(port_type);
  if (found == actions_.end()) return {};
  // "|a|b|c": the k-th action follows the k-th bar.
  std::string_view rest = found->second;
  // With "|a|b|c" and index 1, the first pass leaves "a|b|c", the second "b|c", and the text up to
  // the next bar is "b". For index 3 the third pass finds no bar after "c" and returns empty.
  for (std::size_t k = 0;; ++k) {
    auto bar = rest.find('|');
    if (bar == std::string_view::npos) return {};
    rest.remove_prefix(bar + 1);
    auto next = rest.find('|');
    if (k == index) return std::string(rest.substr(0, next));
    if (next == std::string_view::npos) return {};
  }
}

void RemotableClassRegistry::RegisterXSClass(const RecordClass& cls, std::string namespace_uri,
                                             std::string name, std::string external_name) {
  // A class is recognised by the address of its RecordClass, not by its name.
  auto found = std::find_if(classes_.begin(), classes_.end(), [&](const auto& c) { return c.cls == &cls; });
  RemotableClassInfo info{&cls, std::move(namespace_uri), std::move(name), std::move(external_name),
                          RemotableOption::None};
  if (found != classes_.end()) {
    // Registering a class again keeps the options set earlier by RegisterSerializeOptions.
    info.options = found->options;
    *found = std::move(info);
  } else {
    classes_.push_back(std::move(info));
  }
}

// Affects only classes already registered; for an unknown name it does nothing.
void RemotableClassRegistry::RegisterSerializeOptions(std::string_view class_name, RemotableOption options) {
  for (auto& c : classes_) {
    if (c.cls->name == class_name) c.options = options;
  }
}

void RemotableClassRegistry::RegisterXSInfo(std::string type_name, std::string namespace_uri,
                                            std::string name, std::string external_name) {
  auto found =
      std::find_if(types_.begin(), types_.end(), [&](const auto& t) { return t.type_name == type_name; });
  TypeInfo info{type_name, std::move(name), std::move(namespace_uri), std::move(external_name)};
  if (found != types_.end()) {
    *found = std::move(info);
  } else {
    types_.push_back(std::move(info));
  }
}

const RemotableClassInfo* RemotableClassRegistry::FindClass(std::string_view class_name) const {
  for (const auto& c : classes_) {
    if (c.cls->name == class_name) return &c;
  }
  return nullptr;
}

const TypeInfo* RemotableClassRegistry::FindType(std::string_view type_name) const {
  for (const auto& t : types_) {
    if (t.type_name == type_name) return &t;
  }
  return nullptr;
}

InvokableRegistry& InvRegistry() {
  // Built on first use, so it is ready even for registrations made during static initialisation.
  static InvokableRegistry registry;
  return registry;
}

RemotableClassRegistry& RemClassRegistry() {
  static RemotableClassRegistry registry;
  return registry;
}

}  // namespace trovik::soap
