// A stand-in for Tally's XML gateway: serves the simulated books over HTTP
// on a TCP port and reproduces how the real gateway fails (refused
// connections, dropped connections, requests that never get an answer,
// HTTP 500, slow answers). Tests run it in-process on an ephemeral port;
// the korvane-tally-sim command runs it for people.
//
// Thread-safe: the fault controls may be called from any thread while
// requests are being served.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "answers.h"
#include "core/result.h"
#include "dataset.h"

namespace korvane::tally_sim {

enum class Fault {
  kNone,
  kHttp500,  // An HTTP 500 answer with a short text.
  kReset,    // The connection is reset before any answer, as when the
             // gateway's process dies while working on the request.
  kCutOff,   // The answer starts, then the connection is reset part-way.
  // The answer is sent without a length (neither Content-Length nor
  // chunks), and the connection is closed in order half-way: only the
  // missing end of the XML tells that it is not whole.
  kCutOffUnframed,
  kHang,  // No answer at all until the client gives up.
};

struct SimulatorOptions {
  DataOptions data;
  AnswerOptions answers;
  std::string host = "127.0.0.1";
  int port = 0;  // 0: an ephemeral port, see port().
  std::chrono::milliseconds request_latency{0};  // Before every answer.
  std::chrono::microseconds voucher_latency{0};  // Per voucher written.
  // Voucher answers holding more vouchers than this are too heavy and fail
  // with heavy_fault (kHang or kCutOff, as Tally does); 0: no limit.
  int64_t heavy_above = 0;
  // The same by the answer's size in bytes; 0: no limit.
  int64_t heavy_bytes_above = 0;
  Fault heavy_fault = Fault::kHang;
  // The first fail_first requests fail with fail_mode.
  int fail_first = 0;
  Fault fail_mode = Fault::kHttp500;
  // Connections are refused for this long after Start.
  std::chrono::milliseconds refuse_first{0};
  // Log a line per request (the command does; tests keep quiet).
  bool log_requests = false;
};

class Simulator {
 public:
  explicit Simulator(SimulatorOptions options);
  ~Simulator();  // Stops.
  Simulator(const Simulator&) = delete;
  Simulator& operator=(const Simulator&) = delete;

  // Binds the port and starts serving (or, with refuse_first, starts the
  // timer that opens it). Fails when the port cannot be bound.
  Status Start();
  // Closes the port, ends every open connection and joins all threads.
  void Stop();

  int port() const { return port_; }
  // "http://127.0.0.1:<port>/"
  std::string endpoint() const;
  DataSet& data() { return *data_; }

  // The next requests fail, one fault each, in this order.
  void QueueFaults(const std::vector<Fault>& faults);
  // Closes the listening socket: connection attempts are refused (as when
  // Tally is closed) until ResumeListening binds the same port again.
  void StopListening();
  Status ResumeListening();
  // Refuses connections for `d`, then listens again.
  void RefuseFor(std::chrono::milliseconds d);

  void SetEncoding(Encoding e);
  void SetNoise(int every);
  void SetAnswerDetail(AnswerDetail detail);
  // Tally with every company closed: requests are refused.
  void SetNoCompanyOpen(bool closed);
  void SetHeavy(int64_t above, Fault fault, int64_t bytes_above = 0);
  // Every full voucher request whose answer would hold this voucher fails
  // as a too heavy one does (heavy_fault), however small: a voucher that
  // breaks Tally's export, so that only skipping it gets past. A cut-off
  // answer stops right before it.
  void PoisonVoucher(int company, std::string guid);
  // Answers requests holding that voucher again, as after Tally's data
  // was repaired.
  void RepairVoucher(int company, std::string_view guid);
  void SetReports(const ReportOptions& reports);
  void SetLatency(std::chrono::milliseconds per_request,
                  std::chrono::microseconds per_voucher);

  // Called with every readable request before it is answered, on the
  // serving thread; tests use it to change the books between requests.
  void OnRequest(std::function<void(const Request&)> hook);

  // Accepted connections and complete requests read so far.
  int64_t connections() const;
  int64_t requests() const;
  // Bodies of the requests read so far, oldest first (the last 1000).
  std::vector<std::string> request_bodies() const;

 private:
  struct Conn;
  Status OpenListener();  // REQUIRES: mu_ held.
  void AcceptLoop();
  void Serve(int fd);
  bool ServeRequest(int fd, const std::string& body, std::string_view charset);
  bool WaitOrStop(std::chrono::nanoseconds d);
  bool WaitForHangUp(int fd);
  bool TooHeavy(const Request& req, int company, const SimulatorOptions& o,
                int64_t& cut_after);
  void Reap(bool all);

  std::unique_ptr<DataSet> data_;
  int port_ = 0;
  int wake_[2] = {-1, -1};
  std::thread accept_thread_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  SimulatorOptions options_;  // Guarded by mu_.
  int listen_fd_ = -1;        // Guarded by mu_.
  // Set by StopListening; the accept thread closes the listener, because a
  // socket closed while another thread polls it keeps listening until that
  // poll returns.
  bool close_requested_ = false;                    // Guarded by mu_.
  bool started_ = false;                            // Guarded by mu_.
  bool stopping_ = false;                           // Guarded by mu_.
  std::deque<Fault> faults_;                        // Guarded by mu_.
  std::function<void(const Request&)> on_request_;  // Guarded by mu_.
  std::set<int> open_fds_;                          // Guarded by mu_.
  std::set<std::pair<int, std::string>> poisoned_;  // Guarded by mu_.
  std::vector<std::shared_ptr<Conn>> conns_;        // Guarded by mu_.
  std::deque<std::string> bodies_;                  // Guarded by mu_.
  int64_t connections_ = 0;                         // Guarded by mu_.
  int64_t requests_ = 0;                            // Guarded by mu_.
  std::thread refuse_timer_;                        // Guarded by mu_.
};

}  // namespace korvane::tally_sim
