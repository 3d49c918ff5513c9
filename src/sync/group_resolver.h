// Classification of ledgers and account groups by a company's group tree:
// the party type ("SUNDRY_DEBTOR", "BANK", ...), the reserved primary group
// ("Sundry Debtors", ...) and the balance-sheet head ("Current Assets", ...)
// that a group sits under, with rules on the group's name where the tree
// says nothing.
//
// Every name is matched in its NameKey form (trimmed, lower-cased). The
// answers are views of fixed tables that live for the whole program.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "tally/masters.h"

namespace korvane::sync {

// A company's account-group tree. Immutable once built; safe to read from
// several threads at once.
class GroupResolver {
 public:
  // A resolver that holds no group (not Known).
  GroupResolver() = default;

  // The party type of the reserved primary group that `group` sits under,
  // walking up the tree. When the walk leaves the tree (a parent that is not
  // a known group), InferPartyType of `group`. Empty when the primary group
  // has no party type ("Purchase Accounts", "Stock-in-Hand") or when the walk
  // ends inside the tree without one: at a group without a parent, in a loop,
  // or after 32 steps; the name rules are not applied then.
  std::string_view PartyTypeFor(std::string_view group) const;
  // The display name of the reserved primary group that `group` is or sits
  // under; empty when the walk finds none or leaves the tree.
  std::string_view PrimaryGroupFor(std::string_view group) const;
  // The same for the balance-sheet heads ("Current Assets", ...). The walk
  // goes past primary groups, so "Sundry Debtors" gives the head above it.
  std::string_view BalanceSheetGroupFor(std::string_view group) const;
  // True when the resolver holds at least one group.
  bool Known() const { return !parentOf_.empty(); }

 private:
  friend GroupResolver NewGroupResolver(std::span<const tally::Group> groups);

  // NameKey of a group's name -> its parent's name, trimmed, as Tally gave it.
  std::unordered_map<std::string, std::string> parentOf_;
};

// Builds the tree from the company's groups, in order. Groups whose name is
// empty are left out; a later group with the same NameKey replaces an
// earlier one.
GroupResolver NewGroupResolver(std::span<const tally::Group> groups);

// The forms that accept an absent resolver (nullptr): without one, the party
// type is InferPartyType of `group`, the primary group and the balance-sheet
// head are empty, and Known is false.
std::string_view PartyTypeFor(const GroupResolver* resolver,
                              std::string_view group);
std::string_view PrimaryGroupFor(const GroupResolver* resolver,
                                 std::string_view group);
std::string_view BalanceSheetGroupFor(const GroupResolver* resolver,
                                      std::string_view group);
bool Known(const GroupResolver* resolver);

// The party type that a group's name alone suggests ("sundry debtor" in it,
// a bank or cash group's usual name, "tax", "expense", "sales", ...), or
// empty.
std::string_view InferPartyType(std::string_view group);

}  // namespace korvane::sync
