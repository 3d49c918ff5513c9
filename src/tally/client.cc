/*
 * Posts an XML body to Tally over HTTP and turns the outcome into an answer or a classified error.
 * Send and SendWith collect the answer while SendStreamWith passes it on, and all three go through
 * sendAttempts, which consults the dead window, loops over transferOnce and sorts each failure
 * with the free functions at the end. sendOnce and sendStream post once, outside that loop. The
 * dead window is shared between threads and kept under dead_mu_.
 */
#include "tally/client.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <string>
#include <utility>

#include "config/settings.h"
#include "core/gofmt.h"
#include "core/log.h"
#include "tally/client_internal.h"
#include "tally/encoding.h"
#include "tally/requests.h"

namespace korvane::tally {
namespace {

using Clock = Context::Clock;

constexpr std::string_view kContentType = "text/xml; charset=ISO-8859-1";

// Keeps the inner text and adds the kind by which describeSendFailure recognises the error and
// returns it unchanged. The text is read before inner is moved from.
Error ProtocolError(Error inner) {
  std::string text = inner.text();
  return Error::Wrapped(std::move(text), std::move(inner), &kProtocolError);
}

Error StatusError(int status, std::string_view endpoint) {
  return Errorf("tally gateway returned HTTP {} from {}", status, endpoint);
}

// A bare IPv6 host needs brackets, or its colons would run into the port: "::1" becomes "[::1]",
// while "tally-pc" and "[::1]" stay as they are.
std::string HostForUrl(std::string_view host) {
  if (host.find(':') != std::string_view::npos && !host.starts_with("[")) {
    return fmt::format("[{}]", host);
  }
  return std::string(host);
}

std::string LowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

}  // namespace

Client::Client(const config::Store& store,
               std::unique_ptr<net::HttpClient> http, ClientTimings timings)
    : Client(
          [&store] {
            // One snapshot supplies both values, so a save in between cannot pair an old host with
            // a new port.
            const config::Settings s = store.Current();
            return Address{s.TallyHost, s.TallyPort};
          },
          std::move(http), std::move(timings)) {}

Client::Client(std::function<Address()> address,
               std::unique_ptr<net::HttpClient> http, ClientTimings timings)
    : address_(std::move(address)),
      http_(http ? std::move(http) : [] {
        net::ClientOptions options;
        options.keep_alive = false;
        options.proxy_from_environment = false;
        return net::NewHttpClient(options);
      }()),
      timings_(std::move(timings)) {}

Client::~Client() = default;

std::string Client::endpoint() const {
  const Address a = address_();
  return fmt::format("http://{}:{}/", HostForUrl(a.host), a.port);
}

Result<std::string> Client::Send(const Context& ctx, std::string_view body) {
  return SendWith(ctx, body,
                  {.may_resend = mayResend(body), .check_dead = true});
}

// Cleans the answer only once it is whole, since a chunk may end inside a multi-byte character.
// The restart callback empties the buffer, so bytes of a failed attempt never precede those of the
// next.
Result<std::string> Client::SendWith(const Context& ctx, std::string_view body,
                                     SendPolicy policy) {
  std::string answer;
  Status sent = sendAttempts(
      ctx, body, policy,
      [&](std::string_view chunk) {
        answer.append(chunk);
        return true;
      },
      [&] { answer.clear(); });
  if (!sent) return std::move(sent).error();
  return sanitizeTallyResponse(std::move(answer));
}

Status Client::SendStreamWith(
    const Context& ctx, std::string_view body, SendPolicy policy,
    const std::function<bool(std::string_view)>& on_data) {
  // Without a restart callback, a failure after the first chunk ends the send, because on_data
  // cannot take back what it was given.
  return sendAttempts(ctx, body, policy, on_data, nullptr);
}

// Attempts run until one succeeds, the reader stops, or a failure is not worth repeating. A drop,
// then a refusal, then an answer uses all three default attempts: the drop is retried at index 0,
// the refusal at index 1.
Status Client::sendAttempts(
    const Context& parent, std::string_view body, SendPolicy policy,
    const std::function<bool(std::string_view)>& on_data,
    const std::function<void()>& restart) {
  const bool may_resend = policy.may_resend;
  const bool check_dead = policy.check_dead;
  Context ctx = parent;
  std::function<void()> release = [] {};
  const std::optional<Clock::time_point> deadline = parent.Deadline();
  // The cap spans the whole send, pauses included, not each attempt. A caller deadline nearer than
  // max_send stays untouched.
  if (!deadline || *deadline - Clock::now() > timings_.max_send) {
    auto [capped, cancel] = WithTimeout(parent, timings_.max_send);
    ctx = capped;
    release = cancel;
  }
  // Cancels the capped context on every return path. It is declared after release, so it is
  // destroyed first and its reference is still valid.
  struct Release {
    std::function<void()>& f;
    ~Release() { f(); }
  } release_on_return{release};

  // Read once, so all attempts and the final message name the same address even if the settings
  // change during a pause.
  const std::string url = endpoint();
  if (check_dead) {
    if (std::optional<Error> dead = recentlyDead()) {
      // Zero attempts leaves out the "did not recover" sentence, as nothing was sent this time.
      return describeSendFailure(url, *dead, 0);
    }
  }
  const int attempts = std::max(1, timings_.attempts);
  std::optional<Error> last;
  int n = 1;
  for (;; ++n) {
    if (n >= 2) {
      // With two pauses, attempts 2, 3 and 4 use entries 0, 1 and 1. For an empty list size() - 1
      // wraps to the largest size_t, which is harmless because k is then not used.
      const size_t k =
          std::min(static_cast<size_t>(n - 2), timings_.pauses.size() - 1);
      const auto pause = timings_.pauses.empty() ? std::chrono::milliseconds(0)
                                                 : timings_.pauses[k];
      Logf(
          "tally: request failed ({}) \u2014 waiting {}, then attempt {} of {}",
          last->text(), FormatDuration(pause), n, attempts);
      if (Status slept = sleep(ctx, pause); !slept) return slept.error();
      if (restart) restart();
    }
    Transfer t = transferOnce(ctx, url, body, on_data);
    if (t.status.ok()) {
      // Done whatever the policy says, so a send that skipped the dead check still closes the
      // window for others.
      markAlive();
      return OkStatus();
    }
    // The reader's own stop is its own error, told as it is.
    if (t.reader_stopped) return t.status;
    last = std::move(t.status).error();
    // Part of the answer was handed over: another attempt would hand it
    // over again, unless the reader can start afresh.
    if (ctx.Done() || n >= attempts || !may_resend ||
        (t.delivered && !restart) || !worthRetrying(*last, n - 1)) {
      break;
    }
  }
  // Only a lost connection opens the window; refusals and timeouts do not. A context that has
  // ended is excluded, since the failure may then come from our side.
  if (check_dead && !ctx.Done() && connectionLost(*last)) markDead(*last);
  return describeSendFailure(url, *last, n);
}

Result<std::string> Client::sendOnce(const Context& ctx,
                                     std::string_view endpoint,
                                     std::string_view body) {
  std::string answer;
  Transfer t = transferOnce(ctx, endpoint, body, [&](std::string_view chunk) {
    answer.append(chunk);
    return true;
  });
  if (!t.status) return std::move(t.status).error();
  return sanitizeTallyResponse(std::move(answer));
}

Client::Transfer Client::transferOnce(
    const Context& ctx, std::string_view endpoint, std::string_view body,
    const std::function<bool(std::string_view)>& on_data) {
  net::Request req;
  req.method = "POST";
  req.url = std::string(endpoint);
  req.headers.emplace_back("Content-Type", std::string(kContentType));
  req.body = std::string(body);
  int status = 0;
  bool head_seen = false;
  Transfer t;
  Result<net::Response> res = http_->Stream(
      ctx, req,
      [&](const net::Response& head) {
        // Tells a failure before the answer began from one while its body was being read.
        // Returning false for other statuses keeps an error page away from on_data.
        head_seen = true;
        status = head.status;
        return status >= 200 && status <= 299;
      },
      [&](std::string_view chunk) {
        t.delivered = true;
        if (on_data(chunk)) return true;
        t.reader_stopped = true;
        return false;
      });
  if (!res.ok()) {
    Error err = std::move(res).error();
    // Checked before any classification, so the reader's stop is not reworded as a transport
    // failure.
    if (t.reader_stopped) {
      t.status = std::move(err);
      return t;
    }
    // A bad address, or an answer that is not HTTP or too large to read:
    // another attempt cannot help, and "could not reach Tally" would mislead.
    if (Is(err, net::kBadURL) || Is(err, net::kNotHTTP) ||
        Is(err, net::kAnswerTooLarge)) {
      t.status = ProtocolError(std::move(err));
    } else if (head_seen && status >= 200 && status <= 299) {
      // Wrapping keeps the error's kind, so a connection lost in mid-body can still be retried.
      t.status = Wrapf(std::move(err), "reading Tally response: {}");
    } else {
      t.status = std::move(err);
    }
    return t;
  }
  if (status < 200 || status > 299) {
    t.status = ProtocolError(StatusError(status, endpoint));
  }
  return t;
}

Status Client::sendStream(
    const Context& ctx, std::string_view body,
    const std::function<bool(std::string_view)>& on_data) {
  const std::string url = endpoint();
  net::Request req;
  req.method = "POST";
  req.url = url;
  req.headers.emplace_back("Content-Type", std::string(kContentType));
  req.body = std::string(body);
  int status = 0;
  bool reader_stopped = false;
  Result<net::Response> res = http_->Stream(
      ctx, req,
      [&](const net::Response& head) {
        status = head.status;
        if (status < 200 || status > 299) return false;
        // The window closes as soon as a good status arrives, before the body is read.
        markAlive();
        return true;
      },
      [&](std::string_view chunk) {
        if (on_data(chunk)) return true;
        reader_stopped = true;
        return false;
      });
  if (!res.ok()) {
    if (reader_stopped) return std::move(res).error();
    return describeSendFailure(url, res.error(), 1);
  }
  if (status < 200 || status > 299) return StatusError(status, url);
  return OkStatus();
}

bool Client::PortOpen(const Context& ctx) const {
  const Address a = address_();
  return net::TcpPortOpen(ctx, a.host, static_cast<int>(a.port),
                          timings_.port_timeout);
}

// Goes through Send, so it may retry and pause, and it fails without contact while the dead window
// is open.
bool Client::IsReachable(const Context& ctx) {
  return Send(ctx, CompaniesRequest()).ok();
}

void Client::markDead(const Error& err) {
  std::lock_guard lock(dead_mu_);
  dead_until_ = Clock::now() + timings_.dead_window;
  dead_err_ = err;
}

void Client::markAlive() {
  std::lock_guard lock(dead_mu_);
  dead_until_.reset();
  dead_err_.reset();
}

// Returns a copy taken under the lock. An expired window is simply ignored; its values stay until
// the next markDead or markAlive.
std::optional<Error> Client::recentlyDead() const {
  std::lock_guard lock(dead_mu_);
  if (!dead_until_ || Clock::now() > *dead_until_ || !dead_err_) {
    return std::nullopt;
  }
  return dead_err_;
}

// Only exports may be repeated: a dropped import may already have taken effect, and sending it
// again could apply it twice. Without a recognised export tag the answer is no.
bool mayResend(std::string_view body) {
  return body.find("<TALLYREQUEST>Export") != std::string_view::npos &&
         body.find("<IMPORTDATA>") == std::string_view::npos;
}

// The words must be given in lower case, because only the error's text is lowered before the
// search.
bool mentionsAny(const Error& err,
                 std::initializer_list<std::string_view> words) {
  const std::string text = LowerAscii(err.text());
  for (std::string_view w : words) {
    if (text.find(w) != std::string::npos) return true;
  }
  return false;
}

bool connectionLost(const Error& err) {
  return Is(err, net::kConnectionLost) ||
         mentionsAny(
             err, {"forcibly closed", "wsarecv", "wsasend", "connection reset",
                   "connection was aborted", "unexpected eof", "eof"});
}

bool connectionRefused(const Error& err) {
  return Is(err, net::kConnectionRefused) ||
         mentionsAny(err, {"actively refused", "connection refused",
                           "no connection could be made"});
}

bool isTimeout(const Error& err) {
  return Is(err, kDeadlineExceeded) || Is(err, net::kTimeout) ||
         mentionsAny(err, {"deadline exceeded", "timeout", "timed out"});
}

// attempt_index counts from 0. A refusal on the first attempt suggests nobody is listening, but
// after an earlier failure it may be Tally restarting, so it earns another try.
bool worthRetrying(const Error& err, int attempt_index) {
  if (connectionLost(err)) return true;
  return attempt_index > 0 && connectionRefused(err);
}

// The order of the checks matters: an error that matches both as lost and as a timeout gets the
// dropped-connection message. The last placeholder takes the text of err.
Error describeSendFailure(std::string_view endpoint, const Error& err,
                          int attempts) {
  if (Is(err, kProtocolError)) return err;
  if (connectionLost(err)) {
    const std::string again =
        attempts > 1
            ? fmt::format(" It did not recover after {} attempts.", attempts)
            : std::string();
    return Wrapf(err,
                 "Tally dropped the connection part-way through this "
                 "request.{} From our side that looks like tally.exe crashing "
                 "or being closed, not a settings problem \u2014 the same port "
                 "answered the requests just before this one. Check the "
                 "machine running Tally for a TallyPrime error box, and check "
                 "Tally is still open. {}",
                 again);
  }
  if (isTimeout(err)) {
    return Wrapf(err,
                 "Tally accepted this request and did not answer it in time. "
                 "It is running and reachable at {} \u2014 it is busy or "
                 "unable to build this particular response. {}",
                 endpoint);
  }
  return Wrapf(err,
               "could not reach Tally at {}. Is Tally running with the "
               "gateway enabled on that port? {}",
               endpoint);
}

Status sleep(const Context& ctx, std::chrono::nanoseconds d) {
  return ctx.Sleep(std::chrono::duration_cast<Clock::duration>(d));
}

}  // namespace korvane::tally
