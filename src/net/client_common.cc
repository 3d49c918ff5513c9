/*
 * Builds the text and kind of the errors an HTTP client reports, in Go's wording, and does the
 * small string work on status lines and headers. Each error builder starts its message with
 * ErrorPrefix and adds its own kind, which callers can test without reading the text.
 * CheckHeaderFields belongs before the transfer, while the other error builders turn a failed one
 * into an Error. No function keeps state between calls.
 */
#include "net/client_common.h"

#include <fmt/format.h>

#include "core/context.h"
#include "core/gofmt.h"

namespace korvane::net::client_common {
namespace {

// Go names the operation of a failed request after its method: "Post".
std::string OpName(std::string_view method) {
  std::string op(method);
  // Starting at 1 leaves the first letter alone, so "POST" becomes "Post"; an empty method skips
  // the loop.
  for (size_t i = 1; i < op.size(); ++i) {
    if (op[i] >= 'A' && op[i] <= 'Z') op[i] = static_cast<char>(op[i] + 32);
  }
  return op;
}

std::string_view ReasonPhrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 413:
      return "Request Entity Too Large";
    case 422:
      return "Unprocessable Entity";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "";
  }
}

}  // namespace

std::string Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
    s.remove_prefix(1);
  }
  // Line ends go only from the back: "\tclose \r\n" becomes "close". The empty() tests must come
  // first, since front() and back() are undefined on an empty view.
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' ||
                        s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return std::string(s);
}

std::string StatusText(int code, std::string_view reason) {
  std::string out = std::to_string(code) + " ";
  // A code outside the table adds nothing, so 599 without a reason gives "599 " with its trailing
  // space.
  out += reason.empty() ? ReasonPhrase(code) : reason;
  return out;
}

std::string ErrorPrefix(const Request& req) {
  return fmt::format("{} {}: ", OpName(req.method), Quote(req.url));
}

Error HeadTooLarge(const Request& req, size_t limit) {
  // The limit is a parameter because callers pass either kMaxHeaderBytes (204800) or libcurl's own
  // bound.
  return Error(ErrorPrefix(req) +
                   fmt::format("net/http: server response headers exceeded "
                               "{} bytes; aborted",
                               limit),
               kAnswerTooLarge);
}

Error NotHTTP(const Request& req) {
  return Error(ErrorPrefix(req) +
                   "net/http: HTTP/1.x transport connection broken: "
                   "malformed HTTP response",
               kNotHTTP);
}

Error EndedByContext(const Request& req, const Error& ctx_err) {
  // Any context error other than a deadline counts as kAborted.
  return Error::Wrapped(ErrorPrefix(req) + ctx_err.text(), ctx_err,
                        Is(ctx_err, kDeadlineExceeded) ? &kTimeout : &kAborted);
}

std::optional<Error> CheckHeaderFields(const Request& req) {
  for (const auto& [k, v] : req.headers) {
    // A colon is refused only in the name, where it would end the name early; a value such as
    // "host:80" passes.
    if (k.find_first_of("\r\n:") != std::string::npos ||
        v.find_first_of("\r\n") != std::string::npos) {
      return Error(
          ErrorPrefix(req) +
              fmt::format("net/http: invalid header field for {}", Quote(k)),
          kBadURL);
    }
  }
  return std::nullopt;
}

}  // namespace korvane::net::client_common
