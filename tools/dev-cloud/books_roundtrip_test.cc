// The simulator's books carried to the stand-in as the connector carries
// them: its answers read by the connector's own Tally parsers, turned into
// upload records in the connector's wire form and posted over HTTP. After
// a whole sync the two summaries are equal; each way of falling behind the
// books makes them differ.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "cloud/upload_records.h"
#include "common/books_summary.h"
#include "core/context.h"
#include "core/json_read.h"
#include "net/http_client.h"
#include "seed.h"
#include "server.h"
#include "tally-sim/answers.h"
#include "tally-sim/envelope.h"
#include "tally-sim/summary.h"
#include "tally/bills.h"
#include "tally/masters.h"
#include "tally/requests.h"
#include "tally/values.h"
#include "tally/vouchers.h"
#include "testing/dates.h"
#include "testing/status_matchers.h"
#include "testing/temp_dir.h"

namespace korvane::devcloud {
namespace {

using testing::Day;

tally_sim::DataOptions Books() {
  tally_sim::DataOptions o;
  o.companies = 2;
  o.ledgers = 9;
  o.stock_items = 6;
  o.vouchers_per_day = 7;
  o.days = 15;
  o.empty_day_every = 5;
  o.seed = 11;
  o.first_day = Day(2024, 4, 1);
  return o;
}

// The simulator's answer to one of the connector's requests.
std::string Answer(const tally_sim::DataSet& data, const std::string& request) {
  Result<tally_sim::Request> req = tally_sim::ParseEnvelope(request);
  EXPECT_OK(req);
  std::string text;
  const tally_sim::AnswerOptions options;
  tally_sim::XmlOut out(
      [&](std::string_view s) {
        text.append(s);
        return true;
      },
      options);
  EXPECT_TRUE(tally_sim::WriteAnswer(data, *req, options, out));
  EXPECT_TRUE(out.Flush());
  return text;
}

cloud::VoucherDTO VoucherRecord(const tally::Voucher& v) {
  cloud::VoucherDTO d;
  d.TallyGUID = v.GUID;
  d.VoucherTypeName = v.VoucherTypeName;
  d.VoucherNumber = v.VoucherNumber;
  d.Date = FormatISODate(tally::DateOf(v.Date));
  d.PartyLedgerName = v.PartyLedgerName;
  d.Amount = v.Amount;
  d.IsCancelled = v.IsCancelled;
  d.IsOptional = v.IsOptional;
  d.Entries.emplace();
  for (const tally::LedgerEntry& e : v.LedgerEntries) {
    d.Entries->push_back(
        {tally::SyntheticGUID("ledger", e.LedgerName), e.LedgerName,
         e.Direction == tally::DrCr::Debit ? "DR" : "CR", e.Amount, ""});
  }
  return d;
}

cloud::BillAllocationDTO BillRecord(const tally::Bill& b) {
  cloud::BillAllocationDTO d;
  d.LedgerGUID = tally::SyntheticGUID("ledger", b.LedgerName);
  d.LedgerName = b.LedgerName;
  d.BillType =
      b.BillType == tally::BillType::Receivable ? "RECEIVABLE" : "PAYABLE";
  d.BillRef = b.BillRef;
  d.BillDate = FormatISODate(tally::DateOf(b.BillDate));
  if (b.DueDate) d.DueDate = FormatISODate(tally::DateOf(*b.DueDate));
  d.Amount = b.Amount;
  d.Pending = b.Pending;
  return d;
}

class BooksRoundTripTest : public ::testing::Test {
 protected:
  BooksRoundTripTest() : http_(net::NewHttpClient({.keep_alive = false})) {
    ServerOptions o;
    o.db_path = dir_.path() / "cloud.db";
    o.store.password_iterations = 10;
    Result<std::unique_ptr<Server>> s = Server::Start(o);
    EXPECT_OK(s);
    server_ = std::move(s).value();
    // Provisioning creates a company under the Tally company's name; the
    // second was renamed for display since, keeping its Tally name.
    for (const tally_sim::CompanyInfo& c : sim_.Companies()) {
      Result<SeededCompany> made =
          SeedCompany(server_->store(), "a@example.in", "pw", c.name);
      EXPECT_OK(made);
      keys_[c.name] = made->sync_key;
      if (keys_.size() == 2) {
        std::optional<Account> a =
            server_->store().Authenticate(made->session_token, "api");
        EXPECT_TRUE(a);
        Json rename = {{"name", "Pune office"}, {"tallyName", c.name}};
        EXPECT_EQ(server_->store()
                      .PatchCompany(*a, made->company_id, rename.dump(), false)
                      .status,
                  200);
      }
    }
  }

