#pragma once

#include <span>
#include <string>
#include <string_view>

#include "soap/registry.h"
#include "soap/remotable.h"
#include "soap/soap_client.h"

// The gateway contract as data: namespaces, action URIs, the 27 operations and the 38 record classes.
namespace trovik::service {

inline constexpr std::string_view kSendSoapName = "SendSoap";
inline constexpr std::string_view kSendSoapGuid = "{4245579B-FFA4-9F59-96AA-6AEB21A712B5}";
inline constexpr std::string_view kServiceName = "Send";
inline constexpr std::string_view kPortName = "SendSoap";

// The service namespace, a setting of the build.
std::string_view ServiceNamespace();
// The service namespace followed by "/encodedTypes".
std::string EncodedTypesNamespace();
// The WSDL location the build was configured with.
std::string_view DefaultWsdlLocation();
// The SOAP client component's fixed properties for this gateway: the default WSDL location, service
// "Send" and port "SendSoap"; no endpoint of its own, so that it comes from the WSDL document.
soap::RIOConfig DefaultRIOConfig();

// The service namespace, "/" and the operation's name.
std::string ActionURI(std::string_view operation);
// "|" and the action URI of each operation, in contract order.
std::string ActionList();

// The 27 operations in contract order.
std::span<const soap::OperationInfo> Operations();
const soap::OperationInfo* FindOperation(std::string_view name);

// The 38 record classes: the 19 requests in contract order, then their 19 responses.
std::span<const soap::RecordClass> RecordClasses();
const soap::RecordClass* FindRecordClass(std::string_view name);

// Makes the contract's registrations; the first call does the work, later calls nothing.
void RegisterSendSoap();
// The registered port type (registers first if needed).
const soap::PortTypeInfo& SendSoapPortType();

}  // namespace trovik::service
