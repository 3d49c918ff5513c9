/*
 * Serves a DataSet over HTTP the way a Tally gateway would, and fails on demand. One thread
 * accepts connections and gives each its own thread, which reads a single request, picks a fault
 * if one is due and streams the answer in chunks. The lock mu_ guards options, faults, counters
 * and descriptors; a request works on a copy of the options, so setters affect later requests.
 * Stopping is announced through stopping_ with cv_ for waiting threads and the wake_ pipe for the
 * accepting thread's poll. Answers that end badly are closed with a reset.
 */
#include "simulator.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>
#include <string_view>

#include "core/gofmt.h"
#include "core/log.h"
#include "core/strings.h"

namespace korvane::tally_sim {
namespace {

// A head still unfinished beyond this size ends the connection without an answer.
constexpr size_t kMaxHead = 64 * 1024;
// The most a request body may take on the wire; the connector's envelopes
// are a few kilobytes.
constexpr size_t kMaxBody = 16 << 20;
// Request bodies kept for request_bodies(); beyond this the oldest go first.
constexpr size_t kMaxBodies = 1000;
// Connection threads poll in slices this long so that they notice a stop soon.
constexpr int kPollMs = 50;

// send() may take just part of the data, so the rest is sent again until nothing is left.
// MSG_NOSIGNAL makes a vanished client an error here instead of a SIGPIPE that would end the
// process.
bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Returns the first header of that name, or an empty string. The search key starts with CRLF and
// ends with a colon, so it matches a whole name at the start of a line and cannot match in the
// request line.
std::string HeaderValue(std::string_view head, std::string_view name) {
  std::string lower = ToLowerASCII(head);
  std::string key = "\r\n" + ToLowerASCII(name) + ":";
  size_t at = lower.find(key);
  if (at == std::string::npos) return "";
  size_t start = at + key.size();
  size_t end = head.find("\r\n", start);
  // The last header has no CRLF after it; end is then npos and substr stops at the end of the
  // head.
  std::string_view v = head.substr(start, end - start);
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t'))
    v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t'))
    v.remove_suffix(1);
  return std::string(v);
}

std::string_view TrimBlanks(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) {
    v.remove_prefix(1);
  }
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) {
    v.remove_suffix(1);
  }
  return v;
}

// The whole of `text` as a number in `base`.
std::optional<size_t> WholeNumber(std::string_view text, int base) {
  size_t n = 0;
  auto [end, ec] =
      std::from_chars(text.data(), text.data() + text.size(), n, base);
  // Overflow shows in ec, trailing characters in end: "11x" stops at the x. A minus sign is no
  // part of an unsigned number, so "-5" fails as well.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return n;
}

// The body length a request head declares: 0 without Content-Length.
// Errors: a value that is not one decimal number, or several that differ.
Result<size_t> DeclaredLength(std::string_view head) {
  std::optional<size_t> length;
  // The first CRLF ends the request line, so the scan begins with the header after it. When no
  // further CRLF is found, the last line is still read before the loop ends.
  for (size_t eol = head.find("\r\n"); eol != std::string_view::npos;) {
    const size_t start = eol + 2;
    eol = head.find("\r\n", start);
    const std::string_view line = head.substr(start, eol - start);
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos ||
        ToLowerASCII(TrimBlanks(line.substr(0, colon))) != "content-length") {
      continue;
    }
    const std::string_view value = TrimBlanks(line.substr(colon + 1));
    const std::optional<size_t> n = WholeNumber(value, 10);
    if (!n) return Errorf("bad Content-Length {}", Quote(value));
    // Repeating the same length is accepted, since both headers then mean the same body.
    if (length && *length != *n) {
      return Errorf("Content-Length {} and {} disagree", *length, *n);
    }
    length = n;
  }
  return length.value_or(0);
}

