// The simulator's books carried to the stand-in as the connector carries
// them: its answers read by the connector's own Tally parsers, turned into
// upload records by its own mapping and posted over HTTP. After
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
#include "sync/mapping.h"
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
      company_ids_[c.name] = made->company_id;
      owner_token_ = made->session_token;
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

  // The masters of one kind as the connector reads them.
  template <typename Parse>
  auto Masters(const std::string& company, const tally::MasterCollection& c,
               Parse parse) {
    return parse(
        Answer(sim_, tally::collection(c.name, company, c.type, c.fetch)));
  }

  // Uploads what a whole sync of from_..to_ does: the masters, the
  // vouchers of the window, a complete run of the bills open as of to_,
  // and a financial snapshot, each in the connector's own upload records.
  void Sync() {
    const Time from = tally::TimeFromDate(from_), to = tally::TimeFromDate(to_);
    for (const auto& [name, key] : keys_) {
      SCOPED_TRACE(name);
      auto ledgers = Masters(name, tally::kLedgerMasters, tally::ParseLedgers);
      auto groups = Masters(name, tally::kGroupMasters, tally::ParseGroups);
      auto items =
          Masters(name, tally::kStockItemMasters, tally::ParseStockItems);
      auto types =
          Masters(name, tally::kVoucherTypeMasters, tally::ParseVoucherTypes);
      auto centres =
          Masters(name, tally::kCostCentreMasters, tally::ParseCostCentres);
      ASSERT_OK(ledgers);
      ASSERT_OK(groups);
      ASSERT_OK(items);
      ASSERT_OK(types);
      ASSERT_OK(centres);
      const sync::Mapper mapper = sync::NewMapper(*ledgers, *items, *types);
      cloud::LedgersBatch lb;
      for (const tally::Ledger& l : *ledgers) {
        lb.Items.push_back(sync::LedgerToDTO(nullptr, l));
      }
      Post(key, "ledgers", lb);
      cloud::GroupsBatch gb;
      for (const tally::Group& g : *groups) {
        gb.Items.push_back(sync::GroupToDTO(g, nullptr));
      }
      Post(key, "groups", gb);
      cloud::StockItemsBatch sb;
      for (const tally::StockItem& i : *items) {
        sb.Items.push_back(sync::StockItemToDTO(i));
      }
      Post(key, "stock-items", sb);
      cloud::VoucherTypesBatch tb;
      for (const tally::VoucherType& t : *types) {
        tb.Items.push_back(sync::VoucherTypeToDTO(t));
      }
      Post(key, "voucher-types", tb);
      cloud::CostCentresBatch cb;
      for (const tally::CostCentre& c : *centres) {
        cb.Items.push_back(sync::CostCentreToDTO(c));
      }
      Post(key, "cost-centres", cb);

      Result<std::vector<tally::Voucher>> vouchers = tally::ParseVouchers(
          Answer(sim_,
                 tally::vouchersXML(name, from, to, 0, 0, tally::kVouchersName,
                                    tally::kVouchersFetch)));
      ASSERT_OK(vouchers);
      cloud::VouchersBatch vb;
      for (const tally::Voucher& v : *vouchers) {
        vb.Items.push_back(mapper.VoucherToDTO(v));
      }
      Post(key, "vouchers", vb);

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
        ob.Items.push_back(mapper.BillToDTO(b));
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
  std::map<std::string, std::string> keys_;         // Tally name -> sync key
  std::map<std::string, std::string> company_ids_;  // Tally name -> id
  std::string owner_token_;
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

  // A ledger moved to another group in Tally.
  ASSERT_OK(sim_.AlterLedger(
      0, "Union Co-operative Bank - CA 4412",
      [](tally_sim::Ledger& l) { l.parent = "Current Assets"; }));
  EXPECT_NE(Tally().companies.at(name).masters,
            Cloud().companies.at(name).masters);
  Sync();
  EXPECT_EQ(Tally(), Cloud());

  // Deleted after it was uploaded: the cloud keeps it, which is a
  // difference until the company's synced data is cleared and synced
  // again.
  ASSERT_OK(sim_.RemoveVoucher(0, v.guid));
  Sync();
  const tools::BooksSummary kept = Cloud();
  EXPECT_NE(Tally(), kept);
  ASSERT_TRUE(kept.companies.at(name).voucher_list);
  EXPECT_TRUE(kept.companies.at(name).voucher_list->contains(v.guid));
  std::optional<Account> owner =
      server_->store().Authenticate(owner_token_, "api");
  ASSERT_TRUE(owner);
  ASSERT_EQ(server_->store().ClearSyncedData(*owner, company_ids_[name]).status,
            200);
  Sync();
  EXPECT_EQ(Tally(), Cloud());
}

}  // namespace
}  // namespace korvane::devcloud
