#include "ui/gate.h"

#include <string_view>

#include "core/strings.h"

namespace korvane::ui {
namespace {

// The names under which the page may reach this console.
bool OwnHost(std::string_view host, int port) {
  const size_t colon = host.rfind(':');
  if (colon == std::string_view::npos ||
      host.substr(colon + 1) != std::to_string(port)) {
    return false;
  }
  const std::string_view name = host.substr(0, colon);
  return name == "127.0.0.1" || EqualFoldASCII(name, "localhost");
}

}  // namespace

std::optional<std::string> GateRefusal(const Request& req, int port) {
  const std::string host = req.Header("Host");
  if (!OwnHost(host, port)) {
    return "refused: this console answers only at 127.0.0.1:" +
           std::to_string(port);
  }
  if (!req.path.starts_with("/api/")) return std::nullopt;
  const std::string origin = req.Header("Origin");
  if (!origin.empty()) {
    constexpr std::string_view kScheme = "http://";
    const bool own =
        origin.size() > kScheme.size() &&
        EqualFoldASCII(origin.substr(0, kScheme.size()), kScheme) &&
        OwnHost(std::string_view(origin).substr(kScheme.size()), port);
    if (!own) return "refused: another site may not use this console";
  }
  const std::string site = ToLowerASCII(req.Header("Sec-Fetch-Site"));
  if (site == "cross-site" || site == "same-site") {
    return "refused: another site may not use this console";
  }
  return std::nullopt;
}

}  // namespace korvane::ui