// Decodes a complete chunked body; nothing until the last chunk is in.
// Errors: a chunk size that is not a hex number or is over kMaxBody, data
// not ended by CRLF.
Result<std::optional<std::string>> Dechunk(std::string_view raw) {
  // Decoding starts from the beginning each time more input arrives, so an incomplete body costs
  // nothing but another pass. For example 5, CRLF, hello, CRLF, 0, CRLF gives "hello".
  std::string out;
  size_t pos = 0;
  while (true) {
    size_t eol = raw.find("\r\n", pos);
    if (eol == std::string_view::npos) return std::optional<std::string>();
    const std::string_view line = raw.substr(pos, eol - pos);
    // A chunk extension after a semicolon is ignored; the size is hexadecimal, so "1a" means 26
    // bytes.
    const std::optional<size_t> size =
        WholeNumber(TrimBlanks(line.substr(0, line.find(';'))), 16);
    if (!size) return Errorf("bad chunk size {}", Quote(line));
    pos = eol + 2;
    // The zero chunk ends the body; trailers after it are not read.
    if (*size == 0) return std::optional<std::string>(std::move(out));
    // Checked before the addition below, which could otherwise overflow for a huge size.
    if (*size > kMaxBody) {
      return Errorf("a chunk of {} bytes is more than a request may hold",
                    *size);
    }
    // The data and its closing CRLF must both be in before either is looked at.
    if (raw.size() - pos < *size + 2) return std::optional<std::string>();
    if (raw.substr(pos + *size, 2) != "\r\n") {
      return Errorf("a chunk of {} bytes is longer than it says", *size);
    }
    out.append(raw.substr(pos, *size));
    pos += *size + 2;
  }
}

// What the gateway answers a request it cannot read.
struct HttpRefusal {
  // Either 400 or 413; SendRefusal words the status line for these two.
  int status = 400;
  std::string reason;
};

bool SendRefusal(int fd, const HttpRefusal& r) {
  return SendAll(
      fd, fmt::format("HTTP/1.1 {} {}\r\nContent-Type: text/plain"
                      "\r\nContent-Length: {}\r\nConnection: "
                      "close\r\n\r\n{}",
                      r.status,
                      r.status == 413 ? "Payload Too Large" : "Bad Request",
                      r.reason.size(), r.reason));
}

// Wording for the log. There is no default case, so a compiler can warn when a new Fault has no
// name here.
const char* FaultName(Fault f) {
  switch (f) {
    case Fault::kHttp500:
      return "HTTP 500";
    case Fault::kReset:
      return "connection reset";
    case Fault::kCutOff:
      return "cut off part-way";
    case Fault::kCutOffUnframed:
      return "closed part-way without a length";
    case Fault::kHang:
      return "no answer";
    case Fault::kNone:
      break;
  }
  return "answered";
}

void LogRequest(const Result<Request>& req, Fault fault) {
  if (!req) {
    Logf("tally-sim: unreadable request ({}): {}", req.error().text(),
         FaultName(fault));
    return;
  }
  std::string what =
      req->collection_type.empty()
          ? req->id
          : fmt::format("{} ({})", req->id, req->collection_type);
  std::string range;
  // A range with one open end is written with that side left blank.
  if (req->from || req->to) {
    range +=
        fmt::format(" {}..{}", req->from ? FormatTallyDate(*req->from) : "",
                    req->to ? FormatTallyDate(*req->to) : "");
  }
  if (req->lo > 0 || req->hi > 0)
    range += fmt::format(" AlterID {}..{}", req->lo, req->hi);
  Logf("tally-sim: {}{}{}: {}", what,
       req->company ? fmt::format(" for \"{}\"", *req->company) : "", range,
       FaultName(fault));
}

}  // namespace

// The thread sets done as its last step, so a join after seeing it is short. It is atomic because
// it is set without mu_.
struct Simulator::Conn {
  std::thread thread;
  std::atomic<bool> done{false};
};

// data_ has to be declared before options_: members are initialised in that order, and options is
// moved from in the second step.
Simulator::Simulator(SimulatorOptions options)
    : data_(std::make_unique<DataSet>(options.data)),
      options_(std::move(options)) {}

