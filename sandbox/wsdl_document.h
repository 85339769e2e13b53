#pragma once

#include <string>
#include <string_view>

namespace trovik::sandbox {

// The gateway's WSDL 1.1 document, generated from the contract table: service "Send" with port
// "SendSoap" at endpoint_url, binding "SendSoap" in RPC style with SOAP encoding, every operation with
// its SOAP action and input body namespace, and a schema for the records and the string array.
std::string GenerateWsdl(std::string_view endpoint_url);

}  // namespace trovik::sandbox
