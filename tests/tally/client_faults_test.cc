// How the client meets Tally's failures, reproduced by the simulator over
// real sockets: refused connections, dropped connections, HTTP errors and
// requests that are never answered.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "net/http_client.h"
#include "sim_fixture.h"
#include "tally/client_internal.h"
#include "tally/masters.h"
#include "tally/requests.h"
#include "tally/values.h"
#include "testing/status_matchers.h"

namespace korvane::tally {
namespace {

using tally_sim::Fault;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

std::string CompanyList() {
  return collection(kCompaniesName, "", "Company", kCompaniesFetch);
}

int CountContaining(const LogCapture& log, std::string_view part) {
  int n = 0;
  for (const std::string& line : log.Lines())
    n += line.find(part) != std::string::npos;
  return n;
}

class ClientFaultsTest : public SimTest {};

TEST_F(ClientFaultsTest, RefusedConnectionIsReportedAtOnceWithoutRetry) {
  Start();
  sim().StopListening();
  LogCapture log;
  Result<std::string> got = client().Send(ctx_, CompanyList());
  ASSERT_FALSE(got);
  EXPECT_THAT(
      got.error().text(),
      StartsWith(fmt::format("could not reach Tally at {}. Is Tally running "
                             "with the gateway enabled on that port? ",
                             endpoint())));
  EXPECT_TRUE(connectionRefused(got.error()));
  EXPECT_EQ(CountContaining(log, "then attempt"), 0) << log.Text();
  // A refusal is no crash: Tally is not marked dead.
  EXPECT_FALSE(client().recentlyDead());
  ASSERT_TRUE(sim().ResumeListening());
  EXPECT_TRUE(client().Send(ctx_, CompanyList()));
}

// A connection reset before any answer, and an answer cut off part-way,
// both read as Tally dropping the connection, which a retry may cure.
TEST_F(ClientFaultsTest, DroppedConnectionsAreRetriedAfterThePauses) {
  Start();
  const std::vector<std::vector<Fault>> cases = {
      {Fault::kReset, Fault::kReset},
      {Fault::kCutOff, Fault::kReset},
      {Fault::kReset, Fault::kCutOff},
  };
  for (const auto& faults : cases) {
    SCOPED_TRACE(::testing::Message() << "case " << (&faults - cases.data()));
    int64_t before = sim().requests();
    sim().QueueFaults(faults);
    LogCapture log;
    Result<std::string> got = client().Send(ctx_, CompanyList());
    ASSERT_OK(got);
    Result<std::vector<Company>> companies = ParseCompanies(std::move(*got));
    ASSERT_TRUE(companies);
    EXPECT_EQ(companies->size(), 3u);
    EXPECT_EQ(sim().requests() - before, 3);
    EXPECT_EQ(CountContaining(log, "— waiting 10ms, then attempt 2 of 3"), 1)
        << log.Text();
    EXPECT_EQ(CountContaining(log, "— waiting 20ms, then attempt 3 of 3"), 1)
        << log.Text();
    EXPECT_FALSE(client().recentlyDead());
  }
}

TEST_F(ClientFaultsTest, ThreeDroppedConnectionsMakeTallyDeadForAWhile) {
  Start();
  sim().QueueFaults({Fault::kReset, Fault::kCutOff, Fault::kReset});
  Result<std::string> got = client().Send(ctx_, CompanyList());
  ASSERT_FALSE(got);
  EXPECT_THAT(
      got.error().text(),
      StartsWith(
          "Tally dropped the connection part-way through this request. "
          "It did not recover after 3 attempts. From our side that looks "
          "like tally.exe crashing or being closed"));
  EXPECT_TRUE(connectionLost(got.error()));
  EXPECT_EQ(sim().connections(), 3);

  // Within the dead window nothing reaches Tally, and the message leaves
  // out the attempts.
  Result<std::string> again = client().Send(ctx_, CompanyList());
  ASSERT_FALSE(again);
  EXPECT_THAT(
      again.error().text(),
      StartsWith("Tally dropped the connection part-way through this request. "
                 "From our side"));
  EXPECT_EQ(sim().connections(), 3);
}

TEST_F(ClientFaultsTest, AfterTheDeadWindowTallyIsAskedAgain) {
  ClientTimings t = FastTimings();
  t.dead_window = std::chrono::milliseconds(50);
  Start(SmallBooks(), t);
  sim().QueueFaults({Fault::kReset, Fault::kReset, Fault::kReset});
  ASSERT_FALSE(client().Send(ctx_, CompanyList()));
  std::this_thread::sleep_for(std::chrono::milliseconds(120));
  Result<std::string> got = client().Send(ctx_, CompanyList());
  EXPECT_OK(got);
  EXPECT_EQ(sim().connections(), 4);
}

// Sees the client's log lines as they are written, so that the simulator
// can change state between two attempts without racing the client.
class LogHook : public LogSink {
 public:
  explicit LogHook(std::function<void(std::string_view)> fn)
      : fn_(std::move(fn)) {}
  void Write(std::string_view line) override { fn_(line); }

