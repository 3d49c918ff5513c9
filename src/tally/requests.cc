#include "tally/requests.h"

#include <fmt/format.h>

#include <string>

#include "tally/values.h"

namespace korvane::tally {
namespace {

constexpr std::string_view kExportHead =
    "<ENVELOPE><HEADER><VERSION>1</VERSION><TALLYREQUEST>Export"
    "</TALLYREQUEST><TYPE>Collection</TYPE><ID>";
constexpr std::string_view kExportFormat =
    "<SVEXPORTFORMAT>$$SysName:XML</SVEXPORTFORMAT>";
constexpr std::string_view kTail =
    "</TDLMESSAGE></TDL></DESC></BODY></ENVELOPE>";

std::string StaticVariables(std::string_view company) {
  std::string out(kExportFormat);
  if (!company.empty()) {
    out += "<SVCURRENTCOMPANY>";
    out += Escape(company);
    out += "</SVCURRENTCOMPANY>";
  }
  return out;
}

std::string DateVariables(const Time& from, const Time& to) {
  return fmt::format(
      "<SVFROMDATE TYPE=\"Date\">{}</SVFROMDATE>"
      "<SVTODATE TYPE=\"Date\">{}</SVTODATE>",
      FormatDate(from), FormatDate(to));
}

// The collection envelope around `collection_part` (the COLLECTION element
// and any SYSTEM formula after it).
std::string CollectionEnvelope(std::string_view name,
                               std::string_view variables,
                               std::string_view collection_part) {
  std::string out(kExportHead);
  out += name;
  out += "</ID></HEADER><BODY><DESC><STATICVARIABLES>";
  out += variables;
  out += "</STATICVARIABLES><TDL><TDLMESSAGE>";
  out += collection_part;
  out += kTail;
  return out;
}

// <COLLECTION ...>...</COLLECTION>, with the filter and its formula when
// `formula` is not empty.
std::string CollectionPart(std::string_view name, std::string_view type,
                           std::string_view fetch, std::string_view filter_name,
                           std::string_view formula) {
  std::string out = fmt::format(
      "<COLLECTION NAME=\"{}\" ISINITIALIZE=\"Yes\"><TYPE>{}</TYPE>"
      "<FETCH>{}</FETCH>",
      name, type, fetch);
  if (formula.empty()) return out + "</COLLECTION>";
  out += fmt::format(
      "<FILTER>{0}</FILTER></COLLECTION>"
      "<SYSTEM TYPE=\"Formula\" NAME=\"{0}\">{1}</SYSTEM>",
      filter_name, formula);
  return out;
}

std::string ReportVariables(std::string_view company, const Time& from,
                            const Time& to) {
  std::string out(kExportFormat);
  out += "<SVCURRENTCOMPANY>";
  out += Escape(company);
  out += "</SVCURRENTCOMPANY>";
  out += DateVariables(from, to);
  return out;
}

}  // namespace

std::string alterIDRange(int64_t lo, int64_t hi) {
  std::string out;
  if (lo > 0) out = fmt::format("$AlterID &gt; {}", lo);
  if (hi >= 1) {
    if (!out.empty()) out += " AND ";
    out += fmt::format("$AlterID &lt;= {}", hi);
  }
  return out;
}

std::string collection(std::string_view name, std::string_view company,
                       std::string_view type, std::string_view fetch) {
  return CollectionEnvelope(name, StaticVariables(company),
                            CollectionPart(name, type, fetch, "", ""));
}

std::string mastersInRange(std::string_view name, std::string_view company,
                           std::string_view type, std::string_view fetch,
                           int64_t lo, int64_t hi) {
  const std::string formula = alterIDRange(lo, hi);
  const std::string filter_name = std::string(name) + "Flt";
  return CollectionEnvelope(
      name, StaticVariables(company),
      CollectionPart(name, type, fetch, filter_name, formula));
}

std::string vouchersXML(std::string_view company, const Time& from,
                        const Time& to, int64_t lo, int64_t hi,
                        std::string_view name, std::string_view fetch) {
  std::string variables(kExportFormat);
  variables += "<SVCURRENTCOMPANY>";
  variables += Escape(company);
  variables += "</SVCURRENTCOMPANY>";
  variables += DateVariables(from, to);
  return CollectionEnvelope(
      name, variables,
      CollectionPart(name, "Voucher", fetch, "GsgVchAlterFlt",
                     alterIDRange(lo, hi)));
}

std::string billsReport(std::string_view report, std::string_view company,
                        const Time& from, const Time& to) {
  std::string out =
      "<ENVELOPE><HEADER><VERSION>1</VERSION><TALLYREQUEST>Export Data"
      "</TALLYREQUEST><TYPE>Data</TYPE><ID>";
  out += report;
  out += "</ID></HEADER><BODY><DESC><STATICVARIABLES>";
  out += ReportVariables(company, from, to);
  out += "</STATICVARIABLES></DESC></BODY></ENVELOPE>";
  return out;
}

std::string billsReportByName(std::string_view report, std::string_view company,
                              const Time& from, const Time& to) {
  std::string out =
      "<ENVELOPE><HEADER><TALLYREQUEST>Export Data</TALLYREQUEST></HEADER>"
      "<BODY><EXPORTDATA><REQUESTDESC><REPORTNAME>";
  out += Escape(report);
  out += "</REPORTNAME><STATICVARIABLES>";
  out += ReportVariables(company, from, to);
  out += "</STATICVARIABLES></REQUESTDESC></EXPORTDATA></BODY></ENVELOPE>";
  return out;
}

std::string CompaniesRequest() {
  return collection(kCompaniesName, "", "Company", kCompaniesFetch);
}

std::string MastersRequest(const MasterCollection& m,
                           std::string_view company) {
  return collection(m.name, company, m.type, m.fetch);
}

std::string MasterAlterIDsRequest(const MasterCollection& m,
                                  std::string_view company) {
  return collection(m.alter_ids_name, company, m.type, kAlterIDPassFetch);
}

std::string MastersInRangeRequest(const MasterCollection& m,
                                  std::string_view company, int64_t lo,
                                  int64_t hi) {
  return mastersInRange(m.name, company, m.type, m.fetch, lo, hi);
}

std::string VouchersRequest(std::string_view company, const Time& from,
                            const Time& to, int64_t lo, int64_t hi) {
  return vouchersXML(company, from, to, lo, hi, kVouchersName, kVouchersFetch);
}

std::string VoucherKeysRequest(std::string_view company, const Time& from,
                               const Time& to) {
  return vouchersXML(company, from, to, 0, 0, kVoucherKeysName,
                     kVoucherKeysFetch);
}

std::string BillsCollectionRequest(std::string_view company) {
  return collection(kBillsCollName, company, "Bills", kBillsCollFetch);
}

Time BillsFrom() {
  return TimeFromDate(
      Date{std::chrono::year{2000}, std::chrono::April, std::chrono::day{1}});
}

std::string LicenseComputedRequest(std::string_view parameter) {
  std::string part =
      "<COLLECTION NAME=\"GsgLicCmp\" ISINITIALIZE=\"Yes\"><TYPE>Company"
      "</TYPE><FETCH>NAME, GsgLicVal</FETCH><COMPUTE>GsgLicVal : "
      "$$LicenseInfo:";
  part += Escape(parameter);
  part += "</COMPUTE></COLLECTION>";
  return CollectionEnvelope("GsgLicCmp", kExportFormat, part);
}

std::string LicenseFunctionRequest(std::string_view parameter) {
  std::string out =
      "<ENVELOPE><HEADER><VERSION>1</VERSION><TALLYREQUEST>Export"
      "</TALLYREQUEST><TYPE>Function</TYPE><ID>$$LicenseInfo</ID></HEADER>"
      "<BODY><DESC><STATICVARIABLES>"
      "<SVEXPORTFORMAT>$$SysName:XML</SVEXPORTFORMAT></STATICVARIABLES>"
      "<FUNCPARAMLIST><PARAM>";
  out += Escape(parameter);
  out += "</PARAM></FUNCPARAMLIST></DESC></BODY></ENVELOPE>";
  return out;
}

}  // namespace korvane::tally