Simulator::~Simulator() { Stop(); }

std::string Simulator::endpoint() const {
  return fmt::format("http://127.0.0.1:{}/", port_);
}

// Binds and listens, then publishes the socket in listen_fd_. Both callers hold mu_.
Status Simulator::OpenListener() {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  // Once a port is known it is used again, so resuming returns to the same port even if the system
  // chose it for a configured 0.
  int port = port_ != 0 ? port_ : options_.port;
  int rc = ::getaddrinfo(options_.host.c_str(), std::to_string(port).c_str(),
                         &hints, &res);
  if (rc != 0) {
    return Errorf("resolve {}: {}", options_.host, ::gai_strerror(rc));
  }
  int fd = ::socket(res->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int yes = 1;
  // Lets the port be bound again while old connections still linger in TIME_WAIT.
  if (fd >= 0) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  if (fd < 0 || ::bind(fd, res->ai_addr, res->ai_addrlen) != 0 ||
      ::listen(fd, SOMAXCONN) != 0) {
    // Saved first, because close() may change errno before the message is made.
    int err = errno;
    if (fd >= 0) ::close(fd);
    ::freeaddrinfo(res);
    return Errorf("listen on {}:{}: {}", options_.host, port,
                  std::strerror(err));
  }
  ::freeaddrinfo(res);
  // Asks the socket for its real port, which port 0 leaves to the system. The number comes in
  // network byte order, at a place that depends on the address family.
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.ss_family == AF_INET6
                    ? reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port
                    : reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
  listen_fd_ = fd;
  return OkStatus();
}

Status Simulator::Start() {
  std::chrono::milliseconds refuse{0};
  {
    std::lock_guard lock(mu_);
    if (started_) return Errorf("the simulator is already started");
    // The resolver would take 70000 for 4464 and listen there.
    if (options_.port < 0 || options_.port > 65535) {
      return Errorf("port {} is not a TCP port (0 to 65535)", options_.port);
    }
    // Non-blocking, so that the accept loop can drain the pipe until it is empty without getting
    // stuck.
    if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
      return Errorf("pipe: {}", std::strerror(errno));
    }
    if (Status st = OpenListener(); !st) return st;
    started_ = true;
    refuse = options_.refuse_first;
  }
  accept_thread_ = std::thread([this] { AcceptLoop(); });
  // Needs the accept thread running and mu_ released: RefuseFor takes the lock and waits for that
  // thread to close the socket.
  if (refuse.count() > 0) RefuseFor(refuse);
  return OkStatus();
}

// Ends the threads in a fixed order: wake them, join the accept thread so that no new connection
// can appear, then the timer, then the connections. The pipe closes last because the accept thread
// reads it. A second call returns at once.
void Simulator::Stop() {
  std::thread timer;
  {
    std::lock_guard lock(mu_);
    if (!started_ || stopping_) return;
    stopping_ = true;
    if (listen_fd_ >= 0) ::close(listen_fd_);
    listen_fd_ = -1;
    // shutdown() wakes threads blocked on these sockets but leaves the descriptors open; Serve
    // closes its own.
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    // Joined below without the lock, since the timer thread takes mu_ itself.
    timer = std::move(refuse_timer_);
  }
  cv_.notify_all();
  [[maybe_unused]] ssize_t n = ::write(wake_[1], "x", 1);
  if (accept_thread_.joinable()) accept_thread_.join();
  if (timer.joinable()) timer.join();
  Reap(true);
  ::close(wake_[0]);
  ::close(wake_[1]);
}

// Joins finished connection threads, or the whole list when all is set. Joining happens after mu_
// is released, because Serve needs the lock to finish and would otherwise deadlock.
void Simulator::Reap(bool all) {
  std::vector<std::shared_ptr<Conn>> finished;
  {
    std::lock_guard lock(mu_);
    std::erase_if(conns_, [&](const std::shared_ptr<Conn>& c) {
      if (!all && !c->done) return false;
      finished.push_back(c);
      return true;
    });
  }
  for (auto& c : finished) c->thread.join();
}

