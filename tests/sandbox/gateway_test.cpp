// The sandbox's gateway behaviour: logins, the balance, parts, jobs, received messages.

#include "sandbox/gateway.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "sandbox/accounts.h"
#include "sandbox/request_reader.h"
#include "service/contract.h"

namespace trovik::sandbox {
namespace {

using std::chrono::hours;
using std::chrono::system_clock;

// A gateway with the accounts anna (password "pw", balance 10) and bert (password "pw2", balance 5) and
// a clock the test moves.
class GatewayTest : public ::testing::Test {
 protected:
  // The gateway asks the lambda for the time, so a test that changes now_ moves the gateway's
  // clock too. One iteration per hash is enough because the accounts are handed over directly and
  // do not pass through ReadAccounts with its lower bound.
  GatewayTest()
      : now_(system_clock::from_time_t(1798761600)),  // 2027-01-01 00:00:00 UTC
        gateway_({{"anna", 10, HashPassword("pw", 1)}, {"bert", 5, HashPassword("pw2", 1)}},
                 [this] { return now_; }) {}

  // Calls an operation with the accessors given as markup; a wrapped operation gets them as the fields
  // of its record.
  std::string Call(std::string_view operation, const std::string& accessors) {
    // Uses the fixture's own gateway; tests that need another balance or store size pass theirs to
    // the overload below.
    return Call(gateway_, operation, accessors);
  }
  // Sends one request through the whole path: it builds a SOAP envelope, has ReadRequest parse it
  // and returns the text Handle answers. The accessors are pasted in as they are, so a caller has
  // to escape special characters itself.
  static std::string Call(Gateway& gateway, std::string_view operation, const std::string& accessors) {
    // The result is used without a check, so the name has to be an operation of the contract.
    const auto* op = service::FindOperation(operation);
    const std::string inner =
        op->style == soap::OperationStyle::Wrapped ? "<parameters>" + accessors + "</parameters>" : accessors;
    const std::string body = "<e:Envelope xmlns:e=\"http://schemas.xmlsoap.org/soap/envelope/\"><e:Body><m:" +
                             std::string(operation) + " xmlns:m=\"" +
                             std::string(service::ServiceNamespace()) + "\">" + inner +
                             "</m:" + std::string(operation) + "></e:Body></e:Envelope>";
    return gateway.Handle(ReadRequest(body));
  }

  // Login fields under the names most tests use. TROVIK and SendSimpleSMS4 name theirs
  // differently, so their tests write them out.
  static std::string Anna() { return "<User>anna</User><Password>pw</Password>"; }

