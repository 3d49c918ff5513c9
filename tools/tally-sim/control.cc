/*
 * Applies random events at a steady rate on one thread and serves a JSON API over HTTP on threads
 * of its own, both working on the same Events object. A request body is parsed, turned into an
 * Event or into a rate and mix, and handed to Events or Activity, and the reply is built from what
 * they return. The activity's rate, mix and stop flag share one mutex, and a condition variable
 * wakes its thread when they change. The server keeps references to the simulator, the events and
 * the activity, so these must outlive it.
 */
#include "control.h"

#include <httplib.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>
#include <utility>

#include "common/books_summary.h"
#include "core/gofmt.h"
#include "core/log.h"
#include "core/timeutil.h"
#include "summary.h"

namespace korvane::tally_sim {
namespace {

using Json = nlohmann::json;

Json ToJson(const Applied& a) {
  return Json{
      {"seq", a.seq},          {"event", a.kind},
      {"company", a.company},  {"guid", a.guid},
      {"name", a.name},        {"date", a.date ? FormatISODate(*a.date) : ""},
      {"alterId", a.alter_id}, {"detail", a.detail}};
}

std::string Text(const Json& v) {
  return v.is_string() ? v.get<std::string>() : "";
}

// Keys that are missing or hold something other than a string come out of Text() as empty strings,
// since value() with a Json default does not throw on another type. The company may be an index,
// passed on as given, or an exact name.
Result<Event> EventOf(const Json& j, const DataSet& data) {
  if (!j.is_object()) return Error("an event must be a JSON object");
  Event e;
  e.kind = Text(j.value("event", Json()));
  if (!IsEventKind(e.kind)) return Errorf("no event kind {}", Quote(e.kind));
  if (auto c = j.find("company"); c != j.end()) {
    if (c->is_number_integer()) {
      e.company = c->get<int>();
    } else if (std::optional<int> i = data.FindCompany(Text(*c))) {
      e.company = *i;
    } else {
      return Errorf("no company {}", c->dump());
    }
  }
  e.guid = Text(j.value("guid", Json()));
  e.name = Text(j.value("name", Json()));
  e.to = Text(j.value("to", Json()));
  if (std::string d = Text(j.value("date", Json())); !d.empty()) {
    Result<Date> date = ParseISODate(d);
    if (!date) return Errorf("date {} is not YYYY-MM-DD", Quote(d));
    e.date = *date;
  }
  // A count that is missing or not an integer is no error; the Event keeps its default.
  if (auto n = j.find("count"); n != j.end() && n->is_number_integer()) {
    e.count = n->get<int>();
  }
  return e;
}

void Reply(httplib::Response& res, int status, const Json& body) {
  res.status = status;
  res.set_content(body.dump(2) + "\n", "application/json");
}

}  // namespace

// ---------------------------------------------------------------------------
// Activity.

struct Activity::State {
  State(Events& e, bool l) : events(e), log(l) {}
  Events& events;
  bool log;
  std::mutex mu;
  std::condition_variable cv;
  int per_minute = 0;     // Guarded by mu.
  EventMix mix;           // Guarded by mu.
  bool stopping = false;  // Guarded by mu.
  std::thread thread;

