#pragma once

#include <span>
#include <string>
#include <string_view>

#include "soap/remotable.h"

// The gateway contract as data: namespaces, action URIs, the 27 operations and the 38 record classes.
namespace trovik::service {

inline constexpr std::string_view kSendSoapName = "SendSoap";
inline constexpr std::string_view kServiceName = "Send";
inline constexpr std::string_view kPortName = "SendSoap";

// The service namespace, a setting of the build.
std::string_view ServiceNamespace();
// The WSDL location the build was configured with.
std::string_view DefaultWsdlLocation();

// The service namespace, "/" and the operation's name.
std::string ActionURI(std::string_view operation);

// The 27 operations in contract order, each with its parameters, record classes and action URI.
std::span<const soap::OperationInfo> Operations();
const soap::OperationInfo* FindOperation(std::string_view name);

// The 38 record classes, all in the service namespace: the 19 requests in contract order, then their
// 19 responses.
std::span<const soap::RecordClass> RecordClasses();

// The port type: "SendSoap" in the service namespace, with the 27 operations.
const soap::PortTypeInfo& SendSoapPortType();

}  // namespace trovik::service
