// The gateways dialog's Test button as a person uses it: the dialog on a real X server, its list and
// buttons clicked with xdotool, against gateways on loopback.

#ifndef CPPHTTPLIB_OPENSSL_SUPPORT
#define CPPHTTPLIB_OPENSSL_SUPPORT
#endif
#include <httplib.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <QApplication>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QTest>

#include "app/dialogs.h"
#include "app/gateway_profiles.h"
#include "app/gateways_dialog.h"
#include "app/x_server.h"
#include "support/loopback_server.h"
#include "support/process.h"
#include "support/soap_gateway.h"
#include "support/temp_dir.h"

namespace trovik::test {
namespace {

XServer* const x_server =
    static_cast<XServer*>(::testing::AddGlobalTestEnvironment(new XServer("gateways_dialog_x11_test")));

// A document of the contract's service and port in the namespace ns, naming endpoint.
std::string Wsdl(const std::string& ns, const std::string& endpoint) {
  return "<?xml version=\"1.0\"?><definitions xmlns=\"http://schemas.xmlsoap.org/wsdl/\" "
         "xmlns:soap=\"http://schemas.xmlsoap.org/wsdl/soap/\" xmlns:tns=\"" +
         ns + "\" targetNamespace=\"" + ns +
         "\"><binding name=\"SendSoap\" type=\"tns:SendSoap\"><operation name=\"SendSimpleSMS2\"><input>"
         "<soap:body use=\"encoded\" namespace=\"" +
         ns +
         "\"/></input></operation></binding><service name=\"Send\"><port name=\"SendSoap\" "
         "binding=\"tns:SendSoap\"><soap:address location=\"" +
         endpoint + "\"/></port></service></definitions>";
}

std::string Described(const std::string& endpoint, const std::string& ns) {
  return "Service: Send\nPort: SendSoap\nEndpoint: " + endpoint + "\nNamespace: " + ns;
}

app::GatewayProfile Profile(const std::string& name, const std::string& wsdl) {
  app::GatewayProfile profile;
  profile.name = name;
  profile.wsdl = wsdl;
  return profile;
}

class GatewaysDialogUnderX : public ::testing::Test {
 protected:
  void SetUp() override {
    if (x_server->tools_missing) GTEST_SKIP() << "Xvfb or xdotool is not installed";
    ASSERT_TRUE(x_server->Running()) << "Xvfb did not start";
  }
  void TearDown() override { dialog_.reset(); }

  void Open(const std::vector<app::GatewayProfile>& profiles) {
    app::GatewayEdit edit;
    edit.profiles.push_back(app::BuiltInGateway());
    for (const auto& profile : profiles) edit.profiles.push_back(profile);
    for (const auto& profile : edit.profiles) edit.original_names.push_back(profile.name);
    dialog_ = std::make_unique<app::GatewaysDialog>(
        dialogs_, edit, nullptr, [this](QWidget*, const QString&, const QString&) {
          QString file = picks_.empty() ? QString() : picks_.front();
          if (!picks_.empty()) picks_.pop_front();
          return file;
        });
    dialog_->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog_.get()));
  }

  // A click of the X server's pointer at a point of a widget of the dialog.
  void ClickAt(QWidget* widget, QPoint point) {
    // Where the widget is once the layout has taken in the last change.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    const QPoint at = widget->mapTo(dialog_.get(), point);
    const std::string command = "DISPLAY=" + x_server->display + " timeout 10 xdotool mousemove --window " +
                                std::to_string(dialog_->winId()) + " " + std::to_string(at.x()) + " " +
                                std::to_string(at.y()) + " click 1 >/dev/null 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0);
  }
  void Click(const char* name) {
    auto* widget = dialog_->findChild<QWidget*>(QString::fromLatin1(name));
    ASSERT_NE(widget, nullptr) << name;
    ClickAt(widget, widget->rect().center());
  }
  // A click on a row of the list, waited for until the row is chosen.
  void ClickRow(int row) {
    auto* list = dialog_->findChild<QListWidget*>(QStringLiteral("Gateways_List"));
    ClickAt(list->viewport(), list->visualItemRect(list->item(row)).center());
    ASSERT_TRUE(QTest::qWaitFor([&] { return list->currentRow() == row; }, 30000));
  }
  // Test clicked, and what it shows once it shows something.
  std::string TestResult() {
    auto* label = dialog_->findChild<QLabel*>(QStringLiteral("TestResult_Label"));
    label->clear();
    Click("Test_Button");
    EXPECT_TRUE(QTest::qWaitFor([&] { return !label->text().isEmpty(); }, 60000));
    return label->text().toStdString();
  }