void Simulator::AcceptLoop() {
  while (true) {
    int fd;
    {
      std::unique_lock lock(mu_);
      // While the port is closed there is nothing to poll; ResumeListening or Stop wakes this
      // wait.
      cv_.wait(lock, [&] { return stopping_ || listen_fd_ >= 0; });
      if (stopping_) return;
      fd = listen_fd_;
    }
    // The second entry lets a byte in the wake pipe interrupt the poll. The timeout of a second
    // also bounds how long finished threads wait to be reaped.
    pollfd p[2] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    ::poll(p, 2, 1000);
    if (p[1].revents != 0) {
      char buf[64];
      while (::read(wake_[0], buf, sizeof buf) > 0) {
      }
    }
    Reap(false);
    std::lock_guard lock(mu_);
    // StopListening asks this thread to close the socket, so it is not closed while this thread
    // still polls it. The notification releases the caller.
    if (close_requested_ && listen_fd_ == fd) {
      ::close(fd);
      listen_fd_ = -1;
      close_requested_ = false;
      cv_.notify_all();
      continue;
    }
    // The listener may have been closed or replaced during the poll, so the result counts only for
    // the same descriptor.
    if (stopping_ || listen_fd_ != fd || !(p[0].revents & POLLIN)) continue;
    int conn_fd = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn_fd < 0) continue;
    ++connections_;
    // Registered under the same lock that checked stopping_, so Stop sees this connection and can
    // shut it down.
    open_fds_.insert(conn_fd);
    auto conn = std::make_shared<Conn>();
    // The thread keeps a plain pointer: conns_, and then Reap, hold the Conn until the thread is
    // joined.
    conn->thread = std::thread([this, conn_fd, raw = conn.get()] {
      Serve(conn_fd);
      raw->done = true;
    });
    conns_.push_back(std::move(conn));
  }
}

// Sleeps for d and returns true, or returns false as soon as the simulator stops. A zero duration
// is just a check for stopping.
bool Simulator::WaitOrStop(std::chrono::nanoseconds d) {
  std::unique_lock lock(mu_);
  return !cv_.wait_for(lock, d, [&] { return stopping_; });
}

// Returns true when the client has gone and false when the simulator stops first.
bool Simulator::WaitForHangUp(int fd) {
  while (WaitOrStop(std::chrono::nanoseconds(0))) {
    pollfd p{fd, POLLIN | POLLRDHUP, 0};
    if (::poll(&p, 1, kPollMs) <= 0) continue;
    if (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) return true;
    // Input is read and thrown away; left unread, it would make the next poll return at once and
    // the loop spin.
    char buf[512];
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return true;
  }
  return false;
}