  void Loop() {
    std::unique_lock lock(mu);
    while (!stopping) {
      if (per_minute <= 0) {
        cv.wait(lock);
        continue;
      }
      // 120 events a minute give 60,000,000 / 120 = 500,000 microseconds, half a second. The rate
      // is above zero here, so the division is defined.
      auto pause = std::chrono::microseconds(60'000'000 / per_minute);
      // An event follows only a pause that ran its full length. After a notify or a spurious
      // wake-up the loop reads the stop flag and the rate afresh and starts the pause over.
      if (cv.wait_for(lock, pause) == std::cv_status::no_timeout) continue;
      EventMix m = mix;
      // The event is applied and logged without the mutex, so Set() and per_minute() need not wait
      // for it. That is why the mix was copied first.
      lock.unlock();
      Result<Applied> done = events.ApplyRandom(m);
      if (log && done) {
        Logf("tally-sim: event {} {} in company {} {}{}", done->seq, done->kind,
             done->company, done->guid.empty() ? done->name : done->guid,
             done->detail.empty() ? "" : " (" + done->detail + ")");
      } else if (log) {
        Logf("tally-sim: random event not applied: {}", done.error().text());
      }
      lock.lock();
    }
  }
};

Activity::Activity(Events& events, bool log)
    : state_(std::make_shared<State>(events, log)) {
  // The thread holds its own reference to the State, but that does not keep `events` alive, which
  // has to outlive the Activity.
  state_->thread = std::thread([s = state_] { s->Loop(); });
}

Activity::~Activity() {
  {
    // Setting the flag under the mutex keeps the thread from testing it, missing the notify and
    // then going to sleep for good.
    std::lock_guard lock(state_->mu);
    state_->stopping = true;
  }
  state_->cv.notify_all();
  state_->thread.join();
}

void Activity::Set(int per_minute, EventMix mix) {
  {
    std::lock_guard lock(state_->mu);
    // A negative rate becomes 0, which parks the thread in wait() until the next Set() or the
    // destructor.
    state_->per_minute = std::max(per_minute, 0);
    state_->mix = std::move(mix);
  }
  state_->cv.notify_all();
}

int Activity::per_minute() const {
  std::lock_guard lock(state_->mu);
  return state_->per_minute;
}

// ---------------------------------------------------------------------------
// The server.

struct ControlServer::Impl {
  Simulator& sim;
  Events& events;
  Activity& activity;
  httplib::Server http;
  std::thread thread;
  int port = 0;

