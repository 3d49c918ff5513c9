// korvane-tally-sim: runs the Tally gateway simulator until interrupted.
#include <fmt/format.h>
#include <signal.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "core/log.h"
#include "core/timeutil.h"
#include "simulator.h"

namespace {

using korvane::tally_sim::Encoding;
using korvane::tally_sim::Fault;
using korvane::tally_sim::SimulatorOptions;

constexpr std::string_view kHelp = R"(Usage: korvane-tally-sim [options]

Serves a simulated Tally XML gateway over HTTP, with generated books, until
interrupted (Ctrl-C). Point the connector, or "korvane-tally send", at it.

Where it listens:
  --host HOST               address to listen on (default 127.0.0.1)
  --port N                  port; 0 picks a free one (default 9000)

The books (the same options and seed always give the same books):
  --companies N             companies open in the gateway (default 1)
  --ledgers N               customer and supplier ledgers per company, besides
                            the usual cash, bank, sales, purchase, tax and
                            expense ledgers (default 40)
  --stock-items N           stock items per company (default 20)
  --vouchers-per-day N      vouchers on each day (default 10)
  --days N                  days of vouchers (default 30)
  --first-day YYYY-MM-DD    first day of the books (default 2024-04-01)
  --empty-day-every N       every N-th day has no vouchers (default 0: none)
  --seed N                  seed of the generated books (default 1)

How answers look:
  --encoding utf-8|iso-8859-1
                            encoding of the answers (default utf-8); in
                            ISO-8859-1 other characters become references
  --noise N                 every N-th free text carries a stray control
                            character, a reference to a character XML forbids
                            (like &#4;) or a bare "&" (default 0: none)
  --no-empty-range-quirk    answer a voucher range without vouchers with
                            nothing; by default it is answered with every
                            voucher of the books, as Tally does
  --broad-days N            answer voucher ranges N days wider on each side

How the gateway misbehaves:
  --latency DURATION        pause before every answer (e.g. 250ms, 2s)
  --voucher-latency DURATION
                            time spent per voucher written (e.g. 200us)
  --heavy-above N           a voucher request whose answer would hold more
                            than N vouchers is too heavy (default 0: no limit)
  --heavy-bytes-above N     the same by the answer's size in bytes
  --heavy-mode hang|cut-off what a too heavy request gets: no answer until the
                            client gives up, or an answer cut off part-way by
                            a dropped connection (default hang)
  --fail-first N            the first N requests fail (default 0)
  --fail-mode 500|reset|cut-off|cut-off-unframed|hang
                            how they fail: HTTP 500, the connection reset
                            before any answer, an answer cut off part-way, an
                            answer without a length whose connection closes
                            half-way, or no answer at all (default 500)
  --refuse-first DURATION   refuse connections for this long after start, as
                            when Tally is still starting

Reports and the licence (each MODE is answer, refuse, empty, fail or
fail-payable: the rows; a LINEERROR; no rows with STATUS 1; HTTP 500;
Bills Payable alone fails with HTTP 500):
  --bills-by-name MODE      the Bills Receivable/Payable reports asked by name
  --bills-collection MODE   the Bills collection
  --bills-by-id MODE        the Bills Receivable/Payable reports asked by id
  --pnl-by-name MODE        the Profit and Loss report asked by name
  --pnl-by-id MODE          the Profit and Loss report asked by id
  --licence licensed|zero-serial|function-refused|unlicensed
                            what $$LicenseInfo gives (default licensed);
                            zero-serial: the function gives 000000000 and the
                            company collection's computed value the serial
  --serial TEXT             the serial number (default 712345678)
  --account-id TEXT         the account (default accounts.owner@example.in)

Other:
  --quiet                   do not log each request
  --help                    show this text
)";

volatile sig_atomic_t g_stop = 0;
void OnSignal(int) { g_stop = 1; }

[[noreturn]] void Usage(const std::string& problem) {
  std::fprintf(
      stderr,
      "korvane-tally-sim: %s\nRun korvane-tally-sim --help for the options.\n",
      problem.c_str());
  std::exit(2);
}

int64_t Int(std::string_view flag, std::string_view v, int64_t min) {
  int64_t n = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || p != v.data() + v.size() || n < min) {
    Usage(fmt::format("{} wants a whole number of at least {}, not \"{}\"",
                      flag, min, v));
  }
  return n;
}

