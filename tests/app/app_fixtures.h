#pragma once

// What the window's tests share: dialogs that answer without blocking, and a gateway on loopback that
// serves its WSDL document (pointing back at itself) and answers each POST as the test says.

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QObject>
#include <QString>
#include <QTimer>

#include <libxml/parser.h>
#include <libxml/tree.h>

#include "app/dialogs.h"
#include "service/contract.h"
#include "service/send_soap_proxy.h"
#include "soap/soap_client.h"
#include "support/loopback_server.h"
#include "support/paths.h"
#include "support/soap_gateway.h"

namespace trovik::test {

class FakeDialogs final : public app::Dialogs {
 public:
  struct Error {
    QString caption;
    QString text;
  };
  struct CredentialRequest {
    soap::AuthTarget target;
    QString url;
  };

  void ShowError(QWidget*, const QString& caption, const QString& text) override {
    errors.push_back({caption, text});
  }
  std::optional<soap::Credentials> AskCredentials(QWidget*, soap::AuthTarget target,
                                                  const QString& url) override {
    credential_requests.push_back({target, url});
    if (credentials.empty()) return std::nullopt;
    auto answer = credentials.front();
    credentials.pop_front();
    return answer;
  }
  QString AskSaveFileName(QWidget*, const QString&) override {
    if (on_save) on_save();
    return save_name;
  }

  std::vector<Error> errors;
  std::vector<CredentialRequest> credential_requests;
  std::deque<std::optional<soap::Credentials>> credentials;  // nullopt entries cancel
  QString save_name;
  std::function<void()> on_save;
};

inline std::string XmlEscaped(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '&':
        out += "&amp;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

inline std::string SoapEnvelope(const std::string& body) {
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?><soap:Envelope "
         "xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\"><soap:Body>" +
         body + "</soap:Body></soap:Envelope>";
}

// A response whose return element holds the result string.
inline std::string ResultEnvelope(const std::string& operation, const std::string& result) {
  return SoapEnvelope("<NS1:" + operation + "Response xmlns:NS1=\"urn:x\"><return>" + XmlEscaped(result) +
                      "</return></NS1:" + operation + "Response>");
}

inline std::string FaultEnvelope(const std::string& message) {
  return SoapEnvelope("<soap:Fault><faultcode>soap:Server</faultcode><faultstring>" + XmlEscaped(message) +
                      "</faultstring></soap:Fault>");
}

namespace detail {
inline const xmlNode* FindElement(const xmlNode* node, const std::string& name) {
  for (; node != nullptr; node = node->next) {
    if (node->type == XML_ELEMENT_NODE && name == reinterpret_cast<const char*>(node->name)) return node;
    if (const xmlNode* found = FindElement(node->children, name)) return found;
  }
  return nullptr;
}
}  // namespace detail

// The text of the first element of that local name in the body, as an XML reader sees it; nullopt
// when there is none.
inline std::optional<std::string> ElementText(const std::string& body, const std::string& name) {
  xmlDoc* doc = xmlReadMemory(body.data(), static_cast<int>(body.size()), nullptr, nullptr, XML_PARSE_NONET);
  if (doc == nullptr) return std::nullopt;
  std::optional<std::string> text;
  if (const xmlNode* element = detail::FindElement(xmlDocGetRootElement(doc), name)) {
    xmlChar* content = xmlNodeGetContent(element);
    text = content != nullptr ? reinterpret_cast<const char*>(content) : "";
    xmlFree(content);
  }
  xmlFreeDoc(doc);
  return text;
}

// The project's WSDL pointing back at this gateway; each POST is answered as the test says.
class Gateway : public SoapGateway {
 public:
  soap::RIOConfig Config() const {
    soap::RIOConfig config = service::DefaultRIOConfig();
    config.wsdl_location = WsdlUrl();
    config.transport.connect_timeout_seconds = 5;
    config.transport.stall_timeout_seconds = 5;
    return config;
  }

  // Every POST from now on is answered with the result string, in the response of the operation that
  // its SOAPAction names.
  void ReturnResult(const std::string& result) {
    Answer([result](const HttpRequest& request) {
      const std::string action = request.Header("SOAPAction").value_or("");
      const std::string operation = action.substr(action.rfind('/') + 1);
      return Reply{HttpAnswer(200, "OK", "text/xml; charset=utf-8",
                              ResultEnvelope(operation.substr(0, operation.find('"')), result))};
    });
  }
  void ReturnRaw(int status, const std::string& reason, const std::string& content_type,
                 const std::string& body, std::vector<std::string> headers = {}) {
    Answer(
        [=](const HttpRequest&) { return Reply{HttpAnswer(status, reason, content_type, body, headers)}; });
  }
  // Every POST from now on is held without an answer; the flag says that one has arrived.
  std::shared_ptr<std::atomic<bool>> HoldEveryPost() {
    auto arrived = std::make_shared<std::atomic<bool>>(false);
    Answer([arrived](const HttpRequest&) {
      *arrived = true;
      return Reply{"", AfterReply::Stall};
    });
    return arrived;
  }
};

// Runs the action once, from the event loop a call's wait pumps, as soon as the gateway holds a call
// (and ready() agrees, when given).
class WhenHeld {
 public:
  WhenHeld(std::shared_ptr<std::atomic<bool>> held, std::function<void()> action,
           std::function<bool()> ready = {})
      : held_(std::move(held)), action_(std::move(action)), ready_(std::move(ready)) {
    timer_.setInterval(10);
    QObject::connect(&timer_, &QTimer::timeout, [this] {
      if (done_ || !*held_ || (ready_ && !ready_())) return;
      done_ = true;
      action_();
    });
    timer_.start();
  }
  bool Done() const { return done_; }

 private:
  std::shared_ptr<std::atomic<bool>> held_;
  std::function<void()> action_;
  std::function<bool()> ready_;
  bool done_ = false;
  QTimer timer_;
};

}  // namespace trovik::test