  void Routes();
  void PostEvents(const httplib::Request& req, httplib::Response& res);
  void PostActivity(const httplib::Request& req, httplib::Response& res);
  void GetSummary(const httplib::Request& req, httplib::Response& res);
  void GetCompanies(httplib::Response& res);
};

void ControlServer::Impl::PostEvents(const httplib::Request& req,
                                     httplib::Response& res) {
  // With exceptions turned off, bad JSON comes back as a discarded value and not as a throw.
  Json body = Json::parse(req.body, nullptr, false);
  if (body.is_discarded()) {
    Reply(res, 400, {{"error", "the body is not JSON"}});
    return;
  }
  // A single event becomes a list of one, so the loop below serves both forms. An empty list is
  // answered with 200 and nothing applied.
  if (!body.is_array()) body = Json::array({body});
  Json applied = Json::array();
  for (const Json& j : body) {
    // Each event is converted just before it is applied, so a company name is looked up in the
    // books as the earlier events of the list left them.
    Result<Event> e = EventOf(j, sim.data());
    Result<Applied> done = e ? events.Apply(*e) : Result<Applied>(e.error());
    if (!done) {
      Reply(res, 400, {{"error", done.error().text()}, {"applied", applied}});
      return;
    }
    applied.push_back(ToJson(*done));
  }
  Reply(res, 200, {{"applied", applied}});
}

void ControlServer::Impl::PostActivity(const httplib::Request& req,
                                       httplib::Response& res) {
  Json body = Json::parse(req.body, nullptr, false);
  // A body that failed to parse is not an object either, so this test covers it together with
  // lists and a missing or fractional perMinute.
  if (!body.is_object() ||
      !body.value("perMinute", Json()).is_number_integer()) {
    Reply(res, 400, {{"error", "expected {\"perMinute\": N}"}});
    return;
  }
  EventMix mix = DefaultMix();
  if (std::string m = Text(body.value("mix", Json())); !m.empty()) {
    Result<EventMix> parsed = ParseMix(m);
    if (!parsed) {
      Reply(res, 400, {{"error", parsed.error().text()}});
      return;
    }
    mix = *parsed;
  }
  // Reached only once the mix has parsed, so a refused request leaves the running activity as it
  // was. The reply reads the rate back: -5 is answered as 0.
  activity.Set(body["perMinute"].get<int>(), std::move(mix));
  Reply(res, 200, {{"perMinute", activity.per_minute()}});
}

void ControlServer::Impl::GetSummary(const httplib::Request& req,
                                     httplib::Response& res) {
  Result<Date> from = ParseISODate(req.get_param_value("from"));
  Result<Date> to = ParseISODate(req.get_param_value("to"));
  // The dates are compared only when both have parsed. The same day twice is a valid span of one
  // day.
  if (!from || !to || *to < *from) {
    Reply(res, 400, {{"error", "from and to must be YYYY-MM-DD, from first"}});
    return;
  }
  res.set_content(
      tools::WriteBooksSummary(SummarizeBooks(sim.data(), *from, *to)),
      "application/json");
}

void ControlServer::Impl::GetCompanies(httplib::Response& res) {
  Json list = Json::array();
  for (const CompanyInfo& c : sim.data().Companies()) {
    list.push_back({{"name", c.name},
                    {"guid", c.guid},
                    {"booksFrom", FormatISODate(c.books_from)},
                    {"lastAlterId", c.last_alter_id},
                    {"lastVoucherAlterId", c.last_voucher_alter_id},
                    {"lastMasterAlterId", c.last_master_alter_id}});
  }
  Reply(res, 200, {{"companies", list}});
}

void ControlServer::Impl::Routes() {
  http.Post("/events",
            [this](const httplib::Request& req, httplib::Response& res) {
              PostEvents(req, res);
            });
  http.Get("/events", [this](const httplib::Request&, httplib::Response& res) {
    Json list = Json::array();
    for (const Applied& a : events.applied()) list.push_back(ToJson(a));
    Reply(res, 200, {{"events", list}});
  });
  http.Post("/activity",
            [this](const httplib::Request& req, httplib::Response& res) {
              PostActivity(req, res);
            });
  http.Get("/summary",
           [this](const httplib::Request& req, httplib::Response& res) {
             GetSummary(req, res);
           });
  http.Get("/companies", [this](const httplib::Request&,
                                httplib::Response& res) { GetCompanies(res); });
  http.Get("/stats", [this](const httplib::Request&, httplib::Response& res) {
    Reply(res, 200,
          {{"requests", sim.requests()},
           {"connections", sim.connections()},
           {"events", events.applied().size()},
           {"perMinute", activity.per_minute()}});
  });
}

ControlServer::ControlServer(Simulator& sim, Events& events, Activity& activity)
    : impl_(new Impl{sim, events, activity, {}, {}, 0}) {}

ControlServer::~ControlServer() { Stop(); }

Status ControlServer::Start(const std::string& host, int port) {
  impl_->Routes();
  // An idle connection that is kept alive holds its worker for about a second at most, so it
  // delays the join in Stop() no longer than that.
  impl_->http.set_keep_alive_timeout(1);
  // No SO_REUSEPORT: a second copy must not share the port.
  impl_->http.set_socket_options([](socket_t sock) {
    // SO_REUSEADDR lets a restarted server bind while old connections on the port are still in
    // TIME_WAIT.
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR,
               reinterpret_cast<const char*>(&yes), sizeof yes);
  });
  // Binding happens on the caller's thread, so a port already taken is returned as an error from
  // here.
  int bound = port == 0 ? impl_->http.bind_to_any_port(host)
                        : (impl_->http.bind_to_port(host, port) ? port : -1);
  if (bound < 0) {
    return Errorf("control API: cannot listen on {}:{}", host, port);
  }
  impl_->port = bound;
  // Set when listen_after_bind() returns. Without it, a listener that ends at once would leave the
  // loop below waiting for is_running() for ever.
  auto ended = std::make_shared<std::atomic<bool>>(false);
  impl_->thread = std::thread([this, ended] {
    impl_->http.listen_after_bind();
    ended->store(true);
  });
  // Stop() before the accept loop runs would be lost, so wait for it.
  while (!impl_->http.is_running()) {
    if (ended->load()) {
      impl_->thread.join();
      return Errorf("control API: cannot serve on {}:{}", host, bound);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return OkStatus();
}

void ControlServer::Stop() {
  impl_->http.stop();
  // The joinable() test allows a second Stop(), as when the destructor follows an explicit call,
  // and a Stop() without any Start().
  if (impl_->thread.joinable()) impl_->thread.join();
}

int ControlServer::port() const { return impl_->port; }

}  // namespace korvane::tally_sim
