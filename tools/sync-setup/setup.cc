#include "setup.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <optional>
#include <utility>

#include "account/rules.h"
#include "auth/client.h"
#include "auth/session.h"
#include "cloud/service.h"
#include "config/settings.h"
#include "core/gofmt.h"
#include "core/timeutil.h"
#include "provision/client.h"
#include "state/cursor_store.h"
#include "tally/client.h"
#include "tally/gateway.h"
#include "tally/values.h"

namespace korvane::syncsetup {
namespace {

// application/x-www-form-urlencoded, as a browser sends a form.
std::string FormEscape(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// The message the sign-in page shows above its form, as written.
std::string PageMessage(std::string_view page) {
  // Gives an empty text when the paragraph is absent or never closed, which RequestSignInLink
  // takes as having no message to add.
  constexpr std::string_view kOpen = "<p class=\"err\">";
  const size_t at = page.find(kOpen);
  if (at == std::string_view::npos) return "";
  const size_t start = at + kOpen.size();
  const size_t end = page.find("</p>", start);
  if (end == std::string_view::npos) return "";
  return std::string(page.substr(start, end - start));
}

// Contains nothing that HTML escapes, so it can be searched for in the raw page and is still
// unchanged after UnescapeHtml.
constexpr std::string_view kLinkStart = "zendrik://auth?ticket=";

// An attribute's text as the browser reads it: the page writes "&" in a
// link as "&amp;".
std::string UnescapeHtml(std::string_view text) {
  // Goes through the text once and never looks at its own output, so "&amp;lt;" becomes "&lt;" and
  // not "<". Entities other than these five stay as they are.
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    bool replaced = false;
    for (auto [entity, c] : {std::pair{"&amp;", '&'},
                             {"&#39;", '\''},
                             {"&quot;", '"'},
                             {"&lt;", '<'},
                             {"&gt;", '>'}}) {
      if (text.substr(i).starts_with(entity)) {
        out.push_back(c);
        // Moves to the entity's last character, and the loop's own step goes past it: for "&amp;"
        // at index 1, `i` becomes 5 and reading goes on at 6.
        i += std::string_view(entity).size() - 1;
        replaced = true;
        break;
      }
    }
    if (!replaced) out.push_back(text[i]);
  }
  return out;
}

bool TicketChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-';
}

// Checks the window's dates; fills an empty start from Tally's companies.
Status ResolveWindow(const std::vector<tally::Company>& companies,
                     std::string& from, const std::string& to) {
  // Both dates are parsed before anything else, so a malformed one is refused even when the other
  // is empty. A window of a single day, with equal dates, is accepted.
  std::optional<Date> start, end;
  for (auto [text, date] :
       {std::pair<const std::string*, std::optional<Date>*>{&from, &start},
        {&to, &end}}) {
    if (text->empty()) continue;
    Result<Date> d = ParseISODate(*text);
    if (!d) return Errorf("bad date \"{}\": expected YYYY-MM-DD", *text);
    *date = *d;
  }
  if (start && end && *end < *start) {
    return Errorf("the window ends ({}) before it starts ({})", to, from);
  }
  // A start the user gave is kept. Past this point `start` is empty and serves to hold the
  // earliest date found.
  if (!from.empty()) return OkStatus();
  // Companies whose date can't be parsed are passed over. Books from 2023-04-01 and 2022-04-01
  // give "2022-04-01"; if no date can be read, `from` stays empty.
  for (const tally::Company& c : companies) {
    std::optional<Time> books_from = tally::ParseDate(c.BooksFrom);
    if (!books_from) continue;
    const Date d = tally::DateOf(*books_from);
    if (!start || d < *start) start = d;
  }
  if (start) from = FormatISODate(*start);
  return OkStatus();
}

// `company` points into the list SetUp got from Tally, which must stay alive and unchanged until
// Tick has run.
struct Provisioned {
  const tally::Company* company;
  std::string cloud_id;
  std::string key;
};

// Puts the companies into the settings as provisioning from the console
// does, and gives the names whose cloud company changed.
std::vector<std::string> Tick(config::Settings& s,
                              const std::vector<Provisioned>& provisioned) {
  std::vector<std::string> moved;
  for (const Provisioned& p : provisioned) {
    const std::string& name = p.company->Name;
    if (account::MapProvisioned(s, {.name = name,
                                    .gstin = p.company->GstRegistrationNumber,
                                    .state = p.company->PriorStateName,
                                    .cloud_id = p.cloud_id,
                                    .key = p.key})) {
      moved.push_back(name);
    }
  }
  return moved;
}

}  // namespace

