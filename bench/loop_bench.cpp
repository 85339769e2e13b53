// A whole QueryBalance2 call against the floor of the HTTP library, measured side by side in one run.
//
// The gateway is nginx in a process of its own, answering from memory on one kept-alive connection,
// so neither the server nor a thread of this process stands in the figures. The floor is libcurl
// re-posting the client's own request, byte for byte, over one easy handle. The client runs the
// whole road: the WSDL held, endpoint, action and namespace per call, build, exchange, decode.
// A second part compares whole trovik-call processes with a C program that makes the same GET and
// POST. Only the CPU time of this process (or of the spawned child) is counted.
#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "service/contract.h"
#include "service/send_soap_proxy.h"
#include "soap/soap_client.h"
#include "temp_dir.h"

// POSIX leaves it to the program to declare environ. Spawn hands it on, so that nginx and the
// measured programs run with this process's environment.
extern char** environ;

namespace {

using namespace trovik;
using trovik::bench::TempDir;

// The canned nginx answer does not depend on the user or the password. They matter because they
// are part of the request bytes, which must be the same for the client and the floor.
constexpr char kUser[] = "benchuser";
constexpr char kPassword[] = "s3cret";
constexpr char kResult[] = "123.45";

// Ends the process at once, so a caller needs no way to hand an error back; that is how the
// constructors and the loops below can use it in mid-work.
[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "loop bench: %s\n", what.c_str());
  std::exit(1);
}