// Reads one request and answers it, then closes the socket. Input may arrive in pieces of any
// size, so the head and body are worked out afresh from raw after each read until the body is
// complete. The flag graceful decides between an orderly close and a reset.
void Simulator::Serve(int fd) {
  std::string raw, body, charset;
  bool have = false;
  bool continued = false;
  std::optional<HttpRefusal> refusal;
  const bool log_requests = [&] {
    std::lock_guard lock(mu_);
    return options_.log_requests;
  }();
  int idle = 0;  // Polls without input: a client silent for a minute is gone.
  while (!have) {
    pollfd p{fd, POLLIN, 0};
    int rc = ::poll(&p, 1, kPollMs);
    if (!WaitOrStop(std::chrono::nanoseconds(0))) break;
    if (rc <= 0) {
      // 60 * 1000 / 50 is 1200 polls; input sets the count back to zero.
      if (++idle > 60 * 1000 / kPollMs) break;
      continue;
    }
    idle = 0;
    char buf[16384];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    raw.append(buf, static_cast<size_t>(n));
    size_t end = raw.find("\r\n\r\n");
    if (end == std::string::npos) {
      if (raw.size() > kMaxHead) break;
      continue;
    }
    std::string head = raw.substr(0, end);
    std::string rest = raw.substr(end + 4);
    const bool chunked =
        ToLowerASCII(HeaderValue(head, "Transfer-Encoding")).find("chunked") !=
        std::string::npos;
    // Chunked framing takes precedence: Content-Length is then not even checked.
    Result<size_t> want = chunked ? Result<size_t>(0) : DeclaredLength(head);
    if (!want) {
      refusal = HttpRefusal{400, want.error().text()};
      break;
    }
    // For a chunked body, rest includes the size lines, so the framing counts towards the limit
    // too.
    if (*want > kMaxBody || rest.size() > kMaxBody) {
      refusal = HttpRefusal{413, "request body too large"};
      break;
    }
    charset = CharsetOf(HeaderValue(head, "Content-Type"));
    // The head is parsed again after each read, so the flag keeps the interim answer from being
    // sent twice.
    if (!continued &&
        ToLowerASCII(HeaderValue(head, "Expect")) == "100-continue") {
      SendAll(fd, "HTTP/1.1 100 Continue\r\n\r\n");
      continued = true;
    }
    if (chunked) {
      Result<std::optional<std::string>> b = Dechunk(rest);
      if (!b) {
        refusal = HttpRefusal{400, b.error().text()};
        break;
      }
      if (*b) {
        body = std::move(**b);
        have = true;
      }
    } else if (rest.size() >= *want) {
      // Bytes past the declared length are dropped; the connection takes no second request.
      body = rest.substr(0, *want);
      have = true;
    }
  }
  bool graceful = false;
  if (refusal) {
    if (log_requests) Logf("tally-sim: refused a request: {}", refusal->reason);
    graceful = SendRefusal(fd, *refusal);
  } else if (have) {
    {
      std::lock_guard lock(mu_);
      // Counted before a fault is chosen, so requests that end in a fault are included but
      // refusals are not.
      ++requests_;
      bodies_.push_back(body);
      if (bodies_.size() > kMaxBodies) bodies_.pop_front();
    }
    graceful = ServeRequest(fd, body, charset);
  }
  if (graceful) {
    // Let the client read everything before the socket goes away; closing
    // with unread input would reset the connection.
    ::shutdown(fd, SHUT_WR);
    // At most 20 rounds of up to 50 ms, so a silent client holds the thread for about a second.
    for (int i = 0; i < 20; ++i) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, kPollMs) <= 0) continue;
      char buf[512];
      if (::recv(fd, buf, sizeof buf, 0) <= 0) break;
    }
  }
  // Held across the close as well: otherwise Stop could shut down a descriptor number already
  // reused by another connection.
  std::lock_guard lock(mu_);
  open_fds_.erase(fd);
  if (!graceful) {
    linger l{1, 0};  // Close with a reset, as a crashing process does.
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  }
  ::close(fd);
}