  // Declared before gateway_ so that it is initialised before the gateway that reads it.
  system_clock::time_point now_;
  Gateway gateway_;
};

TEST_F(GatewayTest, BalanceAnswersTheAmountForTheRightPasswordOnly) {
  EXPECT_EQ(Call("QueryBalance2", Anna()), "10");
  EXPECT_EQ(Call("QueryBalance", Anna()), "10");
  // This is bert's password, valid for another account but not for anna. An unknown user and a
  // missing password get the same answer, so the text does not tell which part was wrong.
  EXPECT_EQ(Call("QueryBalance2", "<User>anna</User><Password>pw2</Password>"),
            "ERROR: wrong user or password");
  EXPECT_EQ(Call("QueryBalance2", "<User>nobody</User><Password>pw</Password>"),
            "ERROR: wrong user or password");
  EXPECT_EQ(Call("QueryBalance2", "<User>anna</User>"), "ERROR: wrong user or password");
}

TEST_F(GatewayTest, AcceptedSendLowersTheBalanceByPartsTimesRecipients) {
  // 161 characters need two parts; two recipients (the blank line and blanks do not count).
  const std::string text(161, 'a');
  // Two parts for two recipients cost 4, which takes anna from 10 to 6 and leaves bert at 5. The
  // recipients are separated by a comma and line breaks together, and the empty pieces between
  // them must not be charged.
  EXPECT_EQ(Call("SendSimpleSMS",
                 Anna() + "<Recipient>0170,\r\n 0171 \r\n</Recipient><SMSText>" + text + "</SMSText>"),
            "OK 1001");
  EXPECT_EQ(gateway_.Balance("anna"), 6);
  EXPECT_EQ(gateway_.Balance("bert"), 5);
  // The other account's operations use their own field names.
  EXPECT_EQ(Call("SendSimpleSMS4", "<USER>bert</USER><PASS>pw2</PASS><AN>0170</AN><TEXT>hi</TEXT>"),
            "OK 1002");
  // One part to one recipient: 5 - 1 = 4. The answer OK 1002 shows that both users draw job
  // numbers from one sequence.
  EXPECT_EQ(gateway_.Balance("bert"), 4);
}

TEST_F(GatewayTest, RefusedSendsLeaveTheBalance) {
  // The field is not empty, but separators and blanks alone yield no recipient.
  EXPECT_EQ(Call("SendSimpleSMS", Anna() + "<Recipient> , \r\n</Recipient><SMSText>x</SMSText>"),
            "ERROR: no recipients");
  EXPECT_EQ(Call("SendText", Anna() + "<Recipient>0170</Recipient><SMSText></SMSText>"),
            "ERROR: empty message");
  // A long text is split into parts of 153 septets, so 11 * 153 characters cost 11, one more than
  // the balance of 10. The send is refused as a whole; nothing is charged for the ten parts that
  // could be paid.
  EXPECT_EQ(Call("SendSMS2", Anna() + "<Recipient><item>0170</item></Recipient><SMSText>" +
                                 std::string(11 * 153, 'a') + "</SMSText>"),
            "ERROR: balance too low");
  EXPECT_EQ(Call("SendSimpleSMS",
                 "<User>anna</User><Password>x</Password><Recipient>0170</Recipient>"
                 "<SMSText>x</SMSText>"),
            "ERROR: wrong user or password");
  // Read once after all four refusals, so a charge by any of them would show.
  EXPECT_EQ(gateway_.Balance("anna"), 10);
}

TEST_F(GatewayTest, EveryKindOfContentCostsItsParts) {
  struct Case {
    std::string_view operation;
    std::string accessors;
    // Parts times recipients, the amount the balance must fall by.
    std::int64_t cost;
  };
  // The 188 base64 characters stand for 188 / 4 * 3 = 141 bytes, one more than a single part of
  // 140 holds. The MMS row costs one for each of its three recipients. The run of NUL bytes in the
  // SendText2 row holds the place of the euro signs, which the loop puts in.
  const std::vector<Case> cases = {
      {"SendSMS", "<Recipient><item>1</item><item>2</item></Recipient><SMSText>x</SMSText>", 2},
      // 81 euro signs are 162 septets: two parts.
      {"SendText2", "<Recipient>1</Recipient><SMSText>" + std::string(81 * 3, '\0') + "</SMSText>", 2},
      // 141 bytes of binary data need two parts.
      {"SendBinData", "<Recipient>1</Recipient><Data>" + std::string(188, 'A') + "</Data>", 2},
      {"SendMMS", "<Recipient>1;2;3</Recipient><Data>anything</Data>", 3},
      {"TROVIK", "<bRecipient>MDE3MA0KMDE3MQ==</bRecipient><Msg>m</Msg>", 2},
      {"WapPush", "<Recipient>1</Recipient><Text>t</Text>", 1},
  };
  for (const auto& c : cases) {
    // A new gateway for each row, so the balance starts at 10 and one row's cost cannot hide in
    // another's.
    Gateway gateway({{"anna", 10, HashPassword("pw", 1)}}, [this] { return now_; });
    std::string accessors = c.accessors;
    // The euro signs, written as three bytes each.
    for (std::size_t pos; (pos = accessors.find(std::string(3, '\0'))) != std::string::npos;) {
      // Three bytes replace three bytes, so the length stays the same and each round uses up one
      // group: 243 NUL bytes take 81 rounds, after which the search finds nothing and the loop
      // ends.
      accessors.replace(pos, 3, "€");
    }
    // TROVIK takes the account as serial and writes password in lower case.
    const std::string login =
        c.operation == "TROVIK" ? "<serial>anna</serial><password>pw</password>" : Anna();
    EXPECT_EQ(Call(gateway, c.operation, login + accessors).substr(0, 3), "OK ") << c.operation;
    EXPECT_EQ(gateway.Balance("anna"), 10 - c.cost) << c.operation;
  }
}

TEST_F(GatewayTest, FutureSendDateMakesAnOpenJobThatStornoCancelsAndRefunds) {
  EXPECT_EQ(Call("SendText", Anna() + "<Recipient>0170</Recipient><SMSText>x</SMSText>"
                                      "<SendDate>2027-01-02T00:00:00Z</SendDate>"),
            "OK 1001");
  EXPECT_EQ(Call("SendText", Anna() + "<Recipient>0170</Recipient><SMSText>y</SMSText>"
                                      "<SendDate>21.12.2006 14:05:09</SendDate>"),
            "OK 1002");
  // Both sends are charged at once, the open one included: 10 - 2 = 8.
  EXPECT_EQ(gateway_.Balance("anna"), 8);
  // The fields are job number, date, recipients, parts and status, joined by the separator the
  // request asks for. The 2006 date lies before the test's clock, so that job counts as sent
  // straight away, while the one for 2 January stays open.
  const std::string jobs = Call("GetGetJobsWithStatusResult", Anna() + "<Trennzeichen>|</Trennzeichen>");
  EXPECT_NE(jobs.find("1001|"), std::string::npos) << jobs;
  EXPECT_NE(jobs.find("|1|1|open"), std::string::npos) << jobs;
  EXPECT_NE(jobs.find("|1|1|sent"), std::string::npos) << jobs;

  EXPECT_EQ(Call("StornoOpenJob", Anna() + "<JobId>1002</JobId>"), "ERROR: job 1002 is not open");
  // Another user's job is answered as not found, while one's own sent job is answered as not open.
  // The job is still open afterwards, as the next call cancels it.
  EXPECT_EQ(Call("StornoOpenJob", "<User>bert</User><Password>pw2</Password><JobId>1001</JobId>"),
            "ERROR: job not found");
  EXPECT_EQ(Call("StornoOpenJob", Anna() + "<JobId>1001</JobId>"), "OK 1001");
  // The refund returns what the cancelled job cost: 8 + 1 = 9.
  EXPECT_EQ(gateway_.Balance("anna"), 9);
  // A cancelled job stays in the list with its new status, so a second attempt finds it and is
  // told it is not open.
  EXPECT_EQ(Call("StornoOpenJob", Anna() + "<JobId>1001</JobId>"), "ERROR: job 1001 is not open");
  EXPECT_NE(Call("GetGetJobsWithStatusResult", Anna() + "<JobId>1001</JobId>").find("cancelled"),
            std::string::npos);
}

TEST_F(GatewayTest, JobListsFilterByDateAndJob) {
  Call("SendSimpleSMS", Anna() + "<Recipient>1</Recipient><SMSText>a</SMSText>");
  // Puts two days between the jobs, so a range of dates can hold the first and miss the second.
  now_ += hours(48);
  Call("SendSimpleSMS", Anna() + "<Recipient>1,2</Recipient><SMSText>b</SMSText>");
  const std::string all = Call("GetJobs", Anna());
  // One line break for two jobs: breaks stand between lines, with none after the last.
  EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), 1) << all;
  // The range begins on 31 December because the job's instant, midnight UTC, still falls on that
  // day in time zones west of Greenwich.
  const std::string first_day =
      Call("GetJobs", Anna() + "<StartDate>2026-12-31</StartDate><EndDate>2027-01-01</EndDate>");
  EXPECT_EQ(first_day.substr(0, 5), "1001;") << first_day;
  EXPECT_EQ(first_day.find("1002"), std::string::npos) << first_day;
  const std::string one = Call("GetJobs1", Anna() + "<JobId>1002</JobId><Trennzeichen>,</Trennzeichen>");
  EXPECT_EQ(one.substr(0, 5), "1002,");
  // Two recipients, one part each, in that order.
  EXPECT_EQ(one.substr(one.size() - 4), ",2,1");
  EXPECT_EQ(Call("GetJobs", Anna() + "<StartDate>gestern</StartDate>"), "ERROR: invalid date");
  // A user without jobs gets an empty answer, not an error.
  EXPECT_EQ(Call("GetJobs", "<User>bert</User><Password>pw2</Password>"), "");
}

