/*
 * Makes the books of several companies from a seed and keeps the changes applied to them. Masters
 * are generated once and stored, while a generated voucher is worked out from its position when it
 * is asked for, until it is altered, moved or removed. From then on `overrides` and `extras` speak
 * for it, and Walk() merges register, overrides and extras day by day for listings, counts and
 * balances. Each company has one AlterID sequence, which its generated records use up first and
 * later changes continue. DataSet's methods hold one shared mutex while they work, and the
 * callbacks they are given run under it.
 */
#include "dataset.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <mutex>
#include <set>
#include <utility>

#include "core/gofmt.h"
#include "core/strings.h"

namespace korvane::tally_sim {
namespace {

using std::chrono::days;
using std::chrono::sys_days;

// One step of SplitMix64. The arithmetic wraps modulo 2^64 and each operation can be undone, so
// two different inputs never give the same output, which keeps the seeds of vouchers apart.
uint64_t Mix(uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

// A small deterministic generator: the same seed gives the same books on
// every machine, which std::uniform_int_distribution does not promise.
class Rng {
 public:
  explicit Rng(uint64_t seed) : state_(Mix(seed)) {}
  uint64_t Next() {
    state_ = Mix(state_);
    return state_;
  }
  // lo must not exceed hi. Range(0, 99) takes Next() % 100 and so yields 0 to 99.
  int64_t Range(int64_t lo, int64_t hi) {  // Both included.
    return lo +
           static_cast<int64_t>(Next() % static_cast<uint64_t>(hi - lo + 1));
  }
  // Chance(15) is true for the draws 0 to 14, 15 out of 100. A call uses up one draw, so adding or
  // dropping one shifts the values drawn after it from the same Rng.
  bool Chance(int percent) { return Range(0, 99) < percent; }
  template <typename T>
  const T& Pick(const std::vector<T>& v) {
    // v must not be empty: the range would be 0 to -1, and the remainder would be taken by zero.
    // KindOf() keeps vouchers from getting here with an empty list.
    return v[static_cast<size_t>(Range(0, static_cast<int64_t>(v.size()) - 1))];
  }

 private:
  uint64_t state_;
};

const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

}  // namespace

namespace detail {

// A state of India as the generated books use it.
struct StateInfo {
  const char* name;
  const char* code;
  const char* city;
};

}  // namespace detail

namespace {

using detail::StateInfo;

const StateInfo kStates[] = {
    {"Maharashtra", "27", "Pune"},   {"Karnataka", "29", "Bengaluru"},
    {"Tamil Nadu", "33", "Chennai"}, {"Gujarat", "24", "Ahmedabad"},
    {"Delhi", "07", "New Delhi"},    {"West Bengal", "19", "Kolkata"},
};

const char* const kCompanyNames[] = {
    "Sharma & Sons Traders",   "Café Aroma Foods Pvt Ltd",
    "श्री गणेश ₹ ट्रेडर्स",         "Nair Engineering Works",
    "Bose <Kolkata> Hardware", "D'Souza \"Coastal\" Exports",
};

const char* const kPartyHeads[] = {
    "Mehta",  "Sri Lakshmi", "Kumar",   "Patel", "Iyer",
    "Das",    "Reddy",       "Gupta",   "Joshi", "Fernandes",
    "Müller", "Chowdhury",   "Bose",    "Singh", "Khan",
    "Naidu",  "Pillai",      "Agarwal", "Sen",   "राम"};
const char* const kPartyTails[] = {
    "& Co",       "Traders", "Enterprises", "Agencies", "Distributors",
    "Industries", "Stores",  "Exports",     "& Sons",   "किराना स्टोर"};

// The template of a stock item. `rate` is the GST percentage and `rate_paise` the price of one
// unit, so 6450 is 64.50 per Kg.
struct ItemSeed {
  const char* name;
  const char* unit;
  int decimals;
  const char* hsn;
  int rate;
  int64_t rate_paise;
  const char* parent;
};
const ItemSeed kItems[] = {
    {"Steel Rod 12 mm", "Kg", 3, "72142090", 18, 6450, "Hardware"},
    {"Cotton Fabric - Grade A", "Mtr", 2, "5208", 5, 18500, "Textiles"},
    {"LED Bulb 9W", "Nos", 0, "85395000", 12, 8900, "Electricals"},
    {"Basmati Rice 25 Kg Bag", "Bag", 0, "10063020", 5, 215000, "Groceries"},
    {"Copper Wire 2.5 sq mm", "Mtr", 2, "85444999", 18, 4275, "Electricals"},
    {"PVC Pipe 1\" x 6 m", "Nos", 0, "39172390", 18, 38000, "Hardware"},
    {"Paint - Off White 20 L", "Nos", 0, "32091090", 28, 465000, "Hardware"},
    {"Ceramic Tiles 2x2 <Matt>", "Box", 0, "69072100", 18, 92000, "Hardware"},
    {"Tea Powder Premium", "Kg", 3, "09024020", 5, 52000, "Groceries"},
    {"Café Blend Coffee 500 g", "Nos", 0, "09012110", 5, 39900, "Groceries"},
    {"Notebook A4 & A5 Combo", "Nos", 0, "48202000", 12, 12000, "Stationery"},
    {"तांबे का तार", "Mtr", 2, "74081990", 18, 6100, "Electricals"},
};

// MakeLedgers() opens a sales and a purchase ledger for each of these. A rate in kItems that is
// absent here would put voucher lines on ledgers that do not exist.
const int kGstRates[] = {5, 12, 18, 28};

// `digits` is a minimum: short values are padded with zeros and long ones written in full, which
// AddVoucher() relies on for its GUIDs.
std::string Hex(uint64_t v, int digits) {
  return fmt::format("{:0{}x}", v, digits);
}

// Two draws supply all 128 bits, cut into the usual groups of 8, 4, 4, 4 and 12 digits. No version
// or variant bits are set.
std::string MakeGuid(uint64_t seed) {
  Rng r(seed);
  uint64_t a = r.Next(), b = r.Next();
  return fmt::format("{}-{}-{}-{}-{}", Hex(a >> 32, 8),
                     Hex((a >> 16) & 0xffff, 4), Hex(a & 0xffff, 4),
                     Hex(b >> 48, 4), Hex(b & 0xffffffffffffULL, 12));
}

std::string Letters(Rng& r, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += static_cast<char>('A' + r.Range(0, 25));
  return s;
}

std::string Digits(Rng& r, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += static_cast<char>('0' + r.Range(0, 9));
  return s;
}

std::string MakePan(Rng& r) {
  return Letters(r, 5) + Digits(r, 4) + Letters(r, 1);
}

// Two digits of state code, ten characters of PAN, "1Z" and a letter make up the 15 characters of
// a GSTIN. The last letter is drawn, not computed as a check character.
std::string MakeGstin(Rng& r, const StateInfo& st, const std::string& pan) {
  return std::string(st.code) + pan + "1Z" + Letters(r, 1);
}

bool IsDigit(char ch) { return ch >= '0' && ch <= '9'; }

// den must be positive. Division cuts towards zero and the remainder takes the sign of num: -7 / 2
// gives q = -3 and rem = -1, twice 1 reaches 2, and the result is -4.
int64_t RoundDiv(int64_t num, int64_t den) {  // Half away from zero.
  int64_t q = num / den, rem = num % den;
  if (2 * std::llabs(rem) >= den) q += num >= 0 ? 1 : -1;
  return q;
}

sys_days ToDays(Date d) { return sys_days(d); }
Date FromDays(sys_days d) { return Date(d); }

}  // namespace

// ---------------------------------------------------------------------------
// Per-company state.

namespace detail {

// What one company holds, kept so that Snapshot() and Restore() can copy it whole. `state` points
// into the static kStates, so copies may share it. DataSet's mutex guards the members, and the
// cache has a further one because readers fill it.
struct CompanyData {
  CompanyInfo info;
  uint64_t seed = 0;
  const StateInfo* state = nullptr;
  std::vector<Group> groups;
  std::vector<Ledger> ledgers;
  std::vector<StockItem> items;
  std::vector<VoucherType> vtypes;
  std::vector<CostCentre> ccs;
  // Names as generated, from which vouchers draw. A ledger's rename does not touch them;
  // MakeVoucher() translates through `renamed` at its end.
  std::vector<std::string> debtors, creditors, expenses;
  // What generated vouchers need of a party, as it was generated.
  struct Party {
    std::string state;
    std::string city;
    bool gstin = false;
  };
  std::map<std::string, Party, std::less<>> parties;
  int64_t next_master_id = 1;  // The hex suffix of master GUIDs.

