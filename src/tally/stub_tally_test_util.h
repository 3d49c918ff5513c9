// A stand-in for Tally's gateway for tests: an HTTP server on 127.0.0.1
// (an ephemeral port) that answers each posted envelope through a handler,
// and a Client and Gateway pointed at it with pauses shrunk to 1 ms.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tally/client.h"
#include "tally/gateway.h"

namespace korvane::tally::stub {

class StubTally {
 public:
  struct Reply {
    int status = 200;
    std::string body;
  };
  // Called on the server's threads, one request at a time.
  using Handler = std::function<Reply(const std::string& request)>;

  explicit StubTally(Handler handler);
  ~StubTally();

  // Stops answering: later requests are refused.
  void Stop();

  int port() const { return port_; }
  Gateway& gateway() { return *gateway_; }
  // The request bodies received, in order.
  std::vector<std::string> requests() const;

 private:
  struct Server;
  std::unique_ptr<Server> server_;
  int port_ = 0;
  std::unique_ptr<Client> client_;
  std::unique_ptr<Gateway> gateway_;
};

}  // namespace korvane::tally::stub
