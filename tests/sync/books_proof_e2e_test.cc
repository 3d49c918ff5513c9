// After each full scan the status board holds, per company and month,
// Tally's voucher count and total beside the cloud's as the cloud answers
// them, and names the months that differ.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "sync/books_proof.h"
#include "sync/books_proof_test_util.h"
#include "sync/status_test_util.h"
#include "sync_fixture.h"

namespace korvane::synctest {
namespace {

using sync::BooksProof;
using sync::Month;

const Month kApril = std::chrono::year{2024} / std::chrono::April;
const Month kMay = std::chrono::year{2024} / std::chrono::May;

class BooksProofTest : public SyncTest {
 protected:
  // Eight days across the end of April.
  static tally_sim::SimulatorOptions AcrossAMonthEnd() {
    tally_sim::SimulatorOptions o = SmallBooks();
    o.data.first_day =
        Date{std::chrono::year{2024}, std::chrono::April, std::chrono::day{27}};
    return o;
  }

  std::shared_ptr<const BooksProof> Proof(int company) {
    const sync::BooksProofMap proofs =
        sync::Get<sync::BooksProofMap>(status_.Snapshot(), "booksProof");
    auto it = proofs.find(CompanyName(company));
    return it == proofs.end() ? nullptr : it->second;
  }

  int64_t TallyCount(int company, Date from, Date to) const {
    return sim_->data().CountVouchers(company, from, to, 0, 0);
  }
};

Date D(unsigned m, unsigned d) {
  return Date{std::chrono::year{2024}, std::chrono::month{m},
              std::chrono::day{d}};
}

TEST_F(BooksProofTest, FullScansShowTheMonthsAgreeOrNameTheOneThatDiffers) {
  Start(AcrossAMonthEnd());
  ASSERT_FALSE(Cycle().error);
  for (int c = 0; c < 2; ++c) {
    SCOPED_TRACE(CompanyName(c));
    std::shared_ptr<const BooksProof> p = Proof(c);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->CloudState, BooksProof::Cloud::kAnswered);
    EXPECT_TRUE(p->TallyWhole);
    EXPECT_TRUE(p->Differ.empty());
    EXPECT_EQ(p->From, D(4, 27));
    EXPECT_EQ(p->To, D(5, 4));
    ASSERT_EQ(p->Tally.months().size(), 2u);
    EXPECT_EQ(p->Tally.months().at(kApril).count,
              TallyCount(c, D(4, 27), D(4, 30)));
    EXPECT_EQ(p->Tally.months().at(kMay).count,
              TallyCount(c, D(5, 1), D(5, 4)));
    EXPECT_NE(p->Tally.months().at(kMay).paise, 0);
    EXPECT_EQ(p->CloudTotals, p->Tally);
  }

  // A voucher of May that the cloud refuses: the full scan's repairs
  // cannot place it, and the proof names May alone.
  const tally_sim::Voucher refused = sim_->data().AddVoucher(0, D(5, 2));
  server_->store().Refuse({refused.guid});
  ASSERT_FALSE(Cycle(true).error);
  std::shared_ptr<const BooksProof> p = Proof(0);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->Differ, std::vector<Month>{kMay});
  EXPECT_EQ(p->Tally.months().at(kMay).count,
            p->CloudTotals.months().at(kMay).count + 1);
  EXPECT_TRUE(Proof(1)->Differ.empty());

  // Incremental cycles leave the proof of the last full scan in place.
  const tally_sim::Voucher added = sim_->data().AddVoucher(0, D(4, 29));
  ASSERT_FALSE(Cycle().error);
  EXPECT_EQ(Proof(0), p);

  // Taken again, and with a voucher deleted in Tally that only the
  // reconciliation removes: the proof shows the cloud after the repairs.
  server_->store().AcceptAll();
  ASSERT_OK(sim_->data().RemoveVoucher(0, added.guid));
  ASSERT_FALSE(Cycle(true).error);
  p = Proof(0);
  EXPECT_TRUE(p->Differ.empty());
  EXPECT_EQ(p->Tally.months().at(kMay).count, TallyCount(0, D(5, 1), D(5, 4)));
  EXPECT_EQ(p->CloudTotals, p->Tally);
}

TEST_F(BooksProofTest, ACloudThatDoesNotAnswerLeavesTallysSideAndTheRunWhole) {
  Start(AcrossAMonthEnd());
  ASSERT_FALSE(Cycle().error);
  struct Case {
    const char* name;
    int status;
    BooksProof::Cloud want;
  } cases[] = {
      {"the path is missing", 404, BooksProof::Cloud::kLacksPath},
      {"the path fails", 500, BooksProof::Cloud::kUnread},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_->ClearFaults();
    ASSERT_OK(server_->AddFault(
        {.method = "GET", .path = "sync/vouchers/months", .status = c.status}));
    sync::CycleOutcome full = Cycle(true);
    ASSERT_FALSE(full.error);
    EXPECT_TRUE(Of(full, CompanyName(0)).Errors.empty());
    std::shared_ptr<const BooksProof> p = Proof(0);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->CloudState, c.want);
    EXPECT_EQ(p->Tally.months().at(kApril).count,
              TallyCount(0, D(4, 27), D(4, 30)));
    EXPECT_TRUE(p->CloudTotals.months().empty());
    EXPECT_TRUE(p->Differ.empty());
  }
}

}  // namespace
}  // namespace korvane::synctest