// A request written one value to a line carries line breaks around its dates and job numbers; they
// are blanks, as spaces and tabs are.
std::string LocalDay(system_clock::time_point when) {
  const std::time_t time = system_clock::to_time_t(when);
  std::tm local{};
  // The day depends on the time zone of the machine that runs the test. localtime_r fills the
  // caller's struct instead of a static one shared between calls.
  localtime_r(&time, &local);
  // Ten characters and the terminating NUL fit for years of four digits.
  char text[16];
  std::strftime(text, sizeof text, "%Y-%m-%d", &local);
  return text;
}

TEST_F(GatewayTest, DatesAndJobNumbersReadTheSameBetweenLineBreaks) {
  // Gives the queries below something to find; without a job and a received message their answers
  // would be empty.
  Call("SendSimpleSMS", Anna() + "<Recipient>1</Recipient><SMSText>a</SMSText>");
  struct Case {
    const char* operation;
    std::string plain;
    std::string broken;
  };
  // Each row is asked twice and the answers are compared, so the queries here must be repeatable.
  // GetNewRecivedSMS2 would not do, as its first call uses up the messages.
  const Case cases[] = {
      {"GetJobs", "<StartDate>2026-12-31</StartDate><EndDate>2027-01-01</EndDate>",
       "<StartDate>\n  2026-12-31\n</StartDate><EndDate>\r\n2027-01-01\r\n</EndDate>"},
      {"GetJobs1", "<JobId>1001</JobId>", "<JobId>\n\t1001\n</JobId>"},
      {"RecivedSMS2", "<strLastDate>2026-12-31T00:00:00Z</strLastDate>",
       "<strLastDate>\n2026-12-31T00:00:00Z\n</strLastDate>"},
      // The day of the send where the test runs: the search date is a local one.
      {"GetRecivedSMS2", "<SearchDate>" + LocalDay(now_) + "</SearchDate>",
       "<SearchDate>\r\n" + LocalDay(now_) + " </SearchDate>"},
  };
  for (const auto& c : cases) {
    const std::string expected = Call(c.operation, Anna() + c.plain);
    // This check and the next keep the comparison meaningful: two empty answers or two equal
    // errors would otherwise count as a match.
    ASSERT_FALSE(expected.empty()) << c.operation;
    ASSERT_EQ(expected.find("ERROR"), std::string::npos) << c.operation << ": " << expected;
    EXPECT_EQ(Call(c.operation, Anna() + c.broken), expected) << c.operation;
  }
}

