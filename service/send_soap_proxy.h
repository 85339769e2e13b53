#pragma once

#include <memory>

#include "send_soap.h"
#include "soap/invoker.h"
#include "soap/soap_client.h"

// Where the contract meets the SOAP client component: the proxy that turns SendSoap calls into
// component calls, and the component's settings for this gateway.
namespace trovik::service {

// A proxy that makes every call through the given component; ask for one per use.
std::unique_ptr<SendSoap> GetSendSoap(soap::Invoker& rio);

// The SOAP client component's fixed properties for this gateway: the default WSDL location, service
// "Send" and port "SendSoap"; no endpoint of its own, so that it comes from the WSDL document.
soap::RIOConfig DefaultRIOConfig();

}  // namespace trovik::service
