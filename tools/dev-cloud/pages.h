// The stand-in's HTML: the sign-in pages and the read-only view of the
// uploaded books. Every text that came from a request or the database is
// HTML-escaped.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cloud_store.h"

namespace korvane::devcloud {

std::string HtmlEscape(std::string_view text);

// The sign-in form; `action` is where it posts, `error` (may be empty) is
// shown above it.
std::string LoginPage(std::string_view action, std::string_view error,
                      std::string_view email);
// After sign-in: sends the browser to `link` and shows it for copying.
std::string TicketPage(std::string_view link, std::string_view view_url);
std::string SignedOutPage(std::string_view login_url);
// The view asked for without the sign-in cookie.
std::string SignInFirstPage(std::string_view login_url);
std::string MessagePage(std::string_view title, std::string_view text);

std::string ViewIndexPage(std::string_view email,
                          const std::vector<CompanySummary>& companies);
std::string CompanyPage(const CompanyView& view);

}  // namespace korvane::devcloud