// Durations such as 500ms, 2s, 1m30s or 200us.
std::chrono::microseconds Duration(std::string_view flag, std::string_view v) {
  std::chrono::microseconds total{0};
  std::string_view rest = v;
  while (!rest.empty()) {
    double n = 0;
    auto [p, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), n);
    if (ec != std::errc()) break;
    rest.remove_prefix(static_cast<size_t>(p - rest.data()));
    double scale = 0;
    for (auto [unit, us] : {std::pair{"us", 1.0},
                            {"ms", 1e3},
                            {"s", 1e6},
                            {"m", 6e7},
                            {"h", 3.6e9}}) {
      std::string_view u(unit);
      if (rest.substr(0, u.size()) == u) {
        scale = us;
        rest.remove_prefix(u.size());
        break;
      }
    }
    if (scale == 0) break;
    total += std::chrono::microseconds(static_cast<int64_t>(n * scale));
    if (rest.empty()) return total;
  }
  Usage(fmt::format("{} wants a duration such as 500ms or 2s, not \"{}\"", flag,
                    v));
}

korvane::tally_sim::ShapeMode Shape(std::string_view flag, std::string_view v) {
  using korvane::tally_sim::ShapeMode;
  if (v == "answer") return ShapeMode::kAnswer;
  if (v == "refuse") return ShapeMode::kRefuse;
  if (v == "empty") return ShapeMode::kEmpty;
  if (v == "fail") return ShapeMode::kFail;
  if (v == "fail-payable") return ShapeMode::kFailPayable;
  Usage(fmt::format("{} does not know \"{}\"", flag, v));
}

Fault FaultMode(std::string_view flag, std::string_view v) {
  if (v == "500") return Fault::kHttp500;
  if (v == "reset") return Fault::kReset;
  if (v == "cut-off") return Fault::kCutOff;
  if (v == "cut-off-unframed") return Fault::kCutOffUnframed;
  if (v == "hang") return Fault::kHang;
  Usage(fmt::format("{} does not know \"{}\"", flag, v));
}

