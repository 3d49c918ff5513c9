// The stand-in cloud service over HTTP on 127.0.0.1: the sync and account
// API under a base path (default "/api/v1/"), the sign-in page, "/health",
// a read-only HTML view of each company's books under "/view/", and an
// admin API under "/admin/" that injects faults for tests. Thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "cloud_store.h"
#include "core/result.h"

namespace korvane::devcloud {

// One injected fault. A request matches when its method (empty: any) and
// its path below the base path (exact, or a prefix when `path` ends in
// '*'; "health" for the probe) match. A match waits `delay` first, then
// answers `status` with `body` (or an envelope carrying `message`); with
// status 0 the request is served normally after the delay.
struct FaultRule {
  std::string method;
  std::string path;
  int status = 0;
  std::string message;
  std::string body;
  std::string content_type = "application/json";
  std::chrono::milliseconds delay{0};
  int times = 0;  // 0: every matching request; n: the next n only
};

// Whether a server could answer as `rule` says: status 0 (a delay only) or
// 200 to 599, a delay from zero to a day, times not negative and a content
// type on one line. The error names the setting that is wrong.
Status CheckFaultRule(const FaultRule& rule);

struct ServerOptions {
  std::filesystem::path db_path;
  int port = 0;  // 0: an ephemeral port
  std::string base_path = "/api/v1/";
  StoreOptions store;
  bool admin = true;          // serve "/admin/"
  bool bare_answers = false;  // account answers without the envelope
  // Log "dev-cloud: METHOD PATH -> STATUS" per request (never a query,
  // header or body, where secrets travel).
  bool log_requests = false;
  std::vector<FaultRule> faults;
  // Items refused from the start (CloudStore::Refuse).
  std::vector<std::string> refused_guids;
  // How long a client may pause while sending a request; its connection
  // is closed after that.
  std::chrono::milliseconds read_timeout{5000};
  // Largest request bodies, chunked or not: an upload of records to
  // "sync/<entity>" (financials aside), and any other request, which holds
  // one record. Larger ones are answered 413.
  size_t max_batch_body = size_t{64} << 20;
  size_t max_request_body = size_t{1} << 20;
};

class Server {
 public:
  // Opens the database, binds 127.0.0.1 and starts serving on a thread.
  // Fails on a port that is taken or a fault rule CheckFaultRule refuses.
  static Result<std::unique_ptr<Server>> Start(const ServerOptions& options);
  // Stops serving: waits for requests in progress, ends injected delays.
  ~Server();
  void Stop();

  int port() const;
  // "http://127.0.0.1:<port>" + base path: what the connector is given.
  std::string BaseURL() const;
  std::string Origin() const;

  // Fault injection, also reachable through "/admin/". AddFault refuses a
  // rule that CheckFaultRule refuses. Refused items: store().Refuse.
  Status AddFault(const FaultRule& rule);
  void ClearFaults();
  void SetBareAnswers(bool bare);
  // Ends API sessions (all, or one email's): their next request gets 401.
  int64_t ExpireSessions(const std::string& email);

  CloudStore& store();

  struct Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace korvane::devcloud
