// Reading the connector's request envelopes: which collection, report or
// function is asked for, for which company, dates and AlterIDs, and with
// which fetch list.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "core/timeutil.h"

namespace korvane::tally_sim {

struct Request {
  enum class Kind { kCollection, kReport, kFunction, kOther };
  Kind kind = Kind::kOther;
  std::string tally_request;    // HEADER/TALLYREQUEST, e.g. "Export".
  std::string id;               // HEADER/ID, or REPORTNAME of the older form.
  bool by_name = false;         // A report asked for in the older form.
  std::string collection_type;  // COLLECTION/TYPE, e.g. "Ledger".
  std::vector<std::string> fetch;      // Trimmed, in capitals.
  std::optional<std::string> company;  // SVCURRENTCOMPANY when present.
  std::optional<Date> from, to;        // SVFROMDATE, SVTODATE.
  int64_t lo = 0, hi = 0;              // The filter's AlterID bounds; 0: none.
  // Set when the request names a filter this gateway cannot evaluate (an
  // unknown formula, a missing SYSTEM definition); Tally refuses those.
  std::string filter_error;
  std::string compute;              // COLLECTION/COMPUTE.
  std::vector<std::string> params;  // FUNCPARAMLIST/PARAM.

  bool Fetches(std::string_view field) const;
};

// Reads a request body strictly in the charset its Content-Type declared,
// as Tally would: "ISO-8859-1" (or "latin1", "us-ascii") reads every byte
// as one character, "UTF-8" replaces bytes that are not UTF-8 with U+FFFD.
// Without a charset the body is read as UTF-8 when it is valid UTF-8 and as
// ISO-8859-1 otherwise. Fails only when it is no XML envelope at all.
Result<Request> ParseEnvelope(std::string_view body,
                              std::string_view charset = {});

// The charset parameter of a Content-Type value ("" when it has none), in
// lower case and without quotes.
std::string CharsetOf(std::string_view content_type);

// Reads "$AlterID > 5 AND $AlterID <= 9" (the comparison signs already
// unescaped) into bounds; an error names what it could not read.
Status ParseAlterIDFormula(std::string_view formula, int64_t& lo, int64_t& hi);

}  // namespace korvane::tally_sim
