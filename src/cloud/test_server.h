// Test helper: a real HTTP server on 127.0.0.1 (ephemeral port) standing in
// for the cloud in unit tests. Routes answer with canned or computed
// replies; every request is recorded. Thread-safe.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvane::cloud::testing {

struct RecordedRequest {
  std::string method;
  std::string path;   // Without the query.
  std::string query;  // Raw, without "?"; empty when none.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  bool HasHeader(std::string_view name) const;
  // First header of that name (case-insensitive), or "".
  std::string Header(std::string_view name) const;
};

struct Reply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
};

class TestServer {
 public:
  using Handler = std::function<Reply(const RecordedRequest&)>;

  TestServer();
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  // "http://127.0.0.1:<port>/api/v1" (no trailing slash).
  std::string BaseURL() const;
  int port() const;

  // Answers `method` on `path` (exact and as sent, e.g.
  // "/api/v1/companies/a%2Fb").
  // Unrouted requests get 404 with an empty body.
  void Route(std::string method, std::string path, Reply reply);
  void Route(std::string method, std::string path, Handler handler);

  std::vector<RecordedRequest> Requests() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace korvane::cloud::testing
