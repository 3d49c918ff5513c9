// The sync API client against the stand-in cloud over loopback HTTP.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "cloud/sync_client.h"
#include "cloud_fixture.h"
#include "core/context.h"
#include "net/http_client.h"
#include "seed.h"
#include "testing/status_matchers.h"

namespace korvane::cloudtest {
namespace {

using namespace std::chrono_literals;
using cloud::BillAllocationDTO;
using cloud::LedgerDTO;
using cloud::VoucherDTO;

// Drives the sync API client over HTTP and then looks at the service's own store to see what was
// really kept. The constructor seeds one company and keeps its account and sync key; uploads,
// cursor reads and events use the key, while View uses the account to read the stored result.
// Batches carry an idempotency key, which decides whether the service applies them or answers that
// they are duplicates, so the helpers and tests choose those keys with care. Failures are injected
// as fault rules on a path, or provoked with bad keys.
class SyncClientE2E : public CloudFixture {
 protected:
  // BaseURL() returns a callback that looks up server_ when called, so this client keeps working
  // after Restart has replaced the server object.
  SyncClientE2E()
      : client_(std::shared_ptr<net::HttpClient>(cloud::NewSyncHTTPClient()),
                BaseURL()) {
    auto seeded = devcloud::SeedCompany(server_->store(), "owner@example.in",
                                        "pw", "Asha Traders");
    EXPECT_OK(seeded);
    // The account is obtained from the seeded session token and is used for calls made straight on
    // the store. The client itself knows nothing of it.
    account_ = *server_->store().Authenticate(seeded->session_token, "api");
    company_ = seeded->company_id;
    key_ = seeded->sync_key;
  }

  static cloud::LedgersBatch Ledgers(std::vector<LedgerDTO> items,
                                     int64_t chunk = 0) {
    cloud::LedgersBatch b;
    b.Items = std::move(items);
    // The key is computed from b.Items, since items has been moved from by now. A cursor set by
    // the caller afterwards therefore plays no part in the key. The chunk number does go in.
    b.IdempotencyKey = cloud::IdempotencyKeyForItems(
        "ledgers", "Asha Traders", chunk, std::span<const LedgerDTO>(b.Items));
    return b;
  }

  static VoucherDTO Voucher(std::string guid, std::string date, double amount) {
    VoucherDTO v;
    v.TallyGUID = std::move(guid);
    v.VoucherTypeGUID = "vt-sales";
    v.VoucherTypeName = "Sales";
    v.VoucherNumber = "S/1";
    v.Date = std::move(date);
    v.Amount = amount;
    // Two entries of the same amount, one Dr and one Cr, so the voucher balances: 1180.5 against
    // 1180.5, for example.
    v.Entries = std::vector<cloud::VoucherEntryDTO>{
        {"L-ravi", "Ravi & Co", "Dr", amount, ""},
        {"L-sales", "Sales", "Cr", amount, ""}};
    return v;
  }

  // Bills made here differ in their reference alone, so counting open bills amounts to counting
  // distinct references.
  static BillAllocationDTO Bill(std::string ref) {
    BillAllocationDTO b;
    b.LedgerGUID = "L-ravi";
    b.LedgerName = "Ravi & Co";
    b.BillType = "RECEIVABLE";
    b.BillRef = std::move(ref);
    b.BillDate = "2024-04-02";
    b.Amount = 1180.5;
    b.Pending = 1180.5;
    return b;
  }