// Returns true when the answer went out as intended and the socket may close in order; false makes
// Serve reset the connection.
bool Simulator::ServeRequest(int fd, const std::string& body,
                             std::string_view request_charset) {
  SimulatorOptions o;
  Fault fault = Fault::kNone;
  std::function<void(const Request&)> hook;
  {
    std::lock_guard lock(mu_);
    o = options_;
    hook = on_request_;
    // Queued faults go first and fail_first is not used up meanwhile. The countdown changes
    // options_, not the copy, so it lasts across requests.
    if (!faults_.empty()) {
      fault = faults_.front();
      faults_.pop_front();
    } else if (options_.fail_first > 0) {
      --options_.fail_first;
      fault = options_.fail_mode;
    }
  }
  if (!WaitOrStop(o.request_latency)) return false;
  if (body.empty() && fault == Fault::kNone) {
    // What the gateway says to a browser or a bare probe.
    std::string text = "<RESPONSE>TallyPrime Server is Running</RESPONSE>";
    return SendAll(
        fd, fmt::format("HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\n"
                        "Content-Length: {}\r\nConnection: close\r\n\r\n{}",
                        text.size(), text));
  }
  Result<Request> req = ParseEnvelope(body, request_charset);
  if (o.log_requests) LogRequest(req, fault);
  if (req && hook) hook(*req);
  if (req && fault == Fault::kNone && ShapeFails(*req, o.answers)) {
    fault = Fault::kHttp500;
  }
  // Number of vouchers after which the answer stops; -1 means it is not cut.
  int64_t cut_after = -1;
  // The key pass (only DATE and ALTERID) is light for Tally at any size;
  // only full voucher requests can be too heavy to answer.
  const bool key_pass = req && req->fetch.size() <= 2 && req->Fetches("DATE") &&
                        req->Fetches("ALTERID");
  if (req && IsVoucherRequest(*req) && !key_pass && fault == Fault::kNone) {
    if (std::optional<int> company = RequestCompany(*data_, *req)) {
      if (TooHeavy(*req, *company, o, cut_after)) fault = o.heavy_fault;
    }
  }
  switch (fault) {
    case Fault::kReset:
      return false;
    case Fault::kHang:
      WaitForHangUp(fd);
      return false;
    case Fault::kHttp500: {
      std::string text = "Internal Server Error";
      return SendAll(
          fd, fmt::format("HTTP/1.1 500 Internal Server Error\r\n"
                          "Content-Type: text/plain\r\n"
                          "Content-Length: {}\r\nConnection: close\r\n\r\n{}",
                          text.size(), text));
    }
    case Fault::kCutOff:
      // A cut-off from the queue brings no voucher count. Zero stops before the first voucher,
      // after the HTTP head has gone out.
      if (cut_after < 0) cut_after = 0;
      break;
    case Fault::kCutOffUnframed:
    case Fault::kNone:
      break;
  }
  std::string charset =
      o.answers.encoding == Encoding::kLatin1 ? "ISO-8859-1" : "UTF-8";
  // With neither a length nor chunks, the close itself marks the end of the body. Half the answer
  // followed by an orderly close therefore looks complete at the HTTP level, and the client has to
  // notice from the XML.
  if (fault == Fault::kCutOffUnframed) {
    std::string whole;
    XmlOut buffered(
        [&](std::string_view s) {
          whole.append(s);
          return true;
        },
        o.answers);
    WriteAnswer(*data_, req ? *req : Request{}, o.answers, buffered);
    return SendAll(fd, fmt::format("HTTP/1.1 200 OK\r\n"
                                   "Content-Type: text/xml; charset={}\r\n"
                                   "Connection: close\r\n\r\n",
                                   charset)) &&
           SendAll(fd, std::string_view(whole).substr(0, whole.size() / 2));
  }
  if (!SendAll(fd, fmt::format("HTTP/1.1 200 OK\r\n"
                               "Content-Type: text/xml; charset={}\r\n"
                               "Transfer-Encoding: chunked\r\n"
                               "Connection: close\r\n\r\n",
                               charset))) {
    return false;
  }
  // Writes one chunk: 26 bytes go out under the size line "1a". A piece must not be empty, as size
  // 0 marks the end of the body.
  auto chunk = [fd](std::string_view piece) {
    return SendAll(fd, fmt::format("{:x}\r\n", piece.size())) &&
           SendAll(fd, piece) && SendAll(fd, "\r\n");
  };
  if (fault == Fault::kCutOff && !(req && IsVoucherRequest(*req))) {
    // Answers other than vouchers are small: write the first half of one.
    std::string whole;
    XmlOut buffered(
        [&](std::string_view s) {
          whole.append(s);
          return true;
        },
        o.answers);
    WriteAnswer(*data_, req ? *req : Request{}, o.answers, buffered);
    chunk(std::string_view(whole).substr(0, whole.size() / 2));
    return false;
  }
  XmlOut out(chunk, o.answers);
  // An envelope that could not be parsed is answered as a default Request.
  if (!req) {
    Request unknown;
    WriteAnswer(*data_, unknown, o.answers, out);
    return out.ok() && SendAll(fd, "0\r\n\r\n");
  }
  std::chrono::nanoseconds owed{0};
  // Runs before each voucher; returning false ends the answer there. Latency is saved up to 2 ms
  // per sleep, since shorter sleeps are imprecise: at 100 microseconds a voucher it pauses once in
  // 20. Flushing first lets the client see what is already written.
  auto before_voucher = [&](int64_t written) {
    if (cut_after >= 0 && written >= cut_after) return false;
    owed += o.voucher_latency;
    if (owed >= std::chrono::milliseconds(2)) {
      if (!out.Flush() || !WaitOrStop(owed)) return false;
      owed = std::chrono::nanoseconds(0);
    }
    return true;
  };
  bool whole = WriteAnswer(*data_, *req, o.answers, out, before_voucher);
  // An answer with a cut set is broken off even if it ended before reaching the cut. Without the
  // zero chunk the client can tell that it is incomplete.
  if (!whole || cut_after >= 0) {
    out.Flush();
    return false;  // Reset part-way.
  }
  return SendAll(fd, "0\r\n\r\n");
}

