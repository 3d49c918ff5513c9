/*
 * Exercises pushChunked without a cloud: a fake upload notes the key and size of each batch and
 * gives back a scripted answer. Each test passes generated ledgers through the real batch builder,
 * then compares the returned PushResult with what the fake noted. Together the tests cover
 * splitting and repeatable keys, the tally of refused records, and the two ways an upload ends
 * early.
 */
#include "sync/chunked.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cloud/upload_records.h"
#include "testing/status_matchers.h"

namespace korvane::sync {
namespace {

struct Sent {
  std::string key;
  size_t items = 0;
};

// An upload that records each batch and answers with `answer(index)`.
struct FakeUpload {
  // A pointer, because pushChunked takes the upload by value: its copy must still write to the
  // test's own vector.
  std::vector<Sent>* sent;
  std::function<Result<cloud::SyncBatchResult>(size_t)> answer;

  // The context is ignored here, so a cancelled one is noticed only by the check pushChunk makes
  // before it calls the upload.
  Result<cloud::SyncBatchResult> operator()(const Context&, std::string_view,
                                            const cloud::LedgersBatch& b) {
    sent->push_back({b.IdempotencyKey, b.Items.size()});
    // The index is the batch's place in the vector, counted from 0, so it starts over only when
    // the vector is empty.
    return answer(sent->size() - 1);
  }
};

std::vector<cloud::LedgerDTO> Ledgers(size_t n) {
  std::vector<cloud::LedgerDTO> out(n);
  // Distinct names give each chunk different content, while the same n always builds the same
  // list.
  for (size_t i = 0; i < n; ++i) out[i].Name = fmt::format("L{}", i);
  return out;
}

TEST(PushChunkedTest, SplitsKeysByContentAndPositionAndReportsProgress) {
  std::vector<Sent> sent;
  std::vector<std::pair<int64_t, int64_t>> progress;
  const auto ledgers = Ledgers(4500);
  FakeUpload upload{&sent, [](size_t i) {
                      cloud::SyncBatchResult r;
                      r.Upserted = i == 2 ? 500 : 2000;
                      return Result<cloud::SyncBatchResult>(r);
                    }};
  PushResult r = pushChunked(
      Context::Background(), "ledgers", "Acme", "key",
      std::span<const cloud::LedgerDTO>(ledgers), 2000, nullptr,
      [&](int64_t done, int64_t total) { progress.emplace_back(done, total); },
      MastersBatchBuilder<cloud::LedgersBatch>{}, upload);
  ASSERT_FALSE(r.error);
  EXPECT_EQ(r.upserted, 4500);
  // Stops the test here on a wrong count, since the loop below indexes three entries.
  ASSERT_EQ(sent.size(), 3u);
  const std::vector<size_t> sizes = {2000, 2000, 500};
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(sent[i].items, sizes[i]);
    // The expected key is recomputed from the slice itself: chunk 2 covers the 500 records from
    // offset 4000.
    EXPECT_EQ(sent[i].key, cloud::IdempotencyKeyForItems(
                               "ledgers", "Acme", static_cast<int64_t>(i),
                               std::span(ledgers).subspan(i * 2000, sizes[i])));
  }
  // The first number is the end of the chunk within the list, not the count the cloud upserted.
  EXPECT_EQ(progress, (std::vector<std::pair<int64_t, int64_t>>{
                          {2000, 4500}, {4000, 4500}, {4500, 4500}}));

