/*
 * Classifies a group by climbing from it through its parents until a name in a target table turns
 * up. walkTo does the climbing for all three lookups, which differ in the table they stop at and
 * in what they make of the result. Only the party type falls back on the group's name, and only
 * when the walk leaves the tree or there is no resolver. Names are put in NameKey form before they
 * are compared, so table keys must be written in that form.
 */
#include "sync/group_resolver.h"

#include <algorithm>
#include <vector>

#include "core/strings.h"

namespace korvane::sync {
namespace {

// Both views point at string literals, so pointers to rows and the values handed out stay valid
// for the whole program.
struct Row {
  std::string_view key;  // NameKey form.
  std::string_view value;
};

// Tally's reserved groups and what the cloud calls the ledgers below them.
constexpr Row kPartyTypeByGroup[] = {
    {"sundry debtors", "SUNDRY_DEBTOR"},
    {"sundry creditors", "SUNDRY_CREDITOR"},
    {"bank accounts", "BANK"},
    {"bank od a/c", "BANK"},
    {"bank ocd a/c", "BANK"},
    {"bank occ a/c", "BANK"},
    {"cash-in-hand", "CASH"},
    {"duties & taxes", "DUTIES_TAXES"},
    {"fixed assets", "FIXED_ASSET"},
    {"direct expenses", "EXPENSE"},
    {"indirect expenses", "EXPENSE"},
    {"sales accounts", "INCOME"},
    {"direct incomes", "INCOME"},
    {"indirect incomes", "INCOME"},
};

// The stops for party types as well as for primary groups, so each key of kPartyTypeByGroup must
// be here too. The last two have no party type: they end the walk with an empty answer instead of
// letting it climb on.
constexpr Row kPrimaryGroupNames[] = {
    {"sundry debtors", "Sundry Debtors"},
    {"sundry creditors", "Sundry Creditors"},
    {"bank accounts", "Bank Accounts"},
    {"bank od a/c", "Bank OD A/c"},
    {"bank ocd a/c", "Bank OCD A/c"},
    {"bank occ a/c", "Bank OCC A/c"},
    {"cash-in-hand", "Cash-in-Hand"},
    {"duties & taxes", "Duties & Taxes"},
    {"fixed assets", "Fixed Assets"},
    {"direct expenses", "Direct Expenses"},
    {"indirect expenses", "Indirect Expenses"},
    {"sales accounts", "Sales Accounts"},
    {"direct incomes", "Direct Incomes"},
    {"indirect incomes", "Indirect Incomes"},
    {"purchase accounts", "Purchase Accounts"},
    {"stock-in-hand", "Stock-in-Hand"},
};

// "fixed assets" is in this table and the one above, so that group is both its own primary group
// and its own head.
constexpr Row kBalanceSheetGroupNames[] = {
    {"capital account", "Capital Account"},
    {"loans (liability)", "Loans (Liability)"},
    {"current liabilities", "Current Liabilities"},
    {"branch / divisions", "Branch / Divisions"},
    {"suspense a/c", "Suspense A/c"},
    {"fixed assets", "Fixed Assets"},
    {"investments", "Investments"},
    {"current assets", "Current Assets"},
    {"misc. expenses (asset)", "Misc. Expenses (ASSET)"},
};

// Compared with the whole name, not searched for within it, so "Tax Bank" is no bank.
constexpr std::string_view kBankGroupNames[] = {
    "bank accounts", "bank od a/c",    "bank ocd a/c",
    "bank occ a/c",  "bank overdraft", "bank od accounts",
};

constexpr std::string_view kCashGroupNames[] = {"cash-in-hand", "cash in hand",
                                                "petty cash"};

// Bounds the walk over a tree that Tally should never make this deep.
constexpr int kMaxWalkSteps = 32;

const Row* Find(std::span<const Row> table, std::string_view key) {
  for (const Row& row : table) {
    if (row.key == key) return &row;
  }
  return nullptr;
}

std::string_view ValueOf(std::span<const Row> table, std::string_view key) {
  const Row* row = Find(table, key);
  return row ? row->value : std::string_view();
}

bool In(std::span<const std::string_view> set, std::string_view s) {
  return std::find(set.begin(), set.end(), s) != set.end();
}

bool Has(std::string_view s, std::string_view part) {
  return s.find(part) != std::string_view::npos;
}

// At most one field is set. Neither is set when the walk ended inside the tree without reaching a
// target.
struct Walk {
  const Row* found = nullptr;  // The target row reached, if any.
  bool left = false;           // The walk met a parent that is no group.
};

Walk walkTo(const std::unordered_map<std::string, std::string>& parent_of,
            std::string_view group, std::span<const Row> target) {
  std::string current = tally::NameKey(group);
  if (current.empty()) return {};
  std::vector<std::string> visited;
  for (int step = 0; step < kMaxWalkSteps; ++step) {
    // Tested before the tree is consulted, so a reserved name is found even when the company's
    // groups do not list it. "Debtors North" below "Sundry Debtors" misses at step 0 and is found
    // at step 1.
    if (const Row* row = Find(target, current)) return {row, false};
    if (std::find(visited.begin(), visited.end(), current) != visited.end()) {
      return {};  // A loop in the tree.
    }
    const auto parent = parent_of.find(current);
    if (parent == parent_of.end()) return {nullptr, true};
    // Moving the name out is fine because `parent` points into the map and `current` is set again
    // on the next line.
    visited.push_back(std::move(current));
    current = tally::NameKey(parent->second);
    if (current.empty()) return {};
  }
  // Reached after 32 names, the starting group included. It counts as ending inside the tree, so
  // no name rules follow.
  return {};
}

}  // namespace

GroupResolver NewGroupResolver(std::span<const tally::Group> groups) {
  GroupResolver r;
  r.parentOf_.reserve(groups.size());
  for (const tally::Group& g : groups) {
    std::string key = tally::NameKey(g.Name);
    if (key.empty()) continue;
    // The key is normalised here, but the parent is only trimmed; walkTo puts it in NameKey form
    // when it climbs.
    r.parentOf_.insert_or_assign(std::move(key),
                                 std::string(TrimSpace(g.Parent)));
  }
  return r;
}

std::string_view GroupResolver::PartyTypeFor(std::string_view group) const {
  const Walk w = walkTo(parentOf_, group, kPrimaryGroupNames);
  // The rules get the group asked about, not the unknown parent where the walk stopped.
  if (w.left) return InferPartyType(group);
  return w.found ? ValueOf(kPartyTypeByGroup, w.found->key)
                 : std::string_view();
}

std::string_view GroupResolver::PrimaryGroupFor(std::string_view group) const {
  const Walk w = walkTo(parentOf_, group, kPrimaryGroupNames);
  return w.found ? w.found->value : std::string_view();
}

std::string_view GroupResolver::BalanceSheetGroupFor(
    std::string_view group) const {
  // Primary groups are no stops in this table, so "Debtors North" climbs past "Sundry Debtors" to
  // "Current Assets", provided the tree lists both groups.
  const Walk w = walkTo(parentOf_, group, kBalanceSheetGroupNames);
  return w.found ? w.found->value : std::string_view();
}

std::string_view PartyTypeFor(const GroupResolver* resolver,
                              std::string_view group) {
  return resolver ? resolver->PartyTypeFor(group) : InferPartyType(group);
}

std::string_view PrimaryGroupFor(const GroupResolver* resolver,
                                 std::string_view group) {
  // A null resolver and one without groups differ: the latter still answers for a reserved name,
  // which walkTo matches before it looks in the tree.
  return resolver ? resolver->PrimaryGroupFor(group) : std::string_view();
}

std::string_view BalanceSheetGroupFor(const GroupResolver* resolver,
                                      std::string_view group) {
  return resolver ? resolver->BalanceSheetGroupFor(group) : std::string_view();
}

bool Known(const GroupResolver* resolver) {
  return resolver && resolver->Known();
}

// The first rule that matches wins, so the order matters: "Sales Tax" gives "DUTIES_TAXES" because
// "tax" is tested before "sales".
std::string_view InferPartyType(std::string_view group) {
  const std::string s = tally::NameKey(group);
  if (s.empty()) return {};
  if (Has(s, "sundry debtor")) return "SUNDRY_DEBTOR";
  if (Has(s, "sundry creditor")) return "SUNDRY_CREDITOR";
  // The leading space asks for a whole word before "bank", as in "State Bank Accounts"; the bare
  // "bank accounts" comes from the table.
  if (In(kBankGroupNames, s) || s.ends_with(" bank accounts")) return "BANK";
  if (In(kCashGroupNames, s)) return "CASH";
  if (Has(s, "duties") || Has(s, "tax")) return "DUTIES_TAXES";
  if (Has(s, "fixed asset")) return "FIXED_ASSET";
  if (Has(s, "expense")) return "EXPENSE";
  if (Has(s, "income") || Has(s, "sales") || Has(s, "revenue")) {
    return "INCOME";
  }
  return {};
}

}  // namespace korvane::sync