TEST_F(GatewayTest, SentTextsComeBackAsReceivedMessagesOnce) {
  // The carriage return is written as a character reference because an XML parser turns a literal
  // CR LF into a single LF. This way both characters reach the gateway.
  Call("SendSimpleSMS", Anna() + "<Recipient>0170,0171</Recipient><SMSText>Hallo&#13;\nWelt</SMSText>");
  const std::string fresh = Call("GetNewRecivedSMS2", Anna());
  // CR and LF each became a blank, hence two of them. A break left in the text would split the
  // message over two lines of the answer.
  EXPECT_NE(fresh.find(";0170;Hallo  Welt"), std::string::npos) << fresh;
  EXPECT_NE(fresh.find("\r\n"), std::string::npos) << fresh;
  // Both spellings of the operation share one record of what has been fetched, so the second finds
  // nothing new.
  EXPECT_EQ(Call("GetNewRecivedSMS", Anna()), "");
  // Asking by date ignores whether a message was fetched before and returns the same lines again.
  EXPECT_EQ(Call("RecivedSMS2", Anna() + "<strLastDate>2026-12-31T00:00:00Z</strLastDate>"), fresh);
  // One second after the messages came in, so none qualifies.
  EXPECT_EQ(Call("RecivedSMS", Anna() + "<strLastDate>2027-01-01T00:00:01Z</strLastDate>"), "");
  EXPECT_EQ(Call("GetRecivedSMS2", Anna() + "<SearchDate>nie</SearchDate>"), "ERROR: invalid date");
  EXPECT_EQ(Call("GetNewRecivedSMS2", "<User>bert</User><Password>pw2</Password>"), "");
}

// The store keeps the newest few (three here) jobs and received messages of all users together.
class GatewayStoreTest : public GatewayTest {
 protected:
  // The last argument is the limit of three. small_ stands beside the inherited gateway_ and reads
  // the same now_; the notices it reports are collected so that the tests can count them.
  GatewayStoreTest()
      : small_(
            {{"anna", 10, HashPassword("pw", 1)}, {"bert", 5, HashPassword("pw2", 1)}},
            [this] { return now_; }, 3) {
    small_.SetNotice([this](const std::string& line) { notices_.push_back(line); });
  }

  // The counterpart of Call for small_; a plain Call would reach the larger gateway of the base
  // fixture.
  std::string Small(std::string_view operation, const std::string& accessors) {
    return Call(small_, operation, accessors);
  }
  // How many notices hold the text.
  long Notices(std::string_view text) const {
    return std::count_if(notices_.begin(), notices_.end(),
                         [&](const std::string& line) { return line.find(text) != std::string::npos; });
  }
  static std::string Bert() { return "<User>bert</User><Password>pw2</Password>"; }