  // The generated register: base voucher k lies on the day d with
  // day_start[d] <= k < day_start[d + 1] and, unless overridden, has the
  // AlterID base_alter + k + 1 (its GUID ends in the same number in hex).
  std::vector<int64_t> day_start;
  // The AlterID of the last generated master. With 120 masters, voucher k = 0 has AlterID 121.
  int64_t base_alter = 0;
  // Keyed by the position k. A voucher altered on its own day is held here in its new form;
  // nullopt stands for one removed, or moved to another day and kept in `extras`.
  std::map<int64_t, std::optional<Voucher>> overrides;     // nullopt: gone.
  // `extras` and `extra_day` have to change together, which PutExtra() and RemoveExtra() see to:
  // the second map tells which day's list holds a GUID.
  std::map<sys_days, std::vector<Voucher>> extras;         // Added or moved.
  std::map<std::string, sys_days, std::less<>> extra_day;  // GUID -> day.
  // A removal does not lower this, so removing an added voucher does not free its number.
  int64_t extras_made = 0;
  std::vector<Voucher> removed;  // As they were, in the order removed.
  // Ledgers renamed since the books were made: a name the generator gives
  // -> the ledger's name now. Stored vouchers are rewritten at the rename.
  std::map<std::string, std::string, std::less<>> renamed;

  // Worked out on demand; a copy of the company (a backup) starts without.
  struct Cache {
    Cache() = default;
    // A mutex cannot be copied, so the copy operations are written by hand. Assignment drops the
    // old balances too, because they belong to the books being replaced.
    Cache(const Cache&) {}
    Cache& operator=(const Cache&) {
      std::lock_guard lock(mu);
      balances.reset();
      return *this;
    }
    std::mutex mu;
    std::optional<Balances> balances;  // Guarded by mu.
  };
  Cache cache;

