/*
 * Checks MapProvisioned on in-memory settings alone, with no store, cloud client or sync position
 * involved.
 */
#include "account/rules.h"

#include <gtest/gtest.h>

namespace korvane::account {
namespace {

TEST(MapProvisionedTest, TicksTheCompanyAndSaysWhenItsCloudCompanyChanged) {
  config::Settings s;
  config::CompanySyncConfig own;
  own.TallyCompanyName = "Acme";
  own.CloudCompanyID = "c1";
  own.SyncAPIKey = "old";
  own.SyncFromDate = "2024-04-01";
  s.Companies = {own};
  struct Case {
    std::string name, cloud_id;
    bool moved;
  };
  // The cases share one settings object, so their order matters: Acme starts at c1, keeps it in
  // the first case and moves to c2 in the second, and Beta is then appended.
  const std::vector<Case> cases = {
      {"Acme", "c1", false},  // A new key for the same cloud company.
      {"Acme", "c2", true},   // Another cloud company: start over.
      {"Beta", "c3", true},   // A new mapping.
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " " + c.cloud_id);
    EXPECT_EQ(MapProvisioned(s, {.name = c.name,
                                 .gstin = "G",
                                 .state = "S",
                                 .cloud_id = c.cloud_id,
                                 .key = "key-" + c.cloud_id}),
              c.moved);
  }
  // Two entries prove that Acme was updated in place, not added again; the assertion also guards
  // the indexing below.
  ASSERT_EQ(s.Companies.size(), 2u);
  EXPECT_EQ(s.Companies[0].CloudCompanyID, "c2");
  EXPECT_EQ(s.Companies[0].SyncAPIKey, "key-c2");
  EXPECT_EQ(s.Companies[0].SyncFromDate, "2024-04-01") << "its own dates stay";
  EXPECT_TRUE(s.Companies[1].Enabled);
  EXPECT_EQ(s.Companies[1].Gstin, "G");
}

}  // namespace
}  // namespace korvane::account