 private:
  std::function<void(std::string_view)> fn_;
};

TEST_F(ClientFaultsTest, LostThenRefusedStillGetsAThirdAttempt) {
  Start();
  sim().QueueFaults({Fault::kReset});
  SetLogFileSink(std::make_shared<LogHook>([&](std::string_view line) {
    if (line.find("then attempt 2 of 3") != std::string_view::npos)
      sim().StopListening();
    if (line.find("then attempt 3 of 3") != std::string_view::npos) {
      EXPECT_TRUE(sim().ResumeListening());
    }
  }));
  LogCapture log;
  Result<std::string> got = client().Send(ctx_, CompanyList());
  SetLogFileSink(nullptr);
  ASSERT_OK(got);
  EXPECT_EQ(sim().connections(), 2);  // The second attempt was refused.
  EXPECT_EQ(CountContaining(log, "connection refused"), 1) << log.Text();
}

TEST_F(ClientFaultsTest, Http500IsReportedWithoutRetry) {
  Start();
  sim().QueueFaults({Fault::kHttp500});
  Result<std::string> got = client().Send(ctx_, CompanyList());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(),
            fmt::format("tally gateway returned HTTP 500 from {}", endpoint()));
  EXPECT_TRUE(Is(got.error(), kProtocolError));
  EXPECT_EQ(sim().requests(), 1);
  EXPECT_FALSE(client().recentlyDead());
}

TEST_F(ClientFaultsTest, AnswerThatNeverComesEndsAtTheCallersDeadline) {
  Start();
  sim().QueueFaults({Fault::kHang});
  auto [ctx, cancel] = WithTimeout(ctx_, std::chrono::milliseconds(300));
  Result<std::string> got = client().Send(ctx, CompanyList());
  cancel();
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().text(),
              StartsWith(fmt::format(
                  "Tally accepted this request and did not answer it "
                  "in time. It is running and reachable at {} — it is "
                  "busy or unable to build this particular response. ",
                  endpoint())));
  EXPECT_TRUE(isTimeout(got.error()));
  EXPECT_EQ(sim().requests(), 1);
  EXPECT_FALSE(client().recentlyDead());
  Result<std::string> next = client().Send(ctx_, CompanyList());
  EXPECT_OK(next);
}

// The probes the scheduler and the console use to show whether Tally is
// there: the port, and an answered company list within the time-out.
TEST_F(ClientFaultsTest, ReachabilityFollowsTheGateway) {
  Start();
  EXPECT_TRUE(client().PortOpen(ctx_));
  EXPECT_TRUE(gateway().Reachable(ctx_));
  sim().QueueFaults({Fault::kHttp500});
  EXPECT_FALSE(gateway().Reachable(ctx_));
  // An answer that never comes ends at the probe's own time-out.
  sim().QueueFaults({Fault::kHang});
  EXPECT_FALSE(
      Gateway(client(), std::chrono::milliseconds(200)).Reachable(ctx_));

  sim().StopListening();
  EXPECT_FALSE(client().PortOpen(ctx_));
  EXPECT_FALSE(gateway().Reachable(ctx_));
  ASSERT_TRUE(sim().ResumeListening());
  EXPECT_TRUE(client().PortOpen(ctx_));
  EXPECT_TRUE(gateway().Reachable(ctx_));
}

// A voucher request too heavy for Tally fails, while the smaller requests
// the connector splits it into are answered.
TEST_F(ClientFaultsTest, TooHeavyVoucherRequestFailsAndSmallerOnesAreAnswered) {
  Start();
  sim().SetHeavy(20, Fault::kCutOff);
  Time from = TimeFromDate(data().options().first_day);
  Time day3 =
      TimeFromDate(Date(std::chrono::sys_days(data().options().first_day) +
                        std::chrono::days(2)));
  std::string company = CompanyName(0);
  Result<std::string> whole = client().SendWith(
      ctx_,
      vouchersXML(company, from, day3, 0, 0, kVouchersName, kVouchersFetch),
      {.may_resend = false, .check_dead = false});
  ASSERT_FALSE(whole);
  EXPECT_TRUE(connectionLost(whole.error())) << whole.error().text();
  Result<std::string> one_day = client().SendWith(
      ctx_,
      vouchersXML(company, from, from, 0, 0, kVouchersName, kVouchersFetch),
      {.may_resend = false, .check_dead = false});
  ASSERT_OK(one_day);
  Result<std::vector<Voucher>> vouchers = ParseVouchers(std::move(*one_day));
  ASSERT_TRUE(vouchers);
  EXPECT_EQ(vouchers->size(), 8u);
}

}  // namespace
}  // namespace korvane::tally