// Decides whether a voucher request breaks and, if so, sets cut_after to the number of vouchers to
// write first. The count limit is tried before the byte limit, and a poisoned voucher breaks the
// answer even within both.
bool Simulator::TooHeavy(const Request& req, int company,
                         const SimulatorOptions& o, int64_t& cut_after) {
  // Without limits or poisoned vouchers the selection need not be counted at all.
  if (o.heavy_above <= 0 && o.heavy_bytes_above <= 0) {
    std::lock_guard lock(mu_);
    if (poisoned_.empty()) return false;
  }
  VoucherSelection sel = SelectVouchers(*data_, req, company, o.answers);
  // Tally breaks when it reaches a poisoned voucher: what comes before it
  // is written.
  std::optional<int64_t> poison_at;
  // Copied so that the walks below run without holding mu_.
  std::vector<std::pair<int, std::string>> poisoned;
  {
    std::lock_guard lock(mu_);
    poisoned.assign(poisoned_.begin(), poisoned_.end());
  }
  for (const auto& [c, guid] : poisoned) {
    if (c != company) continue;
    // Counts the selected vouchers ahead of the poisoned one and stops there. If it is not found,
    // it lies outside the selection and has no effect.
    int64_t before = 0;
    bool found = false;
    data_->ForEachVoucherHead(c, sel.from, sel.to, sel.lo, sel.hi,
                              [&](const VoucherHead& h) {
                                found = h.guid == guid;
                                if (!found) ++before;
                                return !found;
                              });
    if (found) poison_at = std::min(poison_at.value_or(before), before);
  }
  auto cut = [&](int64_t at) {
    // Whichever comes first wins: a cut at 75 with a poisoned voucher after 30 becomes 30.
    cut_after = std::min(at, poison_at.value_or(at));
    return true;
  };
  // A cut-off answer stops half-way (and within the limit).
  if (o.heavy_above > 0 && sel.count > o.heavy_above) {
    // With a limit of 100, 150 vouchers stop at 75 and 500 stop at 100.
    return cut(std::min(sel.count / 2, o.heavy_above));
  }
  if (o.heavy_bytes_above > 0) {
    // Measure the answer by writing it to nowhere.
    uint64_t bytes = 0;
    XmlOut counter(
        [&](std::string_view s) {
          bytes += s.size();
          return true;
        },
        o.answers);
    WriteAnswer(*data_, req, o.answers, counter);
    if (bytes > static_cast<uint64_t>(o.heavy_bytes_above)) {
      return cut(sel.count / 2);
    }
  }
  if (poison_at) return cut(*poison_at);
  return false;
}

void Simulator::PoisonVoucher(int company, std::string guid) {
  std::lock_guard lock(mu_);
  poisoned_.emplace(company, std::move(guid));
}

void Simulator::RepairVoucher(int company, std::string_view guid) {
  std::lock_guard lock(mu_);
  poisoned_.erase({company, std::string(guid)});
}