// The fraction comes from the nanoseconds: 12 s and 500,000,000 ns give 12.5. The starting point
// depends on the clock, so only the difference of two readings of the same clock means anything.
double Seconds(clockid_t clock) {
  timespec now{};
  clock_gettime(clock, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// The unit depends on who fills it: Measure gives seconds for a whole loop, RunProcess gives
// milliseconds for one child.
struct Span {
  double wall = 0;
  double cpu = 0;
};

// Wall and CPU time of this process spent in work(), in seconds.
Span Measure(const std::function<void()>& work) {
  // The process CPU clock counts every thread of this process, but not nginx, which is a child.
  // Both clocks are read before work() and again after it; the braces of the return evaluate left
  // to right, so wall is read first both times.
  const double wall = Seconds(CLOCK_MONOTONIC);
  const double cpu = Seconds(CLOCK_PROCESS_CPUTIME_ID);
  work();
  return {Seconds(CLOCK_MONOTONIC) - wall, Seconds(CLOCK_PROCESS_CPUTIME_ID) - cpu};
}

// Takes a copy, because it sorts and the callers' vectors must keep the order of the rounds. An
// even count averages the two middle values: {1, 2, 3, 10} gives 2.5. The vector must not be
// empty; main keeps the rounds and processes at 1 or more for this reason among others.
double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

void WriteFile(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
  if (!out) Fail("cannot write " + path.string());
}

// A port on 127.0.0.1 held for nginx: bound with SO_REUSEPORT and never listened on, so that nginx,
// listening with reuseport, takes every connection, and no other server can take the port meanwhile.
class HeldPort {
 public:
  // The address carries port 0, so bind lets the system pick a free port and getsockname reads
  // back which one. SO_REUSEPORT has to be set before bind, or nginx could not bind the same port
  // later. SOCK_CLOEXEC keeps this descriptor out of the processes that Spawn starts.
  HeldPort() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd_ < 0 || setsockopt(fd_, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0 ||
        bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      Fail("cannot hold a port for nginx");
    }
    port_ = ntohs(address.sin_port);
  }
  ~HeldPort() { close(fd_); }
  HeldPort(const HeldPort&) = delete;
  HeldPort& operator=(const HeldPort&) = delete;
  int Port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Tries one connection and closes it again. While the port is only bound by HeldPort and nobody
// listens, the connect is refused, so true means that nginx has begun to listen.
bool Accepts(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return ok;
}

// Returns as soon as the child is started; the caller owns the pid and has to wait for it, as
// ~Nginx and RunProcess do. The args array only points into the strings of argv, which live until
// the call returns, and needs the closing null pointer.
pid_t Spawn(const std::vector<std::string>& argv, bool quiet) {
  std::vector<char*> args;
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Quiet children get /dev/null for all three standard streams, so their output neither mixes
  // with the tables nor costs terminal time. nginx is started without this and shares the bench's
  // streams.
  if (quiet) {
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  }
  pid_t pid = 0;
  const int error = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp returns the error number itself instead of setting errno, so strerror is given
  // the return value.
  if (error != 0) Fail("cannot start " + argv[0] + ": " + std::strerror(error));
  return pid;
}

// The canned gateway: nginx with a generated configuration in a temporary folder, serving the WSDL
// document on GET /send.asmx?WSDL and one fixed SOAP answer on every other request.
class Nginx {
 public:
  // temp_ and port_ are members and so are ready before this body runs. That lets BaseUrl() be
  // used before the server exists, and the WSDL is made by a callback because its address contains
  // the port picked only now.
  Nginx(const std::string& answer, const std::function<std::string(const std::string& base_url)>& wsdl) {
    if (temp_.Path().empty()) Fail("cannot make a temporary folder");
    const std::string dir = temp_.Path().string();
    WriteFile(temp_.Path() / "send.wsdl", wsdl(BaseUrl()));
    WriteFile(temp_.Path() / "nginx.conf", Config(dir, answer));
    const pid_t pid =
        Spawn({NginxBinary(), "-p", dir + "/", "-c", dir + "/nginx.conf", "-e", dir + "/error.log"}, false);
    // nginx tells nobody when it listens: it is ready once it takes a connection.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The loop ends in one of three ways: the port takes a connection and pid_ is set, the child
    // has already exited, or 30 seconds pass. In the last two pid_ stays 0, which is the sign of
    // failure tested below.
    while (std::chrono::steady_clock::now() < deadline) {
      if (Accepts(Port())) {
        pid_ = pid;
        break;
      }
      int status = 0;
      // With WNOHANG waitpid returns 0 while the child still runs, and its pid once it has exited.
      // This spares the full wait when nginx stops at once, for instance over its configuration.
      if (waitpid(pid, &status, WNOHANG) == pid) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (pid_ == 0) {
      // The -e option above sends nginx's start-up errors to this log, so its text says why the
      // server did not come up.
      std::ifstream log(temp_.Path() / "error.log");
      std::stringstream text;
      text << log.rdbuf();
      Fail("nginx did not start:\n" + text.str());
    }
  }
  // The wait comes before the members are destroyed, so the held port and the temporary folder are
  // given up only after nginx has ended and no longer uses them.
  ~Nginx() {
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  Nginx(const Nginx&) = delete;
  Nginx& operator=(const Nginx&) = delete;

  int Port() const { return port_.Port(); }
  std::string BaseUrl() const { return "http://127.0.0.1:" + std::to_string(Port()); }

 private:
  // nginx is often installed in /usr/sbin, which an ordinary user's PATH may lack. The bare name
  // leaves the search to posix_spawnp.
  static std::string NginxBinary() {
    return std::filesystem::exists("/usr/sbin/nginx") ? "/usr/sbin/nginx" : "nginx";
  }

  // The answer goes into a single-quoted string of the configuration, so a quote or backslash in
  // it gets a backslash in front: it's becomes it\'s. Without that the string would end early and
  // nginx would reject the file.
  std::string Config(const std::string& dir, const std::string& answer) const {
    std::string escaped;
    for (char c : answer) {
      if (c == '\'' || c == '\\') escaped += '\\';
      escaped += c;
    }
    // With daemon and master process off, the spawned pid is the server itself, so a signal and a
    // wait on it are enough to stop it. The temporary paths lie in the bench's own folder, so no
    // system folder is needed. The limit of 1,000,000 requests per connection is far above the
    // default 3000 x 5 = 15,000 calls of a loop, so nginx does not close a connection in
    // mid-measurement. reuseport is the counterpart of HeldPort's SO_REUSEPORT.
    return "daemon off;\nmaster_process off;\nworker_processes 1;\npid " + dir +
           "/nginx.pid;\nevents { worker_connections 64; }\n"
           "http {\n  access_log off;\n  client_body_temp_path " +
           dir + "/body;\n  proxy_temp_path " + dir + "/proxy;\n  fastcgi_temp_path " + dir +
           "/fastcgi;\n  uwsgi_temp_path " + dir + "/uwsgi;\n  scgi_temp_path " + dir +
           "/scgi;\n"
           "  keepalive_requests 1000000;\n  keepalive_timeout 600s;\n  tcp_nodelay on;\n"
           "  client_body_buffer_size 64k;\n"
           "  server {\n    listen 127.0.0.1:" +
           std::to_string(Port()) +
           " reuseport;\n"
           "    location = /send.asmx {\n      default_type text/xml;\n"
           "      if ($args = WSDL) { rewrite ^ /send.wsdl last; }\n"
           "      return 200 '" +
           escaped +
           "';\n    }\n"
           "    location = /send.wsdl { root " +
           dir + "; default_type text/xml; }\n  }\n}\n";
  }

  TempDir temp_{"trovik-bench"};
  HeldPort port_;
  // Stays 0 until nginx has taken a connection, so an object whose constructor returned holds the
  // pid of a running server.
  pid_t pid_ = 0;
};

// A gateway's WSDL document for the whole contract: messages, port type, binding and service, as a
// gateway of this kind publishes it, so that every lookup walks a document of the real size.
std::string ContractWsdl(const std::string& base_url) {
  const std::string ns(service::ServiceNamespace());
  std::string messages, port_type, binding;
  // One pass over the contract grows three texts side by side, joined in document order at the
  // end. The names must agree between them: QueryBalance2 gives the messages QueryBalance2SoapIn
  // and QueryBalance2SoapOut, and the port type refers to both.
  for (const auto& op : service::Operations()) {
    const std::string name(op.name);
    messages += "<wsdl:message name=\"" + name + "SoapIn\">";
    for (const auto& param : op.params) {
      // Each part is declared as a plain string, whatever the parameter's type in the contract.
      messages += "<wsdl:part name=\"" + std::string(param.name) + "\" type=\"s:string\"/>";
    }
    messages += "</wsdl:message><wsdl:message name=\"" + name + "SoapOut\"><wsdl:part name=\"" + name +
                "Result\" type=\"s:string\"/></wsdl:message>\n";
    port_type += "<wsdl:operation name=\"" + name + "\"><wsdl:input message=\"tns:" + name +
                 "SoapIn\"/><wsdl:output message=\"tns:" + name + "SoapOut\"/></wsdl:operation>\n";
    // The soapAction comes from service::ActionURI, the same function that supplies the floor's
    // action, so the document and the floor cannot disagree about it.
    binding += "<wsdl:operation name=\"" + name + "\"><soap:operation soapAction=\"" +
               service::ActionURI(op.name) +
               "\" style=\"rpc\"/><wsdl:input><soap:body use=\"encoded\" namespace=\"" + ns +
               "\" encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"/></wsdl:input>"
               "<wsdl:output><soap:body use=\"encoded\" namespace=\"" +
               ns +
               "\" encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"/></wsdl:output>"
               "</wsdl:operation>\n";
  }
  // The service address is built from base_url, so a client that takes its endpoint from this
  // document posts to the same nginx that served it.
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
         "<wsdl:definitions xmlns:wsdl=\"http://schemas.xmlsoap.org/wsdl/\" "
         "xmlns:soap=\"http://schemas.xmlsoap.org/wsdl/soap/\" "
         "xmlns:s=\"http://www.w3.org/2001/XMLSchema\" xmlns:tns=\"" +
         ns + "\" targetNamespace=\"" + ns + "\">\n" + messages + "<wsdl:portType name=\"SendSoap\">\n" +
         port_type + "</wsdl:portType>\n<wsdl:binding name=\"SendSoap\" type=\"tns:SendSoap\">" +
         "<soap:binding transport=\"http://schemas.xmlsoap.org/soap/http\" style=\"rpc\"/>\n" + binding +
         "</wsdl:binding>\n<wsdl:service name=\"Send\"><wsdl:port name=\"SendSoap\" "
         "binding=\"tns:SendSoap\"><soap:address location=\"" +
         base_url + "/send.asmx\"/></wsdl:port></wsdl:service>\n</wsdl:definitions>\n";
}

// nginx and Capture both send this text, so a client gets a decodable kResult from either one.
std::string BalanceAnswer() {
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?><soap:Envelope "
         "xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\" "
         "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
         "xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\"><soap:Body><QueryBalance2Response xmlns=\"" +
         std::string(service::ServiceNamespace()) + "\"><QueryBalance2Result>" + kResult +
         "</QueryBalance2Result></QueryBalance2Response></soap:Body></soap:Envelope>";
}

// Accepts one connection on 127.0.0.1, reads one request and answers it: the exact bytes a client sends.
class Capture {
 public:
  // The socket listens from here on, so a client may connect before the server thread reaches
  // accept; the connection waits in the backlog.
  Capture() {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener_, 4) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      Fail("cannot listen for the request check");
    }
    port_ = ntohs(address.sin_port);
  }
  ~Capture() { close(listener_); }
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/send.asmx"; }

  // send() blocks until it has its answer, so the reading side needs a thread of its own while
  // send() runs on the caller's. The join comes before request is returned, so the two threads do
  // not touch the string at the same time.
  std::string Request(const std::function<void()>& send) {
    std::string request;
    std::thread server([&] {
      const int fd = accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      char buffer[4096];
      // npos stands for a length not known yet and keeps the loop reading until the whole head has
      // arrived.
      std::size_t wanted = std::string::npos;
      while (request.size() < wanted) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n <= 0) break;
        request.append(buffer, static_cast<std::size_t>(n));
        const std::size_t end = request.find("\r\n\r\n");
        const std::size_t length = request.find("Content-Length: ");
        // The length counts only if it stands before the blank line, inside the head. With the
        // head ending at 200 and a Content-Length of 350, wanted is 200 + 4 + 350 = 554. The 16
        // skips the name, the colon and the space, and stoul stops at the line end.
        if (end != std::string::npos && length != std::string::npos && length < end) {
          wanted = end + 4 + std::stoul(request.substr(length + 16));
        }
      }
      const std::string body = BalanceAnswer();
      // Connection: close tells the client not to keep the connection, as each Request call
      // accepts a new one and reads a single request from it.
      const std::string answer =
          "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length: " + std::to_string(body.size()) +
          "\r\nConnection: close\r\n\r\n" + body;
      (void)!write(fd, answer.data(), answer.size());
      close(fd);
    });
    send();
    server.join();
    return request;
  }

 private:
  int listener_ = -1;
  int port_ = 0;
};