  // Uploads what a whole sync of from_..to_ does: the masters, the
  // vouchers of the window, a complete run of the bills open as of to_,
  // and a financial snapshot.
  void Sync() {
    const Time from = tally::TimeFromDate(from_), to = tally::TimeFromDate(to_);
    for (const auto& [name, key] : keys_) {
      SCOPED_TRACE(name);
      Result<std::vector<tally::Voucher>> vouchers = tally::ParseVouchers(
          Answer(sim_,
                 tally::vouchersXML(name, from, to, 0, 0, tally::kVouchersName,
                                    tally::kVouchersFetch)));
      ASSERT_OK(vouchers);
      cloud::VouchersBatch vb;
      for (const tally::Voucher& v : *vouchers) {
        vb.Items.push_back(VoucherRecord(v));
      }
      Post(key, "vouchers", vb);

      Result<std::vector<tally::Ledger>> ledgers = tally::ParseLedgers(
          Answer(sim_, tally::collection(tally::kLedgersName, name, "Ledger",
                                         tally::kLedgersFetch)));
      ASSERT_OK(ledgers);
      cloud::LedgersBatch lb;
      for (const tally::Ledger& l : *ledgers) {
        lb.Items.push_back({.TallyGUID = l.GUID, .Name = l.Name});
      }
      Post(key, "ledgers", lb);

      Result<std::vector<tally::Group>> groups = tally::ParseGroups(
          Answer(sim_, tally::collection(tally::kGroupsName, name, "Group",
                                         tally::kGroupsFetch)));
      ASSERT_OK(groups);
      cloud::GroupsBatch gb;
      for (const tally::Group& g : *groups) {
        gb.Items.push_back({.TallyGUID = g.GUID, .Name = g.Name});
      }
      Post(key, "groups", gb);

      std::vector<tally::Bill> bills;
      for (auto [report, type] :
           {std::pair{"Bills Receivable", tally::BillType::Receivable},
            {"Bills Payable", tally::BillType::Payable}}) {
        Result<std::vector<tally::Bill>> some = tally::ParseBillsReport(
            Answer(sim_,
                   tally::billsReportByName(
                       report, name, tally::TimeFromDate(Day(2000, 4, 1)), to)),
            type);
        ASSERT_OK(some);
        bills.insert(bills.end(), some->begin(), some->end());
      }
      cloud::OutstandingBatch ob;
      for (const tally::Bill& b :
           tally::MergeDuplicateBills(std::move(bills)).first) {
        ob.Items.push_back(BillRecord(b));
      }
      ob.SyncRunID = "run-" + std::to_string(++batches_);
      ob.RunItemCount = static_cast<int64_t>(ob.Items.size());
      ob.FinalChunk = true;
      Post(key, "outstanding", ob);

      cloud::FinancialsBatch fb;
      fb.PeriodStart = FormatISODate(from_);
      fb.PeriodEnd = FormatISODate(to_);
      Post(key, "financials", fb);
    }
  }

