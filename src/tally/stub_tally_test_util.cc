/*
 * Runs a real HTTP server on its own thread, so that a Client and Gateway can be driven over a
 * socket. The constructor binds the port, starts the listener and only then builds the client with
 * that port. Each POST body is recorded before the handler makes the reply. Stop ends the listener
 * and joins the thread.
 */
#include "tally/stub_tally_test_util.h"

#include <httplib.h>

#include <chrono>
#include <thread>
#include <utility>

namespace korvane::tally::stub {

struct StubTally::Server {
  httplib::Server http;
  std::thread thread;
  std::mutex mu;
  std::vector<std::string> requests;  // Guarded by mu.
};

StubTally::StubTally(Handler handler) : server_(std::make_unique<Server>()) {
  Server* s = server_.get();
  s->http.set_keep_alive_max_count(1);
  s->http.Post("/", [s, handler = std::move(handler)](
                        const httplib::Request& req, httplib::Response& res) {
    {
      // The lock ends before the handler runs, so a handler may call requests() without
      // deadlocking.
      std::lock_guard lock(s->mu);
      s->requests.push_back(req.body);
    }
    Reply reply = handler(req.body);
    res.status = reply.status;
    res.set_content(reply.body, "text/xml");
  });
  port_ = s->http.bind_to_any_port("127.0.0.1");
  s->thread = std::thread([s] { s->http.listen_after_bind(); });
  while (!s->http.is_running()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ClientTimings t;
  t.pauses = {std::chrono::milliseconds(1)};
  const int port = port_;
  client_ = std::make_unique<Client>(
      [port] {
        return Client::Address{"127.0.0.1", port};
      },
      nullptr, t);
  gateway_ = std::make_unique<Gateway>(*client_);
}

StubTally::~StubTally() { Stop(); }

void StubTally::Stop() {
  // Makes a second Stop, such as the destructor's after a test's own, do nothing.
  if (!server_->thread.joinable()) return;
  server_->http.stop();
  server_->thread.join();
}

std::vector<std::string> StubTally::requests() const {
  std::lock_guard lock(server_->mu);
  return server_->requests;
}

}  // namespace korvane::tally::stub
