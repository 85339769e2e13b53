/*
 * Builds the WSDL text by appending to one string, with no XML library in between. GenerateWsdl
 * writes the sections in the order types, messages, port type, binding and service, taking records
 * and operations from the contract tables. The sections refer to each other only by name, so a
 * name built in one place must be spelt the same where another section points to it. The helpers
 * write the prefixes s:, tns: and soapenc:, which have a meaning only under the root element that
 * GenerateWsdl opens. The encoding schema is a fixed text that depends on no table.
 */
#include "wsdl_document.h"

#include "sandbox/xml_out.h"
#include "service/contract.h"
#include "soap/text.h"

namespace trovik::sandbox {

namespace {

using soap::OperationStyle;
using soap::ValueType;

// A record has no fixed schema name that its ValueType alone could give, so it leaves the switch
// and falls back to s:anyType. AppendMessages therefore names a wrapped operation's record type
// itself, from the record class.
std::string_view SchemaType(ValueType type) {
  switch (type) {
    case ValueType::String:
      return "s:string";
    case ValueType::Integer:
      return "s:int";
    case ValueType::DateTime:
      return "s:dateTime";
    case ValueType::ByteArray:
      return "s:base64Binary";
    case ValueType::StringArray:
      return "tns:ArrayOfString";
    case ValueType::Record:
      break;
  }
  return "s:anyType";
}

// The match is exact and case-sensitive. It is asked only about record fields; parameters of plain
// operations never come here.
bool IsCredential(std::string_view field_name) { return field_name == "User" || field_name == "Password"; }

// The fields can be listed only through an instance, so an empty record is created just to read
// their names and types. The s:all group lets a sender write the elements in any order, each at
// most once.
void AppendRecordType(std::string& out, const soap::RecordClass& cls) {
  out += "      <s:complexType name=\"" + std::string(cls.name) + "\">\n        <s:all>\n";
  auto record = cls.create();
  for (const auto& field : record->Fields()) {
    const ValueType type = soap::TypeOf(field.ref);
    out += "          <s:element name=\"" + std::string(field.name) + "\" type=\"" +
           std::string(SchemaType(type)) + "\"";
    // The gateway reads a field left out as empty, so that only the credentials must be sent.
    if (!IsCredential(field.name)) out += " minOccurs=\"0\"";
    // An empty text is no valid s:dateTime, so a sender needs xsi:nil to transmit the element
    // without a value.
    if (type == ValueType::DateTime) out += " nillable=\"true\"";
    out += "/>\n";
  }
  out += "        </s:all>\n      </s:complexType>\n";
}

// The suffixes SoapIn and SoapOut are repeated in the port type, which finds the messages by these
// names. A wrapped operation must have both its record classes set, as they are dereferenced here.
void AppendMessages(std::string& out, const soap::OperationInfo& op) {
  const std::string name(op.name);
  out += "  <wsdl:message name=\"" + name + "SoapIn\">\n";
  if (op.style == OperationStyle::Wrapped) {
    // The part names a type, not an element, as RPC style with encoding expects. It resolves
    // because AppendRecordType declares the complexType under the same class name.
    out += "    <wsdl:part name=\"parameters\" type=\"tns:" + std::string(op.request->name) + "\"/>\n";
  } else {
    for (const auto& param : op.params) {
      out += "    <wsdl:part name=\"" + std::string(param.name) + "\" type=\"" +
             std::string(SchemaType(param.type)) + "\"/>\n";
    }
  }
  out += "  </wsdl:message>\n";
  out += "  <wsdl:message name=\"" + name + "SoapOut\">\n";
  if (op.style == OperationStyle::Wrapped) {
    out += "    <wsdl:part name=\"parameters\" type=\"tns:" + std::string(op.response->name) + "\"/>\n";
  } else {
    // A plain operation answers with one string, whatever its inputs: SendText gets the part
    // SendTextResult.
    out += "    <wsdl:part name=\"" + name + "Result\" type=\"s:string\"/>\n";
  }
  out += "  </wsdl:message>\n";
}

}  // namespace

// The view points at a string literal, so it stays valid for the whole run. The literal opens
// directly with the XML declaration because nothing, not even a line break, may stand before it.
std::string_view SoapEncodingSchema() {
  // Written without a reference to its own namespace: a schema loader must not go looking for it again.
  return R"(<?xml version="1.0" encoding="utf-8"?>
<xs:schema xmlns:xs="http://www.w3.org/2001/XMLSchema" targetNamespace="http://schemas.xmlsoap.org/soap/encoding/">
  <xs:attribute name="root" type="xs:boolean"/>
  <xs:attribute name="arrayType" type="xs:string"/>
  <xs:attribute name="offset" type="xs:string"/>
  <xs:complexType name="Array">
    <xs:sequence>
      <xs:any minOccurs="0" maxOccurs="unbounded" processContents="lax"/>
    </xs:sequence>
    <xs:attribute name="arrayType" type="xs:string" form="qualified"/>
    <xs:attribute name="offset" type="xs:string" form="qualified"/>
    <xs:attribute name="id" type="xs:ID"/>
    <xs:attribute name="href" type="xs:anyURI"/>
    <xs:anyAttribute namespace="##other" processContents="lax"/>
  </xs:complexType>
</xs:schema>
)";
}

