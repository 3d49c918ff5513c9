/*
 * Runs the gateway over a real Client whose HTTP layer is a fake, so that building requests,
 * reading answers and combining chunks are tested together without a network. Make wires up the
 * fake, client and gateway, and must run before a test uses fake_. The function given to it picks
 * an answer by looking for marks in the request body, while the fake records the bodies so that
 * their number, order and text can be checked.
 */
#include "tally/gateway.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "config/settings.h"
#include "core/log.h"
#include "tally/requests.h"
#include "testing/status_matchers.h"
#include "testing/temp_dir.h"

namespace korvane::tally {
namespace {

using namespace std::chrono_literals;

// A stand-in for Tally that answers each request body with `answer`.
class FakeTally : public net::HttpClient {
 public:
  using Answer = std::function<Result<std::string>(const std::string& body)>;
  explicit FakeTally(Answer answer) : answer_(std::move(answer)) {}

  // The client is expected to use Stream; a call here would surface as an error in the test.
  Result<net::Response> Do(const Context&, const net::Request&) override {
    return Error("not used");
  }
  Result<net::Response> Stream(
      const Context&, const net::Request& req,
      const std::function<bool(const net::Response&)>& on_head,
      const std::function<bool(std::string_view)>& on_data) override {
    // Recorded before the answer is chosen, so requests that end in an error count too.
    bodies.push_back(req.body);
    Result<std::string> a = answer_(req.body);
    if (!a) return a.error();
    net::Response head;
    head.status = 200;
    // A false from on_head ends the exchange before any data, otherwise the whole answer is
    // delivered as one piece.
    if (on_head && !on_head(head)) return head;
    on_data(*a);
    return head;
  }

  std::vector<std::string> bodies;

 private:
  Answer answer_;
};

// Each pair is GUID first, then name. Neither is escaped, so they must not contain markup
// characters.
std::string Ledgers(const std::vector<std::pair<std::string, std::string>>& l) {
  std::string out = "<ENVELOPE>";
  for (const auto& [guid, name] : l) {
    out += "<LEDGER NAME=\"" + name + "\"><GUID>" + guid + "</GUID></LEDGER>";
  }
  return out + "</ENVELOPE>";
}

class GatewayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetLogToStderr(false);
    auto store = config::Store::Open(dir_.path() / "settings.json");
    ASSERT_OK(store);
    store_ = std::move(store).value();
  }
  void TearDown() override { SetLogToStderr(true); }

  Gateway& Make(FakeTally::Answer answer) {
    auto fake = std::make_unique<FakeTally>(std::move(answer));
    // The client takes ownership, so this raw pointer is valid only while client_ lives.
    fake_ = fake.get();
    ClientTimings t;
    t.pauses = {1ms};
    client_ = std::make_unique<Client>(*store_, std::move(fake), t);
    gateway_ = std::make_unique<Gateway>(*client_);
    return *gateway_;
  }

  // The order matters: members are destroyed from the last up, so the gateway goes before the
  // client it refers to, and the client before the store it was built on.
  testing::TempDir dir_;
  std::unique_ptr<config::Store> store_;
  FakeTally* fake_ = nullptr;
  std::unique_ptr<Client> client_;
  std::unique_ptr<Gateway> gateway_;
};

bool Has(const std::string& body, const std::string& part) {
  return body.find(part) != std::string::npos;
}

