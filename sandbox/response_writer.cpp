/*
 * Builds SOAP response and fault envelopes as strings. Both writers start with EnvelopeStart,
 * which declares the prefixes the later pieces use, and end with kEnvelopeEnd, which closes the
 * Body and the Envelope. A response is assembled as UTF-8 whatever its charset and converted once
 * at the end.
 */
#include "response_writer.h"

#include <cstdint>

#include "sandbox/xml_out.h"
#include "service/contract.h"
#include "soap/text.h"

namespace trovik::sandbox {

namespace {

std::string EnvelopeStart(BodyCharset charset) {
  std::string out = charset == BodyCharset::Latin1 ? "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n"
                                                   : "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n";
  out += "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"" + std::string(kSoapEnvelopeNs) + "\" xmlns:SOAP-ENC=\"" +
         std::string(kSoapEncodingNs) + "\" xmlns:xsd=\"" + std::string(kXsdNs) + "\" xmlns:xsi=\"" +
         std::string(kXsiNs) + "\" xmlns:tns=\"" + soap::XmlAttribute(service::ServiceNamespace()) + "\">\n";
  return out;
}

// Only responses use this opening; WriteFault opens a Body without an encodingStyle, and
// kEnvelopeEnd closes either one.
constexpr std::string_view kBodyStart =
    "<SOAP-ENV:Body SOAP-ENV:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">\n";
constexpr std::string_view kEnvelopeEnd = "</SOAP-ENV:Body>\n</SOAP-ENV:Envelope>\n";

// UTF-8 text as ISO-8859-1 bytes; a character beyond U+00FF becomes a character reference, which is
// only valid in character data and attribute values, where this is used.
std::string ToLatin1(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  for (std::size_t i = 0; i < utf8.size();) {
    // A byte that is no UTF-8 goes out as itself.
    const soap::Utf8Char c = soap::DecodeUtf8At(utf8, i);
    const std::uint32_t cp = c.code;
    const std::size_t length = c.length;
    // ISO-8859-1 codes equal the first 256 Unicode code points, so U+00E9 becomes the single byte
    // E9, while U+20AC becomes "&#8364;".
    if (cp <= 0xFF) {
      out += static_cast<char>(cp);
    } else {
      out += "&#" + std::to_string(cp) + ";";
    }
    i += length;
  }
  return out;
}

// Only the text is escaped; the name goes into both tags as it is and must already be a valid XML
// name.
std::string StringElement(std::string_view name, std::string_view text) {
  const std::string tag(name);
  return "<" + tag + " xsi:type=\"xsd:string\">" + soap::XmlText(text) + "</" + tag + ">";
}

}  // namespace

// The charset named here must agree with the encoding EnvelopeStart declares for the same value.
std::string_view ContentType(BodyCharset charset) {
  return charset == BodyCharset::Latin1 ? "text/xml; charset=ISO-8859-1" : "text/xml; charset=utf-8";
}

std::string WriteResponse(const soap::OperationInfo& operation, std::string_view result,
                          const ResponseOptions& options) {
  const std::string name(operation.name);
  const std::string response = "tns:" + name + "Response";
  const std::string result_name = name + "Result";
  // A wrapped operation must have a response record: operation.response is dereferenced below
  // without a null check.
  const bool wrapped = operation.style == soap::OperationStyle::Wrapped;

  std::string out = EnvelopeStart(options.charset);
  if (options.must_understand_header) {
    // Both spellings of the attribute: the qualified one SOAP 1.1 defines, and the bare one some
    // clients look for.
    out +=
        "<SOAP-ENV:Header>\n<sb:Session xmlns:sb=\"urn:trovik-sandbox\" SOAP-ENV:mustUnderstand=\"1\" "
        "mustUnderstand=\"1\">sandbox</sb:Session>\n</SOAP-ENV:Header>\n";
  }
  out += kBodyStart;
  // Escaped here for the multi-reference forms only. The in-place form passes the raw result,
  // because StringElement escapes it itself; handing it this text would turn "&" into "&amp;amp;".
  const std::string text = soap::XmlText(result);
  if (options.form == ResultForm::InPlace) {
    out += "<" + response + ">";
    if (wrapped) {
      out += "<parameters xsi:type=\"tns:" + std::string(operation.response->name) + "\">" +
             StringElement(result_name, result) + "</parameters>";
    } else {
      out += StringElement(result_name, result);
    }
    out += "</" + response + ">\n";
  } else if (wrapped) {
    // Two hops lead to the value: parameters points to the record id1, whose result field points
    // to the string id2. Both targets follow the response element as its siblings in the Body.
    out += "<" + response + "><parameters href=\"#id1\"/></" + response + ">\n";
    out += "<tns:" + std::string(operation.response->name) +
           " id=\"id1\" xsi:type=\"tns:" + std::string(operation.response->name) + "\"><" + result_name +
           " href=\"#id2\"/></tns:" + std::string(operation.response->name) + ">\n";
    out += "<multiRef id=\"id2\" xsi:type=\"xsd:string\">" + text + "</multiRef>\n";
  } else {
    out += "<" + response + "><" + result_name + " href=\"#id1\"/></" + response + ">\n";
    out += "<multiRef id=\"id1\" xsi:type=\"xsd:string\">" + text + "</multiRef>\n";
  }
  out += kEnvelopeEnd;
  // Conversion comes after all escaping, since XmlText would otherwise escape the "&" of the
  // character references ToLatin1 adds. The ASCII markup passes through unchanged.
  return options.charset == BodyCharset::Latin1 ? ToLatin1(out) : out;
}

std::string WriteFault(std::string_view fault_code, std::string_view fault_string) {
  // A fault is UTF-8 even when responses are sent in Latin1, so it goes with
  // ContentType(BodyCharset::Utf8).
  std::string out = EnvelopeStart(BodyCharset::Utf8);
  out += "<SOAP-ENV:Body>\n<SOAP-ENV:Fault><faultcode>" + soap::XmlText(fault_code) +
         "</faultcode><faultstring>" + soap::XmlText(fault_string) + "</faultstring></SOAP-ENV:Fault>\n";
  out += kEnvelopeEnd;
  return out;
}

}  // namespace trovik::sandbox