  // day_start has one entry more than there are days, and the last one is the total.
  int64_t base_count() const { return day_start.back(); }
  int days() const { return static_cast<int>(day_start.size()) - 1; }
  std::string MasterGuid() {
    return info.guid + "-" + Hex(static_cast<uint64_t>(next_master_id++), 8);
  }
  // Tally counts one AlterID sequence per company for masters and
  // vouchers alike, and remembers the last one each kind took.
  int64_t NextAlterID() {
    return info.last_master_alter_id = ++info.last_alter_id;
  }
  int64_t NextVoucherAlterID() {
    return info.last_voucher_alter_id = ++info.last_alter_id;
  }
  // Has to run under DataSet's exclusive lock. ClosingBalances() fills the cache under the shared
  // lock, so it cannot put old balances back before the change is complete.
  void Invalidate() {
    std::lock_guard lock(cache.mu);
    cache.balances.reset();
  }
  // The ledger's name now, for a name a generated voucher carries.
  const std::string& LedgerName(const std::string& made) const {
    auto it = renamed.find(made);
    return it == renamed.end() ? made : it->second;
  }
};

}  // namespace detail

namespace {

using detail::CompanyData;

// Gives the first exact match or nullptr. The pointer goes stale as soon as the list grows or
// shrinks.
template <typename T>
T* FindByName(std::vector<T>& v, std::string_view name) {
  for (T& m : v) {
    if (m.name == name) return &m;
  }
  return nullptr;
}

template <typename T>
void AddMaster(CompanyData& c, std::vector<T>& list, T m,
               bool with_guid = true) {
  // A master without a GUID still uses up its number. GUID suffix and AlterID therefore stay equal
  // during generation, both counting from 1, and the vouchers can continue above them.
  m.guid = with_guid ? c.MasterGuid() : std::string();
  if (!with_guid) ++c.next_master_id;
  m.alter_id = c.NextAlterID();
  list.push_back(std::move(m));
}

// Ledgers and sub-groups refer to groups by name, so a name changed here has to change in
// MakeLedgers() as well. An empty parent marks a primary group.
void MakeGroups(CompanyData& c) {
  const std::pair<const char*, const char*> standard[] = {
      {"Branch / Divisions", ""},
      {"Capital Account", ""},
      {"Current Assets", ""},
      {"Current Liabilities", ""},
      {"Direct Expenses", ""},
      {"Direct Incomes", ""},
      {"Fixed Assets", ""},
      {"Indirect Expenses", ""},
      {"Indirect Incomes", ""},
      {"Investments", ""},
      {"Loans (Liability)", ""},
      {"Misc. Expenses (ASSET)", ""},
      {"Purchase Accounts", ""},
      {"Sales Accounts", ""},
      {"Suspense A/c", ""},
      {"Bank Accounts", "Current Assets"},
      {"Bank OD A/c", "Loans (Liability)"},
      {"Cash-in-Hand", "Current Assets"},
      {"Deposits (Asset)", "Current Assets"},
      {"Duties & Taxes", "Current Liabilities"},
      {"Loans & Advances (Asset)", "Current Assets"},
      {"Provisions", "Current Liabilities"},
      {"Reserves & Surplus", "Capital Account"},
      {"Secured Loans", "Loans (Liability)"},
      {"Stock-in-Hand", "Current Assets"},
      {"Sundry Creditors", "Current Liabilities"},
      {"Sundry Debtors", "Current Assets"},
      {"Unsecured Loans", "Loans (Liability)"},
      // The business's own sub-groups.
      {"Sundry Debtors - Export", "Sundry Debtors"},
      {"Transporters & Agents", "Sundry Creditors"},
      {"Office Expenses – Café", "Indirect Expenses"},
  };
  for (const auto& [name, parent] : standard) {
    Group g;
    g.name = name;
    g.parent = parent;
    AddMaster(c, c.groups, std::move(g));
  }
}

void MakeVoucherTypes(CompanyData& c) {
  const char* standard[] = {
      "Attendance",        "Contra",         "Credit Note",
      "Debit Note",        "Delivery Note",  "Job Work In Order",
      "Journal",           "Material In",    "Memorandum",
      "Payment",           "Payroll",        "Physical Stock",
      "Purchase",          "Purchase Order", "Receipt",
      "Receipt Note",      "Rejections In",  "Rejections Out",
      "Reversing Journal", "Sales",          "Sales Order",
      "Stock Journal"};
  for (const char* name : standard) {
    VoucherType t;
    t.name = name;
    t.parent = name;  // Tally's own types are their own parents.
    AddMaster(c, c.vtypes, std::move(t));
  }
  VoucherType gst;
  gst.name = "GST Sales & Services";
  // The parent names the standard type this one derives from. TypeOf() gives the type to about one
  // sale in five.
  gst.parent = "Sales";
  AddMaster(c, c.vtypes, std::move(gst));
}

void MakeCostCentres(CompanyData& c) {
  const std::pair<const char*, const char*> list[] = {
      {"Head Office", ""},
      {"Branch - Pune", "Head Office"},
      {"Branch - Bengaluru", "Head Office"},
      {"Marketing & Promotions", ""},
      {"Café Outlet", ""},
  };
  int i = 0;
  for (const auto& [name, parent] : list) {
    CostCentre cc;
    cc.name = name;
    cc.parent = parent;
    cc.category = "Primary Cost Category";
    // The fifth entry, i = 4, is Café Outlet, which gets no GUID. SimpleVoucher() refers to it by
    // name.
    AddMaster(c, c.ccs, std::move(cc), /*with_guid=*/i++ != 4);
  }
}

Ledger PlainLedger(const char* name, const char* parent) {
  Ledger l;
  l.name = name;
  l.parent = parent;
  return l;
}

// Opening balances follow the sign of voucher lines: debits are negative, credits positive. The
// Rng is separate from the one in MakeItems(), so the number of ledgers does not shift the draws
// for stock items.
void MakeLedgers(CompanyData& c, int parties) {
  Rng r(c.seed ^ 0x1ed9e5);
  int64_t total = 0;
  auto add = [&](Ledger l, bool guid = true) {
    // Added up before the ledger is moved away; the capital ledger at the end needs the sum.
    total += l.opening_paise;
    AddMaster(c, c.ledgers, std::move(l), guid);
  };
  Ledger cash = PlainLedger("Cash", "Cash-in-Hand");
  cash.opening_paise = -r.Range(500000, 5000000);
  add(std::move(cash));
  // SimpleVoucher() names this ledger in a literal of its own, and the two must match.
  Ledger bank =
      PlainLedger("Union Co-operative Bank - CA 4412", "Bank Accounts");
  bank.opening_paise = -r.Range(10000000, 90000000);
  add(std::move(bank));
  Ledger od = PlainLedger("Metro City Bank OD A/c", "Bank OD A/c");
  od.opening_paise = r.Range(1000000, 20000000);
  add(std::move(od));
  // TradeLines() puts together the same names, such as Sales @ 18%, and the tax names that follow
  // here.
  for (int rate : kGstRates) {
    add(PlainLedger(fmt::format("Sales @ {}%", rate).c_str(),
                    "Sales Accounts"));
    add(PlainLedger(fmt::format("Purchase @ {}%", rate).c_str(),
                    "Purchase Accounts"));
  }
  for (const char* tax : {"Output CGST", "Output SGST", "Output IGST",
                          "Input CGST", "Input SGST", "Input IGST"}) {
    add(PlainLedger(tax, "Duties & Taxes"));
  }
  const std::pair<const char*, const char*> expenses[] = {
      {"Rent", "Indirect Expenses"},
      {"Electricity & Water", "Office Expenses – Café"},
      {"Salaries & Wages", "Indirect Expenses"},
      {"Freight Inward", "Direct Expenses"},
      {"Bank Charges", "Indirect Expenses"},
      {"Staff Welfare – Diwali", "Office Expenses – Café"},
  };
  for (const auto& [name, parent] : expenses) {
    add(PlainLedger(name, parent));
    // Expense payments pick from this list. It must not end up empty, because KindOf() has no
    // fallback for that.
    c.expenses.push_back(name);
  }
  add(PlainLedger("Interest Received", "Indirect Incomes"));
  add(PlainLedger("Profit & Loss A/c", ""));

  std::set<std::string> taken;
  for (int i = 0; i < parties; ++i) {
    // Parties 0 and 1 are customers, 2 is a supplier, 3 and 4 are customers again. With only two
    // parties there is no supplier, and KindOf() turns purchases into contras.
    bool debtor = i % 3 != 2;
    // The tail moves on by one with each round of the 20 heads, so the first 200 names differ: 0
    // is Mehta & Co, 20 is Mehta Traders. Number 200 comes round to Mehta & Co and becomes Mehta &
    // Co (201).
    std::string name = fmt::format(
        "{} {}", kPartyHeads[i % std::size(kPartyHeads)],
        kPartyTails[(i / std::size(kPartyHeads) + i) % std::size(kPartyTails)]);
    if (!taken.insert(ToLowerASCII(name)).second) {
      name += fmt::format(" ({})", i + 1);
      taken.insert(ToLowerASCII(name));
    }
    // A party in the company's own state is charged CGST and SGST, one elsewhere IGST. The other
    // 30 percent draw from all states, the company's own included.
    const StateInfo& st =
        r.Chance(70) ? *c.state : kStates[r.Range(0, std::size(kStates) - 1)];
    Ledger l;
    l.name = name;
    l.parent =
        debtor ? (i % 10 == 7 ? "Sundry Debtors - Export" : "Sundry Debtors")
               : (i % 9 == 4 ? "Transporters & Agents" : "Sundry Creditors");
    l.pan = MakePan(r);
    if (r.Chance(75)) {
      l.gstin = MakeGstin(r, st, l.pan);
      l.gstin_in_reg_details = r.Chance(35);
    }
    l.state = st.name;
    l.pincode = std::to_string(r.Range(110001, 799999));
    l.address.push_back(fmt::format("{}, {} Road", r.Range(1, 250),
                                    i % 4 == 0 ? "M.G." : "Station"));
    if (r.Chance(60)) l.address.push_back("Near City Mall & Bus Stand");
    l.address.push_back(st.city);
    l.contact =
        fmt::format("{} {}", kPartyHeads[(i + 3) % std::size(kPartyHeads)],
                    i % 2 ? "Kumar" : "Devi");
    if (r.Chance(50)) l.phone = "020-" + Digits(r, 8);
    if (r.Chance(80)) l.mobile = "9" + Digits(r, 9);
    if (r.Chance(70))
      l.email = fmt::format("accounts{}@party{}.example.in", i, i);
    if (r.Chance(60)) {
      int64_t v = r.Range(100000, 50000000);
      // A customer owes money, which is a debit and negative; a supplier is owed it.
      l.opening_paise = debtor ? -v : v;
    }
    (debtor ? c.debtors : c.creditors).push_back(name);
    // Has to come before add(), which moves the ledger away. The last address line is the city,
    // which sales use as destination.
    c.parties[name] = {l.state, l.address.back(), !l.gstin.empty()};
    // Now and then a master comes without a GUID (older data, imports).
    add(std::move(l), /*guid=*/i % 17 != 5);
  }
  // Tally refuses books whose opening balances differ; capital takes up
  // the difference.
  Ledger capital = PlainLedger("Proprietor's Capital A/c", "Capital Account");
  // If the ledgers so far open at -300 and +100, total is -200 and the capital opens at +200, so
  // that all of them add up to zero.
  capital.opening_paise = -total;
  add(std::move(capital));
}

void MakeItems(CompanyData& c, int count) {
  Rng r(c.seed ^ 0x570c4);
  for (int i = 0; i < count; ++i) {
    const ItemSeed& s = kItems[i % std::size(kItems)];
    StockItem it;
    // Past the 12 templates a name carries its round: item 12 is Steel Rod 12 mm - Lot 2.
    it.name =
        i < static_cast<int>(std::size(kItems))
            ? std::string(s.name)
            : fmt::format("{} - Lot {}", s.name, i / std::size(kItems) + 1);
    it.parent = s.parent;
    it.unit = s.unit;
    it.unit_decimals = s.decimals;
    it.hsn = s.hsn;
    it.gst_rate = s.rate;
    it.gst_form = i % 3;
    it.rate_paise = s.rate_paise;
    // 100 to 2000 whole units, held in thousandths, whatever decimals the unit allows.
    it.opening_milli = r.Range(100, 2000) * 1000;
    // Items 7, 18, 29 and so on get no GUID.
    AddMaster(c, c.items, std::move(it), /*with_guid=*/i % 11 != 7);
  }
}

// Lays out the register without making a voucher. It runs after the masters, whose AlterIDs the
// vouchers follow. With 4 vouchers a day and every third day empty, day_start is 0, 4, 8, 8, 12:
// the empty day repeats its number.
void MakeRegister(CompanyData& c, const DataOptions& o) {
  c.day_start.assign(1, 0);
  for (int d = 0; d < o.days; ++d) {
    bool empty =
        o.empty_day_every > 0 && d % o.empty_day_every == o.empty_day_every - 1;
    c.day_start.push_back(c.day_start.back() +
                          (empty ? 0 : o.vouchers_per_day));
  }
  c.base_alter = c.info.last_alter_id;
  // Reserves the AlterIDs of the whole register at once, so the first later change takes a number
  // above them all.
  c.info.last_alter_id += c.base_count();
  if (c.base_count() > 0) c.info.last_voucher_alter_id = c.info.last_alter_id;
  // Masters created later take GUIDs above every generated voucher's.
  c.next_master_id = c.info.last_alter_id + 1;
}

// ---------------------------------------------------------------------------
// Vouchers of the generated register.

struct Gen {
  const CompanyData& c;
  Rng r;
};

// GST Sales & Services gives GST, and Sales gives SAL.
std::string Upper3(std::string_view type) {
  std::string s;
  for (char ch : type.substr(0, 3)) {
    s += static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  }
  return s;
}

// Thousandths of a unit times paise times the percentage left after the discount, hence the
// divisor 100 * 1000. Three units at 89.00 less 5 percent: 3000 * 8900 * 95 / 100000 = 25365, or
// 253.65. Rounding happens once, at the end.
int64_t ItemAmount(int64_t qty_milli, int64_t rate, int discount) {
  return RoundDiv(qty_milli * rate * (100 - discount), 100 * 1000);
}

// Adds a ledger line per GST rate for the goods and the tax lines; `sign`
// is +1 for sales (credits) and -1 for purchases (debits).
void TradeLines(Voucher& v, const std::map<int, int64_t>& by_rate, bool local,
                int sign, const char* goods, const char* tax_prefix) {
  for (const auto& [rate, value] : by_rate) {
    v.ledger_lines.push_back(
        {fmt::format("{} @ {}%", goods, rate), sign * value, "", ""});
  }
  int64_t cgst = 0, igst = 0;
  for (const auto& [rate, value] : by_rate) {
    if (local) {
      // Half the tax, which SGST then repeats: 10000 paise at 18 percent give 10000 * 18 / 200 =
      // 900 for each. Between states the whole 1800 goes to IGST. Rounding is done per GST rate.
      cgst += RoundDiv(value * rate, 200);
    } else {
      igst += RoundDiv(value * rate, 100);
    }
  }
  if (cgst != 0) {
    v.ledger_lines.push_back(
        {fmt::format("{} CGST", tax_prefix), sign * cgst, "", ""});
    v.ledger_lines.push_back(
        {fmt::format("{} SGST", tax_prefix), sign * cgst, "", ""});
  }
  if (igst != 0) {
    v.ledger_lines.push_back(
        {fmt::format("{} IGST", tax_prefix), sign * igst, "", ""});
  }
}

// Draws a party and one to three items, then builds entries that add up to zero: goods and tax
// from TradeLines(), and a party line for the opposite total. It needs an item and a party of the
// right kind, which KindOf() has checked.
void TradeVoucher(Gen& x, Voucher& v, bool sale) {
  const CompanyData& c = x.c;
  Rng& r = x.r;
  const std::vector<std::string>& parties = sale ? c.debtors : c.creditors;
  v.party = r.Pick(parties);
  const CompanyData::Party* party = nullptr;
  if (auto p = c.parties.find(v.party); p != c.parties.end())
    party = &p->second;
  // A party without stored details counts as local.
  bool local = party == nullptr || party->state == c.info.state;
  std::map<int, int64_t> by_rate;
  int lines = static_cast<int>(r.Range(1, 3));
  for (int i = 0; i < lines; ++i) {
    const StockItem& it = r.Pick(c.items);
    InventoryLine in;
    in.item = it.name;
    in.unit = it.unit;
    in.unit_decimals = it.unit_decimals;
    // Quantities carry no more decimals than the unit shows.
    int64_t step = it.unit_decimals >= 3   ? 1
                   : it.unit_decimals == 2 ? 10
                   : it.unit_decimals == 1 ? 100
                                           : 1000;
    // A draw of 123 becomes 1230 thousandths: 1.23 with two or three decimals, but 1.2 with one,
    // as 1230 / 100 * 100 cuts it to 1200. Units without decimals get 1 to 40 whole pieces.
    in.qty_milli = it.unit_decimals > 0 ? r.Range(50, 5000) * 10 / step * step
                                        : r.Range(1, 40) * 1000;
    // The price moves by up to 5 percent either way in whole paise: 6450 with a draw of 3 gives
    // 6450 + 193 = 6643.
    in.rate_paise = it.rate_paise + r.Range(-5, 5) * it.rate_paise / 100;
    in.discount_percent =
        sale && r.Chance(15) ? 5 * static_cast<int>(r.Range(1, 2)) : 0;
    int64_t amount =
        ItemAmount(in.qty_milli, in.rate_paise, in.discount_percent);
    // The quantity is positive both ways, so ClosingBalances() tells goods coming in from goods
    // going out by the sign of this amount.
    in.amount_paise = sale ? amount : -amount;
    in.godown = r.Chance(70) ? "Main Location" : "Bhiwandi Godown – Bay 2";
    in.batch =
        r.Chance(80) ? "Primary Batch" : fmt::format("B-{}", r.Range(100, 999));
    // Summed without the sign, which TradeLines() applies to goods and tax alike.
    by_rate[it.gst_rate] += amount;
    v.inventory_lines.push_back(std::move(in));
  }
  int64_t total = 0;
  TradeLines(v, by_rate, local, sale ? 1 : -1, sale ? "Sales" : "Purchase",
             sale ? "Output" : "Input");
  for (const LedgerLine& l : v.ledger_lines) total += l.amount_paise;
  // The party's line goes first because MakeVoucher() puts the bill reference on the front line. A
  // sale of 10000 with 1800 tax gives -11800, a debit.
  v.ledger_lines.insert(v.ledger_lines.begin(), {v.party, -total, "", ""});
  if (sale) {
    v.narration = fmt::format("Being goods sold to {} – as per order", v.party);
    if (r.Chance(40))
      v.reference =
          fmt::format("PO/{}/{}", r.Range(10, 99), r.Range(1000, 9999));
    if (party != nullptr && party->gstin && r.Chance(35)) {
      v.irn = Hex(r.Next(), 16) + Hex(r.Next(), 16) + Hex(r.Next(), 16) +
              Hex(r.Next(), 16);
      v.irn_ack_no = "1120" + Digits(r, 11);
      v.irn_ack_date = v.date;
      v.irn_qr =
          "eyJhbGciOiJSUzI1NiIsImtpZCI6IkVEQzU3REUxMzU4QjMwMEJBOUY3OTM0MEE2Njk2"
          "ODMxRjNDODUwNDciLCJ0eXAiOiJKV1QifQ." +
          Hex(r.Next(), 16) + Hex(r.Next(), 16);
      v.irn_cancelled = r.Chance(10);
      if (r.Chance(60)) v.eway_bill = "3" + Digits(r, 11);
      v.shipped_by = "Express Roadways & Logistics";
      v.destination = party->city;
      v.vessel_no = fmt::format("MH12{}{}", Letters(r, 2), Digits(r, 4));
      v.ship_doc_no = fmt::format("LR-{}", Digits(r, 6));
    }
  } else {
    v.reference = fmt::format("SUP/{}", Digits(r, 5));
    v.narration = fmt::format("Purchase from {}\r\nSupplier's bill {}", v.party,
                              v.reference);
  }
}

// Each case writes two lines of the same amount, the debit with a minus, so the voucher balances.
// Ledgers named in literals have to exist in MakeLedgers(). Cases 0, 2 and 3 pick from party lists
// that KindOf() has found not to be empty.
void SimpleVoucher(Gen& x, Voucher& v, int kind) {
  const CompanyData& c = x.c;
  Rng& r = x.r;
  int64_t amount = r.Range(50000, 20000000);
  const std::string bank = "Union Co-operative Bank - CA 4412";
  switch (kind) {
    case 0: {  // Receipt from a customer.
      v.party = r.Pick(c.debtors);
      v.ledger_lines = {{bank, -amount, "", ""},
                        {v.party, amount, "", "On Account"}};
      v.narration = fmt::format("Received from {} by NEFT", v.party);
      break;
    }
    case 1: {  // Payment of an expense from the bank or cash.
      const std::string& exp = r.Pick(c.expenses);
      const char* cc = r.Chance(60) ? "Head Office" : "Café Outlet";
      std::string from = r.Chance(15) ? "Cash" : bank;
      v.ledger_lines = {{exp, -amount, cc, ""}, {from, amount, "", ""}};
      v.narration = fmt::format("Paid {} – ₹ {}", exp, FormatPaise(amount));
      break;
    }
    case 2: {  // Payment to a supplier.
      v.party = r.Pick(c.creditors);
      v.ledger_lines = {{v.party, -amount, "", "On Account"},
                        {bank, amount, "", ""}};
      v.narration = fmt::format("Paid to {} & adjusted against bills", v.party);
      break;
    }
    case 3: {  // Journal: an expense booked against a supplier.
      v.party = r.Pick(c.creditors);
      v.ledger_lines = {{"Freight Inward", -amount, "Branch - Pune", ""},
                        {v.party, amount, "", ""}};
      v.narration = "Freight booked for Müller & Co consignment";
      break;
    }
    default: {  // Contra: cash drawn for the till, or the takings banked.
      if (r.Chance(50)) {
        v.ledger_lines = {{"Cash", -amount, "", ""}, {bank, amount, "", ""}};
        v.narration = "Cash withdrawn for the till";
      } else {
        v.ledger_lines = {{bank, -amount, "", ""}, {"Cash", amount, "", ""}};
        v.narration = "Day's takings deposited";
      }
      break;
    }
  }
}

// What a voucher position holds is decided apart from its details, so that
// listings of dates, types and numbers (the key pass) need no full voucher.
struct Kind {
  int what = 6;  // 0 sale, 1 purchase, 2 + the kind of SimpleVoucher.
  bool gst = false;
  bool cancelled = false;
  bool optional = false;
};

Kind KindOf(const CompanyData& c, uint64_t seed) {
  // This stream is separate from the one MakeVoucher() draws the details from, so a draw added
  // here leaves the details alone.
  Rng r(seed ^ 0x6b696e64ULL);
  int64_t roll = r.Range(0, 99);
  Kind k;
  k.gst = r.Chance(20);
  // One draw decides both flags, so no voucher is cancelled and optional at once. Each comes up
  // once in 200 on average.
  int64_t flag = r.Range(0, 199);
  k.cancelled = flag == 0;
  k.optional = flag == 1;
  // Rolls 0 to 39 are sales and 40 to 59 purchases, and the five simple kinds get eight rolls
  // each: 75 gives 2 + 15 / 8 = 3, an expense payment.
  k.what = roll < 40   ? 0
           : roll < 60 ? 1
                       : 2 + static_cast<int>((roll - 60) / 8);
  bool no_items = c.items.empty();
  // Books without parties or items fall back to a contra.
  if ((k.what == 0 && (c.debtors.empty() || no_items)) ||
      (k.what == 1 && (c.creditors.empty() || no_items)) ||
      (k.what == 2 && c.debtors.empty()) ||
      ((k.what == 4 || k.what == 5) && c.creditors.empty())) {
    k.what = 6;
  }
  return k;
}

const char* TypeOf(const Kind& k) {
  switch (k.what) {
    case 0:
      return k.gst ? "GST Sales & Services" : "Sales";
    case 1:
      return "Purchase";
    case 2:
      return "Receipt";
    case 3:
    case 4:
      return "Payment";
    case 5:
      return "Journal";
  }
  return "Contra";
}

// Builds the voucher except for its AlterID and GUID, which the callers set. BaseHead() derives
// type and number in the same way from the same seed, so a change to either has to be made in
// both.
Voucher MakeVoucher(const CompanyData& c, uint64_t seed, Date date,
                    std::string number) {
  Kind k = KindOf(c, seed);
  Gen x{c, Rng(seed)};
  Voucher v;
  v.date = date;
  v.type = TypeOf(k);
  v.number = Upper3(v.type) + "/" + number;
  if (k.what <= 1) {
    TradeVoucher(x, v, k.what == 0);
    v.ledger_lines.front().bill_ref = v.number;  // The party's new bill.
  } else {
    SimpleVoucher(x, v, k.what - 2);
  }
  if (k.cancelled) {
    // Tally keeps a cancelled voucher's number and narration, not its entries.
    v.cancelled = true;
    v.ledger_lines.clear();
    v.inventory_lines.clear();
    v.irn.clear();
  }
  v.optional = k.optional;
  // Comes last because the code above picks and looks up parties by their generated names. The
  // narration keeps the generated name.
  if (!c.renamed.empty()) {
    v.party = c.LedgerName(v.party);
    for (LedgerLine& l : v.ledger_lines) l.ledger = c.LedgerName(l.ledger);
  }
  return v;
}

}  // namespace

VoucherHead HeadOf(const Voucher& v) {
  return {v.date, v.alter_id, v.guid,
          v.type, v.number,   !v.inventory_lines.empty()};
}

namespace {

// Differs for every position within a company, because Mix() never maps two inputs to one value.
uint64_t BaseSeed(const CompanyData& c, int64_t k) {
  return c.seed ^ Mix(static_cast<uint64_t>(k) + 77);
}

// upper_bound finds the first day that starts after k, and the day before it holds k. With
// day_start 0, 4, 8, 8, 12, k = 8 gives index 4 and so day 3, past the empty day 2. k must lie
// below base_count().
int DayOf(const CompanyData& c, int64_t k) {
  auto it = std::upper_bound(c.day_start.begin(), c.day_start.end(), k);
  return static_cast<int>(it - c.day_start.begin()) - 1;
}

VoucherHead BaseHead(const CompanyData& c, int64_t k, Date date) {
  Kind kind = KindOf(c, BaseSeed(c, k));
  VoucherHead h;
  h.date = date;
  h.alter_id = c.base_alter + k + 1;
  h.guid = c.info.guid + "-" + Hex(static_cast<uint64_t>(h.alter_id), 8);
  h.type = TypeOf(kind);
  h.number = Upper3(h.type) + "/" + std::to_string(k + 1);
  // Agrees with HeadOf(): a sale or purchase has item lines unless it is cancelled, when
  // MakeVoucher() clears them.
  h.invoice = kind.what <= 1 && !kind.cancelled;
  return h;
}

Voucher BaseVoucher(const CompanyData& c, int64_t k) {
  Date date = FromDays(ToDays(c.info.books_from) + days(DayOf(c, k)));
  Voucher v = MakeVoucher(c, BaseSeed(c, k), date, std::to_string(k + 1));
  v.alter_id = c.base_alter + k + 1;
  v.guid = c.info.guid + "-" + Hex(static_cast<uint64_t>(v.alter_id), 8);
  return v;
}

// lo is left out and hi included, and zero or less means no limit. Passing the last AlterID seen
// as lo therefore selects just what is newer.
bool AlterIDIn(int64_t id, int64_t lo, int64_t hi) {
  return (lo <= 0 || id > lo) && (hi <= 0 || id <= hi);
}

// Walks the register without taking the lock (callers hold it). `visit`
// gets the voucher (made only when `make`), its AlterID, and for a voucher
// of the generated register that is not made, its position and day.
void Walk(const CompanyData& c, Date from, Date to, int64_t lo, int64_t hi,
          bool make,
          const std::function<bool(const Voucher*, int64_t, int64_t, sys_days)>&
              visit) {
  sys_days first = ToDays(from), last = ToDays(to);
  sys_days base_first = ToDays(c.info.books_from);
  sys_days base_last = base_first + days(c.days() - 1);
  sys_days lo_day = base_first, hi_day = base_last;
  // Extras may lie before or after the generated days, so they widen the span first. The cut to
  // the requested dates then keeps a request for 1900 to 2200 from stepping through centuries of
  // empty days.
  if (!c.extras.empty()) {
    lo_day = std::min(lo_day, c.extras.begin()->first);
    hi_day = std::max(hi_day, c.extras.rbegin()->first);
  }
  lo_day = std::max(lo_day, first);
  hi_day = std::min(hi_day, last);
  for (sys_days d = lo_day; d <= hi_day; d += days(1)) {
    int di = static_cast<int>((d - base_first).count());
    // di is negative or past the end on days that only extras reach.
    if (di >= 0 && di < c.days()) {
      for (int64_t k = c.day_start[di]; k < c.day_start[di + 1]; ++k) {
        auto ov = c.overrides.find(k);
        if (ov == c.overrides.end()) {
          int64_t id = c.base_alter + k + 1;
          if (!AlterIDIn(id, lo, hi)) continue;
          if (!make) {
            // A visitor that returns false ends the whole walk, not just the day.
            if (!visit(nullptr, id, k, d)) return;
            continue;
          }
          Voucher v = BaseVoucher(c, k);
          if (!visit(&v, id, k, d)) return;
        } else if (ov->second && AlterIDIn(ov->second->alter_id, lo, hi)) {
          // An altered voucher keeps its place in the day but answers to its new AlterID, so
          // AlterIDs need not rise along the walk. A nullopt override is passed over.
          if (!visit(&*ov->second, ov->second->alter_id, -1, d)) return;
        }
      }
    }
    auto ex = c.extras.find(d);
    if (ex == c.extras.end()) continue;
    // The day's extras follow its register, in the order in which they were put there.
    for (const Voucher& v : ex->second) {
      if (AlterIDIn(v.alter_id, lo, hi) && !visit(&v, v.alter_id, -1, d)) {
        return;
      }
    }
  }
}

// The base index a GUID names, when it is one of the generated register's.
std::optional<int64_t> BaseIndex(const CompanyData& c, std::string_view guid) {
  if (guid.size() <= c.info.guid.size() + 1 ||
      guid.substr(0, c.info.guid.size()) != c.info.guid) {
    return std::nullopt;
  }
  std::string hex(guid.substr(c.info.guid.size() + 1));
  char* end = nullptr;
  int64_t n = static_cast<int64_t>(std::strtoull(hex.c_str(), &end, 16));
  if (end == nullptr || *end != '\0') return std::nullopt;
  // Undoes the numbering of BaseVoucher(). Generated masters have smaller numbers, so k falls
  // below 0, and records made later have larger ones, so k reaches base_count(); neither is taken
  // for a generated voucher.
  int64_t k = n - c.base_alter - 1;
  if (k < 0 || k >= c.base_count()) return std::nullopt;
  return k;
}

// The pointer leads into `extras` and holds only until PutExtra() or RemoveExtra() changes that
// day's list.
Voucher* FindExtra(CompanyData& c, std::string_view guid) {
  auto day = c.extra_day.find(guid);
  if (day == c.extra_day.end()) return nullptr;
  for (Voucher& v : c.extras[day->second]) {
    if (v.guid == guid) return &v;
  }
  return nullptr;
}

void RemoveExtra(CompanyData& c, std::string_view guid) {
  auto day = c.extra_day.find(guid);
  if (day == c.extra_day.end()) return;
  std::vector<Voucher>& list = c.extras[day->second];
  std::erase_if(list, [&](const Voucher& v) { return v.guid == guid; });
  // Days left empty are dropped because Walk() takes its span from the first and last key.
  if (list.empty()) c.extras.erase(day->second);
  c.extra_day.erase(day);
}

void PutExtra(CompanyData& c, Voucher v) {
  sys_days d = ToDays(v.date);
  // The GUID is read here, before the voucher is moved into the list.
  c.extra_day[v.guid] = d;
  c.extras[d].push_back(std::move(v));
}

Error NotFound(std::string_view what, std::string_view name) {
  return Errorf("no {} named {} in this company", what, Quote(name));
}

template <typename T>
Result<T> AlterNamed(CompanyData& c, std::vector<T>& list,
                     std::string_view what, std::string_view name,
                     const std::function<void(T&)>& change) {
  T* m = FindByName(list, name);
  if (m == nullptr) return NotFound(what, name);
  // With an empty `change` only the AlterID advances. The number is set afterwards, so it replaces
  // whatever `change` wrote there.
  if (change) change(*m);
  m->alter_id = c.NextAlterID();
  c.Invalidate();
  return *m;
}

}  // namespace

// ---------------------------------------------------------------------------
// DataSet.

DataSet::DataSet(const DataOptions& options) : options_(options) {
  // Walk() and DayOf() count on at least one day in the register, and the empty-name cases of the
  // options on at least one company being made.
  options_.companies = std::max(options_.companies, 1);
  options_.days = std::max(options_.days, 1);
  options_.vouchers_per_day = std::max(options_.vouchers_per_day, 0);
  for (int i = 0; i < options_.companies; ++i) {
    auto c = std::make_unique<CompanyData>();
    // A company's books depend on the options and its own index, so asking for more companies
    // leaves the earlier ones as they were.
    c->seed = Mix(options_.seed * 1000003 + static_cast<uint64_t>(i));
    c->state = &kStates[static_cast<size_t>(i) % std::size(kStates)];
    CompanyInfo& info = c->info;
    size_t n = std::size(kCompanyNames);
    // Names from the options come first, then the six built-in ones. After those the name carries
    // its round: company 6 is Sharma & Sons Traders 2.
    info.name =
        i < static_cast<int>(options_.company_names.size())
            ? options_.company_names[static_cast<size_t>(i)]
        : i < static_cast<int>(n)
            ? std::string(kCompanyNames[i])
            : fmt::format("{} {}", kCompanyNames[static_cast<size_t>(i) % n],
                          i / n + 1);
    info.guid = MakeGuid(c->seed);
    Rng r(c->seed);
    info.gstin = MakeGstin(r, *c->state, MakePan(r));
    info.state = c->state->name;
    info.books_from = options_.first_day;
    // MakeRegister() has to come last, since it numbers the vouchers after the last master.
    MakeGroups(*c);
    MakeVoucherTypes(*c);
    MakeCostCentres(*c);
    MakeLedgers(*c, std::max(options_.ledgers, 0));
    MakeItems(*c, std::max(options_.stock_items, 0));
    MakeRegister(*c, options_);
    companies_.push_back(std::move(c));
  }
}

DataSet::~DataSet() = default;

std::vector<CompanyInfo> DataSet::Companies() const {
  std::shared_lock lock(mu_);
  std::vector<CompanyInfo> out;
  for (const auto& c : companies_) out.push_back(c->info);
  return out;
}

void DataSet::RenameCompany(int company, std::string name) {
  std::unique_lock lock(mu_);
  // at() throws std::out_of_range for an unknown company, and for a negative index too, which the
  // cast turns into a huge number. Renaming a company takes no AlterID.
  companies_.at(static_cast<size_t>(company))->info.name = std::move(name);
}

std::optional<int> DataSet::FindCompany(std::string_view name) const {
  std::shared_lock lock(mu_);
  for (size_t i = 0; i < companies_.size(); ++i) {
    if (companies_[i]->info.name == name) return static_cast<int>(i);
  }
  return std::nullopt;
}

std::vector<Group> DataSet::Groups(int company) const {
  std::shared_lock lock(mu_);
  return companies_.at(static_cast<size_t>(company))->groups;
}

std::vector<Ledger> DataSet::Ledgers(int company) const {
  std::shared_lock lock(mu_);
  return companies_.at(static_cast<size_t>(company))->ledgers;
}

std::vector<StockItem> DataSet::StockItems(int company) const {
  std::shared_lock lock(mu_);
  return companies_.at(static_cast<size_t>(company))->items;
}

std::vector<VoucherType> DataSet::VoucherTypes(int company) const {
  std::shared_lock lock(mu_);
  return companies_.at(static_cast<size_t>(company))->vtypes;
}

std::vector<CostCentre> DataSet::CostCentres(int company) const {
  std::shared_lock lock(mu_);
  return companies_.at(static_cast<size_t>(company))->ccs;
}

Balances DataSet::ClosingBalances(int company) const {
  std::shared_lock lock(mu_);
  CompanyData& c = *companies_.at(static_cast<size_t>(company));
  {
    // Other readers may hold the shared lock at the same time and fill the cache, so it is tested
    // and copied under its own mutex.
    std::lock_guard cache(c.cache.mu);
    if (c.cache.balances) return *c.cache.balances;
  }
  Balances b;
  for (const Ledger& l : c.ledgers)
    b.ledger_closing_paise[l.name] = l.opening_paise;
  for (const StockItem& it : c.items)
    b.item_closing_milli[it.name] = it.opening_milli;
  Date min_day{std::chrono::year{1900}, std::chrono::January,
               std::chrono::day{1}};
  Date max_day{std::chrono::year{2200}, std::chrono::January,
               std::chrono::day{1}};
  // A lo and hi of 0 let every AlterID through. Full vouchers are needed here because the balances
  // come from their lines.
  Walk(c, min_day, max_day, 0, 0, true,
       [&](const Voucher* v, int64_t, int64_t, sys_days) {
         // Cancelled and optional vouchers do not move any balance.
         if (v->cancelled || v->optional) return true;
         for (const LedgerLine& l : v->ledger_lines) {
           b.ledger_closing_paise[l.ledger] += l.amount_paise;
         }
         for (const InventoryLine& in : v->inventory_lines) {
           // A purchase has a negative amount and adds to the stock; a sale takes from it.
           b.item_closing_milli[in.item] +=
               in.amount_paise < 0 ? in.qty_milli : -in.qty_milli;
         }
         return true;
       });
  // Two readers may both get here after finding the cache empty. Their results are equal, as the
  // shared lock keeps the books from changing meanwhile.
  std::lock_guard cache(c.cache.mu);
  c.cache.balances = b;
  return b;
}

void DataSet::ForEachVoucher(
    int company, Date from, Date to, int64_t lo, int64_t hi,
    const std::function<bool(const Voucher&)>& visit) const {
  std::shared_lock lock(mu_);
  // The visitor runs under the shared lock, so it must not call a method that changes the books:
  // that would wait for a lock its own thread keeps.
  Walk(*companies_.at(static_cast<size_t>(company)), from, to, lo, hi, true,
       [&](const Voucher* v, int64_t, int64_t, sys_days) { return visit(*v); });
}

void DataSet::ForEachVoucherHead(
    int company, Date from, Date to, int64_t lo, int64_t hi,
    const std::function<bool(const VoucherHead&)>& visit) const {
  std::shared_lock lock(mu_);
  const CompanyData& c = *companies_.at(static_cast<size_t>(company));
  Walk(c, from, to, lo, hi, false,
       [&](const Voucher* v, int64_t, int64_t k, sys_days d) {
         // A null voucher stands for a generated one that was never altered. BaseHead() works out
         // just its head, and the day passed along spares it the search in DayOf().
         if (v == nullptr) return visit(BaseHead(c, k, FromDays(d)));
         return visit(HeadOf(*v));
       });
}

int64_t DataSet::CountVouchers(int company, Date from, Date to, int64_t lo,
                               int64_t hi) const {
  std::shared_lock lock(mu_);
  int64_t n = 0;
  Walk(*companies_.at(static_cast<size_t>(company)), from, to, lo, hi, false,
       [&](const Voucher*, int64_t, int64_t, sys_days) {
         ++n;
         return true;
       });
  return n;
}

std::optional<std::pair<Date, Date>> DataSet::VoucherDateSpan(
    int company) const {
  std::shared_lock lock(mu_);
  const CompanyData& c = *companies_.at(static_cast<size_t>(company));
  std::optional<sys_days> first, last;
  auto take = [&](sys_days d) {
    if (!first || d < *first) first = d;
    if (!last || d > *last) last = d;
  };
  sys_days base = ToDays(c.info.books_from);
  for (int d = 0; d < c.days(); ++d) {
    for (int64_t k = c.day_start[d]; k < c.day_start[d + 1]; ++k) {
      auto ov = c.overrides.find(k);
      // One voucher still in its place settles the day, so the rest are skipped.
      if (ov == c.overrides.end() || ov->second) {
        take(base + days(d));
        break;
      }
    }
  }
  for (const auto& [d, list] : c.extras) {
    if (!list.empty()) take(d);
  }
  if (!first) return std::nullopt;
  return std::make_pair(FromDays(*first), FromDays(*last));
}

std::optional<Voucher> DataSet::FindVoucher(int company,
                                            std::string_view guid) const {
  std::unique_lock lock(mu_);  // FindExtra uses the map's non-const lookup.
  CompanyData& c = *companies_.at(static_cast<size_t>(company));
  // Extras are searched first because a moved voucher has a nullopt override too and would
  // otherwise be taken for removed.
  if (Voucher* v = FindExtra(c, guid)) return *v;
  std::optional<int64_t> k = BaseIndex(c, guid);
  if (!k) return std::nullopt;
  auto ov = c.overrides.find(*k);
  if (ov != c.overrides.end()) return ov->second;
  return BaseVoucher(c, *k);
}

std::vector<Voucher> DataSet::RemovedVouchers(int company) const {
  std::shared_lock lock(mu_);
  return companies_.at(static_cast<size_t>(company))->removed;
}

Result<Voucher> DataSet::AlterVoucher(
    int company, std::string_view guid,
    const std::function<void(Voucher&)>& change) {
  std::unique_lock lock(mu_);
  CompanyData& c = *companies_.at(static_cast<size_t>(company));
  c.Invalidate();
  if (Voucher* v = FindExtra(c, guid)) {
    // A copy is changed, because RemoveExtra() destroys the voucher that v points to. Taking it
    // out and putting it back files it under its new date.
    Voucher next = *v;
    if (change) change(next);
    // GUID and AlterID are set after `change` has run, so the voucher keeps its identity whatever
    // was written to them.
    next.guid = std::string(guid);
    next.alter_id = c.NextVoucherAlterID();
    RemoveExtra(c, guid);
    PutExtra(c, next);
    return next;
  }
  std::optional<int64_t> k = BaseIndex(c, guid);
  auto ov = k ? c.overrides.find(*k) : c.overrides.end();
  if (!k || (ov != c.overrides.end() && !ov->second)) {
    return NotFound("voucher", guid);
  }
  Voucher next = ov != c.overrides.end() ? *ov->second : BaseVoucher(c, *k);
  Date was = next.date;
  if (change) change(next);
  next.guid = std::string(guid);
  next.alter_id = c.NextVoucherAlterID();
  if (next.date == was) {
    c.overrides[*k] = next;
  } else {
    // A voucher moved to another day leaves its place in the register.
    c.overrides[*k] = std::nullopt;
    PutExtra(c, next);
  }
  return next;
}

Status DataSet::RemoveVoucher(int company, std::string_view guid) {
  std::unique_lock lock(mu_);
  CompanyData& c = *companies_.at(static_cast<size_t>(company));
  c.Invalidate();
  if (Voucher* v = FindExtra(c, guid)) {
    // Kept in its last form before it goes. A removal takes no AlterID, so the company's last
    // AlterIDs stay as they were.
    c.removed.push_back(*v);
    RemoveExtra(c, guid);
    return OkStatus();
  }
  std::optional<int64_t> k = BaseIndex(c, guid);
  if (!k) return NotFound("voucher", guid);
  auto ov = c.overrides.find(*k);
  if (ov != c.overrides.end() && !ov->second) return NotFound("voucher", guid);
  c.removed.push_back(ov != c.overrides.end() ? *ov->second
                                              : BaseVoucher(c, *k));
  // The entry has to stay as a marker; without one the generator would bring the voucher back.
  c.overrides[*k] = std::nullopt;
  return OkStatus();
}

Voucher DataSet::AddVoucher(int company, Date date,
                            const std::function<void(Voucher&)>& change) {
  std::unique_lock lock(mu_);
  CompanyData& c = *companies_.at(static_cast<size_t>(company));
  c.Invalidate();
  int64_t n = ++c.extras_made;
  // The count n both seeds the draw and forms the number, such as SAL/N1 for a first added voucher
  // that turns out to be a sale.
  Voucher v =
      MakeVoucher(c, c.seed ^ Mix(0xadd000000ULL + static_cast<uint64_t>(n)),
                  date, fmt::format("N{}", n));
  if (change) change(v);
  // Set after `change`, so the date passed in wins over one written there; PutExtra() files the
  // voucher by it.
  v.date = date;
  v.alter_id = c.NextVoucherAlterID();
  // The suffix lies above every generated voucher's, so it never collides.
  v.guid = c.info.guid + "-" +
           Hex(static_cast<uint64_t>(v.alter_id) + (1ULL << 40), 8);
  PutExtra(c, v);
  return v;
}

Result<Ledger> DataSet::AlterLedger(
    int company, std::string_view name,
    const std::function<void(Ledger&)>& change) {
  std::unique_lock lock(mu_);
  CompanyData& c = *companies_.at(static_cast<size_t>(company));
  return AlterNamed(c, c.ledgers, "ledger", name, change);
}

Ledger DataSet::AddLedger(int company, Ledger ledger) {
  std::unique_lock lock(mu_);
  CompanyData& c = *companies_.at(static_cast<size_t>(company));
  // A GUID given by the caller is kept, and only an empty one is filled in.
  if (ledger.guid.empty()) ledger.guid = c.MasterGuid();
  ledger.alter_id = c.NextAlterID();
  c.ledgers.push_back(ledger);
  c.Invalidate();
  return ledger;
}

Result<Ledger> DataSet::RenameLedger(int company, std::string_view name,
                                     std::string new_name) {
  std::unique_lock lock(mu_);
  CompanyData& c = *companies_.at(static_cast<size_t>(company));
  // Vouchers refer to ledgers by name, so two ledgers of one name would run together in the
  // balances. Renaming a ledger to the name it already has is refused too.
  if (FindByName(c.ledgers, new_name) != nullptr) {
    return Errorf("a ledger named {} exists already", Quote(new_name));
  }
  // Copied first, because `name` could be a view of the very string that the rename overwrites.
  const std::string old(name);
  Result<Ledger> renamed = AlterNamed<Ledger>(
      c, c.ledgers, "ledger", name, [&](Ledger& l) { l.name = new_name; });
  if (!renamed) return renamed;
  // Earlier renames are carried forward: after A to B and B to C the map holds A -> C and B -> C,
  // so a voucher generated under A reaches C in one lookup.
  for (auto& [made, now] : c.renamed) {
    if (now == old) now = new_name;
  }
  c.renamed.emplace(old, new_name);
  auto rename = [&](Voucher& v) {
    if (v.party == old) v.party = new_name;
    for (LedgerLine& l : v.ledger_lines) {
      if (l.ledger == old) l.ledger = new_name;
    }
  };
  for (auto& [k, v] : c.overrides) {
    if (v) rename(*v);
  }
  for (auto& [d, list] : c.extras) {
    for (Voucher& v : list) rename(v);
  }
  return renamed;
}

void DataSet::Snapshot(int company, std::string name) {
  std::unique_lock lock(mu_);
  const CompanyData& c = *companies_.at(static_cast<size_t>(company));
  // A full copy of the company; a second backup under the same name replaces the first.
  backups_[{company, std::move(name)}] = std::make_unique<CompanyData>(c);
}

Status DataSet::Restore(int company, std::string_view name) {
  std::unique_lock lock(mu_);
  auto it = backups_.find({company, std::string(name)});
  if (it == backups_.end()) {
    return Errorf("no backup named {} of this company", Quote(name));
  }
  CompanyData& c = *companies_.at(static_cast<size_t>(company));
  // Copied and not moved, so the same backup can be restored again. The AlterID counters go back
  // with the books, and the next change takes a number that follows the backup's last one.
  c = *it->second;
  return OkStatus();
}

Result<StockItem> DataSet::AlterStockItem(
    int company, std::string_view name,
    const std::function<void(StockItem&)>& change) {
  std::unique_lock lock(mu_);
  CompanyData& c = *companies_.at(static_cast<size_t>(company));
  return AlterNamed(c, c.items, "stock item", name, change);
}

StockItem DataSet::AddStockItem(int company, StockItem item) {
  std::unique_lock lock(mu_);
  CompanyData& c = *companies_.at(static_cast<size_t>(company));
  if (item.guid.empty()) item.guid = c.MasterGuid();
  item.alter_id = c.NextAlterID();
  c.items.push_back(item);
  c.Invalidate();
  return item;
}

namespace {

// Calls fn with the list for the kind and a word for error texts. fn has to accept lists of each
// master type and return one type for all of them, or the `auto` result cannot be deduced.
template <typename Fn>
auto WithMaster(CompanyData& c, MasterKind kind, Fn fn) {
  switch (kind) {
    case MasterKind::kGroup:
      return fn(c.groups, "group");
    case MasterKind::kLedger:
      return fn(c.ledgers, "ledger");
    case MasterKind::kStockItem:
      return fn(c.items, "stock item");
    case MasterKind::kVoucherType:
      return fn(c.vtypes, "voucher type");
    case MasterKind::kCostCentre:
      break;
  }
  return fn(c.ccs, "cost centre");
}

}  // namespace

Result<int64_t> DataSet::TouchMaster(int company, MasterKind kind,
                                     std::string_view name) {
  std::unique_lock lock(mu_);
  CompanyData& c = *companies_.at(static_cast<size_t>(company));
  return WithMaster(c, kind,
                    [&](auto& list, const char* what) -> Result<int64_t> {
                      auto* m = FindByName(list, name);
                      if (m == nullptr) return NotFound(what, name);
                      // Balances do not depend on a master's AlterID, so the cache stays.
                      m->alter_id = c.NextAlterID();
                      return m->alter_id;
                    });
}

Status DataSet::RemoveMaster(int company, MasterKind kind,
                             std::string_view name) {
  std::unique_lock lock(mu_);
  CompanyData& c = *companies_.at(static_cast<size_t>(company));
  c.Invalidate();
  return WithMaster(c, kind, [&](auto& list, const char* what) -> Status {
    auto* m = FindByName(list, name);
    if (m == nullptr) return NotFound(what, name);
    // m points into the vector, so its distance from data() is the index to erase.
    list.erase(list.begin() + (m - list.data()));
    return OkStatus();
  });
}

Status DataSet::SetMasterAlterID(int company, MasterKind kind,
                                 std::string_view name, int64_t alter_id) {
  std::unique_lock lock(mu_);
  CompanyData& c = *companies_.at(static_cast<size_t>(company));
  return WithMaster(c, kind, [&](auto& list, const char* what) -> Status {
    auto* m = FindByName(list, name);
    if (m == nullptr) return NotFound(what, name);
    m->alter_id = alter_id;
    // Raised but never lowered here: with the last AlterID at 120, setting 500 makes the next
    // change 501, and setting 50 leaves it at 121.
    c.info.last_alter_id = std::max(c.info.last_alter_id, alter_id);
    return OkStatus();
  });
}

// ---------------------------------------------------------------------------
// Text forms.

std::string FormatPaise(int64_t paise) {
  // Negating as unsigned works even for the smallest int64_t. The sign is written separately
  // because -5 paise have 0 rupees, which carry none: the result is -0.05.
  uint64_t a = paise < 0 ? 0 - static_cast<uint64_t>(paise)
                         : static_cast<uint64_t>(paise);
  return fmt::format("{}{}.{:02}", paise < 0 ? "-" : "", a / 100, a % 100);
}

std::string FormatQuantity(int64_t milli, int decimals, std::string_view unit) {
  std::string num;
  if (decimals <= 0) {
    // Units without decimals drop the fraction and do not round it: 1999 thousandths print as 1.
    num = std::to_string(milli / 1000);
  } else {
    // With 2 decimals scale is 10 and div is 100: 1235 thousandths round to 124 and print as 1.24.
    int64_t scale = 1;
    for (int i = decimals; i < 3; ++i) scale *= 10;
    int64_t v = RoundDiv(milli, scale);
    int64_t div = 1;
    for (int i = 0; i < decimals; ++i) div *= 10;
    num = fmt::format("{}.{:0{}}", v / div, v % div, decimals);
  }
  return fmt::format(" {} {}", num, unit);
}

std::string FormatRate(int64_t paise, std::string_view unit) {
  return FormatPaise(paise) + "/" + std::string(unit);
}

std::string FormatCompactDate(Date d) {
  return fmt::format("{:04}{:02}{:02}", static_cast<int>(d.year()),
                     static_cast<unsigned>(d.month()),
                     static_cast<unsigned>(d.day()));
}

// The day is not padded, as in 3-Apr-2024. The month must be 1 to 12, since it indexes kMonths.
std::string FormatTallyDate(Date d) {
  return fmt::format("{}-{}-{}", static_cast<unsigned>(d.day()),
                     kMonths[static_cast<unsigned>(d.month()) - 1],
                     static_cast<int>(d.year()));
}

// Takes the two forms written above, 20240403 and 3-Apr-2024, with white space around them and the
// month in upper or lower case. Other text, or a day the calendar lacks such as 31-Feb-2024, gives
// nullopt.
std::optional<Date> ParseRequestDate(std::string_view text) {
  while (!text.empty() &&
         std::isspace(static_cast<unsigned char>(text.front()))) {
    text.remove_prefix(1);
  }
  while (!text.empty() &&
         std::isspace(static_cast<unsigned char>(text.back()))) {
    text.remove_suffix(1);
  }
  int y = 0;
  unsigned m = 0, d = 0;
  if (text.size() == 8 && std::all_of(text.begin(), text.end(), IsDigit)) {
    y = std::stoi(std::string(text.substr(0, 4)));
    m = static_cast<unsigned>(std::stoi(std::string(text.substr(4, 2))));
    d = static_cast<unsigned>(std::stoi(std::string(text.substr(6, 2))));
  } else {
    size_t a = text.find('-'), b = text.rfind('-');
    // Asks for two hyphens and one or two characters before the first; a == b means there is just
    // one hyphen.
    if (a == std::string_view::npos || a == b || a == 0 || a > 2)
      return std::nullopt;
    std::string_view dd = text.substr(0, a),
                     mon = text.substr(a + 1, b - a - 1),
                     yy = text.substr(b + 1);
    // stoi would throw on text that is not a number, so the digits are checked first, and the
    // lengths rule out an overflow.
    if (yy.size() != 4 || !std::all_of(dd.begin(), dd.end(), IsDigit) ||
        !std::all_of(yy.begin(), yy.end(), IsDigit)) {
      return std::nullopt;
    }
    // A month name that matches none leaves m at 0, which date.ok() refuses below.
    for (unsigned i = 0; i < 12; ++i) {
      if (ToLowerASCII(mon) == ToLowerASCII(kMonths[i])) m = i + 1;
    }
    d = static_cast<unsigned>(std::stoi(std::string(dd)));
    y = std::stoi(std::string(yy));
  }
  Date date{std::chrono::year{y}, std::chrono::month{m}, std::chrono::day{d}};
  if (!date.ok()) return std::nullopt;
  return date;
}

}  // namespace korvane::tally_sim