  template <typename Batch>
  void Post(const std::string& key, const std::string& entity, Batch batch) {
    batch.IdempotencyKey = "batch-" + std::to_string(++batches_);
    Result<std::string> body = cloud::EncodeBatch(batch);
    ASSERT_OK(body);
    net::Request req{
        "POST",
        server_->BaseURL() + "sync/" + entity,
        {{"Content-Type", "application/json"}, {"x-sync-key", key}},
        *body};
    Result<net::Response> r = http_->Do(Context::Background(), req);
    ASSERT_OK(r);
    ASSERT_EQ(r->status, 200) << r->body;
    Result<Json> answer = ParseJson(r->body);
    ASSERT_OK(answer);
    EXPECT_EQ((*answer)["data"]["failed"], 0) << entity << ": " << r->body;
  }

  tools::BooksSummary Tally() {
    return tally_sim::SummarizeBooks(sim_, from_, to_);
  }
  tools::BooksSummary Cloud() {
    Result<tools::BooksSummary> s = server_->store().SummarizeBooks(from_, to_);
    EXPECT_OK(s);
    return s ? *s : tools::BooksSummary();
  }

  // The first voucher of company 0 in the window with at least two
  // ledger lines.
  tally_sim::Voucher SomeVoucher() {
    tally_sim::Voucher found;
    sim_.ForEachVoucher(0, from_, to_, 0, 0, [&](const tally_sim::Voucher& v) {
      if (v.ledger_lines.size() < 2) return true;
      found = v;
      return false;
    });
    EXPECT_FALSE(found.guid.empty());
    return found;
  }

  testing::TempDir dir_;
  std::unique_ptr<net::HttpClient> http_;
  std::unique_ptr<Server> server_;
  tally_sim::DataSet sim_{Books()};
  const Date from_ = Day(2024, 4, 3), to_ = Day(2024, 4, 12);
  std::map<std::string, std::string> keys_;  // Tally name -> sync key
  int batches_ = 0;
};

TEST_F(BooksRoundTripTest, AWholeSyncGivesEqualSummariesAndFallingBehindShows) {
  Sync();
  const tools::BooksSummary synced = Cloud();
  ASSERT_EQ(synced.companies.size(), 2u);
  for (const auto& [name, books] : synced.companies) {
    EXPECT_GT(books.vouchers, 20) << name;
    EXPECT_GT(books.open_bills, 5) << name;
  }
  EXPECT_EQ(Tally(), synced);
  EXPECT_EQ(tools::WriteBooksSummary(Tally()),
            tools::WriteBooksSummary(synced));
  const std::string name = sim_.Companies()[0].name;

  // Altered in Tally and not uploaded again: a paisa moved from one line
  // to the next, then a line's ledger changed with every amount kept.
  const tally_sim::Voucher v = SomeVoucher();
  ASSERT_OK(sim_.AlterVoucher(0, v.guid, [](tally_sim::Voucher& x) {
    x.ledger_lines[0].amount_paise -= 1;
    x.ledger_lines[1].amount_paise += 1;
  }));
  EXPECT_NE(Tally().companies.at(name).voucher_types,
            Cloud().companies.at(name).voucher_types);
  Sync();
  EXPECT_EQ(Tally(), Cloud());
  ASSERT_OK(sim_.AlterVoucher(0, v.guid, [](tally_sim::Voucher& x) {
    x.ledger_lines[1].ledger = "Interest Received";
  }));
  EXPECT_EQ(Tally().companies.at(name).voucher_types,
            Cloud().companies.at(name).voucher_types);
  EXPECT_NE(Tally().companies.at(name).voucher_digest,
            Cloud().companies.at(name).voucher_digest);
  Sync();
  EXPECT_EQ(Tally(), Cloud());

  // Never uploaded: a voucher made since the last sync.
  sim_.AddVoucher(1, Day(2024, 4, 12));
  EXPECT_NE(Tally(), Cloud());
  Sync();
  EXPECT_EQ(Tally(), Cloud());

  // Deleted after it was uploaded: the cloud keeps it.
  ASSERT_OK(sim_.RemoveVoucher(0, v.guid));
  Sync();
  const tools::BooksSummary kept = Cloud();
  EXPECT_NE(Tally(), kept);
  EXPECT_EQ(Tally().WithDeletedKept(), kept);
}

}  // namespace
}  // namespace korvane::devcloud
