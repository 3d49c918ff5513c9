/*
 * Opens the running connector's console from the command line. It reads the address and the
 * console key stored for the given settings, then makes a real request to prove that a copy
 * answers there. If asked, it has that copy replace its key and carries on with the new one. The
 * address with the key goes into a small local page that the desktop opens, and when that is not
 * possible the address is printed instead.
 */
#include "app/open_console.h"

#include <fmt/format.h>

#include <cstdio>
#include <memory>
#include <string>

#include "config/console_key.h"
#include "config/settings.h"
#include "core/file_util.h"
#include "core/json_read.h"
#include "core/strings.h"
#include "net/http_client.h"
#include "platform/url_scheme.h"
#include "ui/server.h"

namespace korvane::app {
namespace {

// Both placeholders take the settings path, so the suggested command starts a copy that this one
// will find.
constexpr char kNotRunning[] =
    "korvane: no connector is running for {}.\n"
    "Start it first (systemctl --user start korvane, or korvane -config {}),\n"
    "then run korvane -open again.\n";

// Asks the running copy at `address` with `key`: its answer, or an error
// when it cannot be reached or refuses.
Result<net::Response> Ask(std::string_view address, std::string_view key,
                          std::string_view method, std::string_view path) {
  net::Request req;
  req.method = std::string(method);
  req.url = "http://" + std::string(address) + std::string(path);
  req.headers = {{std::string(config::kConsoleKeyHeader), std::string(key)}};
  net::ClientOptions options;
  options.keep_alive = false;
  options.overall_timeout = std::chrono::seconds(15);
  Result<net::Response> answer =
      net::NewHttpClient(options)->Do(Context::Background(), req);
  if (!answer) return answer;
  // Stricter than a 2xx test: a 204 or a redirect also counts as a refusal, so callers can take a
  // result as a plain 200.
  if (answer->status != 200) {
    return Errorf("the connector answered {}", answer->status_line);
  }
  return answer;
}

// The page that forwards the browser to the console.
std::string Forwarder(std::string_view url) {
  // The refresh goes to the console at once, and the link serves a browser that does not follow
  // it. {0} places the same address in both.
  return fmt::format(
      "<!doctype html>\n<meta charset=\"utf-8\">\n"
      "<meta name=\"referrer\" content=\"no-referrer\">\n"
      "<meta http-equiv=\"refresh\" content=\"0;url={0}\">\n"
      "<title>Korvane Connector</title>\n"
      "<p>Opening the console&hellip; <a href=\"{0}\">Open it</a>.</p>\n",
      url);
}

}  // namespace

int openConsole(const std::filesystem::path& settings_path, bool new_key) {
  const std::filesystem::path settings =
      settings_path.empty() ? config::DefaultConfigPath() : settings_path;
  // Either file missing is reported as no running copy; the reasons are not told apart.
  Result<std::string> address = ReadFile(ui::PortFilePath(settings));
  Result<std::string> key = config::ReadConsoleKey(settings);
  if (!address || !key) {
    fmt::print(stderr, kNotRunning, settings.string(), settings.string());
    return 1;
  }
  const std::string addr(TrimSpace(*address));
  // The port file of a copy that ended without removing it names nothing.
  if (Result<net::Response> meta = Ask(addr, *key, "GET", "/api/meta"); !meta) {
    fmt::print(stderr, kNotRunning, settings.string(), settings.string());
    return 1;
  }
  if (new_key) {
    // This request is still made with the old key, since the new one exists only in its answer.
    Result<net::Response> made = Ask(addr, *key, "POST", "/api/console/key");
    // Stays empty when the request fails, the answer is not JSON, or "key" is absent or no string,
    // so the one check below covers these cases.
    std::string replaced;
    if (made) {
      Result<Json> doc = ParseJson(made->body);
      const Json* value = doc ? FindKey(*doc, "key") : nullptr;
      if (value != nullptr && value->is_string()) {
        replaced = value->get<std::string>();
      }
    }
    if (!config::WellFormedConsoleKey(replaced)) {
      fmt::print(stderr, "korvane: could not replace the console key: {}\n",
                 made ? "no key in the answer" : made.error().text());
      return 1;
    }
    // The address below is built from `key`, so it must hold the new value before that.
    key = replaced;
    fmt::print(
        "korvane: the console key was replaced; pages opened before "
        "must be opened again\n");
  }
  // The key sits after '#', the part of an address that browsers do not send in the request.
  const std::string url = "http://" + addr + "/#key=" + *key;
  const std::filesystem::path file =
      config::SiblingPath(settings, "open-console.html");
  // A failed write, a missing desktop session and a failed opener all fall through to the printed
  // address and status 0.
  if (Status written = WriteFileAtomic(file, Forwarder(url)); !written) {
    fmt::print(stderr, "korvane: {}\n", written.error().text());
  } else if (platform::HasDesktopSession()) {
    Status opened = platform::OpenWithDesktop(file);
    if (opened) {
      fmt::print("korvane: the console opens in your browser\n");
      return 0;
    }
    fmt::print(stderr, "korvane: could not open a browser: {}\n",
               opened.error().text());
  }
  // Only the user's own terminal sees this.
  fmt::print("Open this address in your browser:\n  {}\n", url);
  return 0;
}

}  // namespace korvane::app
