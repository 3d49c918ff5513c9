// Sync control (run, re-sync, pause, stop) and the diagnostics: the system
// report, the end of the log, and a live test of Tally's bills reports.
#include <cerrno>
#include <fstream>
#include <memory>

#include "auth/session.h"
#include "config/settings.h"
#include "core/build_config.h"
#include "core/file_util.h"
#include "core/json_read.h"
#include "core/json_writer.h"
#include "core/log.h"
#include "core/strings.h"
#include "core/timeutil.h"
#include "diaglog/diaglog.h"
#include "net/http_client.h"
#include "sync/status.h"
#include "sysinfo/sysinfo.h"
#include "tally/bills.h"
#include "tally/gateway.h"
#include "ui/internal.h"
#include "ui/request.h"
#include "ui/server.h"

namespace korvane::ui {
namespace {

constexpr int64_t kLogTailBytes = 524288;
constexpr size_t kRawAnswerLimit = 40000;
constexpr size_t kBillSamples = 12;

std::string DateText(const Time& t) {
  if (t.IsZero()) return "";
  // Floor, not a cast, picks the day: a time 6 hours before the epoch belongs to day -1, where a
  // cast, rounding toward zero, would make it day 0.
  return FormatISODate(std::chrono::floor<std::chrono::days>(t.ToSysTime()));
}

std::string CutRaw(const std::string& raw) {
  // The limit is in bytes and applies to the raw text alone: 40000 bytes pass whole, 40001 are cut
  // to 40000 and the notice is added on top.
  if (raw.size() <= kRawAnswerLimit) return raw;
  return raw.substr(0, kRawAnswerLimit) + "\n… (truncated)";
}

void WriteBillSample(JsonWriter& w, const std::vector<tally::Bill>& bills) {
  w.BeginArray();
  for (size_t i = 0; i < bills.size() && i < kBillSamples; ++i) {
    const tally::Bill& b = bills[i];
    w.BeginObject();
    w.Field("ledgerName", b.LedgerName);
    w.Field("billRef", b.BillRef);
    w.Field("pending", b.Pending);
    w.Field("billDate", DateText(b.BillDate));
    w.Field("dueDate", b.DueDate ? DateText(*b.DueDate) : std::string());
    w.EndObject();
  }
  w.EndArray();
}

// Whether the cloud answers at all: any status counts as connected.
std::pair<bool, std::string> probeBackend(const Context& ctx,
                                          std::string_view base,
                                          std::chrono::milliseconds limit) {
  std::string url(TrimSpace(base));
  if (url.empty()) return {false, "no server configured"};
  while (!url.empty() && url.back() == '/') url.pop_back();
  url += "/health";
  if (!url.starts_with("http://") && !url.starts_with("https://")) {
    return {false, "bad server address"};
  }
  net::ClientOptions options = net::DefaultTransportOptions();
  // The limit works beside the caller's context: whichever runs out first ends the probe. The
  // client is dropped after one request, so a kept connection would serve nothing.
  options.overall_timeout = limit;
  options.keep_alive = false;
  std::unique_ptr<net::HttpClient> http = net::NewHttpClient(options);
  net::Request request;
  request.url = url;
  Result<net::Response> answer = http->Do(ctx, request);
  if (!answer) {
    return {false, Is(answer.error(), net::kBadURL) ? "bad server address"
                                                    : "not reachable"};
  }
  return {true, "connected"};
}

}  // namespace

Reply Server::handleRunNow(const Request& req) {
  if (req.method != "POST") return methodNotAllowed();
  if (!signedIn())
    return jsonError(401, "You are signed out. Sign in to sync.");
  const std::string company(TrimSpace(req.Query("company")));
  if (!company.empty()) {
    // A missing per-company hook gets 501 instead of falling back to RunNow, which is not told
    // which company was asked for.
    if (!d_.RunNowCompany) {
      return jsonError(501, "per-company sync is not available in this build");
    }
    // The hook's outcome is not looked at, so "triggered" says that the run was asked for, not
    // that it succeeded or ended.
    d_.RunNowCompany(company);
    return writeJSON(200, [&](JsonWriter& w) {
      w.Field("triggered", true);
      w.Field("company", company);
    });
  }
  if (d_.RunNow) d_.RunNow();
  return writeJSON(200, [](JsonWriter& w) { w.Field("triggered", true); });
}

Reply Server::handleResyncNow(const Request& req) {
  if (req.method != "POST") return methodNotAllowed();
  if (!signedIn())
    return jsonError(401, "You are signed out. Sign in to sync.");
  const std::string company(TrimSpace(req.Query("company")));
  if (!company.empty()) {
    if (!d_.ResyncCompany) {
      return jsonError(501,
                       "per-company re-sync is not available in this build");
    }
    d_.ResyncCompany(company);
    return writeJSON(200, [&](JsonWriter& w) {
      w.Field("triggered", true);
      w.Field("company", company);
      w.Field("full", true);
    });
  }
  if (d_.ResyncNow) d_.ResyncNow();
  return writeJSON(200, [](JsonWriter& w) {
    w.Field("triggered", true);
    w.Field("full", true);
  });
}

Reply Server::handleSyncPause(const Request& req) {
  if (req.method != "POST") return methodNotAllowed();
  bool paused = false;
  Status decoded = decodeBody(req.body, "ui.pauseBody", [&](ObjectReader& r) {
    r.Read("paused", paused);
  });
  if (!decoded)
    return jsonError(400, "invalid JSON: " + decoded.error().text());
  // The setting is saved first: if that fails, the handler returns before the shown status or a
  // running sync is touched, so neither gets ahead of what is stored.
  if (d_.Settings) {
    Status saved = d_.Settings->Update([&](config::Settings& s) {
      s.SyncPaused = paused;
      return OkStatus();
    });
    if (!saved) return jsonError(500, saved.error().text());
  }
  if (d_.Status) d_.Status->SetPaused(paused);
  // The order of the tests matters: StopSync is called only when pausing, so a resume leaves a
  // running sync alone and answers stoppedInFlight false.
  const bool stopped = paused && d_.StopSync && d_.StopSync();
  return writeJSON(200, [&](JsonWriter& w) {
    w.Field("paused", paused);
    w.Field("stoppedInFlight", stopped);
  });
}

// Asks for no sign-in, unlike run and re-sync, so a sync can still be stopped when signed out.
Reply Server::handleSyncStop(const Request& req) {
  if (req.method != "POST") return methodNotAllowed();
  const std::string company(TrimSpace(req.Query("company")));
  if (!company.empty()) {
    if (!d_.StopSyncCompany) {
      return jsonError(501, "per-company stop is not available in this build");
    }
    auto [stopped, running] = d_.StopSyncCompany(company);
    return writeJSON(200, [&](JsonWriter& w) {
      w.Field("stopped", stopped);
      w.Field("company", company);
      w.Field("running", running);
    });
  }
  const bool stopped = d_.StopSync && d_.StopSync();
  return writeJSON(200, [&](JsonWriter& w) { w.Field("stopped", stopped); });
}

Reply Server::handleSystem(const Request& req) {
  // One copy serves the whole report, so the Tally address and the server address come from the
  // same settings even if others are saved meanwhile.
  const config::Settings settings =
      d_.Settings ? d_.Settings->Current() : config::Settings::Defaults();
  const std::filesystem::path config_path =
      d_.Settings ? d_.Settings->Path() : std::filesystem::path();
  const sysinfo::Info info = sysinfo::collect(config_path.parent_path());
  std::vector<sysinfo::Requirement> rows = sysinfo::Requirements(info);

  // Shared by the Tally test, the licence and the cloud probe: if the first two take 5 seconds,
  // the probe has at most 7 left, or options_.backend_probe if that is shorter. The context is
  // released after the probe, its last user.
  auto [ctx, release] = WithTimeout(req.ctx, std::chrono::seconds(12));
  // While the connector's own cycle uses Tally, Tally gets no request from
  // here (it may not answer one until the cycle's request is done): only a
  // connection test, and busy is not shown as a fault.
  const bool busy = d_.Gateway != nullptr && d_.CurrentCompany &&
                    !d_.CurrentCompany().empty();
  const bool reachable = d_.Gateway != nullptr &&
                         (busy ? portOpen(ctx) : d_.Gateway->Reachable(ctx));
  // Mid-cycle the licence is not read: the last one read is shown.
  const auto identity = cachedLicense(ctx, reachable);
  if (reachable && !busy && signedIn()) {
    // Works on the context Spawn hands it, not the request's, because the request's is released
    // below while this may still run. The task captures this, so the server must outlive it. Its
    // result is dropped; a later report made while Tally is reachable and idle and the user is
    // signed in starts it again.
    Spawn([this](const Context& life) {
      auto [own, done] = WithTimeout(life, std::chrono::seconds(20));
      (void)ensureInstallation(own);
      done();
    });
  }
  const std::string port = std::to_string(settings.TallyPort);
  sysinfo::Requirement tally_row;
  tally_row.Name = "TallyPrime running with the gateway enabled";
  tally_row.Found = !reachable ? "not reachable"
                    : busy ? "connected on " + settings.TallyHost + ":" + port +
                                 ", busy with this connector's sync"
                           : "connected on " + settings.TallyHost + ":" + port;
  tally_row.OK = reachable;
  if (!reachable) {
    tally_row.Hint =
        "Open TallyPrime, load your company, then F1 > Settings > "
        "Connectivity > Client/Server configuration: TallyPrime acts as "
        "Both, Port " +
        port + ".";
  }
  rows.push_back(tally_row);
  auto [online, found] =
      probeBackend(ctx, settings.APIBaseURL, options_.backend_probe);
  release();
  sysinfo::Requirement cloud_row;
  cloud_row.Name = "Internet connection to Korvane";
  cloud_row.Found = found;
  cloud_row.OK = online;
  if (!online) {
    cloud_row.Hint =
        "The connector reads from Tally locally but needs the internet to "
        "upload. Check the connection and any firewall or proxy.";
  }
  rows.push_back(cloud_row);
  // The Tally and cloud rows appended above count too: a computer that meets the other
  // requirements but is offline gets ok false.
  bool all_ok = true;
  for (const sysinfo::Requirement& r : rows) all_ok = all_ok && r.OK;

  return writeJSON(200, [&](JsonWriter& w) {
    w.Key("info");
    sysinfo::WriteJson(w, info);
    w.Key("tally");
    if (identity) {
      w.BeginObject();
      // The lookup by at() requires each of these keys, so whatever fills the identity must set
      // all four, if only to empty text.
      for (std::string_view key :
           {"version", "serial", "accountId", "planName"}) {
        w.Field(key, identity->at(std::string(key)));
      }
      w.EndObject();
    } else {
      w.Null();
    }
    w.Key("requirements");
    w.BeginArray();
    for (const sysinfo::Requirement& r : rows) sysinfo::WriteJson(w, r);
    w.EndArray();
    w.Field("ok", all_ok);
    w.Field("version", options_.version);
    w.Field("configPath", config_path.string());
    w.Field("apiBaseUrl", settings.APIBaseURL);
  });
}

Reply Server::handleDiagLog(const Request&) {
  const std::filesystem::path path = diaglog::Path();
  if (path.empty()) return plainText(503, "logging to file is not running");
  // A failed stream open need not set errno, so it is cleared first; otherwise a code left by an
  // earlier call could be reported. When it stays 0, EIO is used.
  errno = 0;
  // Binary mode keeps file offsets and byte counts equal where text mode would translate line
  // ends, which the size and seek sums below depend on.
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    return plainText(500, PathError("open", path, errno ? errno : EIO).text());
  }
  file.seekg(0, std::ios::end);
  const std::streamoff size = file.tellg();
  if (size < 0) return plainText(500, PathError("stat", path, EIO).text());
  // The first line shown may be cut.
  const std::streamoff from = size > kLogTailBytes ? size - kLogTailBytes : 0;
  // With 600000 bytes in the file this seeks to 75712 and sends the last 524288; with 1000 bytes
  // it seeks to 0 and sends everything.
  if (!file.seekg(from)) {
    return plainText(500, PathError("seek", path, EIO).text());
  }
  Reply r;
  r.content_type = "text/plain; charset=utf-8";
  r.headers.emplace_back("X-Log-Path", path.string());
  r.body.resize(static_cast<size_t>(size - from));
  file.read(r.body.data(), static_cast<std::streamsize>(r.body.size()));
  if (file.gcount() < static_cast<std::streamsize>(r.body.size())) {
    Logf("ui: streaming log: {}", PathError("read", path, EIO));
  }
  // The file can shrink between measuring and reading; without this cut, a short read would leave
  // zero bytes from the first resize at the end of the answer.
  r.body.resize(static_cast<size_t>(file.gcount()));
  return r;
}

