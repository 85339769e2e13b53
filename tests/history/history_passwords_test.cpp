#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "history/history_store.h"
#include "service/contract.h"
#include "service/records.h"
#include "service/send_soap_proxy.h"
#include "soap/errors.h"
#include "soap/soap_client.h"
#include "soap/text.h"
#include "support/soap_gateway.h"
#include "support/temp_dir.h"

namespace trovik::history {
namespace {

std::string Envelope(const std::string& body) {
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?><soap:Envelope "
         "xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\"><soap:Body>" +
         body + "</soap:Body></soap:Envelope>";
}

std::string ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string PercentEncoded(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    char hex[4];
    std::snprintf(hex, sizeof hex, "%%%02X", c);
    out += std::isalnum(c) != 0 ? std::string(1, static_cast<char>(c)) : std::string(hex);
  }
  return out;
}

// The bytes of the history's file and of its journals, as a disk would show them to anyone who reads it.
std::string FileBytes(const std::string& path) {
  std::string all;
  for (const char* suffix : {"", "-wal", "-journal"}) all += ReadBytes(path + suffix);
  return all;
}

struct Case {
  std::string password;
  // A word of every envelope ("xsd") is looked for only where the password would stand.
  bool common_word = false;
};

// Exchanges made by the component itself, the password given every way it can be: as an operation's
// parameter (plain and wrapped, whatever the element's letter case), at the credential prompt of a 401,
// and in the WSDL location's URL; the gateway echoes it in a password element and a cookie. None of
// it reaches the history's file, while the rest of the exchanges does.
TEST(HistoryPasswords, NoPasswordReachesTheFile) {
  const std::vector<Case> cases = {
      {"p<&>\"'x"},
      {"it's \"quoted\""},
      {"line1\r\nline2\n"},
      {"Gr\xC3\xBC\xC3\x9F"
       "e\xE2\x82\xAC"},
      {"]]>&amp;$(x)"},
      {"xsd", true},
      {"string", true},
      {""},
  };
  for (const Case& c : cases) {
    const std::string& password = c.password;
    SCOPED_TRACE(password);
    test::TempDir dir("trovik-history-pw");
    const std::string path = dir / "Trovik/history.sqlite";
    std::optional<HistoryStore> store(std::in_place, path);
    test::SoapGateway gateway;
    gateway.Answer([&](const test::HttpRequest& request) {
      if (!request.Header("Authorization")) {
        return test::Reply{test::HttpAnswer(401, "Unauthorized", "text/html", "no",
                                            {"WWW-Authenticate: Basic realm=\"gw\""})};
      }
      return test::Reply{test::HttpAnswer(
          200, "OK", "text/xml; charset=utf-8",
          Envelope("<r><Result>1000</Result><Password>" + soap::XmlText(password) + "</Password></r>"),
          {"Set-Cookie: session=" + PercentEncoded(password) + "; HttpOnly"})};
    });
    soap::RIOConfig config = service::DefaultRIOConfig();
    const std::string wsdl = gateway.WsdlUrl();
    config.wsdl_location = "http://anna:" + PercentEncoded(password) + "@" + wsdl.substr(wsdl.find("//") + 2);
    soap::THTTPRIO rio(config);
    int records = 0;
    rio.OnExchange = [&](const soap::ExchangeRecord& record) {
      ++records;
      EXPECT_EQ(store->Add(record, "Profile"), AddStatus::kKept) << store->Problem();
    };
    rio.SetCredentialPrompt([&](soap::AuthTarget, const std::string&) {
      return std::optional<soap::Credentials>(soap::Credentials{"anna", password});
    });
    auto call = [](const auto& body) {
      try {
        body();
      } catch (const soap::Exception&) {
        // The outcome does not matter here; the record does.
      }
    };
    const auto proxy = service::GetSendSoap(rio);
    call([&] { proxy->QueryBalance2("user-marker", password); });
    call([&] { proxy->SendSimpleSMS("user-marker", password, "+4917012345", "text-marker"); });
    call([&] { proxy->TROVIK("serial-marker", password, "c", "m", "s", {}, nullptr, 0); });
    call([&] {
      service::GetJobs jobs;
      jobs.User = "user-marker";
      jobs.Password = password;
      proxy->GetJobs(&jobs);
    });
    ASSERT_GE(records, 5);
    EXPECT_EQ(store->Count(), static_cast<std::size_t>(records));

    std::vector<std::string> secrets;
    if (!password.empty()) {
      const std::string in_element = ">" + soap::XmlText(password) + "<";
      secrets = {in_element, ":" + PercentEncoded(password) + "@", "=" + PercentEncoded(password) + ";"};
      if (!c.common_word) {
        secrets.insert(secrets.end(), {password, soap::XmlText(password), PercentEncoded(password)});
      }
      for (const auto& post : gateway.Posts()) {
        if (const auto authorization = post.Header("Authorization"))
          secrets.push_back(authorization->substr(6));
      }
    }
    for (int open = 1; open >= 0; --open) {
      SCOPED_TRACE(open ? "while open" : "after close");
      const std::string bytes = FileBytes(path);
      // What is no secret is there: the search looks at the right bytes.
      EXPECT_NE(bytes.find("user-marker"), std::string::npos);
      EXPECT_NE(bytes.find("serial-marker"), std::string::npos);
      // An empty password is no secret, and its element stays empty.
      EXPECT_EQ(bytes.find(">********<") != std::string::npos, !password.empty());
      for (const std::string& secret : secrets) {
        const auto at = bytes.find(secret);
        EXPECT_EQ(at, std::string::npos) << secret << "\n" << bytes.substr(at > 200 ? at - 200 : 0, 400);
      }
      store.reset();
    }
  }
}

}  // namespace
}  // namespace trovik::history