  Gateway small_;
  std::vector<std::string> notices_;
};

TEST_F(GatewayStoreTest, TheFourthJobDropsTheOldestWithOneNotice) {
  const std::string send = "<Recipient>1</Recipient><SMSText>a</SMSText>";
  EXPECT_EQ(Small("SendSimpleSMS", Anna() + send), "OK 1001");
  EXPECT_EQ(Small("SendSimpleSMS", Bert() + send), "OK 1002");
  EXPECT_EQ(Small("SendSimpleSMS", Anna() + send), "OK 1003");
  // The store is full at three, but nothing has been dropped yet, so there is no notice.
  EXPECT_EQ(Notices("jobs"), 0);
  // Keeps the answer for a number that was not handed out. Below, a dropped job, another user's
  // job and an oddly written number must each give exactly this answer.
  const std::string unknown = Small("GetJobs1", Anna() + "<JobId>9999</JobId>");
  EXPECT_EQ(Small("SendSimpleSMS", Anna() + send), "OK 1004");

  const std::string jobs = Small("GetJobs", Anna());
  // 1001 went when 1004 came in. What is left is 1002 for bert and 1003 and 1004 for anna, oldest
  // first.
  EXPECT_EQ(jobs.find("1001;"), std::string::npos) << jobs;
  EXPECT_EQ(jobs.substr(0, 5), "1003;") << jobs;
  EXPECT_NE(jobs.find("\r\n1004;"), std::string::npos) << jobs;
  EXPECT_EQ(Small("GetJobs1", Anna() + "<JobId>1001</JobId>"), unknown);
  EXPECT_EQ(Small("StornoOpenJob", Anna() + "<JobId>1001</JobId>"), "ERROR: job not found");
  // The other user's job is still there, and found by its number; not by anyone else.
  EXPECT_EQ(Small("GetJobs", Bert()).substr(0, 5), "1002;");
  EXPECT_EQ(Small("GetJobs1", Bert() + "<JobId>1002</JobId>").substr(0, 5), "1002;");
  EXPECT_EQ(Small("GetJobs1", Anna() + "<JobId>1002</JobId>"), unknown);
  // A leading zero makes it a different number: 01004 does not find job 1004.
  EXPECT_EQ(Small("GetJobs1", Anna() + "<JobId>01004</JobId>"), unknown);

  // The limit counts both users' jobs together, so 1005 pushes out bert's 1002 although anna sent
  // it, and 1006 pushes out 1003.
  EXPECT_EQ(Small("SendSimpleSMS", Anna() + send), "OK 1005");
  EXPECT_EQ(Small("SendSimpleSMS", Anna() + send), "OK 1006");
  EXPECT_EQ(Small("GetJobs", Bert()), "");
  EXPECT_EQ(Small("GetJobs1", Anna() + "<JobId>1005</JobId>").substr(0, 5), "1005;");
  // Three jobs have been dropped by now, but the notice is given once.
  EXPECT_EQ(Notices("jobs"), 1);
}

TEST_F(GatewayStoreTest, AnOpenJobDroppedIsCancelledAndRefunded) {
  EXPECT_EQ(Small("SendText", Anna() + "<Recipient>1</Recipient><SMSText>later</SMSText>"
                                       "<SendDate>2027-01-02T00:00:00Z</SendDate>"),
            "OK 1001");
  // The third of these is the fourth job in the store and drops the open 1001.
  for (int i = 0; i < 3; ++i) Small("SendSimpleSMS", Anna() + "<Recipient>1</Recipient><SMSText>a</SMSText>");
  // Four sends cost 4 and dropping the open job gives 1 back: 10 - 4 + 1 = 7.
  EXPECT_EQ(small_.Balance("anna"), 7);
  EXPECT_EQ(Small("GetJobs", Anna()).find("1001;"), std::string::npos);
  // Moves past the dropped job's send date. Were it still pending somewhere, its text would now
  // arrive.
  now_ += hours(48);
  const std::string received = Small("GetNewRecivedSMS2", Anna());
  // Two breaks mean three messages, one for each send in the loop.
  EXPECT_EQ(std::count(received.begin(), received.end(), '\n'), 2) << received;
  EXPECT_EQ(received.find("later"), std::string::npos) << received;
}

