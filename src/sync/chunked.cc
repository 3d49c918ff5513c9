/*
 * Adds chunk results to the company report and spaces requests out with a wait that the context
 * can cut short.
 */
#include "sync/chunked.h"

#include <chrono>

namespace korvane::sync {

void RecordFailures(CompanyReport& report,
                    const cloud::SyncBatchResult& result) {
  report.RecordsFailed += result.Failed;
  for (const std::string& failure : result.Failures) {
    // The count above stays complete; only further texts are dropped.
    if (report.FailureSamples.size() >= kMaxFailureSamples) break;
    report.FailureSamples.push_back(failure);
  }
}

void throttle(const Context& ctx, int64_t ms) {
  if (ms < 1) return;
  (void)ctx.Sleep(std::chrono::milliseconds(ms));
}

}  // namespace korvane::sync
