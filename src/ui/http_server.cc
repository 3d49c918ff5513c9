#include <httplib.h>

#include <atomic>
#include <optional>
#include <thread>

#include "core/file_util.h"
#include "core/log.h"
#include "core/strings.h"
#include "platform/sockets.h"
#include "ui/gate.h"
#include "ui/http.h"
#include "ui/request.h"

namespace korvane::ui {
namespace {

// Enough for the page's polling, a few long company operations and the
// second copy's hand-off at once.
constexpr size_t kServingThreads = 16;
// The largest request body: a settings record with many companies.
constexpr size_t kMaxBody = size_t{4} << 20;

// Every answer carries these: the page may not be framed (its buttons
// could be clicked through another site's page), loads nothing from
// elsewhere and runs no inline script or style, sends no referrer, and no
// answer is read as another type than it says.
const httplib::Headers kEveryAnswer = {
    {"Content-Security-Policy",
     "default-src 'self'; style-src 'self'; frame-ancestors 'none'"},
    {"X-Frame-Options", "DENY"},
    {"Referrer-Policy", "no-referrer"},
    {"X-Content-Type-Options", "nosniff"},
};

// The request's head: everything but the body, which may not be read yet.
Request HeadFromLibrary(const httplib::Request& in) {
  Request req;
  req.method = in.method;
  req.path = in.path;
  for (const auto& [k, v] : in.params) req.query.emplace_back(k, v);
  for (const auto& [k, v] : in.headers) req.headers.emplace_back(k, v);
  return req;
}

Request FromLibrary(const httplib::Request& in) {
  Request req = HeadFromLibrary(in);
  req.body = in.body;
  return req;
}

void ToLibrary(const Reply& reply, httplib::Response& res) {
  res.status = reply.status;
  for (const auto& [k, v] : reply.headers) res.set_header(k, v);
  res.set_content(reply.body, reply.content_type);
}

class LibraryHttp final : public Server::Http {
 public:
  // `handle` answers a request that reached the console at `port`;
  // `refuse_head` the head of one whose body must not be read, or gives
  // nothing.
  using Handle = std::function<Reply(Request, int port)>;
  using RefuseHead = std::function<std::optional<Reply>(const Request&)>;
  LibraryHttp(Handle handle, RefuseHead refuse_head)
      : handle_(std::move(handle)), refuse_head_(std::move(refuse_head)) {}
  ~LibraryHttp() override { Shutdown(); }

  Status Bind(int port);

  std::string address() const override {
    return "127.0.0.1:" + std::to_string(port_);
  }
  void Serve() override {
    thread_ = std::thread([this] {
      const bool clean = http_.listen_after_bind();
      ended_.store(true);
      if (!clean && !stopping_.load()) {
        Logf("ui: config server stopped: {}", "accept failed");
      }
    });
    // A stop before the accept loop runs would be lost.
    while (!http_.is_running() && !ended_.load()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  void Shutdown() override {
    stopping_.store(true);
    http_.stop();
    if (thread_.joinable()) thread_.join();
  }

 private:
  const Handle handle_;
  const RefuseHead refuse_head_;
  httplib::Server http_;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> ended_{false};
  int port_ = 0;
};

Status LibraryHttp::Bind(int port) {
  auto serve = [this](const httplib::Request& in, httplib::Response& res) {
    ToLibrary(handle_(FromLibrary(in), port_), res);
  };
  http_.Get(".*", serve);
  http_.Post(".*", serve);
  http_.Put(".*", serve);
  http_.Delete(".*", serve);
  http_.Patch(".*", serve);
  http_.Options(".*", serve);
  // Runs once the head is read and before the body is: a body of unknown
  // or excessive length is refused unread (the library's own limit holds
  // only for a body with a Content-Length, and it reads an excessive one
  // to its end before refusing it).
  http_.set_pre_routing_handler(
      [this](const httplib::Request& in, httplib::Response& res) {
        std::optional<Reply> refusal = refuse_head_(HeadFromLibrary(in));
        if (!refusal) return httplib::Server::HandlerResponse::Unhandled;
        ToLibrary(*refusal, res);
        return httplib::Server::HandlerResponse::Handled;
      });
  http_.set_default_headers(kEveryAnswer);
  http_.new_task_queue = [] {
    return new httplib::ThreadPool(kServingThreads);
  };
  // Only the request's head is time-limited; the body is small.
  http_.set_read_timeout(std::chrono::seconds(10));
  // One request per connection: the unread body of a refused request must
  // not be taken for the next request on it, and no idle connection holds
  // up Shutdown.
  http_.set_keep_alive_max_count(1);
  http_.set_keep_alive_timeout(1);
  http_.set_payload_max_length(kMaxBody);
  // The library's default adds SO_REUSEPORT, which would let a second
  // listener share the port: a taken port must fail here instead.
  http_.set_socket_options([](socket_t sock) {
    platform::MakeListenerExclusive(static_cast<platform::SocketHandle>(sock));
  });
  platform::ClearSocketError();
  const int bound = port == 0
                        ? http_.bind_to_any_port("127.0.0.1")
                        : (http_.bind_to_port("127.0.0.1", port) ? port : -1);
  if (bound < 0) {
    return platform::ListenError("127.0.0.1:" + std::to_string(port));
  }
  port_ = bound;
  return OkStatus();
}

}  // namespace

Result<std::unique_ptr<Server::Http>> Server::Http::Listen(Server& server,
                                                           int port) {
  auto handle = [&server](Request req, int bound) -> Reply {
    if (std::optional<Reply> refused = server.Admit(req, bound)) {
      return *std::move(refused);
    }
    req.ctx = server.life_.first;
    return server.Handle(req);
  };
  auto refuse_head = [&server](const Request& head) -> std::optional<Reply> {
    std::optional<BodyRefusal> refusal = RefuseBody(head, kMaxBody);
    if (!refusal) return std::nullopt;
    server.refusals_.Refused(head.method + " " + head.path + ": " +
                             refusal->message);
    return jsonError(refusal->status, refusal->message);
  };
  auto http = std::make_unique<LibraryHttp>(handle, refuse_head);
  Status bound = http->Bind(port);
  if (!bound && port != 0) {
    Logf("ui: 127.0.0.1:{} unavailable ({}); using an ephemeral port", port,
         bound.error());
    http = std::make_unique<LibraryHttp>(handle, refuse_head);
    bound = http->Bind(0);
  }
  if (!bound) return std::move(bound).error();
  return std::unique_ptr<Server::Http>(std::move(http));
}

}  // namespace korvane::ui
