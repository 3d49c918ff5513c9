// Companies and masters (ledgers, groups, stock items, voucher types, cost
// centres) read from Tally's collection answers into plain records, the
// AlterID chunk planner for large master lists, and the stable identifier
// of a master that Tally sends without a GUID. Pure functions; safe from
// any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "core/timeutil.h"
#include "tally/xml.h"

namespace korvane::tally {

// All texts are trimmed; empty means Tally gave none. Optional numbers are
// absent when Tally gave no readable value.
struct Company {
  std::string Name;
  std::string GstRegistrationNumber;
  std::string PriorStateName;
  std::string BooksFrom;  // Tally's text as given, normally YYYYMMDD.
  std::string GUID;       // Tells apart companies of the same name.
  // The AlterID the company's last voucher change took (0: not given). It
  // never goes back but with a restore from an older backup; deleting the
  // newest voucher leaves it where it was.
  int64_t LastVoucherAlterID = 0;

  friend bool operator==(const Company&, const Company&) = default;
};

struct Ledger {
  std::string GUID;
  std::string Name;
  std::string Parent;
  std::string Gstin;
  std::string State;
  std::string Pincode;
  std::string Address;  // Address lines joined by "\n".
  std::string ContactPerson;
  std::string Phone;
  std::string Email;
  std::string Pan;
  std::optional<double> OpeningBalance;  // Debit balances are negative.
  std::optional<double> ClosingBalance;

  friend bool operator==(const Ledger&, const Ledger&) = default;
};

struct Group {
  std::string GUID;
  std::string Name;
  std::string Parent;

  friend bool operator==(const Group&, const Group&) = default;
};

struct VoucherType {
  std::string GUID;
  std::string Name;
  std::string Parent;

  friend bool operator==(const VoucherType&, const VoucherType&) = default;
};

struct CostCentre {
  std::string GUID;
  std::string Name;
  std::string Parent;
  std::string Category;

  friend bool operator==(const CostCentre&, const CostCentre&) = default;
};

struct StockItem {
  std::string GUID;
  std::string Name;
  std::string Parent;
  std::string Unit;
  std::string HsnCode;
  std::optional<double> GstRate;
  std::optional<double> ClosingQty;
  std::optional<double> ClosingValue;
  std::optional<double> OpeningValue;
  std::optional<double> ClosingRate;

  friend bool operator==(const StockItem&, const StockItem&) = default;
};

// Masters with AlterIDs above Lo and up to Hi (0: no bound on that side).
struct AlterIDChunk {
  int64_t Lo = 0;
  int64_t Hi = 0;
  int64_t Count = 0;  // Masters expected in it.
  friend bool operator==(const AlterIDChunk&, const AlterIDChunk&) = default;
};

// Each parser reads every element of its type at any depth; elements
// without a name are skipped. Errors: the XML reader's, or "tally refused
// the request: %s" when the answer holds no object and a LINEERROR or
// ERRORMSG outside CMPINFO (a refusal must never read as an empty list).
Result<std::vector<Company>> ParseCompanies(std::string answer);
Result<std::vector<Ledger>> ParseLedgers(std::string answer);
Result<std::vector<Group>> ParseGroups(std::string answer);
Result<std::vector<StockItem>> ParseStockItems(std::string answer);
Result<std::vector<VoucherType>> ParseVoucherTypes(std::string answer);
Result<std::vector<CostCentre>> ParseCostCentres(std::string answer);

// Kind of the errors for answers in which Tally refused the request (text
// "tally refused the request: %s").
inline constexpr Sentinel kTallyRefused{"tally refused the request"};

// The error for a collection answer that Tally refused (kTallyRefused), when
// `root` holds LINEERROR or ERRORMSG outside CMPINFO; nothing otherwise.
// Callers ask only when the answer held no object.
std::optional<Error> RefusalOf(const Node& root);
// The refusal error for a LINEERROR or ERRORMSG element with that text:
// "tally refused the request: <text, or the tag when it is empty>".
Error RefusalError(std::string_view tag, std::string_view text);

// The AlterIDs of the elements named `element` in an AlterID-pass answer
// (child or attribute ALTERID, kept when above 0), and how many such
// elements the answer held.
struct AlterIDPassResult {
  std::vector<int64_t> ids;
  size_t seen = 0;
};
Result<AlterIDPassResult> ParseAlterIDPass(std::string answer,
                                           std::string_view element);

// Splits the sorted AlterIDs into chunks of about `size`, never splitting
// equal AlterIDs; the last chunk is open above.
std::vector<AlterIDChunk> PlanAlterIDChunks(std::span<const int64_t> ids,
                                            int64_t size);

// A master's name as names are matched: trimmed, then lower-cased (Latin,
// Greek and Cyrillic letters; other runes and invalid bytes are kept).
std::string NameKey(std::string_view name);

// "kvc:<kind>:<NameKey of name>", or when that is longer than 64
// bytes "kvc:<kind>:" and 24 hex digits of its SHA-256.
std::string SyntheticGUID(std::string_view kind, std::string_view name);
// Whether `guid` is one SyntheticGUID made: the master came without one.
bool IsSyntheticGUID(std::string_view guid);

}  // namespace korvane::tally
