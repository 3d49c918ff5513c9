#include "app/handoff.h"

#include <memory>
#include <optional>
#include <vector>

#include "config/console_key.h"
#include "config/settings.h"
#include "core/file_util.h"
#include "core/json_writer.h"
#include "core/log.h"
#include "core/strings.h"
#include "net/http_client.h"
#include "platform/paths.h"
#include "platform/url_scheme.h"
#include "ui/server.h"

namespace korvane::app {
namespace {

constexpr std::string_view kScheme = "zendrik";

// Gives 0 to 15, or -1 for a character that is no hex digit, which the caller tests before
// combining two of them.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A query component's text: "+" is a space, "%XX" a byte; nothing when an
// escape is malformed.
std::optional<std::string> QueryUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%') {
      // Both digits must lie inside the text: "%4" has size 2 and fails at 0 + 2 >= 2, while "%41"
      // has size 3 and gives 4 * 16 + 1 = 65, 'A'.
      if (i + 2 >= s.size()) return std::nullopt;
      const int hi = HexValue(s[i + 1]);
      const int lo = HexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The lock, the port file and the key all go through this, so an empty option means the same
// default for each.
std::filesystem::path SettingsPathOrDefault(
    const std::filesystem::path& settings_path) {
  return settings_path.empty() ? config::DefaultConfigPath() : settings_path;
}

}  // namespace

std::string ticketFromDeepLink(std::string_view arg) {
  const std::string prefix = std::string(kScheme) + "://";
  if (!arg.starts_with(prefix)) return "";
  for (char c : arg) {
    // As URL parsers do, a link with control characters is refused.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return "";
  }
  std::string_view rest = arg.substr(prefix.size());
  // The fragment goes first, so a '?' after '#' does not start a query. Without a '#', find gives
  // npos and substr keeps the whole text.
  rest = rest.substr(0, rest.find('#'));
  const size_t question = rest.find('?');
  if (question == std::string_view::npos) return "";
  std::string_view query = rest.substr(question + 1);
  while (!query.empty()) {
    const size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    // The rest is cut off before the pair is examined, so each `continue` below moves on and the
    // loop ends.
    query = amp == std::string_view::npos ? "" : query.substr(amp + 1);
    const size_t eq = pair.find('=');
    // Names are decoded before the comparison, so "%74icket=x" also matches. A pair without '=' is
    // all name, and its value is then empty.
    std::optional<std::string> key = QueryUnescape(pair.substr(0, eq));
    if (!key || *key != "ticket") continue;
    std::optional<std::string> value =
        QueryUnescape(eq == std::string_view::npos ? "" : pair.substr(eq + 1));
    // A malformed pair is skipped, as a URL's query reader does.
    if (!value) continue;
    // The first "ticket" pair that decodes decides, even when its value is empty:
    // "ticket=&ticket=b" gives an empty result.
    return std::string(TrimSpace(*value));
  }
  return "";
}

platform::SingleInstance acquireSingleInstance(
    const std::filesystem::path& settings_path) {
  return platform::AcquireSingleInstance(
      SettingsPathOrDefault(settings_path).parent_path());
}

bool forwardTicketToRunningInstance(const std::filesystem::path& settings_path,
                                    std::string_view ticket) {
  const std::filesystem::path port_file =
      ui::PortFilePath(SettingsPathOrDefault(settings_path));
  Result<std::string> address = ReadFile(port_file);
  if (!address) {
    Logf(
        "connector: could not find the running instance to deliver sign-in "
        "to: {}",
        address.error());
    return false;
  }
  Result<std::string> key =
      config::ReadConsoleKey(SettingsPathOrDefault(settings_path));
  if (!key) {
    Logf("connector: could not deliver sign-in to the running instance: {}",
         key.error());
    return false;
  }
  net::Request req;
  req.method = "POST";
  // The file's text is trimmed because a trailing newline would otherwise end up in the middle of
  // the URL.
  req.url = "http://" + std::string(TrimSpace(*address)) + "/api/auth/ticket";
  req.headers.emplace_back("Content-Type", "application/json");
  req.headers.emplace_back(std::string(config::kConsoleKeyHeader), *key);
  // The writer fills the request body in place, so the object must be closed before the request is
  // sent.
  JsonWriter w(&req.body);
  w.BeginObject();
  w.Field("ticket", ticket);
  w.EndObject();
  net::ClientOptions options;
  // A single request is made, so the connection need not be kept; the overall limit keeps this
  // short-lived process from waiting on a copy that does not answer.
  options.keep_alive = false;
  options.overall_timeout = std::chrono::seconds(15);
  Result<net::Response> answer =
      net::NewHttpClient(options)->Do(Context::Background(), req);
  if (!answer) {
    Logf("connector: could not deliver sign-in to the running instance: {}",
         answer.error());
    return false;
  }
  if (answer->status < 200 || answer->status > 299) {
    Logf("connector: running instance rejected the sign-in ticket: HTTP {}",
         answer->status);
    return false;
  }
  Logf("connector: delivered the sign-in ticket to the running instance");
  return true;
}

platform::URLSchemeHandler deepLinkHandler(
    const std::filesystem::path& program,
    const std::filesystem::path& config_option) {
  platform::URLSchemeHandler handler;
  handler.scheme = std::string(kScheme);
  handler.title = "Korvane connector";
  handler.command = {program.string()};
  if (!config_option.empty()) {
    // The desktop starts the handler from a folder of its own choosing.
    std::error_code ec;
    // The error_code overload does not throw; when the path cannot be made absolute, it is passed
    // on as given.
    std::filesystem::path absolute =
        std::filesystem::absolute(config_option, ec);
    handler.command.push_back("-config");
    handler.command.push_back(ec ? config_option.string() : absolute.string());
  }
  return handler;
}

void registerDeepLinkProtocol(const std::filesystem::path& config_option) {
  if (!platform::HasDesktopSession()) {
    Logf(
        "connector: no desktop session, so zendrik:// is not registered (a "
        "browser sign-in cannot return to the connector from here)");
    return;
  }
  Result<std::filesystem::path> exe = platform::ExecutablePath();
  if (!exe) {
    Logf("connector: could not find this exe to register zendrik://: {}",
         exe.error());
    return;
  }
  // The result is a Status that tests true on success, so this branch runs on failure, which ends
  // in the log and does not stop the caller.
  if (Status s =
          platform::RegisterURLScheme(deepLinkHandler(*exe, config_option));
      !s) {
    Logf(
        "connector: could not register zendrik:// (a browser sign-in may not "
        "return to the connector): {}",
        s.error());
  }
}

bool openBrowser(std::string_view url) {
  if (url.empty()) return false;
  if (!platform::HasDesktopSession()) {
    Logf("connector: open this URL in a browser: {}", url);
    return false;
  }
  // The address is logged on this failure too, so the user can still open it by hand.
  if (Status opened = platform::OpenWithDesktop(std::string(url)); !opened) {
    Logf("connector: could not open a browser ({}); open this URL in one: {}",
         opened.error(), url);
    return false;
  }
  Logf("connector: opened the sign-in page in the browser");
  return true;
}

}  // namespace korvane::app