Reply Server::handleDiagOutstanding(const Request& req) {
  std::string company = req.Query("company");
  // With no company given, the first mapping that is enabled and has a name is used. A name that
  // is given goes to Tally as it stands, without a look at the settings, so a company not yet
  // configured can be tested.
  if (company.empty() && d_.Settings) {
    for (const config::CompanySyncConfig& c :
         d_.Settings->Current().Companies) {
      if (c.Enabled && !c.TallyCompanyName.empty()) {
        company = c.TallyCompanyName;
        break;
      }
    }
  }
  if (company.empty()) {
    return jsonError(400,
                     "no company selected or enabled; pick a company first");
  }
  if (d_.Gateway == nullptr) return jsonError(503, "no Tally gateway");
  auto [ctx, release] = WithTimeout(req.ctx, std::chrono::seconds(90));
  const tally::OutstandingDiagResult r = tally::OutstandingDiag(
      ctx, *d_.Gateway, company, Time::Now(), d_.Gateway->failDumpDir());
  release();
  return writeJSON(200, [&](JsonWriter& w) {
    w.Field("company", company);
    w.Field("winner", r.Winner);
    w.Key("candidates");
    w.BeginArray();
    for (const tally::BillsCandidateResult& c : r.Candidates) {
      tally::WriteJson(w, c);
    }
    w.EndArray();
    // The counts are of the full lists while the samples are capped: 30 bills give a count of 30
    // and 12 entries.
    w.Field("receivableCount", static_cast<int64_t>(r.Receivables.size()));
    w.Field("payableCount", static_cast<int64_t>(r.Payables.size()));
    // An error on either side travels inside a 200 answer, so a failed payables report does not
    // hide the receivables.
    w.Field("receivableError", r.ReceivableError);
    w.Field("payableError", r.PayableError);
    w.Key("receivableSample");
    WriteBillSample(w, r.Receivables);
    w.Key("payableSample");
    WriteBillSample(w, r.Payables);
    w.Field("rawReceivable", CutRaw(r.RawReceivable));
    w.Field("rawPayable", CutRaw(r.RawPayable));
  });
}

}  // namespace korvane::ui
