#include "sync/status.h"

#include <string_view>

namespace korvane::sync {
namespace {

void WriteTexts(JsonWriter& w, std::string_view key,
                const std::vector<std::string>& texts) {
  if (texts.empty()) return;
  w.Key(key);
  w.BeginArray();
  for (const std::string& t : texts) w.String(t);
  w.EndArray();
}

}  // namespace

bool RunReport::Succeeded() const {
  for (const CompanyReport& c : Companies) {
    if (!c.Succeeded()) return false;
  }
  return true;
}

int64_t RunReport::TotalVouchers() const {
  int64_t total = 0;
  for (const CompanyReport& c : Companies) total += c.Vouchers;
  return total;
}

void WriteJson(JsonWriter& w, const CompanyReport& r) {
  w.BeginObject();
  w.Field("companyName", r.CompanyName);
  w.Field("ledgers", r.Ledgers);
  w.Field("stockItems", r.StockItems);
  w.Field("voucherTypes", r.VoucherTypes);
  w.Field("groups", r.Groups);
  w.Field("costCentres", r.CostCentres);
  w.Field("vouchersScanned", r.VouchersScanned);
  w.Field("vouchers", r.Vouchers);
  w.Field("outstanding", r.Outstanding);
  w.Field("financialsUploaded", r.FinancialsUploaded);
  w.Field("outboxPushed", r.OutboxPushed);
  w.Field("outboxFailed", r.OutboxFailed);
  w.Field("recordsFailed", r.RecordsFailed);
  WriteTexts(w, "failureSamples", r.FailureSamples);
  WriteTexts(w, "errors", r.Errors);
  WriteTexts(w, "warnings", r.Warnings);
  w.FieldOmitEmpty("outstandingUnavailable", r.OutstandingUnavailable);
  w.Field("lastSyncedAt", FormatRFC3339(r.LastSyncedAt));
  w.EndObject();
}

void WriteJson(JsonWriter& w, const RunReport& r) {
  w.BeginObject();
  w.Field("startedAt", FormatRFC3339(r.StartedAt));
  w.Field("finishedAt", FormatRFC3339(r.FinishedAt));
  w.Key("companies");
  if (r.Companies.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const CompanyReport& c : r.Companies) WriteJson(w, c);
    w.EndArray();
  }
  w.EndObject();
}

}  // namespace korvane::sync