// libcurl may deliver a body in several pieces, so each is appended. Returning anything but the
// number of bytes received would make libcurl fail the transfer.
size_t KeepBody(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

// libcurl posting one prebuilt request again and again over one easy handle, options set once.
class Floor {
 public:
  Floor(const std::string& url, const std::string& action, std::string body)
      : body_(std::move(body)), handle_(curl_easy_init()) {
    if (handle_ == nullptr) Fail("curl_easy_init");
    // The client's header lines, in its order; the agent is the client's too.
    for (const std::string& line :
         {"SOAPAction: \"" + action + "\"", std::string("Content-Type: text/xml"),
          std::string("Connection: Keep-Alive"), std::string("Accept:"), std::string("Expect:")}) {
      // curl_slist_append copies the line, so the temporary strings may go. A name with nothing
      // after its colon removes a header that libcurl would add itself: no Accept and no Expect
      // line is sent.
      headers_ = curl_slist_append(headers_, line.c_str());
    }
    const soap::TransportSettings settings;
    curl_easy_setopt(handle_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(handle_, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(handle_, CURLOPT_USERAGENT, settings.agent.c_str());
    curl_easy_setopt(handle_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle_, CURLOPT_HTTPHEADER, headers_);
    curl_easy_setopt(handle_, CURLOPT_POST, 1L);
    // libcurl keeps only the pointer and does not copy the body, so body_ is a member that lives
    // as long as the handle. The same holds for the header list and for answer_, which is why a
    // Floor cannot be copied.
    curl_easy_setopt(handle_, CURLOPT_POSTFIELDS, body_.c_str());
    curl_easy_setopt(handle_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body_.size()));
    curl_easy_setopt(handle_, CURLOPT_WRITEFUNCTION, &KeepBody);
    curl_easy_setopt(handle_, CURLOPT_WRITEDATA, &answer_);
  }
  ~Floor() {
    // The handle goes first, since it still refers to the header list.
    curl_easy_cleanup(handle_);
    curl_slist_free_all(headers_);
  }
  Floor(const Floor&) = delete;
  Floor& operator=(const Floor&) = delete;

  // The reference stays good until the next Post, which clears and refills the same string. An
  // HTTP error status does not make curl_easy_perform fail here, so CallLoops looks for the result
  // in the floor's first answer.
  const std::string& Post() {
    answer_.clear();
    if (const CURLcode code = curl_easy_perform(handle_); code != CURLE_OK) {
      Fail(std::string("floor: ") + curl_easy_strerror(code));
    }
    return answer_;
  }

 private:
  std::string body_;
  CURL* handle_;
  curl_slist* headers_ = nullptr;
  std::string answer_;
};

std::string Balance(soap::THTTPRIO& rio) {
  // As the window does: the contract proxy is asked for per call.
  return service::GetSendSoap(rio)->QueryBalance2(kUser, kPassword);
}

// The counts are divisors and sample sizes further down, so main never lets them fall below 1.
struct Options {
  int calls = 3000;
  int rounds = 5;
  int processes = 40;
  // "floor", "exchange" or "client" runs that loop alone, for a profiler; empty runs all side by side.
  std::string only;
  // The client and the exchange get a wait hook that does nothing, as the window sets one, so that
  // their transfers run through the component's own loop rather than libcurl's.
  bool wait_hook = false;
  std::string trovik_call = TROVIK_CALL_EXE;
  std::string process_floor = TROVIK_PROCESS_FLOOR_EXE;
};

void CallLoops(const Options& options) {
  Nginx nginx(BalanceAnswer(), ContractWsdl);
  const std::string endpoint = nginx.BaseUrl() + "/send.asmx";
  const std::string action = service::ActionURI("QueryBalance2");
  const soap::PortTypeInfo& port_type = service::SendSoapPortType();

  soap::RIOConfig config = service::DefaultRIOConfig();
  config.wsdl_location = nginx.BaseUrl() + "/send.asmx?WSDL";
  soap::THTTPRIO client(config);
  if (options.wait_hook) client.SetWaitHook([] {});
  // This call is made before any timing, so whatever the client sets up only once stays out of the
  // figures, and a wrong set-up shows here.
  if (Balance(client) != kResult) Fail("the client's first call did not return " + std::string(kResult));

  // The floor posts the very request the client builds; check once that the bytes are the same.
  std::size_t index = 0;
  while (port_type.operations[index].name != "QueryBalance2") ++index;
  const std::string user = kUser, password = kPassword;
  const soap::ArgRef args[] = {&user, &password};
  const std::string body = client.BuildRequestFor(port_type, index, args);
  {
    // Both requests go to the same Capture, so their Host lines carry the same port and the whole
    // requests, head and body, can be compared as plain strings.
    Capture capture;
    // This client is given its endpoint directly and no WSDL address, because Capture reads one
    // request per send and that one must be the POST.
    soap::RIOConfig direct;
    direct.url = capture.Url();
    soap::THTTPRIO checked(direct);
    const std::string by_client = capture.Request([&] { Balance(checked); });
    Floor floor(capture.Url(), action, body);
    const std::string by_floor = capture.Request([&] { floor.Post(); });
    if (by_client != by_floor) {
      Fail("the floor's request differs from the client's:\n--- client\n" + by_client + "\n--- floor\n" +
           by_floor);
    }
  }

  Floor floor(endpoint, action, body);
  if (floor.Post().find(kResult) == std::string::npos) Fail("the floor's answer lacks the result");

  // The client's own HTTP exchange posting the same bytes: what the transport adds to the floor.
  soap::CurlTransport transport(config.transport);
  if (options.wait_hook) transport.SetWaitHook([] {});
  const soap::Endpoint split = soap::SplitURL(endpoint);
  std::string answer;

  // wall and cpu gain one value per round, in microseconds per call; name is what --only is
  // compared with.
  struct Loop {
    const char* name;
    std::function<void()> body;
    std::vector<double> wall, cpu;
  };
  std::string last;
  // The order matters: the ratios below take loops[0] as the floor, loops[1] as the exchange and
  // loops[2] as the client. The bodies capture by reference, so the clients, the strings and
  // options must outlive the array.
  Loop loops[] = {
      {"floor",
       [&] {
         for (int i = 0; i < options.calls; ++i) floor.Post();
       },
       {},
       {}},
      {"exchange",
       [&] {
         for (int i = 0; i < options.calls; ++i) {
           // Emptied before each post, as Floor::Post does with its own string, so the two loops
           // treat the answer alike.
           answer.clear();
           transport.Post(split, action, body, answer);
         }
       },
       {},
       {}},
      {"client",
       [&] {
         for (int i = 0; i < options.calls; ++i) last = Balance(client);
       },
       {},
       {}},
  };
  constexpr std::size_t kLoops = std::size(loops);
  transport.Post(split, action, body, answer);  // opens the exchange's connection
  if (answer.find(kResult) == std::string::npos) Fail("the exchange's answer lacks the result");

  // A single loop has no floor beside it, so it prints its own times and no ratios. main has
  // checked the name, so one of the loops matches.
  if (!options.only.empty()) {
    for (auto& loop : loops) {
      if (options.only != loop.name) continue;
      const Span span = Measure(loop.body);
      std::printf("%s alone: %.1f us wall, %.1f us CPU per call\n", loop.name,
                  span.wall * 1e6 / options.calls, span.cpu * 1e6 / options.calls);
    }
    return;
  }

  std::printf(
      "%d sequential QueryBalance2 calls per loop, one kept-alive connection each to nginx on loopback\n",
      options.calls);
  std::printf("per call, wall / CPU of this process; x = against the floor of the same round%s\n",
              options.wait_hook ? "; client and exchange with a wait hook" : "");
  std::printf("%-6s %17s %17s %17s %15s %15s\n", "round", "floor", "exchange", "client", "exchange x",
              "client x");
  // Ratios are taken within a round, so a slower spell of the machine that lasts a round weighs on
  // both sides. A client at 44 us against a floor at 40 us gives 1.1.
  std::vector<double> exchange_wall_ratio, exchange_cpu_ratio, client_wall_ratio, client_cpu_ratio;
  for (int round = 0; round < options.rounds; ++round) {
    // Each loop takes its turn at going first, so that none always runs on a warmer machine.
    for (std::size_t k = 0; k < kLoops; ++k) {
      // Round 0 runs 0, 1, 2, round 1 runs 1, 2, 0 and round 2 runs 2, 0, 1. The values go into
      // the loop's own vectors, so back() is this round's figure whatever the order was.
      Loop& loop = loops[(static_cast<std::size_t>(round) + k) % kLoops];
      const Span span = Measure(loop.body);
      // Seconds for the whole loop become microseconds per call: 0.12 s for 3000 calls is 40 us.
      loop.wall.push_back(span.wall * 1e6 / options.calls);
      loop.cpu.push_back(span.cpu * 1e6 / options.calls);
    }
    if (last != kResult) Fail("the client returned " + last);
    exchange_wall_ratio.push_back(loops[1].wall.back() / loops[0].wall.back());
    exchange_cpu_ratio.push_back(loops[1].cpu.back() / loops[0].cpu.back());
    client_wall_ratio.push_back(loops[2].wall.back() / loops[0].wall.back());
    client_cpu_ratio.push_back(loops[2].cpu.back() / loops[0].cpu.back());
    std::printf("%-6d %7.1f / %4.1f us %7.1f / %4.1f us %7.1f / %4.1f us %6.3f / %5.3f %6.3f / %5.3f\n",
                round + 1, loops[0].wall.back(), loops[0].cpu.back(), loops[1].wall.back(),
                loops[1].cpu.back(), loops[2].wall.back(), loops[2].cpu.back(), exchange_wall_ratio.back(),
                exchange_cpu_ratio.back(), client_wall_ratio.back(), client_cpu_ratio.back());
  }
  // The x columns are medians of the rounds' ratios, not quotients of the medians beside them, so
  // the two can differ a little.
  std::printf("%-6s %7.1f / %4.1f us %7.1f / %4.1f us %7.1f / %4.1f us %6.3f / %5.3f %6.3f / %5.3f\n",
              "median", Median(loops[0].wall), Median(loops[0].cpu), Median(loops[1].wall),
              Median(loops[1].cpu), Median(loops[2].wall), Median(loops[2].cpu), Median(exchange_wall_ratio),
              Median(exchange_cpu_ratio), Median(client_wall_ratio), Median(client_cpu_ratio));
  std::printf("goal for the client: wall <= 1.05 x floor (%s), CPU <= 1.15 x floor (%s)\n\n",
              Median(client_wall_ratio) <= 1.05 ? "met" : "missed",
              Median(client_cpu_ratio) <= 1.15 ? "met" : "missed");
}

// Wall and CPU (user + system) time of one child process, in milliseconds.
Span RunProcess(const std::vector<std::string>& argv) {
  // The wall time runs from before the spawn until the child has been waited for, so it includes
  // starting the program. wait4 reports the usage of this one child, where getrusage for children
  // would add up all earlier ones. A child that fails ends the bench, so a quick failure cannot
  // pass for a quick run.
  const double wall = Seconds(CLOCK_MONOTONIC);
  const pid_t pid = Spawn(argv, true);
  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    Fail(argv[0] + " failed");
  }
  const double elapsed = Seconds(CLOCK_MONOTONIC) - wall;
  const auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6;
  };
  // User and system time are added: 2500 us and 1500 us make 4 ms.
  return {elapsed * 1e3, (seconds(usage.ru_utime) + seconds(usage.ru_stime)) * 1e3};
}