TEST_F(GatewayStoreTest, TheFourthReceivedMessageDropsTheOldestWithOneNotice) {
  // One message is stored per recipient, so this send makes messages 1 and 2, and bert's makes 3.
  // Their numbers run apart from the job numbers.
  EXPECT_EQ(Small("SendSimpleSMS", Anna() + "<Recipient>1,2</Recipient><SMSText>a</SMSText>"), "OK 1001");
  EXPECT_EQ(Small("SendSimpleSMS", Bert() + "<Recipient>3</Recipient><SMSText>b</SMSText>"), "OK 1002");
  EXPECT_EQ(Notices("received"), 0);
  const std::string fresh = Small("GetNewRecivedSMS2", Anna());
  EXPECT_EQ(fresh.substr(0, 2), "1;") << fresh;
  EXPECT_NE(fresh.find("\r\n2;"), std::string::npos) << fresh;

  // Message 4 drops message 1, the oldest in the store.
  EXPECT_EQ(Small("SendSimpleSMS", Anna() + "<Recipient>4</Recipient><SMSText>c</SMSText>"), "OK 1003");
  EXPECT_EQ(Notices("received"), 1);
  const std::string since = "<strLastDate>2026-12-31T00:00:00Z</strLastDate>";
  const std::string kept = Small("RecivedSMS2", Anna() + since);
  // Message 2 was fetched above and is still listed by date; message 3 is bert's and is left out.
  EXPECT_EQ(kept.substr(0, 2), "2;") << kept;
  EXPECT_NE(kept.find("\r\n4;"), std::string::npos) << kept;
  EXPECT_EQ(std::count(kept.begin(), kept.end(), '\n'), 1) << kept;
  // Message 4 alone is new, since 2 was handed out by the first fetch.
  EXPECT_EQ(Small("GetNewRecivedSMS2", Anna()).substr(0, 2), "4;");
  EXPECT_EQ(Small("GetNewRecivedSMS2", Anna()), "");

  // Two more of the other user's drop the first user's last fetched one and the other's own oldest.
  EXPECT_EQ(Small("SendSimpleSMS", Bert() + "<Recipient>5,6</Recipient><SMSText>d</SMSText>"), "OK 1004");
  // Messages 5 and 6 pushed out 2 and 3, so the store now holds 4, 5 and 6.
  EXPECT_EQ(Small("RecivedSMS2", Anna() + since).substr(0, 2), "4;");
  const std::string bert = Small("GetNewRecivedSMS2", Bert());
  // Message 3 was dropped before bert fetched it, so his new messages begin at 5.
  EXPECT_EQ(bert.substr(0, 2), "5;") << bert;
  EXPECT_EQ(std::count(bert.begin(), bert.end(), '\n'), 1) << bert;
  EXPECT_EQ(Notices("received"), 1);
}

