// Ready-made accounts and companies for tests and demonstrations that need
// a signed-in session or a sync key without going through the browser.
#pragma once

#include <string>
#include <string_view>

#include "cloud_store.h"
#include "core/result.h"

namespace korvane::devcloud {

struct SeededCompany {
  std::string session_token;  // a live API session of the account
  std::string tenant_id;
  std::string company_id;
  std::string sync_key;
};

// Signs `email` in (registering it with `password` when new), makes a
// session, creates a company named `company` and issues its sync key.
Result<SeededCompany> SeedCompany(CloudStore& store, std::string_view email,
                                  std::string_view password,
                                  std::string_view company);

}  // namespace korvane::devcloud