  cloud::Client client_;
  devcloud::Account account_;
  std::string company_, key_;
  Context ctx_ = Context::Background();
};

TEST_F(SyncClientE2E, UploadsEveryEntityAndReadsTheCursors) {
  LedgerDTO cash{
      .TallyGUID = "L-cash", .Name = "Cash", .ParentGroup = "Cash-in-Hand"};
  cash.ClosingBalance = 0.0;  // Written even as zero.
  auto ledgers = client_.UploadLedgers(ctx_, key_, Ledgers({cash}));
  ASSERT_OK(ledgers);
  EXPECT_EQ(ledgers->Received, 1);
  EXPECT_EQ(ledgers->Upserted, 1);
  EXPECT_FALSE(ledgers->Duplicate);
  EXPECT_FALSE(ledgers->BatchID.empty());

  cloud::GroupsBatch groups;
  groups.IdempotencyKey = "g1";
  groups.Items = {{"G1", "Sundry Debtors", "", "Current Assets"}};
  cloud::StockItemsBatch stock;
  stock.IdempotencyKey = "s1";
  stock.Items = {{.TallyGUID = "S1", .Name = "Widget", .GstRate = 18.0}};
  cloud::VoucherTypesBatch types;
  types.IdempotencyKey = "t1";
  types.Items = {{"vt-sales", "Sales", ""}};
  cloud::CostCentresBatch centres;
  centres.IdempotencyKey = "c1";
  centres.Items = {{"C1", "Head office", "", ""}};
  // value_or({}) turns a failed upload into an empty result, so a failure shows up as a wrong
  // count instead of a dereferenced error.
  EXPECT_EQ(client_.UploadGroups(ctx_, key_, groups).value_or({}).Upserted, 1);
  EXPECT_EQ(client_.UploadStockItems(ctx_, key_, stock).value_or({}).Upserted,
            1);
  EXPECT_EQ(client_.UploadVoucherTypes(ctx_, key_, types).value_or({}).Upserted,
            1);
  EXPECT_EQ(
      client_.UploadCostCentres(ctx_, key_, centres).value_or({}).Upserted, 1);

  cloud::VouchersBatch vouchers;
  vouchers.Items = {Voucher("V1", "2024-05-01", 1180.5),
                    Voucher("V2", "2024-05-02", 99.99)};
  vouchers.Items[1].Entries.reset();  // Sent as "entries": null.
  // No other batch in this test sets a cursor, which is why the cursor map read back later must
  // hold vouchers and nothing else.
  vouchers.Cursor = "5123";
  vouchers.IdempotencyKey = cloud::IdempotencyKeyForItems(
      "vouchers", "Asha Traders", 0,
      std::span<const VoucherDTO>(vouchers.Items));
  auto v = client_.UploadVouchers(ctx_, key_, vouchers);
  ASSERT_OK(v);
  EXPECT_EQ(v->Upserted, 2);
  EXPECT_EQ(v->Failed, 0);

  cloud::OutstandingBatch bills;
  bills.IdempotencyKey = "o1";
  bills.Items = {Bill("INV-1")};
  bills.SyncRunID = "outstanding-1";
  // A run of one bill sent in one chunk: the declared count matches the items, and the final flag
  // completes the run at once.
  bills.RunItemCount = 1;
  bills.FinalChunk = true;
  EXPECT_EQ(client_.UploadOutstanding(ctx_, key_, bills).value_or({}).Upserted,
            1);

  cloud::FinancialsBatch fin;
  fin.IdempotencyKey = cloud::IdempotencyKeyFor("financials", "Asha Traders",
                                                "20240401-20250331", "x");
  fin.PeriodStart = "2024-04-01";
  fin.PeriodEnd = "2025-03-31";
  // The sum of the two vouchers above: 1180.5 + 99.99 = 1280.49.
  fin.SalesTotal = 1280.49;
  fin.Statement =
      cloud::JsonObject{{"source", "tally-pnl"}, {"lines", cloud::JsonArray{}}};
  auto f = client_.UploadFinancials(ctx_, key_, fin);
  ASSERT_OK(f);
  // Financials have no item list; the whole statement counts as one record received and one
  // stored.
  EXPECT_EQ(f->Received, 1);
  EXPECT_EQ(f->Upserted, 1);

  auto cursors = client_.GetCursors(ctx_, key_);
  ASSERT_OK(cursors);
  EXPECT_EQ(*cursors,
            (std::map<std::string, std::string>{{"vouchers", "5123"}}));

  // The answers above are the service's word for what it did; these counts come from its store and
  // confirm it.
  devcloud::CompanyView view = View(account_, company_);
  for (const char* entity :
       {"ledgers", "groups", "stock-items", "voucher-types", "cost-centres"}) {
    EXPECT_EQ(Count(view, entity), 1) << entity;
  }
  EXPECT_EQ(Count(view, "vouchers"), 2);
  EXPECT_EQ(Count(view, "open bills"), 1);
  ASSERT_EQ(view.ledgers.size(), 1u);
  // A closing balance of zero has to arrive as a value, not be dropped as if it were unset.
  EXPECT_EQ(view.ledgers[0].closing, 0.0);
  EXPECT_EQ(view.financials_period, "2024-04-01 to 2025-03-31");
}

TEST_F(SyncClientE2E, RepeatedBatchIsAnsweredAsDuplicateAndNotApplied) {
  cloud::LedgersBatch first =
      Ledgers({{.TallyGUID = "L1", .Name = "Old name"}});
  first.Cursor = "10";
  auto r1 = client_.UploadLedgers(ctx_, key_, first);
  ASSERT_OK(r1);
  cloud::LedgersBatch second =
      Ledgers({{.TallyGUID = "L1", .Name = "New name"}});
  second.Cursor = "11";
  // Both batches hold the same GUID and differ in the name. Were their keys equal, the second
  // would be taken for a repeat of the first and the rename would be lost.
  ASSERT_NE(first.IdempotencyKey, second.IdempotencyKey);
  ASSERT_TRUE(client_.UploadLedgers(ctx_, key_, second));

  // A retry of the first batch, after its answer was lost, changes nothing.
  auto again = client_.UploadLedgers(ctx_, key_, first);
  ASSERT_OK(again);
  EXPECT_TRUE(again->Duplicate);
  // The duplicate answer names the original batch, so a client that lost the first answer still
  // learns its id.
  EXPECT_EQ(again->BatchID, r1->BatchID);
  devcloud::CompanyView view = View(account_, company_);
  ASSERT_EQ(view.ledgers.size(), 1u);
  EXPECT_EQ(view.ledgers[0].name, "New name");
  // The repeated batch carries cursor 10. Had it been applied, the cursor would have moved back
  // from 11 and the old name would have returned.
  EXPECT_EQ(client_.GetCursors(ctx_, key_).value_or({})["ledgers"], "11");
}

TEST_F(SyncClientE2E, RecordsTheServiceCannotStoreComeBackAsFailures) {
  auto r =
      client_.UploadLedgers(ctx_, key_,
                            Ledgers({{.TallyGUID = "L1", .Name = "Cash"},
                                     {.TallyGUID = "", .Name = "No GUID"}}));
  // A bad record does not fail the batch: the call succeeds, and of 2 received 1 is stored and 1
  // reported as failed.
  ASSERT_OK(r);
  EXPECT_EQ(r->Received, 2);
  EXPECT_EQ(r->Upserted, 1);
  EXPECT_EQ(r->Failed, 1);
  // Item numbers count from zero, so the second record is "item 1".
  EXPECT_EQ(r->Failures,
            std::vector<std::string>{"item 1 (No GUID): missing tallyGuid"});
}

TEST_F(SyncClientE2E, RejectedKeysAreRecognisedThroughTheChain) {
  auto [other_company, old_key] = CompanyWithKey(account_, "Other");
  // Issuing a key again replaces the one held in old_key, which the service then treats like a key
  // it has never seen.
  server_->store().IssueSyncKey(account_, other_company,
                                false);  // Replaces it.
  auto [inactive, inactive_key] = CompanyWithKey(account_, "Closed");
  server_->store().PatchCompany(account_, inactive, R"({"isActive":false})",
                                false);
  struct Case {
    std::string name, key, text;
  };
  // Both 401 and 403 must lead to ErrSyncKeyRejected, while the text keeps the status and the
  // service's reason. An inactive company has a genuine key, hence the 403 and its own wording.
  std::vector<Case> cases = {
      {"no key", "",
       "sync key rejected by the cloud: cloud returned 401: missing sync key"},
      {"unknown key", "ksk_nonsense",
       "sync key rejected by the cloud: cloud returned 401: invalid sync key"},
      {"replaced key", old_key,
       "sync key rejected by the cloud: cloud returned 401: invalid sync key"},
      {"inactive company", inactive_key,
       "sync key rejected by the cloud: cloud returned 403: this company is "
       "deactivated; its sync key may not upload"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto up = client_.UploadLedgers(ctx_, c.key, Ledgers({{"L1", "Cash"}}));
    ASSERT_FALSE(up);
    EXPECT_TRUE(Is(up.error(), cloud::ErrSyncKeyRejected));
    EXPECT_EQ(up.error().text(), c.text);
    // Repeats the check on a read, so the error is recognised for uploads and cursor requests
    // alike.
    auto cursors = client_.GetCursors(ctx_, c.key);
    ASSERT_FALSE(cursors);
    EXPECT_TRUE(Is(cursors.error(), cloud::ErrSyncKeyRejected));
  }
  // An injected 403 on events, as a blocked key would get it.
  ASSERT_OK(server_->AddFault(
      {.path = "sync/events", .status = 403, .message = "blocked"}));
  // Events report a rejected key in the same way, although this call returns a plain Status.
  Status event = client_.ReportEvent(ctx_, key_, "SYNC_FAILED", "m", "");
  ASSERT_FALSE(event);
  EXPECT_TRUE(Is(event.error(), cloud::ErrSyncKeyRejected));
  EXPECT_EQ(event.error().text(),
            "sync key rejected by the cloud: cloud returned 403: blocked");
}

TEST_F(SyncClientE2E, FailureAnswersBecomeReadableErrors) {
  struct Case {
    std::string name;
    devcloud::FaultRule fault;
    std::string text;
  };
  // The message comes from the body when there is one: a list is joined, so ["a","b"] becomes "a;
  // b". An empty or HTML body gives no message, and the status line is used instead, as in "502
  // Bad Gateway".
  std::vector<Case> cases = {
      {"message list",
       {.status = 500,
        .body = R"({"status":500,"message":["a","b"],"data":null})"},
       "cloud returned 500: a; b"},
      {"message text",
       {.status = 422, .message = "too many items"},
       "cloud returned 422: too many items"},
      {"empty body", {.status = 502}, "cloud returned 502: 502 Bad Gateway"},
      {"not JSON",
       {.status = 404,
        .body = "<html>nope</html>",
        .content_type = "text/html"},
       "cloud returned 404: 404 Not Found"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.fault.path = "sync/ledgers";
    // One use per fault: the upload below consumes it, so it cannot answer for the next case.
    c.fault.times = 1;
    ASSERT_OK(server_->AddFault(c.fault));
    auto r = client_.UploadLedgers(ctx_, key_, Ledgers({{"L1", "Cash"}}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.text);
    // None of these statuses says anything about the key, so they must not be mistaken for a
    // rejection.
    EXPECT_FALSE(Is(r.error(), cloud::ErrSyncKeyRejected));
  }

  // A success whose body cannot be read still counts the items sent.
  ASSERT_OK(
      server_->AddFault({.path = "sync/ledgers", .status = 200, .times = 1}));
  auto ok = client_.UploadLedgers(ctx_, key_,
                                  Ledgers({{"L1", "Cash"}, {"L2", "Bank"}}, 1));
  ASSERT_OK(ok);
  // Received is 2 because two items were sent. Upserted stays 0, as the empty answer did not say
  // what was stored.
  EXPECT_EQ(ok->Received, 2);
  EXPECT_EQ(ok->Upserted, 0);
}

TEST_F(SyncClientE2E, SlowServiceEndsInTimeOut) {
  ASSERT_OK(server_->AddFault({.path = "sync/vouchers", .delay = 1h}));
  auto [ctx, cancel] = WithTimeout(ctx_, 200ms);
  cloud::VouchersBatch batch;
  batch.IdempotencyKey = "v1";
  batch.Items = {Voucher("V1", "2024-05-01", 10)};
  auto r = client_.UploadVouchers(ctx, key_, batch);
  cancel();
  ASSERT_FALSE(r);
  EXPECT_TRUE(
      r.error().text().starts_with("failed to upload batch to sync/vouchers: "))
      << r.error().text();
  // The deadline must stay recognisable beneath the text about the upload, so that callers can
  // test for it without parsing the message.
  EXPECT_TRUE(Is(r.error(), kDeadlineExceeded)) << r.error().text();

  // ReportEvent bounds itself even when its caller does not.
  ASSERT_OK(server_->AddFault({.path = "sync/events", .delay = 1h}));
  // A second client with a short event limit. The call below passes ctx_, which has no deadline,
  // so the 200 ms set here is what ends the wait.
  cloud::Client quick(
      std::shared_ptr<net::HttpClient>(cloud::NewSyncHTTPClient()), BaseURL(),
      {.event_timeout = 200ms});
  Status e =
      quick.ReportEvent(ctx_, key_, "SYNC_FAILED", "m", "fail:2024-05-01");
  ASSERT_FALSE(e);
  EXPECT_TRUE(e.error().text().starts_with("could not report SYNC_FAILED: "))
      << e.error().text();
}

TEST_F(SyncClientE2E, EventsWithTheSameDedupeKeyAreKeptOnce) {
  // Sends the same event twice. Both calls must succeed: a repeat is dropped by the service
  // without an error for the sender.
  for (int i = 0; i < 2; ++i) {
    Status s = client_.ReportEvent(ctx_, key_, "SYNC_FAILED",
                                   "Korvane could not sync Asha Traders: boom",
                                   "fail:2024-05-01");
    ASSERT_OK(s);
  }
  ASSERT_TRUE(client_.ReportEvent(ctx_, key_, "SYNC_RECOVERED",
                                  "Asha Traders is syncing normally again.",
                                  ""));
  // An empty key gives this text with no cloud status in it, unlike an upload with an empty key,
  // which is answered by a 401.
  Status unprovisioned = client_.ReportEvent(ctx_, "", "SYNC_FAILED", "m", "");
  ASSERT_FALSE(unprovisioned);
  EXPECT_EQ(unprovisioned.error().text(),
            "no sync key: company is not provisioned");

  devcloud::CompanyView view = View(account_, company_);
  // Three events were accepted but two are kept, since the repeated failure counts once. The
  // newest comes first, so the recovery is at index 0.
  ASSERT_EQ(view.events.size(), 2u);
  EXPECT_EQ(view.events[0].event, "SYNC_RECOVERED");
  EXPECT_EQ(view.events[1].message,
            "Korvane could not sync Asha Traders: boom");
}

TEST_F(SyncClientE2E, OutstandingRunAndCloseOutThroughTheClient) {
  // 3 bills in chunks of 2 and 1, as the engine sends them.
  std::vector<BillAllocationDTO> all = {Bill("INV-1"), Bill("INV-2"),
                                        Bill("INV-3")};
  // Sends one chunk of a run. The total is that of the whole run, not of the chunk, and
  // final_chunk marks the last one.
  auto send = [&](std::string run, std::vector<BillAllocationDTO> items,
                  int64_t total, bool final_chunk) {
    cloud::OutstandingBatch b;
    b.Items = std::move(items);
    b.SyncRunID = run;
    b.RunItemCount = total;
    b.FinalChunk = final_chunk;
    // The chunk number is 0 throughout, so run and item count go into the name instead:
    // "outstanding|outstanding-1|2" and then "outstanding|outstanding-1|1". With the run in the
    // key, sending INV-1 again in run 2 is not taken for a repeat.
    b.IdempotencyKey = cloud::IdempotencyKeyForItems(
        "outstanding|" + run + "|" + std::to_string(b.Items.size()),
        "Asha Traders", 0, std::span<const BillAllocationDTO>(b.Items));
    return client_.UploadOutstanding(ctx_, key_, b);
  };
  // The first chunk brings 2 of the 3 announced bills and leaves the run open; the second brings
  // the last one and closes it.
  ASSERT_TRUE(send("outstanding-1", {all[0], all[1]}, 3, false));
  ASSERT_TRUE(send("outstanding-1", {all[2]}, 3, true));
  EXPECT_EQ(Count(View(account_, company_), "open bills"), 3);

  // A completed run replaces the open bills as a whole. Run 2 holds INV-1 alone, so INV-2 and
  // INV-3 disappear and the count drops from 3 to 1.
  ASSERT_TRUE(send("outstanding-2", {all[0]}, 1, true));
  EXPECT_EQ(Count(View(account_, company_), "open bills"), 1);

  // A final chunk without items closes out what is left, so the count goes from 1 to 0. With no
  // items to build a key from, the run id takes their place.
  cloud::OutstandingBatch close_out;
  close_out.SyncRunID = "outstanding-3";
  close_out.FinalChunk = true;
  close_out.IdempotencyKey = cloud::IdempotencyKeyForItems(
      "outstanding-none", "Asha Traders", 0, close_out.SyncRunID);
  auto r = client_.UploadOutstanding(ctx_, key_, close_out);
  ASSERT_OK(r);
  EXPECT_EQ(r->Received, 0);
  EXPECT_EQ(Count(View(account_, company_), "open bills"), 0);
}

TEST_F(SyncClientE2E, KeysCursorsAndIdempotencySurviveARestart) {
  cloud::LedgersBatch batch = Ledgers({{"L1", "Cash"}});
  batch.Cursor = "42";
  ASSERT_TRUE(client_.UploadLedgers(ctx_, key_, batch));
  // The new server opens the same database on the same port; client_ is kept and not rebuilt.
  Restart(server_->port());
  auto again = client_.UploadLedgers(ctx_, key_, batch);
  ASSERT_OK(again);
  // The server object is new, so it can know this batch only from the database. The cursor 42 must
  // have been stored there too.
  EXPECT_TRUE(again->Duplicate);
  EXPECT_EQ(client_.GetCursors(ctx_, key_).value_or({})["ledgers"], "42");
}

}  // namespace
}  // namespace korvane::cloudtest