  // The same upload again gives the same keys; an empty list sends nothing.
  std::vector<Sent> again;
  // Pointing at an empty vector restarts the answers at index 0 and leaves the first run's keys
  // intact for comparison.
  upload.sent = &again;
  (void)pushChunked(Context::Background(), "ledgers", "Acme", "key",
                    std::span<const cloud::LedgerDTO>(ledgers), 2000, nullptr,
                    nullptr, MastersBatchBuilder<cloud::LedgersBatch>{},
                    upload);
  ASSERT_EQ(again.size(), 3u);
  EXPECT_EQ(again[1].key, sent[1].key);
  PushResult none =
      pushChunked(Context::Background(), "ledgers", "Acme", "key",
                  std::span<const cloud::LedgerDTO>(), 2000, nullptr, nullptr,
                  MastersBatchBuilder<cloud::LedgersBatch>{}, upload);
  EXPECT_FALSE(none.error);
  // Still the three batches of the repeated upload, so the empty list added none.
  EXPECT_EQ(again.size(), 3u);
}

TEST(PushChunkedTest, FailuresAreCountedAndSampledUpToTen) {
  std::vector<Sent> sent;
  CompanyReport report;
  const auto ledgers = Ledgers(30);
  // 25 failed records over three chunks, nine samples each.
  FakeUpload upload{&sent, [](size_t i) {
                      cloud::SyncBatchResult r;
                      // Upserted comes to 3, 1 and 1, which with 7, 9 and 9 failures accounts for
                      // all 30 records.
                      r.Upserted = 10 - (i == 0 ? 7 : 9);
                      r.Failed = i == 0 ? 7 : 9;
                      for (int k = 0; k < 9; ++k) {
                        r.Failures.push_back(fmt::format("c{} f{}", i, k));
                      }
                      return Result<cloud::SyncBatchResult>(r);
                    }};
  PushResult r =
      pushChunked(Context::Background(), "ledgers", "Acme", "key",
                  std::span<const cloud::LedgerDTO>(ledgers), 10, &report,
                  nullptr, MastersBatchBuilder<cloud::LedgersBatch>{}, upload);
  ASSERT_FALSE(r.error);
  EXPECT_EQ(r.upserted, 5);
  EXPECT_EQ(report.RecordsFailed, 25);
  ASSERT_EQ(report.FailureSamples.size(), 10u);
  // Chunk 0 fills nine of the ten places, so chunk 1 adds just its first text and chunk 2 none.
  EXPECT_EQ(report.FailureSamples[9], "c1 f0");
}

TEST(PushChunkedTest, StopsAtAFailureOrAnEndedContext) {
  std::vector<Sent> sent;
  const auto ledgers = Ledgers(30);
  FakeUpload upload{&sent, [](size_t i) -> Result<cloud::SyncBatchResult> {
                      // Only the second chunk fails, so there is an earlier success to keep and a
                      // later chunk that must not be sent.
                      if (i == 1) return Errorf("connection reset");
                      cloud::SyncBatchResult r;
                      r.Upserted = 10;
                      return r;
                    }};
  PushResult failed =
      pushChunked(Context::Background(), "ledgers", "Acme", "key",
                  std::span<const cloud::LedgerDTO>(ledgers), 10, nullptr,
                  nullptr, MastersBatchBuilder<cloud::LedgersBatch>{}, upload);
  ASSERT_TRUE(failed.error);
  EXPECT_EQ(failed.error->text(), "upload ledgers chunk 1: connection reset");
  // The 10 records of chunk 0 still count although the upload as a whole failed.
  EXPECT_EQ(failed.upserted, 10);
  // The fake notes a batch before answering, so the refused one is included; a third would mean
  // the loop had gone on.
  EXPECT_EQ(sent.size(), 2u);

  // Cancelled between chunks: the context's own error, not wrapped.
  sent.clear();
  auto [ctx, cancel] = WithCancel(Context::Background());
  FakeUpload cancelling{&sent, [&, cancel = cancel](size_t) {
                          // Cancels while chunk 0 is being answered; that answer is still a
                          // success and is counted, and the check ahead of chunk 1 ends the run.
                          cancel();
                          cloud::SyncBatchResult r;
                          r.Upserted = 10;
                          return Result<cloud::SyncBatchResult>(r);
                        }};
  PushResult stopped = pushChunked(
      ctx, "ledgers", "Acme", "key", std::span<const cloud::LedgerDTO>(ledgers),
      10, nullptr, nullptr, MastersBatchBuilder<cloud::LedgersBatch>{},
      cancelling);
  ASSERT_TRUE(stopped.error);
  EXPECT_TRUE(Is(*stopped.error, kCanceled));
  // Equal text shows that no "upload ledgers chunk 1" prefix was put in front.
  EXPECT_EQ(stopped.error->text(), Error(kCanceled).text());
  EXPECT_EQ(stopped.upserted, 10);
  EXPECT_EQ(sent.size(), 1u);
}

}  // namespace
}  // namespace korvane::sync