void Simulator::SetReports(const ReportOptions& reports) {
  std::lock_guard lock(mu_);
  options_.answers.reports = reports;
}

void Simulator::QueueFaults(const std::vector<Fault>& faults) {
  std::lock_guard lock(mu_);
  faults_.insert(faults_.end(), faults.begin(), faults.end());
}

// Blocks until the accept thread has closed the socket, or returns at once if there is none. It
// must not be called from the accept thread, which would wait for itself.
void Simulator::StopListening() {
  std::unique_lock lock(mu_);
  if (listen_fd_ < 0 || stopping_) return;
  close_requested_ = true;
  // The accept thread is usually in poll(), where a condition variable cannot reach it.
  [[maybe_unused]] ssize_t n = ::write(wake_[1], "x", 1);
  // Returns once the port refuses connections.
  cv_.wait(lock, [&] { return listen_fd_ < 0 || stopping_; });
}

Status Simulator::ResumeListening() {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return Errorf("the simulator is stopped");
    if (listen_fd_ >= 0) return OkStatus();
    if (Status st = OpenListener(); !st) return st;
  }
  // Wakes the accept loop, which waits on cv_ while there is no listener.
  cv_.notify_all();
  return OkStatus();
}

// Closes the port and leaves a timer thread to open it again after d. An earlier timer is joined
// first, so a call during a refusal waits for that one to end. The join is done without mu_, which
// the old timer needs for reopening.
void Simulator::RefuseFor(std::chrono::milliseconds d) {
  std::thread previous;
  {
    std::lock_guard lock(mu_);
    previous = std::move(refuse_timer_);
  }
  if (previous.joinable()) previous.join();
  StopListening();
  std::lock_guard lock(mu_);
  refuse_timer_ = std::thread([this, d] {
    // A stop ends the wait early, and the port then stays closed.
    if (!WaitOrStop(d)) return;
    if (Status st = ResumeListening(); !st) {
      Logf("tally-sim: could not listen again: {}", st.error().text());
    }
  });
}

// The hook runs on the connection's thread, after parsing and before the answer, without mu_ held.
// Requests on several connections may call it at the same time.
void Simulator::OnRequest(std::function<void(const Request&)> hook) {
  std::lock_guard lock(mu_);
  on_request_ = std::move(hook);
}

void Simulator::SetNoCompanyOpen(bool closed) {
  std::lock_guard lock(mu_);
  options_.answers.no_company_open = closed;
}

void Simulator::SetEncoding(Encoding e) {
  std::lock_guard lock(mu_);
  options_.answers.encoding = e;
}

void Simulator::SetAnswerDetail(AnswerDetail detail) {
  std::lock_guard lock(mu_);
  options_.answers.detail = detail;
}

void Simulator::SetNoise(int every) {
  std::lock_guard lock(mu_);
  options_.answers.noise_every = every;
}

// A limit of zero or less is off. The fault also applies to answers broken by a poisoned voucher.
void Simulator::SetHeavy(int64_t above, Fault fault, int64_t bytes_above) {
  std::lock_guard lock(mu_);
  options_.heavy_above = above;
  options_.heavy_bytes_above = bytes_above;
  options_.heavy_fault = fault;
}

void Simulator::SetLatency(std::chrono::milliseconds per_request,
                           std::chrono::microseconds per_voucher) {
  std::lock_guard lock(mu_);
  options_.request_latency = per_request;
  options_.voucher_latency = per_voucher;
}

// Counts accepted connections, including those that were refused or sent no complete request.
int64_t Simulator::connections() const {
  std::lock_guard lock(mu_);
  return connections_;
}

int64_t Simulator::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

// Returns copies, oldest first, of at most the last kMaxBodies bodies.
std::vector<std::string> Simulator::request_bodies() const {
  std::lock_guard lock(mu_);
  return {bodies_.begin(), bodies_.end()};
}

}  // namespace korvane::tally_sim