  NoDialogs dialogs_;
  std::deque<QString> picks_;
  std::unique_ptr<app::GatewaysDialog> dialog_;
};

TEST_F(GatewaysDialogUnderX, TestShowsEachGatewaysOwnEndpointAndNamespace) {
  SoapGateway alpha;
  alpha.Serve("/send.asmx", Wsdl("urn:alpha", alpha.Endpoint()));
  SoapGateway beta;
  beta.Serve("/send.asmx", Wsdl("http://beta.example/sms", beta.Endpoint()));
  Open({Profile("Alpha", alpha.WsdlUrl()), Profile("Beta", beta.WsdlUrl())});

  ClickRow(1);
  EXPECT_EQ(TestResult(), Described(alpha.Endpoint(), "urn:alpha"));
  ClickRow(2);
  EXPECT_EQ(TestResult(), Described(beta.Endpoint(), "http://beta.example/sms"));
  EXPECT_EQ(alpha.Gets(), 1);
  EXPECT_EQ(beta.Gets(), 1);
  EXPECT_TRUE(alpha.Posts().empty());
}

// A gateway over https that serves its document only to clients with a certificate of its authority.
class MutualTlsGateway {
 public:
  MutualTlsGateway(const TestPki::Issued& issued, const std::string& client_ca_file)
      : server_(issued.certificate_file.c_str(), issued.key_file.c_str(), client_ca_file.c_str()) {
    server_.Get("/send.asmx", [this](const httplib::Request&, httplib::Response& response) {
      response.set_content(Wsdl("urn:secure", Endpoint()), "text/xml; charset=utf-8");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~MutualTlsGateway() {
    server_.stop();
    thread_.join();
  }
  MutualTlsGateway(const MutualTlsGateway&) = delete;
  MutualTlsGateway& operator=(const MutualTlsGateway&) = delete;

  bool IsValid() const { return server_.is_valid() && port_ > 0; }
  std::string Endpoint() const { return "https://127.0.0.1:" + std::to_string(port_) + "/send.asmx"; }

 private:
  httplib::SSLServer server_;
  int port_ = -1;
  std::thread thread_;
};

TEST_F(GatewaysDialogUnderX, AMutualTlsGatewayRefusesTheTestUntilTheCertificateIsPicked) {
  TestPki pki;
  MutualTlsGateway gateway(pki.Issue("gateway", "IP:127.0.0.1"), pki.CaFile());
  ASSERT_TRUE(gateway.IsValid());
  const TestPki::Issued client = pki.Issue("client", "DNS:client.example");
  app::GatewayProfile secure = Profile("Secure", gateway.Endpoint() + "?WSDL");
  secure.ca_file = pki.CaFile();
  Open({secure});

  ClickRow(1);
  const std::string refused = TestResult();
  EXPECT_EQ(refused.rfind("General Error -WSDL-Datei/-Ort kann nicht geladen werden: ", 0), 0u) << refused;

  // The certificate and its key, picked with the "…" buttons.
  picks_ = {QString::fromStdString(client.certificate_file), QString::fromStdString(client.key_file)};
  Click("Cert_Button");
  Click("Key_Button");
  ASSERT_TRUE(QTest::qWaitFor([&] { return picks_.empty(); }, 30000));
  EXPECT_EQ(TestResult(), Described(gateway.Endpoint(), "urn:secure"));
}

}  // namespace
}  // namespace trovik::test