std::string GenerateWsdl(std::string_view endpoint_url) {
  const std::string tns = soap::XmlAttribute(service::ServiceNamespace());
  // This element depends on no operation, so one copy serves the input and output of each.
  const std::string body = "<soap:body use=\"encoded\" namespace=\"" + tns + "\" encodingStyle=\"" +
                           std::string(kSoapEncodingNs) + "\"/>";
  std::string out;
  // Only a starting capacity to save reallocations; a longer document still grows the string.
  out.reserve(64 * 1024);
  out += "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n";
  out += "<wsdl:definitions xmlns:wsdl=\"http://schemas.xmlsoap.org/wsdl/\"\n";
  out += "                  xmlns:soap=\"http://schemas.xmlsoap.org/wsdl/soap/\"\n";
  out += "                  xmlns:soapenc=\"" + std::string(kSoapEncodingNs) + "\"\n";
  out += "                  xmlns:s=\"" + std::string(kXsdNs) + "\"\n";
  out += "                  xmlns:tns=\"" + tns + "\"\n";
  out += "                  targetNamespace=\"" + tns + "\">\n";

  out += "  <wsdl:types>\n    <s:schema targetNamespace=\"" + tns + "\">\n";
  // Keeps everything up to and including the last slash: for "host/send.asmx" the slash is at
  // index 4, so the first 5 characters, "host/", remain. Without a slash, npos + 1 wraps to 0, the
  // base is empty and the schema location becomes a bare file name.
  const std::string_view base = endpoint_url.substr(0, endpoint_url.rfind('/') + 1);
  // XML Schema requires imports ahead of the type definitions, so this must stay before
  // ArrayOfString, which refers to soapenc.
  out += "      <s:import namespace=\"" + std::string(kSoapEncodingNs) + "\" schemaLocation=\"" +
         soap::XmlAttribute(base) + std::string(kSoapEncodingSchemaFile) + "\"/>\n";
  // WSDL 1.1 describes an encoded array by restricting soapenc:Array and giving the item type in
  // wsdl:arrayType. The name must match the one SchemaType returns for StringArray.
  out +=
      "      <s:complexType name=\"ArrayOfString\">\n"
      "        <s:complexContent>\n"
      "          <s:restriction base=\"soapenc:Array\">\n"
      "            <s:attribute ref=\"soapenc:arrayType\" wsdl:arrayType=\"s:string[]\"/>\n"
      "          </s:restriction>\n"
      "        </s:complexContent>\n"
      "      </s:complexType>\n";
  for (const auto& cls : service::RecordClasses()) AppendRecordType(out, cls);
  out += "    </s:schema>\n  </wsdl:types>\n";

  for (const auto& op : service::Operations()) AppendMessages(out, op);

  out += "  <wsdl:portType name=\"" + std::string(service::kSendSoapName) + "\">\n";
  for (const auto& op : service::Operations()) {
    const std::string name(op.name);
    out += "    <wsdl:operation name=\"" + name + "\">\n";
    out += "      <wsdl:input message=\"tns:" + name + "SoapIn\"/>\n";
    out += "      <wsdl:output message=\"tns:" + name + "SoapOut\"/>\n";
    out += "    </wsdl:operation>\n";
  }
  out += "  </wsdl:portType>\n";

  // Port type and binding may share a name, since WSDL keeps separate name spaces for them. The
  // type attribute here must repeat the port type's name.
  out += "  <wsdl:binding name=\"" + std::string(service::kPortName) +
         "\" type=\"tns:" + std::string(service::kSendSoapName) + "\">\n";
  out += "    <soap:binding transport=\"http://schemas.xmlsoap.org/soap/http\" style=\"rpc\"/>\n";
  // Each binding operation is matched to the port type's operation by name, so both loops run over
  // the same table.
  for (const auto& op : service::Operations()) {
    out += "    <wsdl:operation name=\"" + std::string(op.name) + "\">\n";
    out += "      <soap:operation soapAction=\"" + soap::XmlAttribute(service::ActionURI(op.name)) +
           "\" style=\"rpc\"/>\n";
    out += "      <wsdl:input>\n        " + body + "\n      </wsdl:input>\n";
    out += "      <wsdl:output>\n        " + body + "\n      </wsdl:output>\n";
    out += "    </wsdl:operation>\n";
  }
  out += "  </wsdl:binding>\n";

  out += "  <wsdl:service name=\"" + std::string(service::kServiceName) + "\">\n";
  out += "    <wsdl:port name=\"" + std::string(service::kPortName) +
         "\" binding=\"tns:" + std::string(service::kPortName) + "\">\n";
  // Clients send their requests to this address, so the caller must pass the URL under which the
  // server is really reached.
  out += "      <soap:address location=\"" + soap::XmlAttribute(endpoint_url) + "\"/>\n";
  out += "    </wsdl:port>\n  </wsdl:service>\n";
  out += "</wsdl:definitions>\n";
  return out;
}

}  // namespace trovik::sandbox