TEST_F(GatewayTest, ChunkedLedgersFollowThePlanAndDropRepeats) {
  Gateway& gw = Make([](const std::string& body) -> Result<std::string> {
    if (Has(body, "<ID>GsgLedgerNames</ID>")) {
      // With a chunk size of 1, the AlterIDs 3, 9, 9 and 12 give three ranges: up to 3, above 3 up
      // to 9, and above 9. The two masters sharing 9 cannot be told apart by AlterID, so they stay
      // in one chunk.
      return std::string(
          "<ENVELOPE><LEDGER NAME=\"a\"><ALTERID>3</ALTERID></LEDGER>"
          "<LEDGER NAME=\"b\"><ALTERID>9</ALTERID></LEDGER>"
          "<LEDGER NAME=\"c\"><ALTERID>9</ALTERID></LEDGER>"
          "<LEDGER NAME=\"d\"><ALTERID>12</ALTERID></LEDGER></ENVELOPE>");
    }
    if (Has(body, "$AlterID &lt;= 3</SYSTEM>")) return Ledgers({{"g-a", "a"}});
    if (Has(body, "$AlterID &gt; 3 AND $AlterID &lt;= 9")) {
      // b was altered after the pass and also shows up in the next chunk.
      return Ledgers({{"g-b", "b"}, {"g-c", "c"}});
    }
    // The tag right after the number shows that the last range has no upper bound. That is how
    // "e", which the pass did not list, is still read.
    if (Has(body, "$AlterID &gt; 9</SYSTEM>")) {
      return Ledgers({{"g-d", "d"}, {"g-b", "b (renamed)"}, {"g-e", "e"}});
    }
    return Error("unexpected request");
  });
  Result<std::vector<Ledger>> got =
      gw.GetLedgersChunked(Context::Background(), "Acme", 1);
  ASSERT_OK(got);
  std::vector<std::string> names;
  for (const Ledger& l : *got) names.push_back(l.Name);
  // "b" keeps the name from its first chunk; the renamed copy with the same GUID is dropped.
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "c", "d", "e"}));
  // One pass and three chunks.
  ASSERT_EQ(fake_->bodies.size(), 4u);
  EXPECT_EQ(fake_->bodies[0],
            collection("GsgLedgerNames", "Acme", "Ledger", "NAME, ALTERID"));
  EXPECT_EQ(fake_->bodies[1], mastersInRange("GsgLedgers", "Acme", "Ledger",
                                             kLedgersFetch, 0, 3));
}

TEST_F(GatewayTest, AFailedPassFallsBackToOneRequestAndAFailedChunkFailsAll) {
  int chunk_calls = 0;
  Gateway& gw = Make([&](const std::string& body) -> Result<std::string> {
    // Delivered as a normal answer with status 200, so the pass has to fail on the content and not
    // on the connection.
    if (Has(body, "GsgStockNames")) return std::string("<A>caf\xe9</A>");
    if (Has(body, "GsgLedgerNames")) {
      return std::string(
          "<ENVELOPE><LEDGER NAME=\"a\" ALTERID=\"1\"/>"
          "<LEDGER NAME=\"b\" ALTERID=\"2\"/></ENVELOPE>");
    }
    if (Has(body, "GsgLedgersFlt")) {
      // Only the second chunk request is refused. If the client sent it again, the third call
      // would succeed and the read would not fail, so the test also shows that a refusal is not
      // retried.
      if (++chunk_calls == 2) {
        return std::string(
            "<ENVELOPE><LINEERROR>Out of memory</LINEERROR>"
            "</ENVELOPE>");
      }
      return Ledgers({{"g-a", "a"}});
    }
    return std::string("<ENVELOPE><STOCKITEM NAME=\"s\"/></ENVELOPE>");
  });
  Result<std::vector<StockItem>> items =
      gw.GetStockItemsChunked(Context::Background(), "Acme", 10);
  ASSERT_OK(items);
  EXPECT_EQ(items->size(), 1u);
  // The fallback must be the plain request for the whole collection, without an AlterID range.
  EXPECT_EQ(fake_->bodies.back(),
            collection("GsgStockItems", "Acme", "StockItem", kStockItemsFetch));

  Result<std::vector<Ledger>> ledgers =
      gw.GetLedgersChunked(Context::Background(), "Acme", 1);
  // The ledger from the first chunk was read correctly, yet the caller gets only the error.
  ASSERT_FALSE(ledgers.ok());
  EXPECT_EQ(ledgers.error().text(), "tally refused the request: Out of memory");

  // The fake keeps the bodies of the earlier reads, so the growth is measured. A chunk size of 0
  // must add exactly one request, with no pass before it.
  const size_t before = fake_->bodies.size();
  ASSERT_OK(gw.GetLedgersChunked(Context::Background(), "Acme", 0));
  EXPECT_EQ(fake_->bodies.size(), before + 1);
}

}  // namespace
}  // namespace korvane::tally