SimulatorOptions ParseArgs(const std::vector<std::string_view>& args) {
  SimulatorOptions o;
  o.port = 9000;
  o.log_requests = true;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view flag = args[i];
    if (flag.substr(0, 2) == "--" && flag.find('=') != std::string_view::npos) {
      Usage(fmt::format("write options as \"--name value\", not \"{}\"", flag));
    }
    if (flag == "--help" || flag == "-h") {
      std::fwrite(kHelp.data(), 1, kHelp.size(), stdout);
      std::exit(0);
    }
    if (flag == "--no-empty-range-quirk") {
      o.answers.empty_range_quirk = false;
      continue;
    }
    if (flag == "--quiet") {
      o.log_requests = false;
      continue;
    }
    if (i + 1 >= args.size())
      Usage(fmt::format("unknown option or missing value: {}", flag));
    std::string_view v = args[++i];
    if (flag == "--host") {
      o.host = std::string(v);
    } else if (flag == "--port") {
      o.port = static_cast<int>(Int(flag, v, 0));
    } else if (flag == "--companies") {
      o.data.companies = static_cast<int>(Int(flag, v, 1));
    } else if (flag == "--ledgers") {
      o.data.ledgers = static_cast<int>(Int(flag, v, 0));
    } else if (flag == "--stock-items") {
      o.data.stock_items = static_cast<int>(Int(flag, v, 0));
    } else if (flag == "--vouchers-per-day") {
      o.data.vouchers_per_day = static_cast<int>(Int(flag, v, 0));
    } else if (flag == "--days") {
      o.data.days = static_cast<int>(Int(flag, v, 1));
    } else if (flag == "--first-day") {
      auto d = korvane::ParseISODate(v);
      if (!d) Usage(fmt::format("--first-day wants YYYY-MM-DD, not \"{}\"", v));
      o.data.first_day = *d;
    } else if (flag == "--empty-day-every") {
      o.data.empty_day_every = static_cast<int>(Int(flag, v, 0));
    } else if (flag == "--seed") {
      o.data.seed = static_cast<uint64_t>(Int(flag, v, 0));
    } else if (flag == "--encoding") {
      if (v == "utf-8" || v == "UTF-8") {
        o.answers.encoding = Encoding::kUtf8;
      } else if (v == "iso-8859-1" || v == "ISO-8859-1") {
        o.answers.encoding = Encoding::kLatin1;
      } else {
        Usage(fmt::format("--encoding is utf-8 or iso-8859-1, not \"{}\"", v));
      }
    } else if (flag == "--noise") {
      o.answers.noise_every = static_cast<int>(Int(flag, v, 0));
    } else if (flag == "--broad-days") {
      o.answers.broad_days = static_cast<int>(Int(flag, v, 0));
    } else if (flag == "--latency") {
      o.request_latency = std::chrono::duration_cast<std::chrono::milliseconds>(
          Duration(flag, v));
    } else if (flag == "--voucher-latency") {
      o.voucher_latency = Duration(flag, v);
    } else if (flag == "--heavy-above") {
      o.heavy_above = Int(flag, v, 0);
    } else if (flag == "--heavy-mode") {
      o.heavy_fault = FaultMode(flag, v);
      if (o.heavy_fault != Fault::kHang && o.heavy_fault != Fault::kCutOff) {
        Usage("--heavy-mode is hang or cut-off");
      }
    } else if (flag == "--fail-first") {
      o.fail_first = static_cast<int>(Int(flag, v, 0));
    } else if (flag == "--fail-mode") {
      o.fail_mode = FaultMode(flag, v);
    } else if (flag == "--refuse-first") {
      o.refuse_first = std::chrono::duration_cast<std::chrono::milliseconds>(
          Duration(flag, v));
    } else if (flag == "--heavy-bytes-above") {
      o.heavy_bytes_above = Int(flag, v, 0);
    } else if (flag == "--bills-by-name") {
      o.answers.reports.bills_by_name = Shape(flag, v);
    } else if (flag == "--bills-collection") {
      o.answers.reports.bills_collection = Shape(flag, v);
    } else if (flag == "--bills-by-id") {
      o.answers.reports.bills_by_id = Shape(flag, v);
    } else if (flag == "--pnl-by-name") {
      o.answers.reports.pnl_by_name = Shape(flag, v);
    } else if (flag == "--pnl-by-id") {
      o.answers.reports.pnl_by_id = Shape(flag, v);
    } else if (flag == "--licence") {
      using korvane::tally_sim::LicenceMode;
      if (v == "licensed") {
        o.answers.reports.licence = LicenceMode::kLicensed;
      } else if (v == "zero-serial") {
        o.answers.reports.licence = LicenceMode::kZeroSerial;
      } else if (v == "function-refused") {
        o.answers.reports.licence = LicenceMode::kFunctionRefused;
      } else if (v == "unlicensed") {
        o.answers.reports.licence = LicenceMode::kUnlicensed;
      } else {
        Usage(fmt::format("--licence does not know \"{}\"", v));
      }
    } else if (flag == "--serial") {
      o.answers.reports.serial = std::string(v);
    } else if (flag == "--account-id") {
      o.answers.reports.account_id = std::string(v);
    } else {
      Usage(fmt::format("unknown option: {}", flag));
    }
  }
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + 1, argv + argc);
  SimulatorOptions options = ParseArgs(args);
  korvane::tally_sim::Simulator sim(options);
  if (korvane::Status st = sim.Start(); !st) {
    std::fprintf(stderr, "korvane-tally-sim: %s\n", st.error().text().c_str());
    return 1;
  }
  int64_t vouchers = 0;
  for (size_t c = 0; c < sim.data().Companies().size(); ++c) {
    if (auto span = sim.data().VoucherDateSpan(static_cast<int>(c))) {
      vouchers += sim.data().CountVouchers(static_cast<int>(c), span->first,
                                           span->second, 0, 0);
    }
  }
  korvane::Logf("tally-sim: serving {} compan{} ({} vouchers in all) on {}:{}",
                sim.data().Companies().size(),
                sim.data().Companies().size() == 1 ? "y" : "ies", vouchers,
                options.host, sim.port());
  for (const auto& c : sim.data().Companies()) {
    korvane::Logf("tally-sim:   {} (books from {})", c.name,
                  korvane::FormatISODate(c.books_from));
  }
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  while (!g_stop) pause();
  korvane::Logf("tally-sim: stopping");
  sim.Stop();
  return 0;
}
