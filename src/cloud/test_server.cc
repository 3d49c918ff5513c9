/*
 * Runs an HTTP server on a thread of its own, records each request and answers it from a table of
 * handlers keyed by method and path. The constructor returns once the server is running; the
 * destructor stops the loop and joins the thread. Requests are served while the test calls Route
 * and Requests, so one mutex guards both the table and the record.
 */
#include "cloud/test_server.h"

#include <httplib.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

#include "core/strings.h"

namespace korvane::cloud::testing {

bool RecordedRequest::HasHeader(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFoldASCII(k, name)) return true;
  }
  return false;
}

std::string RecordedRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFoldASCII(k, name)) return v;
  }
  return "";
}

struct TestServer::Impl {
  httplib::Server server;
  std::thread thread;
  int port = 0;

  std::mutex mu;
  std::map<std::pair<std::string, std::string>, Handler> routes;  // mu
  std::vector<RecordedRequest> requests;                          // mu

  void Serve(const httplib::Request& req, httplib::Response& res) {
    RecordedRequest rec;
    rec.method = req.method;
    // The raw target, so that tests see exactly how a client escaped it.
    const size_t q = req.target.find('?');
    // Without a "?" q is npos, and substr then takes the whole target.
    rec.path = req.target.substr(0, q);
    if (q != std::string::npos) rec.query = req.target.substr(q + 1);
    for (const auto& [k, v] : req.headers) rec.headers.emplace_back(k, v);
    rec.body = req.body;
    Handler handler;
    {
      // The handler is copied under the lock and called after its release: it may block for
      // seconds, and Route and Requests must stay usable meanwhile. Recording comes before
      // answering, so a client that has its reply finds its request in the record.
      std::lock_guard lock(mu);
      requests.push_back(rec);
      auto it = routes.find({rec.method, rec.path});
      if (it != routes.end()) handler = it->second;
    }
    Reply reply{404, "", "text/plain"};
    if (handler) reply = handler(rec);
    res.status = reply.status;
    if (!reply.body.empty()) res.set_content(reply.body, reply.content_type);
  }
};

TestServer::TestServer() : impl_(std::make_unique<Impl>()) {
  Impl* impl = impl_.get();
  auto serve = [impl](const httplib::Request& req, httplib::Response& res) {
    impl->Serve(req, res);
  };
  impl->server.Get(".*", serve);
  impl->server.Post(".*", serve);
  impl->server.Put(".*", serve);
  impl->server.Patch(".*", serve);
  impl->server.Delete(".*", serve);
  // One request per connection: stopping never waits on an idle client.
  impl->server.set_keep_alive_max_count(1);
  // Binding before the thread starts makes the port known to BaseURL at once.
  impl->port = impl->server.bind_to_any_port("127.0.0.1");
  if (impl->port <= 0) abort();
  impl->thread = std::thread([impl] { impl->server.listen_after_bind(); });
  // stop() is a no-op until the loop runs, so wait for it.
  while (!impl->server.is_running()) std::this_thread::yield();
}

TestServer::~TestServer() {
  // Must precede the join, which would otherwise wait on a loop that keeps running.
  impl_->server.stop();
  impl_->thread.join();
}

std::string TestServer::BaseURL() const {
  return "http://127.0.0.1:" + std::to_string(impl_->port) + "/api/v1";
}

int TestServer::port() const { return impl_->port; }

void TestServer::Route(std::string method, std::string path, Reply reply) {
  Route(std::move(method), std::move(path),
        [reply](const RecordedRequest&) { return reply; });
}

void TestServer::Route(std::string method, std::string path, Handler handler) {
  std::lock_guard lock(impl_->mu);
  impl_->routes[{std::move(method), std::move(path)}] = std::move(handler);
}

std::vector<RecordedRequest> TestServer::Requests() const {
  std::lock_guard lock(impl_->mu);
  // Returns a copy, so later requests do not appear in it.
  return impl_->requests;
}

}  // namespace korvane::cloud::testing
