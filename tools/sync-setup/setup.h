// Prepares a connector's configuration against a running Tally (or its
// simulator) and the local cloud stand-in, the way a user ends up
// configured after signing in and ticking every company, without a
// browser: the stand-in's sign-in form is posted over HTTP, the ticket it
// issues is exchanged by the connector's own sign-in client, every company
// Tally lists is provisioned by the connector's provisioning client, and
// settings.json is written through the settings store.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/result.h"
#include "net/http_client.h"

namespace korvane::syncsetup {

struct SetupOptions {
  // settings.json to write (created with the defaults when missing); the
  // session is saved beside it, as the connector keeps it.
  std::filesystem::path settings;
  std::string tally_host = "127.0.0.1";
  int64_t tally_port = 9000;
  // The cloud's API base URL, e.g. "http://127.0.0.1:8787/api/v1/".
  std::string cloud_url;
  // The account: registered on the spot by the stand-in when it is new.
  std::string email = "demo@example.in";
  std::string password = "demo-password";
  std::string full_name = "Demo User";
  std::string business = "Demo Traders";
  // The sync window, YYYY-MM-DD. An empty start becomes the earliest date
  // Tally gives as a company's books-from date; an empty end stays empty
  // (the connector then syncs up to today).
  std::string from;
  std::string to;
  // The pause between two requests to Tally. Zero: a simulator needs no
  // consideration for a user working in it.
  int64_t throttle_ms = 0;
};

struct SetUpCompany {
  std::string name;  // as Tally lists it
  std::string cloud_id;
};

struct SetupReport {
  std::string email;
  std::string tenant;
  std::vector<SetUpCompany> companies;  // in Tally's order
  std::string from, to;                 // the window saved
};

// Posts the stand-in's sign-in form at `base_url` + "auth/login?client=
// desktop" as a browser would (an unknown email is registered with that
// password) and gives the "zendrik://auth?ticket=..." link of the page it
// answers with, as a browser would follow it. Errors: the transport's,
// "sign-in page answered <status>[: <message>]", "the sign-in page holds
// no ticket".
Result<std::string> RequestSignInLink(const Context& ctx, net::HttpClient& http,
                                      std::string_view base_url,
                                      std::string_view email,
                                      std::string_view password,
                                      std::string_view full_name,
                                      std::string_view business);

// The one-time ticket of RequestSignInLink's link; the same errors.
Result<std::string> RequestSignInTicket(
    const Context& ctx, net::HttpClient& http, std::string_view base_url,
    std::string_view email, std::string_view password,
    std::string_view full_name, std::string_view business);

// Signs in, provisions and ticks every company Tally lists, and saves the
// settings (Tally's address, the cloud's URL, the window, the throttle and
// the companies; other settings keep their values). A company already in
// the settings keeps its own dates and gets a fresh key; when its cloud
// company changed, its local sync position is reset. Errors name the step:
// "bad --from/--to ...", "list Tally's companies: %w", "Tally lists no
// open company", "sign in: %w", "provision %q: %w", "save settings: %w",
// "reset the sync position of %q: %w". settings.json is neither created
// nor changed when an earlier step fails (the session may be saved).
// An empty settings path is the connector's default one.
Result<SetupReport> SetUp(const Context& ctx, const SetupOptions& options);

}  // namespace korvane::syncsetup
