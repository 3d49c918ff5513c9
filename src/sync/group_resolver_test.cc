/*
 * Checks how a group name is classified into a party type, a primary group and a balance sheet
 * group. Each test builds a resolver from a list of groups and asks it about names, often
 * comparing all three answers at once so that a wrong blank shows as clearly as a wrong value. The
 * cases keep three outcomes apart: the walk up the parents meets a reserved group; the walk ends,
 * loops or is cut off inside the tree and gives blanks; or it comes to a name that is neither
 * reserved nor in the tree, and rules on the wording settle the party type alone.
 */
#include "sync/group_resolver.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::sync {
namespace {

using tally::Group;

// The three answers for one group, held as owned strings. The two operators let EXPECT_EQ compare
// them as a unit and print them on failure.
struct Classes {
  std::string party;
  std::string primary;
  std::string balance_sheet;
  friend bool operator==(const Classes&, const Classes&) = default;
  friend std::ostream& operator<<(std::ostream& os, const Classes& c) {
    return os << "{" << c.party << ", " << c.primary << ", " << c.balance_sheet
              << "}";
  }
};

// Goes through the free functions, which accept a null resolver, so the same helper serves the
// tests with a tree and those without one.
Classes ClassesOf(const GroupResolver* r, std::string_view group) {
  return {std::string(PartyTypeFor(r, group)),
          std::string(PrimaryGroupFor(r, group)),
          std::string(BalanceSheetGroupFor(r, group))};
}

// Part of Tally's standard tree, with user groups below it. Top-level groups
// have no parent.
std::vector<Group> StandardTree() {
  // The parent of "Field Team" has stray spaces and another case, so it is found only if names are
  // normalised. "Ghost Parent" is not in the list, which makes the walk leave the tree there.
  return {
      {"g1", "Current Assets", ""},
      {"g2", "Sundry Debtors", "Current Assets"},
      {"g3", "Debtors North", "Sundry Debtors"},
      {"g4", "Field Team", "  sundry DEBTORS "},
      {"g5", "Bank Accounts", "Current Assets"},
      {"g6", "Current Liabilities", ""},
      {"g7", "Duties & Taxes", "Current Liabilities"},
      {"g8", "Loans (Liability)", ""},
      {"g9", "Bank OD A/c", "Loans (Liability)"},
      {"g10", "Fixed Assets", ""},
      {"g11", "Purchase Accounts", ""},
      {"g12", "Indirect Expenses", ""},
      {"g13", "Office Costs", "Indirect Expenses"},
      {"g14", "Imported Expenses", "Ghost Parent"},
      {"g15", "Sales Misc", ""},
  };
}

TEST(GroupResolverTest, ClassifiesByWalkingUpTheTree) {
  const std::vector<Group> groups = StandardTree();
  const GroupResolver r = NewGroupResolver(groups);
  ASSERT_TRUE(r.Known());
  // From "Debtors North" the walk meets "Sundry Debtors", which gives the party type and the
  // primary group, and then "Current Assets", which gives the balance sheet group.
  const Classes debtor{"SUNDRY_DEBTOR", "Sundry Debtors", "Current Assets"};
  // A blank can be a proper answer: "Purchase Accounts" is a primary group that has no party type.
  // "Fixed Assets" is both a primary group and a balance sheet head, so it fills both fields by
  // itself.
  const struct {
    std::string_view group;
    Classes want;
  } cases[] = {
      {"Sundry Debtors", debtor},
      {"Debtors North", debtor},  // A user group below a reserved one.
      {" debtors NORTH ", debtor},
      {"Field Team", debtor},  // Its parent is written in another case.
      {"Bank Accounts", {"BANK", "Bank Accounts", "Current Assets"}},
      {"Bank OD A/c", {"BANK", "Bank OD A/c", "Loans (Liability)"}},
      {"Duties & Taxes",
       {"DUTIES_TAXES", "Duties & Taxes", "Current Liabilities"}},
      {"Fixed Assets", {"FIXED_ASSET", "Fixed Assets", "Fixed Assets"}},
      {"Purchase Accounts", {"", "Purchase Accounts", ""}},
      {"Office Costs", {"EXPENSE", "Indirect Expenses", ""}},
      // Leaves the tree at an unknown parent: the name rules decide.
      {"Imported Expenses", {"EXPENSE", "", ""}},
      {"Tax Payable", {"DUTIES_TAXES", "", ""}},
      // A top-level user group: the walk ends inside the tree, and the name
      // rules are not applied.
      {"Sales Misc", {"", "", ""}},
      {"  ", {"", "", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.group);
    EXPECT_EQ(ClassesOf(&r, c.group), c.want);
  }
}

// Names that the name rules would classify, so that a fall back to them
// shows.
std::vector<Group> Chain(int levels) {
  std::vector<Group> groups = {{"", "Sundry Debtors", "Current Assets"},
                               {"", "Current Assets", ""}};
  // Level i hangs from level i+1 and the last one from "Sundry Debtors". Chain(2) gives Level 0,
  // Level 1, Sundry Debtors, Current Assets, so "Sundry Debtors" is the parent number `levels`
  // above Level 0.
  for (int i = 0; i < levels; ++i) {
    const std::string parent = i + 1 < levels
                                   ? "Expense Level " + std::to_string(i + 1)
                                   : "Sundry Debtors";
    groups.push_back({"", "Expense Level " + std::to_string(i), parent});
  }
  return groups;
}

TEST(GroupResolverTest, LoopsAndDeepChainsGiveNothingAndNoNameRules) {
  // The second parent is in lower case, so the loop closes only when names are matched without
  // regard to case.
  const std::vector<Group> loop = {{"a", "Sales North", "Sales South"},
                                   {"b", "Sales South", "sales north"}};
  const GroupResolver looped = NewGroupResolver(loop);
  EXPECT_EQ(ClassesOf(&looped, "Sales North"), (Classes{"", "", ""}));

  // The walk looks at the group and at most 31 parents above it.
  const std::vector<Group> at_limit = Chain(31);
  const GroupResolver reached = NewGroupResolver(at_limit);
  // Levels 0 to 30 are the first 31 groups, and "Sundry Debtors" is the 31st parent, the last one
  // the walk looks at. "Current Assets" would be the 32nd.
  EXPECT_EQ(reached.PartyTypeFor("Expense Level 0"), "SUNDRY_DEBTOR");
  EXPECT_EQ(reached.PrimaryGroupFor("Expense Level 0"), "Sundry Debtors");

  const std::vector<Group> too_deep = Chain(32);
  const GroupResolver cut = NewGroupResolver(too_deep);
  EXPECT_EQ(ClassesOf(&cut, "Expense Level 0"), (Classes{"", "", ""}));
  // "Sundry Debtors" is the 32nd parent of Level 0, one too many, but the 31st of Level 1. The
  // limit counts from the group asked about, not from the size of the tree.
  EXPECT_EQ(cut.PartyTypeFor("Expense Level 1"), "SUNDRY_DEBTOR");
}

TEST(GroupResolverTest, WithoutATreeFallsBackToNameRules) {
  const GroupResolver empty = NewGroupResolver({});
  EXPECT_FALSE(empty.Known());
  EXPECT_FALSE(Known(nullptr));
  // An empty tree still knows the reserved names, while a null resolver gives no primary group at
  // all. For "Bank OD A/c" the first answers with that name and the second with a blank. Some
  // names hold words of two rules and fix which one wins: "Cash Sales" is INCOME, not CASH, and
  // "Income Tax Refunds" is DUTIES_TAXES, not INCOME.
  const struct {
    std::string_view group;
    std::string_view party;
    std::string_view primary_in_empty_tree;
  } cases[] = {
      {"Bank OD A/c", "BANK", "Bank OD A/c"},
      {"Purchase Accounts", "", "Purchase Accounts"},
      {"Petty Cash", "CASH", ""},
      {"cash in hand", "CASH", ""},
      {"Cash Sales", "INCOME", ""},
      {"State Bank Accounts", "BANK", ""},
      {"Statebank Accounts", "", ""},  // The suffix needs its space.
      {"Bank Overdraft", "BANK", ""},
      {"Bank Charges", "", ""},
      {"Tax Payable", "DUTIES_TAXES", ""},
      {"Revenue from Services", "INCOME", ""},
      {"Debtors North", "", ""},
      {" SUNDRY DEBTORS (Export) ", "SUNDRY_DEBTOR", ""},
      {"Sundry Creditors for Expenses", "SUNDRY_CREDITOR", ""},
      {"Income Tax Refunds", "DUTIES_TAXES", ""},
      {"Fixed Asset Additions", "FIXED_ASSET", ""},
      {"Staff Welfare Expenses", "EXPENSE", ""},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.group);
    EXPECT_EQ(InferPartyType(c.group), c.party);
    EXPECT_EQ(ClassesOf(nullptr, c.group),
              (Classes{std::string(c.party), "", ""}));
    EXPECT_EQ(ClassesOf(&empty, c.group),
              (Classes{std::string(c.party),
                       std::string(c.primary_in_empty_tree), ""}));
  }
}

TEST(GroupResolverTest, ReservedGroupsAnswerWithTheirDisplayNames) {
  // With no groups given, the answers below can come only from the resolver's own knowledge of the
  // reserved names.
  const GroupResolver empty = NewGroupResolver({});
  const struct {
    std::string_view name;
    std::string_view party;
  } primaries[] = {
      {"Sundry Debtors", "SUNDRY_DEBTOR"},
      {"Sundry Creditors", "SUNDRY_CREDITOR"},
      {"Bank Accounts", "BANK"},
      {"Bank OD A/c", "BANK"},
      {"Bank OCD A/c", "BANK"},
      {"Bank OCC A/c", "BANK"},
      {"Cash-in-Hand", "CASH"},
      {"Duties & Taxes", "DUTIES_TAXES"},
      {"Fixed Assets", "FIXED_ASSET"},
      {"Direct Expenses", "EXPENSE"},
      {"Indirect Expenses", "EXPENSE"},
      {"Sales Accounts", "INCOME"},
      {"Direct Incomes", "INCOME"},
      {"Indirect Incomes", "INCOME"},
      {"Purchase Accounts", ""},
      {"Stock-in-Hand", ""},
  };
  for (const auto& p : primaries) {
    SCOPED_TRACE(p.name);
    EXPECT_EQ(empty.PrimaryGroupFor(p.name), p.name);
    EXPECT_EQ(empty.PartyTypeFor(p.name), p.party);
  }
  for (std::string_view head :
       {"Capital Account", "Loans (Liability)", "Current Liabilities",
        "Branch / Divisions", "Suspense A/c", "Fixed Assets", "Investments",
        "Current Assets", "Misc. Expenses (ASSET)"}) {
    SCOPED_TRACE(head);
    EXPECT_EQ(empty.BalanceSheetGroupFor(head), head);
  }
  // The answer has the reserved group's own spelling, not the caller's.
  EXPECT_EQ(empty.BalanceSheetGroupFor(" CURRENT assets "), "Current Assets");
}

TEST(GroupResolverTest, SameNameInAnotherCaseReplacesTheEarlierGroup) {
  // The first two names are equal once trimmed and case-folded, so the later parent must win.
  // "Sundry Debtors" is not in this list, but being reserved it still classifies the group below
  // it.
  const std::vector<Group> groups = {
      {"g1", "Debtors North", "Sundry Creditors"},
      {"g2", " DEBTORS NORTH ", "Sundry Debtors"},
      {"g3", "", "Sundry Creditors"},  // Nameless: left out.
  };
  const GroupResolver r = NewGroupResolver(groups);
  EXPECT_EQ(r.PartyTypeFor("Debtors North"), "SUNDRY_DEBTOR");
  // Had the nameless group been kept, a blank name would be answered with SUNDRY_CREDITOR.
  EXPECT_EQ(r.PartyTypeFor(""), "");

  const std::vector<Group> nameless = {{"g", " ", "Sundry Debtors"}};
  // A list with nothing but nameless groups counts as no tree.
  EXPECT_FALSE(NewGroupResolver(nameless).Known());
}

}  // namespace
}  // namespace korvane::sync
