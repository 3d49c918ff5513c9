// The simulated books: companies with Tally's standard groups, ledgers,
// stock items, voucher types, cost centres and a day-by-day voucher
// register, generated deterministically from a seed. Vouchers of the
// generated register are made on demand from their position, so a data set
// of millions of vouchers costs memory only for the vouchers that tests
// alter, add or remove. Every alteration takes the company's next AlterID,
// as Tally does. Thread-safe: readers share a lock, changes take it alone.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "core/timeutil.h"

namespace korvane::tally_sim {

namespace detail {
struct CompanyData;
}  // namespace detail

struct DataOptions {
  int companies = 1;
  int ledgers = 40;      // Parties (customers and suppliers) per company.
  int stock_items = 20;  // Per company.
  int vouchers_per_day = 10;
  int days = 30;
  uint64_t seed = 1;
  Date first_day{std::chrono::year{2024}, std::chrono::April,
                 std::chrono::day{1}};
  int empty_day_every = 0;  // Every n-th day has no vouchers; 0: none.
  // Names of the first companies, in order, in place of the generated ones.
  std::vector<std::string> company_names;
};

enum class MasterKind {
  kGroup,
  kLedger,
  kStockItem,
  kVoucherType,
  kCostCentre
};

// Fields common to every master. An empty guid is exported without one.
struct MasterBase {
  std::string name;
  std::string guid;
  int64_t alter_id = 0;
  std::string parent;  // Empty: a primary master (Tally writes "&#4; Primary").
};

struct Group : MasterBase {};
struct VoucherType : MasterBase {};
struct CostCentre : MasterBase {
  std::string category;
};

struct Ledger : MasterBase {
  std::string gstin;
  bool gstin_in_reg_details = false;  // Only inside LEDGSTREGDETAILS.LIST.
  std::string state;
  std::string pincode;
  std::vector<std::string> address;
  std::string contact;
  std::string phone;
  std::string mobile;
  std::string email;
  std::string pan;
  int64_t opening_paise = 0;  // Debit balances negative, as Tally writes.
};

struct StockItem : MasterBase {
  std::string unit;
  int unit_decimals = 0;
  std::string hsn;
  int gst_rate = 0;  // Percent.
  // 0: GSTDETAILS.LIST history; 1: HSNDETAILS.LIST plus GSTDETAILS.LIST;
  // 2: the plain HSNCODE and GSTRATE fields of older releases.
  int gst_form = 0;
  int64_t opening_milli = 0;  // Quantity in thousandths of the unit.
  int64_t rate_paise = 0;     // Standard rate per unit.
};

struct LedgerLine {
  std::string ledger;
  int64_t amount_paise = 0;  // Negative: debit.
  std::string cost_centre;   // Empty: no cost-centre allocation.
  std::string bill_ref;      // Empty: no bill allocation.
};

struct InventoryLine {
  std::string item;
  std::string unit;
  int unit_decimals = 0;
  int64_t qty_milli = 0;  // Always positive; the side is in the amount.
  int64_t rate_paise = 0;
  int discount_percent = 0;  // 0: none.
  int64_t amount_paise = 0;  // Negative: inward (purchase).
  std::string godown;
  std::string batch;
};

struct Voucher {
  std::string guid;
  int64_t alter_id = 0;
  Date date;
  std::string type;
  std::string number;
  std::string narration;
  std::string party;
  std::string reference;
  bool cancelled = false;
  bool optional = false;
  std::vector<LedgerLine> ledger_lines;
  std::vector<InventoryLine> inventory_lines;
  std::string irn, irn_ack_no, irn_qr;
  std::optional<Date> irn_ack_date;
  bool irn_cancelled = false;
  std::string eway_bill;
  std::string shipped_by, destination, vessel_no, ship_doc_no;
};

// What a listing of vouchers needs without their entries.
struct VoucherHead {
  Date date;
  int64_t alter_id = 0;
  std::string guid;
  std::string type;
  std::string number;
  bool invoice = false;  // Has inventory lines.
};
VoucherHead HeadOf(const Voucher& v);

struct CompanyInfo {
  std::string name;
  std::string guid;
  std::string gstin;
  std::string state;
  Date books_from;
  int64_t last_alter_id = 0;
  // The AlterID the last created or altered voucher took, and master (0:
  // none yet). The company collection gives them as ALTVCHID and ALTMSTID.
  int64_t last_voucher_alter_id = 0;
  int64_t last_master_alter_id = 0;
};

// Closing positions worked out from the register.
struct Balances {
  std::map<std::string, int64_t> ledger_closing_paise;
  std::map<std::string, int64_t> item_closing_milli;
};

class DataSet {
 public:
  explicit DataSet(const DataOptions& options);
  ~DataSet();
  DataSet(const DataSet&) = delete;
  DataSet& operator=(const DataSet&) = delete;

  const DataOptions& options() const { return options_; }