void ProcessRuns(const Options& options) {
  Nginx nginx(BalanceAnswer(), ContractWsdl);
  const std::string wsdl = nginx.BaseUrl() + "/send.asmx?WSDL";
  const std::string endpoint = nginx.BaseUrl() + "/send.asmx";
  soap::RIOConfig config = service::DefaultRIOConfig();
  config.wsdl_location = wsdl;
  soap::THTTPRIO rio(config);
  const std::string user = kUser, password = kPassword;
  const soap::ArgRef args[] = {&user, &password};
  // The search has no end test; it relies on the contract holding QueryBalance2.
  std::size_t index = 0;
  const soap::PortTypeInfo& port_type = service::SendSoapPortType();
  while (port_type.operations[index].name != "QueryBalance2") ++index;
  const std::string body = rio.BuildRequestFor(port_type, index, args);

  struct Runner {
    const char* name;
    std::vector<std::string> argv;
    std::vector<double> wall, cpu;
  };
  // The first entry is the base of the x columns and must stay first. Each argv begins with the
  // program itself, because Spawn starts args[0]. The C program gets its addresses, action, body
  // and agent ready made, so it builds nothing of its own.
  Runner runners[] = {
      {"C program: GET + POST",
       {options.process_floor, wsdl, endpoint, service::ActionURI("QueryBalance2"), body,
        soap::TransportSettings{}.agent},
       {},
       {}},
      {"trovik-call QueryBalance2",
       {options.trovik_call, "--wsdl", wsdl, "QueryBalance2", std::string("User=") + kUser,
        std::string("Password=") + kPassword},
       {},
       {}},
      {"trovik-call --list", {options.trovik_call, "--list"}, {}, {}},
  };
  for (auto& runner : runners) RunProcess(runner.argv);  // warm the page cache
  constexpr std::size_t kRunners = std::size(runners);
  for (int i = 0; i < options.processes; ++i) {
    // Each program takes its turn at going first.
    for (std::size_t k = 0; k < kRunners; ++k) {
      // With the default 40 runs the three programs go first 14, 13 and 13 times.
      Runner& runner = runners[(static_cast<std::size_t>(i) + k) % kRunners];
      const Span span = RunProcess(runner.argv);
      runner.wall.push_back(span.wall);
      runner.cpu.push_back(span.cpu);
    }
  }
  std::printf("whole processes, median of %d interleaved runs each\n", options.processes);
  std::printf("%-28s %10s %10s %8s %8s\n", "", "wall", "CPU", "wall x", "CPU x");
  // The C program's own row therefore shows 1.000 in both x columns.
  const double floor_wall = Median(runners[0].wall), floor_cpu = Median(runners[0].cpu);
  for (const auto& runner : runners) {
    std::printf("%-28s %7.2f ms %7.2f ms %8.3f %8.3f\n", runner.name, Median(runner.wall), Median(runner.cpu),
                Median(runner.wall) / floor_wall, Median(runner.cpu) / floor_cpu);
  }
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  bool loops = true, processes = true;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Steps i past the value it reads, so the loop does not take that value for an option. atoi
    // gives 0 for text that is no number, and the callers' std::max turns that into 1.
    const auto value = [&] {
      if (i + 1 == argc) Fail(arg + " needs a value");
      return std::atoi(argv[++i]);
    };
    if (arg == "--calls") {
      options.calls = std::max(1, value());
    } else if (arg == "--rounds") {
      options.rounds = std::max(1, value());
    } else if (arg == "--processes") {
      options.processes = std::max(1, value());
    } else if (arg == "--only" && i + 1 < argc) {
      options.only = argv[++i];
      // An unknown name would match no loop in CallLoops and the run would print no figures, so it
      // is refused here.
      if (options.only != "floor" && options.only != "exchange" && options.only != "client") {
        Fail("--only takes floor, exchange or client");
      }
      processes = false;
    } else if (arg == "--wait-hook") {
      options.wait_hook = true;
    } else if (arg == "--loops-only") {
      processes = false;
    } else if (arg == "--processes-only") {
      loops = false;
    } else {
      Fail(
          "usage: trovik-loop-bench [--calls N] [--rounds N] [--processes N] [--wait-hook] [--loops-only | "
          "--processes-only | --only floor|exchange|client]");
    }
  }
  // Called before the first libcurl handle and before any thread is started. Both parts destroy
  // their clients and handles when they return, so none is left at the cleanup.
  curl_global_init(CURL_GLOBAL_DEFAULT);
  if (loops) CallLoops(options);
  if (processes) ProcessRuns(options);
  curl_global_cleanup();
  return 0;
}
