#pragma once

#include <string>
#include <string_view>

namespace trovik::sandbox {

// The gateway's WSDL 1.1 document, generated from the contract table: service "Send" with port
// "SendSoap" at endpoint_url, binding "SendSoap" in RPC style with SOAP encoding, every operation with
// its SOAP action and input body namespace, and a schema for the records and the string array.
// The schema of the SOAP encoding namespace is imported from "soap-encoding.xsd" beside the endpoint, so
// that clients which load every schema they see find it on this server rather than on the network.
std::string GenerateWsdl(std::string_view endpoint_url);

// A small schema of the SOAP 1.1 encoding namespace: the Array type and the attributes the WSDL uses.
std::string_view SoapEncodingSchema();

// The file name the encoding schema is served under, beside the endpoint.
inline constexpr std::string_view kSoapEncodingSchemaFile = "soap-encoding.xsd";

}  // namespace trovik::sandbox