  // Companies in the order Tally lists them.
  std::vector<CompanyInfo> Companies() const;
  // Index of the company of that name (exact), or nothing.
  std::optional<int> FindCompany(std::string_view name) const;
  // Gives the company another name, as Tally does when it starts a new
  // financial year ("Acme - (from 1-Apr-2025)").
  void RenameCompany(int company, std::string name);

  std::vector<Group> Groups(int company) const;
  std::vector<Ledger> Ledgers(int company) const;
  std::vector<StockItem> StockItems(int company) const;
  std::vector<VoucherType> VoucherTypes(int company) const;
  std::vector<CostCentre> CostCentres(int company) const;
  Balances ClosingBalances(int company) const;

  // Calls `visit` for every voucher dated from..to (both included) whose
  // AlterID is above lo (lo > 0) and at most hi (hi > 0), in date order and
  // within a day in entry order. Stops early when `visit` returns false.
  // Readers hold a shared lock for the whole walk, so changes wait for it.
  void ForEachVoucher(int company, Date from, Date to, int64_t lo, int64_t hi,
                      const std::function<bool(const Voucher&)>& visit) const;
  // The same walk giving only the heads, without making the vouchers: fast
  // enough for listings of millions.
  void ForEachVoucherHead(
      int company, Date from, Date to, int64_t lo, int64_t hi,
      const std::function<bool(const VoucherHead&)>& visit) const;
  // How many vouchers ForEachVoucher would visit, without making them.
  int64_t CountVouchers(int company, Date from, Date to, int64_t lo,
                        int64_t hi) const;
  // First and last day that hold vouchers, or nothing for an empty register.
  std::optional<std::pair<Date, Date>> VoucherDateSpan(int company) const;
  std::optional<Voucher> FindVoucher(int company, std::string_view guid) const;
  // The vouchers RemoveVoucher took out, each as it was then, in the order
  // they were removed.
  std::vector<Voucher> RemovedVouchers(int company) const;

  // Changes, each as Tally makes them: an altered or new object takes the
  // company's next AlterID. The errors name what was not found.
  Result<Voucher> AlterVoucher(int company, std::string_view guid,
                               const std::function<void(Voucher&)>& change);
  Status RemoveVoucher(int company, std::string_view guid);
  // A new voucher of the generated kinds on `date`; `change` (optional)
  // edits it before it is entered (its date stays `date`).
  Voucher AddVoucher(int company, Date date,
                     const std::function<void(Voucher&)>& change = {});
  // Renames a ledger as Tally does: the ledger takes the next AlterID, and
  // every voucher that uses it shows the new name from then on without
  // being altered itself (its AlterID stays), since a voucher refers to
  // the ledger, not to its name. Errors: no such ledger, or the new name
  // is taken.
  Result<Ledger> RenameLedger(int company, std::string_view name,
                              std::string new_name);

  // A backup of one company's books, kept under `name` (replacing an older
  // one of that name), and its restore: the company's masters, vouchers
  // and AlterIDs become those of the backup, so later changes take
  // AlterIDs (and GUIDs) that the books had already used before the
  // restore. Other companies are untouched. Restore errors: no such backup.
  void Snapshot(int company, std::string name);
  Status Restore(int company, std::string_view name);

  Result<Ledger> AlterLedger(int company, std::string_view name,
                             const std::function<void(Ledger&)>& change);
  Ledger AddLedger(int company, Ledger ledger);  // Takes a GUID if empty.
  Result<StockItem> AlterStockItem(
      int company, std::string_view name,
      const std::function<void(StockItem&)>& change);
  StockItem AddStockItem(int company, StockItem item);
  // Bumps the AlterID of any master, as an edit that changes nothing seen.
  Result<int64_t> TouchMaster(int company, MasterKind kind,
                              std::string_view name);
  Status RemoveMaster(int company, MasterKind kind, std::string_view name);
  // Gives a master a chosen AlterID without taking a new one, as data
  // imported from another company can leave several masters sharing one.
  Status SetMasterAlterID(int company, MasterKind kind, std::string_view name,
                          int64_t alter_id);

 private:
  DataOptions options_;
  mutable std::shared_mutex mu_;
  // Guarded by mu_ (the list is fixed; the companies' contents change).
  std::vector<std::unique_ptr<detail::CompanyData>> companies_;
  // Backups by company and name. Guarded by mu_.
  std::map<std::pair<int, std::string>, std::unique_ptr<detail::CompanyData>>
      backups_;
};

// Text forms Tally uses: amounts with two decimals and a sign for debits,
// quantities " 5 Nos", rates "250.00/Nos", dates YYYYMMDD and D-Mon-YYYY.
std::string FormatPaise(int64_t paise);
std::string FormatQuantity(int64_t milli, int decimals, std::string_view unit);
std::string FormatRate(int64_t paise, std::string_view unit);
std::string FormatCompactDate(Date d);
std::string FormatTallyDate(Date d);
// Reads D-Mon-YYYY (as the connector's requests write dates) or YYYYMMDD.
std::optional<Date> ParseRequestDate(std::string_view text);

}  // namespace korvane::tally_sim
