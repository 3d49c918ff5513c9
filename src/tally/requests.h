// The request envelopes sent to Tally's gateway. Each is built by plain
// concatenation of Tally's request language, byte for byte: no line breaks,
// no declaration. Values from users or from Tally (company, report and
// function parameters) are escaped; collection names, types, fetch lists
// and formulas are this program's own constants and go in as they are.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/timeutil.h"

namespace korvane::tally {

// Collection names, types and fetch lists of the connector's requests.
inline constexpr std::string_view kCompaniesName = "GsgCompanies";
inline constexpr std::string_view kCompaniesFetch =
    "NAME, GSTREGISTRATIONNUMBER, PRIORSTATENAME, BOOKSFROM, GUID, ALTVCHID";
inline constexpr std::string_view kLedgersName = "GsgLedgers";
inline constexpr std::string_view kLedgersFetch =
    "NAME, PARENT, GSTIN, PARTYGSTIN, PRIORSTATENAME, PINCODE, ADDRESS, "
    "LEDGERCONTACT, LEDGERPHONE, LEDGERMOBILE, EMAIL, INCOMETAXNUMBER, "
    "OPENINGBALANCE, CLOSINGBALANCE, GUID";
inline constexpr std::string_view kLedgerNamesName = "GsgLedgerNames";
inline constexpr std::string_view kAlterIDPassFetch = "NAME, ALTERID";
inline constexpr std::string_view kGroupsName = "GsgGroups";
inline constexpr std::string_view kGroupsFetch = "NAME, PARENT, GUID";
inline constexpr std::string_view kStockItemsName = "GsgStockItems";
inline constexpr std::string_view kStockItemsFetch =
    "NAME, PARENT, BASEUNITS, HSNCODE, GSTRATE, HSNDETAILS.LIST, "
    "GSTDETAILS.LIST, CLOSINGBALANCE, CLOSINGVALUE, CLOSINGRATE, "
    "OPENINGVALUE, GUID";
inline constexpr std::string_view kStockNamesName = "GsgStockNames";
inline constexpr std::string_view kVoucherTypesName = "GsgVoucherTypes";
inline constexpr std::string_view kVoucherTypesFetch = "NAME, PARENT, GUID";
inline constexpr std::string_view kCostCentresName = "GsgCostCentres";
inline constexpr std::string_view kCostCentresFetch =
    "NAME, PARENT, CATEGORY, GUID";
inline constexpr std::string_view kVoucherKeysName = "GsgVoucherKeys";
inline constexpr std::string_view kVoucherKeysFetch = "DATE, ALTERID";
inline constexpr std::string_view kVouchersName = "GsgVouchers";
inline constexpr std::string_view kVouchersFetch =
    "DATE, VOUCHERTYPENAME, VOUCHERNUMBER, NARRATION, PARTYLEDGERNAME, "
    "REFERENCE, GUID, ISCANCELLED, ISOPTIONAL, ALTERID, "
    "ALLLEDGERENTRIES.LIST, ALLINVENTORYENTRIES.LIST, IRN, IRNACKNO, "
    "IRNACKDATE, IRNQRCODE, IRNCANCELLED, BASICSHIPPEDBY, "
    "BASICFINALDESTINATION, BASICSHIPVESSELNO, BASICSHIPDOCUMENTNO";
inline constexpr std::string_view kBillsCollName = "GsgBillsColl";
inline constexpr std::string_view kBillsCollFetch =
    "NAME, PARENT, BILLDATE, BILLCREDITPERIOD, BILLDUEDATE, OPENINGBALANCE, "
    "CLOSINGBALANCE, ISBILLFINAL";

// A master collection the connector reads: the whole collection, and for
// the masters read in AlterID chunks the light collection of their
// AlterIDs (`alter_ids_name`, empty for the others).
struct MasterCollection {
  std::string_view name, type, fetch, alter_ids_name;
};
inline constexpr MasterCollection kLedgerMasters{
    kLedgersName, "Ledger", kLedgersFetch, kLedgerNamesName};
inline constexpr MasterCollection kGroupMasters{kGroupsName, "Group",
                                                kGroupsFetch, ""};
inline constexpr MasterCollection kStockItemMasters{
    kStockItemsName, "StockItem", kStockItemsFetch, kStockNamesName};
inline constexpr MasterCollection kVoucherTypeMasters{
    kVoucherTypesName, "VoucherType", kVoucherTypesFetch, ""};
inline constexpr MasterCollection kCostCentreMasters{
    kCostCentresName, "CostCentre", kCostCentresFetch, ""};

// The reports the connector asks for.
inline constexpr std::string_view kBillsReceivableReport = "Bills Receivable";
inline constexpr std::string_view kBillsPayableReport = "Bills Payable";
inline constexpr std::string_view kProfitAndLossReport = "Profit and Loss";

// The parameters of $$LicenseInfo the connector asks for.
inline constexpr std::string_view kLicenseSerialNumber = "SerialNumber";
inline constexpr std::string_view kLicenseAccountID = "AccountID";

// "$AlterID &gt; lo AND $AlterID &lt;= hi" with the bounds that are set
// (lo > 0, hi >= 1); empty with neither.
std::string alterIDRange(int64_t lo, int64_t hi);

// An inline TDL collection export; no SVCURRENTCOMPANY when company is "".
std::string collection(std::string_view name, std::string_view company,
                       std::string_view type, std::string_view fetch);
// collection() with the AlterID filter "<name>Flt"; identical to
// collection() when there is no bound.
std::string mastersInRange(std::string_view name, std::string_view company,
                           std::string_view type, std::string_view fetch,
                           int64_t lo, int64_t hi);
// The date-bounded voucher collection, with the filter GsgVchAlterFlt when
// an AlterID bound is set. SVCURRENTCOMPANY is always present.
std::string vouchersXML(std::string_view company, const Time& from,
                        const Time& to, int64_t lo, int64_t hi,
                        std::string_view name, std::string_view fetch);
// A named report asked for by its identifier, and by its name in the older
// request form.
std::string billsReport(std::string_view report, std::string_view company,
                        const Time& from, const Time& to);
std::string billsReportByName(std::string_view report, std::string_view company,
                              const Time& from, const Time& to);
// The envelopes the connector sends, each built in this one place, so that
// the support command prints exactly what the connector posts.
//
// The open companies.
std::string CompaniesRequest();
// All masters of one collection.
std::string MastersRequest(const MasterCollection& m, std::string_view company);
// The AlterID pass of a chunked master collection (NAME and ALTERID only).
std::string MasterAlterIDsRequest(const MasterCollection& m,
                                  std::string_view company);
// The masters whose AlterID is above lo and at most hi (mastersInRange).
std::string MastersInRangeRequest(const MasterCollection& m,
                                  std::string_view company, int64_t lo,
                                  int64_t hi);
// The vouchers dated from..to, AlterID above lo (lo > 0) and at most hi
// (hi >= 1).
std::string VouchersRequest(std::string_view company, const Time& from,
                            const Time& to, int64_t lo, int64_t hi);
// The key pass over from..to: DATE and ALTERID of each voucher.
std::string VoucherKeysRequest(std::string_view company, const Time& from,
                               const Time& to);
// The open bills as a collection.
std::string BillsCollectionRequest(std::string_view company);
// The first day of the bills reports' window: 1 April 2000, before any
// company's books begin; the window ends on the day the bills are read for.
Time BillsFrom();

// A company collection that computes $$LicenseInfo:<parameter>.
std::string LicenseComputedRequest(std::string_view parameter);
// A call of the function $$LicenseInfo with one parameter.
std::string LicenseFunctionRequest(std::string_view parameter);

}  // namespace korvane::tally
