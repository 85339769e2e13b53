/*
 * Answers HTTP requests from two stores guarded by one mutex: documents by path for GET, and one
 * responder for everything else. The loopback server calls Respond on its connection threads,
 * while Serve and Answer may change the stores between requests. Posts and Gets keep no record of
 * their own but filter the requests the server has recorded.
 */
#include "support/soap_gateway.h"

#include <utility>

#include "support/paths.h"

namespace trovik::test {

std::string SendWsdlAt(std::string_view host_and_port) {
  static constexpr std::string_view kBuilt = "127.0.0.1:8088";
  std::string text = ReadDataFile("wsdl/send.wsdl");
  for (std::size_t at = text.find(kBuilt); at != std::string::npos;
       at = text.find(kBuilt, at + host_and_port.size()))
    text.replace(at, kBuilt.size(), host_and_port);
  return text;
}

SoapGateway::SoapGateway() : server_([this](const HttpRequest& request) { return Respond(request); }) {
  Serve("/send.asmx", SendWsdlAt("127.0.0.1:" + std::to_string(Port())));
  Answer(500, "no answer set", "text/plain");
}

void SoapGateway::Serve(const std::string& path, std::string document, int status) {
  const std::lock_guard lock(mutex_);
  documents_[path] = Document{status, std::move(document)};
}

void SoapGateway::Answer(Responder responder) {
  const std::lock_guard lock(mutex_);
  answer_ = std::move(responder);
}

void SoapGateway::Answer(int status, std::string body, std::string content_type) {
  Answer([status, body = std::move(body), content_type = std::move(content_type)](const HttpRequest&) {
    return Reply{HttpAnswer(status, ReasonPhrase(status), content_type, body)};
  });
}

std::vector<HttpRequest> SoapGateway::Posts() const {
  std::vector<HttpRequest> posts;
  // Requests() returns a copy, so its elements can be moved out.
  for (HttpRequest& request : server_.Requests())
    if (request.Method() == "POST") posts.push_back(std::move(request));
  return posts;
}

int SoapGateway::Gets() const {
  int count = 0;
  for (const HttpRequest& request : server_.Requests()) count += request.Method() == "GET";
  return count;
}

Reply SoapGateway::Respond(const HttpRequest& request) {
  Responder answer;
  {
    const std::lock_guard lock(mutex_);
    if (request.Method() == "GET") {
      const auto document = documents_.find(request.Path());
      if (document == documents_.end())
        return Reply{HttpAnswer(404, ReasonPhrase(404), "text/plain", "nothing at " + request.Path())};
      return Reply{HttpAnswer(document->second.status, ReasonPhrase(document->second.status), "text/xml",
                              document->second.body)};
    }
    // Copied under the lock and called outside it, so a slow responder holds up no other request
    // and may itself call Serve or Answer.
    answer = answer_;
  }
  return answer(request);
}

}  // namespace trovik::test