// Send dates across the whole range a client can write, against "now" (2027-01-01T00:00:00Z): each is
// open or sent by its instant with the offset applied, comes back exactly as sent, and the job and
// received-message queries compare them right to the first and the last day of that range.
TEST_F(GatewayTest, SendDatesFromYearOneToNineThousandNineHundredNinetyNine) {
  struct Case {
    std::string_view date;
    std::string_view status;
  };
  // The first five rows are due by now and the other seven are open. With offsets applied,
  // 13:59:59+14:00 on 1 January is 23:59:59Z on 31 December, and 12:00:01-12:00 on 31 December is
  // 00:00:01Z on 1 January. Comparing the written days would get both wrong. The order matters, as
  // the sixth row is looked up as job 1006 further down.
  const std::vector<Case> cases = {
      {"0001-01-01T00:00:00+14:00", "sent"},
      {"0001-01-01T00:00:00Z", "sent"},
      {"1600-06-15T12:00:00-12:00", "sent"},
      {"1677-09-21T00:12:43Z", "sent"},
      // One second before now and one second after, written in the two farthest zones.
      {"2027-01-01T13:59:59+14:00", "sent"},
      {"2026-12-31T12:00:01-12:00", "open"},
      {"2262-04-11T23:47:17+14:00", "open"},
      {"2262-04-12T00:00:00Z", "open"},
      {"2300-01-01T00:00:00Z", "open"},
      {"9999-12-31T23:59:59+14:00", "open"},
      {"9999-12-31T23:59:59-12:00", "open"},
      {"9999-12-31T23:59:59Z", "open"},
  };
  // A balance of 100 covers the twelve sends; the fixture's 10 would run out.
  Gateway gateway({{"anna", 100, HashPassword("pw", 1)}}, [this] { return now_; });
  const auto call = [&](std::string_view operation, const std::string& accessors) {
    return Call(gateway, operation, accessors);
  };
  int id = 1001;
  for (const auto& c : cases) {
    // The date serves as the message text too, so a received message shows which row it came from.
    const std::string sent =
        call("SendText", Anna() + "<Recipient>0170</Recipient><SMSText>" + std::string(c.date) +
                             "</SMSText><SendDate>" + std::string(c.date) + "</SendDate>");
    ASSERT_EQ(sent, "OK " + std::to_string(id)) << c.date;
    // The date comes back with its original offset, not converted to UTC.
    EXPECT_EQ(call("GetGetJobsWithStatusResult",
                   Anna() + "<JobId>" + std::to_string(id) + "</JobId><Trennzeichen>|</Trennzeichen>"),
              std::to_string(id) + "|" + std::string(c.date) + "|1|1|" + std::string(c.status))
        << c.date;
    ++id;
  }
  // The last line has no break after it, so lines are breaks plus one, and an empty answer has to
  // be counted as zero separately.
  const auto count = [](const std::string& lines) {
    return lines.empty() ? 0 : std::count(lines.begin(), lines.end(), '\n') + 1;
  };
  const auto jobs = [&](std::string_view start, std::string_view end) {
    return count(call("GetJobs", Anna() + "<StartDate>" + std::string(start) + "</StartDate><EndDate>" +
                                     std::string(end) + "</EndDate>"));
  };
  const auto all = static_cast<std::ptrdiff_t>(cases.size());
  // The filter goes by when a job was made, not by its send date: the twelve jobs were all made at
  // the test's now, whatever year they are for.
  EXPECT_EQ(jobs("0001-01-01", "9999-12-31"), all);
  EXPECT_EQ(jobs("0001-01-01T00:00:00+14:00", "9999-12-31T23:59:59-12:00"), all);
  // As text the start looks later than the end. With the offsets applied the range runs from
  // 23:59:59Z to 00:00:00Z, and its last second is included.
  EXPECT_EQ(jobs("2027-01-01T13:59:59+14:00", "2026-12-31T12:00:00-12:00"), all);
  // This range ends one second before the jobs were made and the next begins one second after, so
  // both are empty.
  EXPECT_EQ(jobs("0001-01-01", "2026-12-31T23:59:59Z"), 0);
  EXPECT_EQ(jobs("2027-01-01T00:00:01Z", "9999-12-31"), 0);
  EXPECT_EQ(jobs("9999-12-31", "9999-12-31"), 0);

  // The five jobs due by now came back; the open one due a second later comes back at its own text.
  const auto received = [&](std::string_view after) {
    return call("RecivedSMS2", Anna() + "<strLastDate>" + std::string(after) + "</strLastDate>");
  };
  EXPECT_EQ(count(received("0001-01-01T00:00:00Z")), 5);
  EXPECT_EQ(count(received("9999-12-31T23:59:59Z")), 0);
  // Carries the clock past 00:00:01Z, when the sixth job falls due.
  now_ += std::chrono::seconds(2);
  EXPECT_EQ(count(received("0001-01-01T00:00:00+14:00")), 6);
  const std::string late = received("2027-01-01T00:00:00Z");
  // Comparing everything after the message number also proves that this is the single line
  // returned: the five earlier messages do not count as later than 00:00:00Z.
  EXPECT_EQ(late.substr(late.find(';')), ";2026-12-31T12:00:01-12:00;0170;2026-12-31T12:00:01-12:00") << late;
  EXPECT_EQ(call("GetGetJobsWithStatusResult", Anna() + "<JobId>1006</JobId>"),
            "1006;2026-12-31T12:00:01-12:00;1;1;sent");
}

// The charge follows the window's counter: GSM 7-bit with its extension table, else UTF-16 units.
TEST_F(GatewayTest, ChargesTheSegmentsTheWindowCounts) {
  const auto repeat = [](const std::string& piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += piece;
    return out;
  };
  // A lone GSM part holds 160 septets and a lone UTF-16 part 70 units; parts of a longer text hold
  // 153 and 67. So 161 septets take 2 parts, 80 euro signs at two septets each just fit 1, 100
  // units take 2, and 140 units take 3 because two parts end at 134.
  const struct {
    const char* name;
    std::string text;
    std::int64_t segments;
  } rows[] = {
      {"161 septets", repeat("a", 161), 2},
      {"80 euro signs are 160 septets", repeat("€", 80), 1},
      {"100 a-acute are outside the GSM alphabet", repeat("á", 100), 2},
      {"70 emoji are 140 UTF-16 units", repeat("😀", 70), 3},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The rows share one gateway, so the cost is measured as a difference. Together they use 2 + 1
    // + 2 + 3 = 8 of the 10 available.
    const std::int64_t before = gateway_.Balance("anna").value_or(0);
    EXPECT_EQ(Call("SendSimpleSMS", Anna() + "<Recipient>0170</Recipient><SMSText>" + row.text + "</SMSText>")
                  .substr(0, 3),
              "OK ");
    EXPECT_EQ(before - gateway_.Balance("anna").value_or(0), row.segments);
  }
}

