/*
 * Checks the lookup guarantees of the two registries: a pointer returned by a find call stays
 * valid and keeps its address while further entries are added, and registering a name again
 * updates the existing entry. The tests hold on to such a pointer, register more, then look the
 * name up again and compare both the address and the contents. They also cover how a list of SOAP
 * actions is split, replaced and tied to its port type.
 */
#include "soap/registry.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace trovik::soap {
namespace {

PortTypeInfo PortType(const std::string& name) {
  return {name, "{" + name + "}", "urn:x", "utf-8", false, false, {}};
}

TEST(InvokableRegistry, AFoundPortTypeStaysValidWhileMoreAreRegistered) {
  InvokableRegistry registry;
  registry.RegisterInterface(PortType("SendSoap"));
  const PortTypeInfo* first = registry.FindInterface("SendSoap");
  ASSERT_NE(first, nullptr);
  // Enough registrations to move the entries of a growing array; the sanitizer build sees a read of
  // freed memory below if they move.
  for (int i = 0; i < 200; ++i) registry.RegisterInterface(PortType("Other" + std::to_string(i)));
  EXPECT_EQ(registry.FindInterface("SendSoap"), first);
  EXPECT_EQ(first->name, "SendSoap");
  EXPECT_EQ(first->namespace_uri, "urn:x");
}

TEST(InvokableRegistry, RegisteringAPortTypeAgainReplacesItInPlace) {
  InvokableRegistry registry;
  registry.RegisterInterface(PortType("SendSoap"));
  const PortTypeInfo* first = registry.FindInterface("SendSoap");
  // Only the namespace differs, so reading it through the old pointer shows that the entry was
  // overwritten where it stood and not added a second time.
  PortTypeInfo again = PortType("SendSoap");
  again.namespace_uri = "urn:y";
  registry.RegisterInterface(std::move(again));
  EXPECT_EQ(registry.FindInterface("SendSoap"), first);
  EXPECT_EQ(first->namespace_uri, "urn:y");
}

TEST(InvokableRegistry, ActionsBelongToTheirPortTypeInWhateverOrderBothAreRegistered) {
  InvokableRegistry registry;
  // Actions first, then the port type: the actions are kept all the same.
  registry.RegisterAllSOAPActions("SendSoap", "|urn:a|urn:b|urn:c");
  registry.RegisterInterface(PortType("SendSoap"));
  registry.RegisterInterface(PortType("Other"));
  registry.RegisterAllSOAPActions("Other", "|urn:o");
  EXPECT_EQ(registry.GetActionURIOfIndex("SendSoap", 0), "urn:a");
  EXPECT_EQ(registry.GetActionURIOfIndex("SendSoap", 2), "urn:c");
  EXPECT_EQ(registry.GetActionURIOfIndex("SendSoap", 3), "");
  EXPECT_EQ(registry.GetActionURIOfIndex("Other", 0), "urn:o");
  EXPECT_EQ(registry.GetActionURIOfIndex("Nobody", 0), "");
  // A second list replaces the first, whole.
  registry.RegisterAllSOAPActions("SendSoap", "|urn:z");
  EXPECT_EQ(registry.GetActionURIOfIndex("SendSoap", 0), "urn:z");
  EXPECT_EQ(registry.GetActionURIOfIndex("SendSoap", 1), "");
  // Empty actions stand at their place.
  registry.RegisterAllSOAPActions("SendSoap", "||urn:second|");
  // An empty action and an index out of range both give "", so a caller cannot tell them apart.
  EXPECT_EQ(registry.GetActionURIOfIndex("SendSoap", 0), "");
  EXPECT_EQ(registry.GetActionURIOfIndex("SendSoap", 1), "urn:second");
  EXPECT_EQ(registry.GetActionURIOfIndex("SendSoap", 2), "");
}

// A factory that makes nothing, enough for tests that look at the entries and not at records.
std::unique_ptr<TRemotable> NoRecord() { return nullptr; }

TEST(RemotableClassRegistry, FoundClassesAndTypesStayValidWhileMoreAreRegistered) {
  // Names and classes are complete before the first registration and outlive the registry, so
  // neither vector grows while entries made from them exist.
  std::vector<std::string> names;
  for (int i = 0; i < 200; ++i) names.push_back("Record" + std::to_string(i));
  std::vector<RecordClass> classes;
  for (const auto& name : names) classes.push_back({name, &NoRecord});

  RemotableClassRegistry registry;
  registry.RegisterXSClass(classes[0], "urn:x", "Record0");
  registry.RegisterXSInfo("ArrayOfString", "urn:x", "ArrayOfString");
  const RemotableClassInfo* cls = registry.FindClass("Record0");
  const TypeInfo* type = registry.FindType("ArrayOfString");
  ASSERT_NE(cls, nullptr);
  ASSERT_NE(type, nullptr);
  // Starts at 1 because Record0 is already registered; registering it again would test replacement
  // instead.
  for (std::size_t i = 1; i < classes.size(); ++i) {
    registry.RegisterXSClass(classes[i], "urn:x", names[i]);
    registry.RegisterXSInfo("Type" + std::to_string(i), "urn:x", "T");
  }
  EXPECT_EQ(registry.FindClass("Record0"), cls);
  EXPECT_EQ(cls->name, "Record0");
  EXPECT_EQ(registry.FindType("ArrayOfString"), type);
  EXPECT_EQ(type->name, "ArrayOfString");
}

TEST(RemotableClassRegistry, RegisteringAClassAgainKeepsItsOptions) {
  const RecordClass cls{"SendSMS2", &NoRecord};
  RemotableClassRegistry registry;
  registry.RegisterXSClass(cls, "urn:x", "SendSMS2");
  registry.RegisterSerializeOptions("SendSMS2", RemotableOption::LiteralParam);
  // This second registration passes no options, so the ones checked below can only come from the
  // call before it, while namespace and external name are the new ones.
  registry.RegisterXSClass(cls, "urn:y", "SendSMS2", "External");
  const RemotableClassInfo* info = registry.FindClass("SendSMS2");
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->namespace_uri, "urn:y");
  EXPECT_EQ(info->external_name, "External");
  EXPECT_EQ(info->options, RemotableOption::LiteralParam);
}

}  // namespace
}  // namespace trovik::soap
