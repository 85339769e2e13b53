// Cancelling a call as a person does it: the window on a real X server, GET clicked with xdotool on the
// sandbox's account that stalls, then Esc pressed or the light clicked while the call waits.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include "app/dialogs.h"
#include "app/exchanges_window.h"
#include "app/trovik_mainform.h"
#include "app/x_server.h"
#include "sandbox/accounts.h"
#include "sandbox/gateway.h"
#include "sandbox/server.h"
#include "service/contract.h"
#include "support/process.h"

namespace trovik::test {
namespace {

XServer* const x_server =
    static_cast<XServer*>(::testing::AddGlobalTestEnvironment(new XServer("cancel_x11_test")));

// Esc pressed, or the light clicked.
class CancelUnderX : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (x_server->tools_missing) GTEST_SKIP() << "Xvfb or xdotool is not installed";
    ASSERT_TRUE(x_server->Running()) << "Xvfb did not start";
    sandbox::ServerOptions options;
    options.port = 0;
    // Longer than the call would wait by itself: only a cancel ends it.
    options.stall_seconds = 600;
    options.stop_grace = std::chrono::milliseconds(0);
    server_ = std::make_unique<sandbox::SandboxServer>(gateway_, options);
    server_->Start();
    soap::RIOConfig config = service::DefaultRIOConfig();
    config.wsdl_location = "http://127.0.0.1:" + std::to_string(server_->Port()) + "/send.asmx?WSDL";
    form_ = std::make_unique<app::TTrovik_MainForm>(dialogs_, config);
    form_->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(form_.get()));
    Xdotool("windowfocus --sync " + std::to_string(form_->winId()));
  }
  void TearDown() override {
    form_.reset();
    if (server_) server_->Stop();
  }

  int Xdotool(const std::string& arguments) const {
    return std::system(
        ("DISPLAY=" + x_server->display + " timeout 10 xdotool " + arguments + " >/dev/null 2>&1").c_str());
  }
  // A click of the X server's pointer at the middle of a control of the window.
  int Click(QWidget* widget) const {
    const QPoint at = widget->mapTo(form_.get(), widget->rect().center());
    return Xdotool("mousemove --window " + std::to_string(form_->winId()) + " " + std::to_string(at.x()) +
                   " " + std::to_string(at.y()) + " click 1");
  }
  bool LogHas(const QString& text) const { return form_->Log_Memo->toPlainText().contains(text); }

  sandbox::Gateway gateway_{{{"demo", 100, sandbox::HashPassword("demo-pw", 1)}}};
  std::unique_ptr<sandbox::SandboxServer> server_;
  NoDialogs dialogs_;
  std::unique_ptr<app::TTrovik_MainForm> form_;
};

TEST_P(CancelUnderX, AStalledGetEndsWithTheCancelAndTheKeysTypedMeanwhileArriveAfterIt) {
  const bool by_light = GetParam();
  form_->User_Edit->clear();
  form_->Pw_Edit->clear();
  ASSERT_EQ(Click(form_->User_Edit), 0);
  Xdotool("type --delay 10 preset-stall");
  ASSERT_EQ(Click(form_->Pw_Edit), 0);
  Xdotool("type --delay 10 pw");
  ASSERT_TRUE(QTest::qWaitFor([&] { return form_->Pw_Edit->text() == "pw"; }, 30000));

  // While the call waits: a click into the password field and a key typed there, then the cancel.
  QString caption_during_call;
  bool typed_key_taken_during_call = false;
  bool cancelled = false;
  QTimer look;
  look.setInterval(20);
  QObject::connect(&look, &QTimer::timeout, [&] {
    if (!form_->IsBusy()) return;
    // Until the call has returned, which the failure's line in the log marks.
    if (form_->Pw_Edit->text() != "pw" && !LogHas("Operation abgebrochen"))
      typed_key_taken_during_call = true;
    if (cancelled || !LogHas("SOAP-Request")) return;
    cancelled = true;
    caption_during_call = form_->Status_Panel->text();
    Click(form_->Pw_Edit);
    Xdotool("type x");
    if (by_light) {
      Click(form_->Status_Panel);
    } else {
      Xdotool("key Escape");
    }
  });
  look.start();
  ASSERT_EQ(Click(form_->Test_Button), 0);
  EXPECT_TRUE(QTest::qWaitFor([&] { return cancelled && !form_->IsBusy(); }, 60000));
  look.stop();

  EXPECT_EQ(caption_during_call.toStdString(), "cancel");
  const QStringList lines = form_->Log_Memo->toPlainText().split(QLatin1Char('\n'), Qt::SkipEmptyParts);
  ASSERT_FALSE(lines.isEmpty());
  EXPECT_TRUE(lines.last().endsWith("General Error -Operation abgebrochen")) << lines.last().toStdString();
  EXPECT_EQ(form_->Status_Panel->text().toStdString(), "ERROR");
  // Held while the call ran, taken once it was over.
  EXPECT_FALSE(typed_key_taken_during_call);
  EXPECT_TRUE(QTest::qWaitFor([&] { return form_->Pw_Edit->text() == "pwx"; }, 30000))
      << form_->Pw_Edit->text().toStdString();
}

// A call run again from the exchanges window, held by the gateway, ends at an Esc pressed in that
// window.
TEST_F(CancelUnderX, EscInTheExchangesWindowEndsTheCallRunAgainFromIt) {
  form_->User_Edit->setText("demo");
  form_->Pw_Edit->setText("demo-pw");
  ASSERT_EQ(Click(form_->Test_Button), 0);
  ASSERT_TRUE(QTest::qWaitFor([&] { return !form_->IsBusy() && LogHas("SOAP-Response"); }, 30000));
  // Run again takes the window's current account: the one the gateway holds.
  form_->User_Edit->setText("preset-stall");
  form_->Pw_Edit->setText("pw");
  form_->ShowExchanges();
  app::ExchangesWindow* window = form_->Exchanges();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
  const std::string window_id = std::to_string(window->winId());
  Xdotool("windowactivate --sync " + window_id);
  Xdotool("windowfocus --sync " + window_id);

  bool pressed = false;
  QTimer look;
  look.setInterval(20);
  QObject::connect(&look, &QTimer::timeout, [&] {
    if (pressed || !form_->IsBusy() || form_->Log_Memo->toPlainText().count("SOAP-Request") < 2) return;
    pressed = true;
    Xdotool("key Escape");
  });
  look.start();
  QPushButton* run_again = window->RunAgain_Button;
  const QPoint at = run_again->mapTo(window, run_again->rect().center());
  ASSERT_EQ(Xdotool("mousemove --window " + window_id + " " + std::to_string(at.x()) + " " +
                    std::to_string(at.y()) + " click 1"),
            0);
  EXPECT_TRUE(QTest::qWaitFor([&] { return pressed && !form_->IsBusy(); }, 60000));
  look.stop();
  const QStringList lines = form_->Log_Memo->toPlainText().split(QLatin1Char('\n'), Qt::SkipEmptyParts);
  ASSERT_FALSE(lines.isEmpty());
  EXPECT_TRUE(lines.last().endsWith("General Error -Operation abgebrochen")) << lines.last().toStdString();
}

INSTANTIATE_TEST_SUITE_P(Gestures, CancelUnderX, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "LightClicked" : "EscPressed");
                         });

}  // namespace
}  // namespace trovik::test