TEST(GatewayDates, ReadsTheFormatsClientsSend) {
  // Milliseconds since 0001-01-01T00:00:00Z; 1970 begins 719,162 days later.
  constexpr Instant kNewYear2027 = (719'162LL * 86'400 + 1'798'761'600) * 1000;
  // The clock's time and a parsed date must land on the same scale, or comparing a send date with
  // now would mean nothing.
  EXPECT_EQ(InstantOf(system_clock::from_time_t(1798761600)), kNewYear2027);
  EXPECT_EQ(ParseWhen("2027-01-01T00:00:00Z"), kNewYear2027);
  // Taking off the offset of 01:30 leaves midnight UTC, and the fraction .25 is 250 milliseconds.
  EXPECT_EQ(ParseWhen("2027-01-01T01:30:00.25+01:30"), kNewYear2027 + 250);
  // An offset of -01:00 adds an hour, which reaches the new year. The fraction .0019 is 1.9
  // milliseconds and is cut to 1, not rounded to 2.
  EXPECT_EQ(ParseWhen("2026-12-31T23:00:00.0019-01:00"), kNewYear2027 + 1);
  EXPECT_EQ(ParseWhen("0001-01-01T00:00:00Z"), 0);
  // Fourteen hours before the zero point, so a valid Instant can be negative and a sign cannot
  // serve as an error mark.
  EXPECT_EQ(ParseWhen("0001-01-01T00:00:00+14:00"), -14 * 3'600'000LL);
  // The years 1 to 9999 have 3,652,059 days; this is the last millisecond of them.
  EXPECT_EQ(ParseWhen("9999-12-31T23:59:59.999Z"), 3'652'059LL * 86'400'000 - 1);
  // The offset moves the instant twelve hours past the end of year 9999 in UTC, and it must still
  // be accepted.
  EXPECT_EQ(ParseWhen("9999-12-31T23:59:59-12:00"), (3'652'059LL * 86'400 + 12 * 3'600 - 1) * 1000);
  // 1600 and 2000 have a 29 February, 1700 has none.
  const auto days = [](std::string_view from, std::string_view to) {
    // Both dates have to be valid, as the results are dereferenced without a check. One day in the
    // answer means 28 February is followed by 1 March, two days mean a 29th lies between.
    return (*ParseWhen(to) - *ParseWhen(from)) / 86'400'000;
  };
  EXPECT_EQ(days("1600-02-28T00:00:00Z", "1600-03-01T00:00:00Z"), 2);
  EXPECT_EQ(days("1700-02-28T00:00:00Z", "1700-03-01T00:00:00Z"), 1);
  EXPECT_EQ(days("2000-02-28T00:00:00Z", "2000-03-01T00:00:00Z"), 2);
  bool date_only = false;
  EXPECT_TRUE(ParseWhen("21.12.2006", &date_only).has_value());
  EXPECT_TRUE(date_only);
  // The flag is still true from the call before, so this shows that ParseWhen also clears it when
  // a time is given.
  EXPECT_TRUE(ParseWhen("21.12.2006 14:05:09", &date_only).has_value());
  EXPECT_FALSE(date_only);
  // Besides days that do not exist, these cover an empty text, the year 0000, month 13, hour 25,
  // an offset without its colon, a date with slashes and text left over after a good date.
  for (std::string_view bad : {"", "0000-12-31T00:00:00Z", "2027-13-01", "2027-01-01T25:00",
                               "2027-01-01T10:00:00+0100", "12/21/06", "2027-01-01 junk",
                               // No such day: it must not slip into the next month.
                               "2023-02-29", "1900-02-29T00:00:00Z", "2027-04-31T12:00", "31.06.2027"}) {
    EXPECT_FALSE(ParseWhen(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace trovik::sandbox
