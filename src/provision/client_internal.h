// Decoders of the provisioning answers, shared with the tests.
#pragma once

#include <string_view>
#include <vector>

#include "core/result.h"
#include "provision/client.h"

namespace korvane::provision {

// Decoders of the answers, which may come wrapped in "data" or bare.
// Errors: "unexpected companies response: %w", "unexpected company
// response: %w", "unexpected installation response: %w", "unexpected
// sync-key response: %w", "sync-key response missing key".
Result<std::vector<Company>> decodeCompanyList(std::string_view body);
Result<Company> decodeCompany(std::string_view body);
Result<Installation> decodeInstallation(std::string_view body);
Result<SyncKeyResponse> decodeSyncKey(std::string_view body);

}  // namespace korvane::provision