Result<std::string> RequestSignInLink(const Context& ctx, net::HttpClient& http,
                                      std::string_view base_url,
                                      std::string_view email,
                                      std::string_view password,
                                      std::string_view full_name,
                                      std::string_view business) {
  net::Request req;
  req.method = "POST";
  req.url = cloud::WithTrailingSlash(base_url) + "auth/login?client=desktop";
  req.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  req.body = fmt::format("email={}&password={}&fullName={}&business={}",
                         FormEscape(email), FormEscape(password),
                         FormEscape(full_name), FormEscape(business));
  Result<net::Response> page = http.Do(ctx, req);
  if (!page) return std::move(page).error();
  // Anything but 200 is a failure, and the page's own message, where it has one, is added to tell
  // the user why.
  if (page->status != 200) {
    const std::string message = PageMessage(page->body);
    return Errorf("sign-in page answered {}{}", page->status_line,
                  message.empty() ? "" : ": " + message);
  }
  const size_t start = page->body.find(kLinkStart);
  if (start == std::string::npos) {
    return Error("the sign-in page holds no ticket");
  }
  // The link ends at the quote, bracket or space that follows it in the page. "&" isn't among
  // these, so later parameters stay in the link. If nothing ends it, the link runs to the end of
  // the page, since substr cuts an overlong count.
  const size_t end = page->body.find_first_of("\"'<> \t\r\n", start);
  return UnescapeHtml(page->body.substr(start, end - start));
}

Result<std::string> RequestSignInTicket(
    const Context& ctx, net::HttpClient& http, std::string_view base_url,
    std::string_view email, std::string_view password,
    std::string_view full_name, std::string_view business) {
  Result<std::string> link = RequestSignInLink(ctx, http, base_url, email,
                                               password, full_name, business);
  if (!link) return link;
  const size_t start = kLinkStart.size();  // The link starts with it.
  size_t end = start;
  while (end < link->size() && TicketChar((*link)[end])) ++end;
  if (end == start) return Error("the sign-in page holds no ticket");
  return link->substr(start, end - start);
}

Result<SetupReport> SetUp(const Context& ctx, const SetupOptions& options) {
  SetupReport report;
  report.from = options.from;
  report.to = options.to;

  // Tally first: nothing is worth signing in for when it lists nothing.
  tally::Client tally_client([&options] {
    return tally::Client::Address{options.tally_host, options.tally_port};
  });
  tally::Gateway gateway(tally_client);
  Result<std::vector<tally::Company>> companies = gateway.GetCompanies(ctx);
  if (!companies) {
    return Wrapf(std::move(companies).error(), "list Tally's companies: {}");
  }
  if (companies->empty()) return Error("Tally lists no open company");
  // Fills `report.from` in place; the settings below and the caller's summary both use that
  // resolved value.
  if (Status s = ResolveWindow(*companies, report.from, report.to); !s) {
    return s.error();
  }

  const std::filesystem::path settings_path =
      options.settings.empty() ? config::DefaultConfigPath() : options.settings;
  auto sessions =
      auth::Store::NewStore(auth::DefaultSessionPath(settings_path));
  if (!sessions) return std::move(sessions).error();

  const std::string base_url = cloud::WithTrailingSlash(options.cloud_url);
  std::shared_ptr<net::HttpClient> http(auth::NewSignInHTTPClient());
  auth::Client signin(
      http, [base_url] { return base_url; }, **sessions);
  Result<std::string> ticket =
      RequestSignInTicket(ctx, *http, base_url, options.email, options.password,
                          options.full_name, options.business);
  if (!ticket) return Wrapf(std::move(ticket).error(), "sign in: {}");
  Result<auth::Session> session = signin.ExchangeTicket(ctx, *ticket);
  if (!session) return Wrapf(std::move(session).error(), "sign in: {}");
  // Taken from the session, so the report names the account the cloud signed in and not the one
  // asked for.
  report.email = session->User.Email;
  report.tenant = session->Tenant.Name;

  provision::Client provisioning(signin);
  std::vector<Provisioned> provisioned;
  for (const tally::Company& c : *companies) {
    // `key` carries the error of the whole call, so `id` is used only after `key` has been
    // checked. The first failure ends the run; companies provisioned before it are not undone, but
    // no settings are saved.
    auto [id, key] = provisioning.EnsureCompanyWithKey(
        ctx, c.Name, c.GstRegistrationNumber, c.PriorStateName, "");
    if (!key) {
      return Wrapf(std::move(key).error(), "provision {}: {}", Quote(c.Name));
    }
    provisioned.push_back({&c, id, *key});
    report.companies.push_back({c.Name, id});
  }

  auto store = config::Store::Open(settings_path);
  if (!store) return std::move(store).error();
  std::vector<std::string> moved;
  // One update sets the connection, the window and the companies together. `moved` is filled
  // inside it and read only after the save has succeeded.
  Status saved = (*store)->Update([&](config::Settings& s) {
    s.TallyHost = options.tally_host;
    s.TallyPort = options.tally_port;
    s.APIBaseURL = base_url;
    s.TallyThrottleMs = options.throttle_ms;
    s.SyncFromDate = report.from;
    s.SyncToDate = report.to;
    moved = Tick(s, provisioned);
    return OkStatus();
  });
  if (!saved) return Wrapf(std::move(saved).error(), "save settings: {}");

  // The cursors of a company belong to its cloud company, as when the
  // console provisions it.
  auto state = state::Store::Open(state::DefaultStatePath((*store)->Path()));
  if (!state) return std::move(state).error();
  // Follows the save, so a failed save leaves the sync positions alone. An error here comes when
  // the new settings are already on file.
  for (const std::string& name : moved) {
    if (Status s = (*state)->ResetCompany(name); !s) {
      return Wrapf(std::move(s).error(), "reset the sync position of {}: {}",
                   Quote(name));
    }
  }
  return report;
}

}  // namespace korvane::syncsetup
