// The summary of the simulated books (common/books_summary.h) that the
// cloud stand-in gives of what the connector uploaded: equal summaries
// mean that a sync brought these books over whole.
#pragma once

#include "common/books_summary.h"
#include "core/timeutil.h"
#include "dataset.h"

namespace korvane::tally_sim {

// Summarises the books as `data` holds them now (after any changes tests
// made), for the vouchers dated from..to (both included):
// - every voucher the gateway would give for that span, cancelled and
//   optional ones too, with the amounts of its ledger lines as the answers
//   write them;
// - each voucher line with its ledger's GUID;
// - the masters of each company by GUID, with their names and parents
//   ("Primary" for a primary master, as Tally names its parent);
// - for a master without a GUID, or a line naming no ledger, the GUID the
//   connector makes of the kind and name ("kvc:ledger:cash");
// - the bills open as of `to`, as the bill reports list them, each bill
//   once (the reports list some in two rows, which the connector adds up);
// - a financial snapshot for every company, since the connector makes one
//   on every full scan whatever Tally's reports give;
// - each company's vouchers one by one when the span holds at most
//   options.list_vouchers_up_to of them.
// Removed vouchers are simply absent, and outside_span stays 0: the
// cloud is to hold nothing outside the window, whatever Tally holds there.
// Report and fault options do not change the summary: it describes the books,
// not what a misbehaving gateway lets through.
tools::BooksSummary SummarizeBooks(const DataSet& data, Date from, Date to,
                                   const tools::SummaryOptions& options);
// The same with the default options.
tools::BooksSummary SummarizeBooks(const DataSet& data, Date from, Date to);

}  // namespace korvane::tally_sim
