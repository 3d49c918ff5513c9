// Reads a voucher answer of about 200 MB, written by the Tally simulator
// (full answers by default, as heavy as Tally's own), the ways the connector
// does and beside anchors measured in the same run on the same bytes:
// - "support command": `korvane-tally parse vouchers FILE` as its own
//   process, output to /dev/null, as a user meets it (the clean-up, the
//   records and their JSON); wall time, and CPU and peak resident memory
//   from wait4 (the peak here is the whole process's);
// - "tree+walk", "tree+records": the Tally tree alone and ParseVouchers
//   over the loaded answer;
// - the anchors: libxml2's push parser with SAX2 callbacks that do nothing
//   ("libxml2 SAX"), and pugixml's DOM parse and walk ("pugixml");
// - a candidate design, "libxml2 push + records": libxml2's own tree built
//   one VOUCHER at a time and mapped to the same records; a check first
//   makes sure that its records equal ParseVouchers', so that the speeds
//   compare like with like.
// The libxml2 readers read the cleaned answer (the client's clean-up and
// SanitizeResponse, made once and written to a second file) in 64 KiB
// pieces. Each other measurement runs in a fresh process of this program, so
// that its peak resident memory (VmHWM) is its own: peak = high-water mark
// after the work - resident size before the answer was loaded, and so includes
// the answer itself when the method loads it. To show whether a reader's
// peak follows the answer's size, the support command and the candidate
// also read a smaller answer.
//
//   voucher_bench [--mb N] [--small-mb N] [--runs N]
//                 [--answer-detail full|lean] [--tool PATH]
//     (--small-mb: the smaller answer, a quarter of --mb by default, 0 for
//     none; --tool: the korvane-tally to run)
//   voucher_bench --write FILE [--mb N] [--answer-detail full|lean]
//                                          (only writes the answer, and its
//                                          cleaned text to FILE.clean)
//   voucher_bench --child METHOD FILE      (one measurement)
//   voucher_bench --child check FILE CLEANED
//                                          (the candidate's records against
//                                          ParseVouchers')
// POSIX only; run by hand, never in CI.
#include <fmt/format.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <pugixml.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "libxml2_readers.h"
#include "process.h"
#include "sim_answer.h"
#include "tally/answer_clean.h"
#include "tally/client.h"
#include "tally/encoding.h"
#include "tally/vouchers.h"
#include "tally/xml.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The methods, in the table's order, and what each child is asked for.
constexpr char kSupportCommand[] = "support command";
constexpr char kSax[] = "libxml2-sax";
constexpr char kPushRecords[] = "libxml2-push+records";
const std::vector<std::string>& Methods() {
  static const std::vector<std::string> methods = {
      kSupportCommand, kPushRecords, "tree+records",
      "tree+walk",     kSax,         "pugixml"};
  return methods;
}
std::string MethodLabel(const std::string& method) {
  if (method == kSax) return "libxml2 SAX";
  if (method == kPushRecords) return "libxml2 push + records";
  return method;
}

// A field of /proc/self/status in bytes ("VmRSS", "VmHWM").
size_t ProcStatus(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string key = std::string(field) + ":";
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) {
      return std::strtoull(line.c_str() + key.size(), nullptr, 10) * 1024;
    }
  }
  return 0;
}

std::string Load(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) std::exit(3);
  const auto size = std::filesystem::file_size(path);
  std::string s(size, '\0');
  if (std::fread(s.data(), 1, size, f) != size) std::exit(3);
  std::fclose(f);
  return s;
}

size_t WalkPugi(const pugi::xml_node& node) {
  size_t sum = 0;
  for (pugi::xml_node c = node.first_child(); c; c = c.next_sibling()) {
    sum += std::strlen(c.name()) + std::strlen(c.value());
    for (pugi::xml_attribute a = c.first_attribute(); a;
         a = a.next_attribute()) {
      sum += std::strlen(a.value());
    }
    sum += WalkPugi(c);
  }
  return sum;
}

size_t RecordItems(const korvane::tally::Voucher& v) {
  return 1 + v.LedgerEntries.size();
}

// The methods that load the answer whole before the clock starts.
bool LoadedMethod(const std::string& method, std::string& answer,
                  size_t& items) {
  if (method == "tree+records") {
    // The connector's path: the client's clean-up, the tree, the records.
    answer = korvane::tally::sanitizeTallyResponse(std::move(answer));
    auto vouchers = korvane::tally::ParseVouchers(std::move(answer));
    if (!vouchers.ok()) {
      std::cerr << vouchers.error().text() << "\n";
      return false;
    }
    for (const auto& v : *vouchers) items += RecordItems(v);
  } else if (method == "tree+walk") {
    auto doc = korvane::tally::parseXML(std::move(answer));
    if (!doc.ok()) return false;
    std::vector<korvane::tally::Node> stack{doc->root()};
    while (!stack.empty()) {
      const korvane::tally::Node n = stack.back();
      stack.pop_back();
      items += n.name().size() + n.text().size();
      for (size_t i = 0; i < n.attr_count(); ++i)
        items += n.attr_value(i).size();
      n.ForEachChild([&](korvane::tally::Node c) { stack.push_back(c); });
    }
  } else if (method == "pugixml") {
    pugi::xml_document doc;
    const pugi::xml_parse_result r =
        doc.load_buffer(answer.data(), answer.size());
    if (!r) {
      std::cerr << "pugixml: " << r.description() << "\n";
      return false;
    }
    items = WalkPugi(doc);
  } else {
    std::cerr << "unknown method " << method << "\n";
    return false;
  }
  return true;
}

// The libxml2 methods, which read the cleaned file in pieces.
bool StreamedMethod(const std::string& method, const std::string& path,
                    size_t& items) {
  korvane::Result<size_t> read = size_t{0};
  if (method == kSax) {
    read = korvane::bench::Libxml2SaxScan(path);
    if (read.ok()) items = *read;
  } else {
    read = korvane::bench::Libxml2PushVouchers(
        path, [&](korvane::tally::Voucher&& v) { items += RecordItems(v); });
  }
  if (!read.ok()) std::cerr << read.error().text() << "\n";
  return read.ok();
}

// Runs one method on the file and prints "seconds peak_bytes items".
int Child(const std::string& method, const std::string& path) {
  const bool streamed = method == kSax || method == kPushRecords;
  const size_t before = ProcStatus("VmRSS");
  std::string answer = streamed ? std::string() : Load(path);
  size_t items = 0;
  const auto t0 = Clock::now();
  if (streamed ? !StreamedMethod(method, path, items)
               : !LoadedMethod(method, answer, items)) {
    return 1;
  }
  const double seconds =
      std::chrono::duration<double>(Clock::now() - t0).count();
  const size_t peak = ProcStatus("VmHWM") - before;
  std::cout << seconds << " " << peak << " " << items << "\n";
  return 0;
}

// The fields in which two vouchers differ, for the check's report.
std::string Differences(const korvane::tally::Voucher& a,
                        const korvane::tally::Voucher& b) {
  std::string out;
  const auto field = [&](bool same, std::string_view name) {
    if (!same) out += fmt::format("{}{}", out.empty() ? "" : ", ", name);
  };
  field(a.GUID == b.GUID, "GUID");
  field(a.VoucherTypeName == b.VoucherTypeName, "VoucherTypeName");
  field(a.VoucherNumber == b.VoucherNumber, "VoucherNumber");
  field(a.Date == b.Date, "Date");
  field(a.Narration == b.Narration, "Narration");
  field(a.PartyLedgerName == b.PartyLedgerName, "PartyLedgerName");
  field(a.Reference == b.Reference, "Reference");
  field(a.Amount == b.Amount, "Amount");
  field(a.IsCancelled == b.IsCancelled && a.IsOptional == b.IsOptional,
        "IsCancelled/IsOptional");
  field(a.AlterID == b.AlterID, "AlterID");
  field(a.LedgerEntries == b.LedgerEntries, "LedgerEntries");
  field(a.InventoryEntries == b.InventoryEntries, "InventoryEntries");
  field(a.IRN == b.IRN && a.IRNAckNo == b.IRNAckNo &&
            a.IRNAckDate == b.IRNAckDate && a.IRNQRCode == b.IRNQRCode,
        "IRN fields");
  field(a.EWayBillNo == b.EWayBillNo, "EWayBillNo");
  field(a.ShippedBy == b.ShippedBy &&
            a.FinalDestination == b.FinalDestination &&
            a.ShipVesselNo == b.ShipVesselNo &&
            a.ShipDocumentNo == b.ShipDocumentNo,
        "shipping fields");
  return out.empty() ? "another field" : out;
}

// The candidate's records against ParseVouchers' for the same answer;
// prints the number of vouchers, or what differs (status 1).
int Check(const std::string& raw_path, const std::string& clean_path) {
  auto ours = korvane::tally::ParseVouchers(
      korvane::tally::sanitizeTallyResponse(Load(raw_path)));
  if (!ours.ok()) {
    std::cerr << "ParseVouchers: " << ours.error().text() << "\n";
    return 1;
  }
  std::vector<korvane::tally::Voucher> theirs;
  auto read = korvane::bench::Libxml2PushVouchers(
      clean_path,
      [&](korvane::tally::Voucher&& v) { theirs.push_back(std::move(v)); });
  if (!read.ok()) {
    std::cerr << read.error().text() << "\n";
    return 1;
  }
  for (size_t i = 0; i < std::min(ours->size(), theirs.size()); ++i) {
    if (!((*ours)[i] == theirs[i])) {
      std::cerr << fmt::format("voucher #{} ({}) differs: {}\n", i,
                               (*ours)[i].GUID,
                               Differences((*ours)[i], theirs[i]));
      return 1;
    }
  }
  if (ours->size() != theirs.size()) {
    std::cerr << fmt::format(
        "ParseVouchers read {} vouchers, the candidate {}\n", ours->size(),
        theirs.size());
    return 1;
  }
  std::cout << ours->size() << "\n";
  return 0;
}

struct Measure {
  double seconds = 1e30;
  size_t peak = 0;
  size_t items = 0;
  double cpu = 0;  // Of the support command, whose process is measured.
};

bool RunChild(const std::string& self, const std::string& method,
              const std::string& path, Measure& m) {
  const std::string cmd =
      fmt::format("'{}' --child '{}' '{}'", self, method, path);
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return false;
  double s = 0;
  size_t peak = 0, items = 0;
  const int got = std::fscanf(p, "%lf %zu %zu", &s, &peak, &items);
  const int status = pclose(p);
  if (got != 3 || status != 0) return false;
  if (s < m.seconds) m.seconds = s;
  m.peak = std::max(m.peak, peak);
  m.items = items;
  return true;
}

// One run of `korvane-tally parse vouchers FILE`; throws Failure.
void RunSupportCommand(const std::string& tool, const std::string& path,
                       Measure& m) {
  const korvane::bench::Usage u = korvane::bench::RunToEnd(
      {tool, "parse", "vouchers", path}, "/dev/null", path + ".command.err");
  fs::remove(path + ".command.err");
  if (u.wall_s < m.seconds) {
    m.seconds = u.wall_s;
    m.cpu = u.cpu_s();
  }
  m.peak = std::max(m.peak, static_cast<size_t>(u.peak_rss));
}

// The answer written to `path`, and its cleaned text to `clean_path`.
struct Answer {
  std::string path, clean_path;
  size_t size = 0, clean_size = 0, vouchers = 0;
};

Answer WriteAnswer(const std::string& path, size_t mb,
                   korvane::tally_sim::AnswerDetail detail) {
  Answer a;
  a.path = path;
  a.clean_path = path + ".clean";
  korvane::bench::SimAnswer answer = korvane::bench::MakeSimAnswer(
      korvane::bench::AnswerKind::kVouchers, mb * 1000000, detail);
  a.size = answer.text.size();
  a.vouchers = answer.vouchers;
  std::ofstream(path, std::ios::binary)
      .write(answer.text.data(), static_cast<std::streamsize>(a.size));
  const std::string clean = korvane::tally::SanitizeResponse(
      korvane::tally::sanitizeTallyResponse(std::move(answer.text)));
  a.clean_size = clean.size();
  std::ofstream(a.clean_path, std::ios::binary)
      .write(clean.data(), static_cast<std::streamsize>(a.clean_size));
  return a;
}

void RemoveAnswer(const Answer& a) {
  std::error_code ec;
  fs::remove(a.path, ec);
  fs::remove(a.clean_path, ec);
}

// Every method on the answer, best of `runs`; throws Failure.
std::map<std::string, Measure> MeasureAll(
    const std::string& self, const std::string& tool, const Answer& a,
    const std::vector<std::string>& methods, int runs) {
  std::map<std::string, Measure> results;
  for (int r = 0; r < runs; ++r) {
    for (const std::string& m : methods) {
      if (m == kSupportCommand) {
        RunSupportCommand(tool, a.path, results[m]);
        continue;
      }
      const bool cleaned = m == kSax || m == kPushRecords;
      if (!RunChild(self, m, cleaned ? a.clean_path : a.path, results[m])) {
        throw korvane::bench::Failure{m + ": child failed"};
      }
    }
  }
  return results;
}

// The candidate's records against ParseVouchers'; throws Failure.
void CheckCandidate(const std::string& self, const Answer& a) {
  const std::string cmd =
      fmt::format("'{}' --child check '{}' '{}'", self, a.path, a.clean_path);
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) throw korvane::bench::Failure{"popen failed"};
  size_t vouchers = 0;
  const int got = std::fscanf(p, "%zu", &vouchers);
  if (pclose(p) != 0 || got != 1) {
    throw korvane::bench::Failure{
        "the candidate's records differ from ParseVouchers' (see above)"};
  }
  std::cout << fmt::format(
      "records agree: libxml2 push + records gives ParseVouchers' {} "
      "vouchers\n",
      vouchers);
}

void PrintTable(const Answer& a, std::map<std::string, Measure>& results) {
  std::cout << fmt::format("{:<24} {:>8} {:>9} {:>9} {:>10}\n", "method", "s",
                           "MB/s", "peak MB", "peak/size");
  for (const std::string& m : Methods()) {
    const Measure& x = results[m];
    std::cout << fmt::format("{:<24} {:>8.2f} {:>9.1f} {:>9.1f} {:>10.2f}\n",
                             MethodLabel(m), x.seconds,
                             a.size / 1e6 / x.seconds, x.peak / 1e6,
                             static_cast<double>(x.peak) / a.size);
  }
  const Measure& command = results[kSupportCommand];
  std::cout << fmt::format(
      "(support command: CPU {:.2f} s; its peak is the whole process's, the "
      "others' their growth while reading)\n",
      command.cpu);
  const auto speed = [&](const char* a_method, const char* b_method) {
    return results[b_method].seconds / results[a_method].seconds;
  };
  std::cout << fmt::format(
      "support command vs libxml2 SAX:            {:.2f}x  (target >= 1)\n",
      speed(kSupportCommand, kSax));
  std::cout << fmt::format(
      "support command vs pugixml:                {:.2f}x\n",
      speed(kSupportCommand, "pugixml"));
  std::cout << fmt::format(
      "libxml2 push + records vs support command: {:.2f}x\n",
      speed(kPushRecords, kSupportCommand));
  std::cout << fmt::format(
      "tree+records vs pugixml:                   {:.2f}x\n",
      speed("tree+records", "pugixml"));
  std::cout << fmt::format(
      "support command peak: {:.1f} MB  (target <= 32 MB, flat in the "
      "answer's size)\n",
      command.peak / 1e6);
}

int Run(const std::vector<std::string>& args, const std::string& tool) {
  size_t mb = 200;
  size_t small_mb = 0;
  bool small_given = false;
  int runs = 2;
  std::string write_only;
  auto detail = korvane::tally_sim::AnswerDetail::kFull;
  for (size_t i = 0; i + 1 < args.size(); i += 2) {
    if (args[i] == "--mb") mb = std::strtoull(args[i + 1].c_str(), nullptr, 10);
    if (args[i] == "--small-mb") {
      small_mb = std::strtoull(args[i + 1].c_str(), nullptr, 10);
      small_given = true;
    }
    if (args[i] == "--runs") runs = std::atoi(args[i + 1].c_str());
    if (args[i] == "--write") write_only = args[i + 1];
    if (args[i] == "--answer-detail" &&
        !korvane::bench::ParseAnswerDetail(args[i + 1], detail)) {
      std::cerr << "--answer-detail is full or lean\n";
      return 2;
    }
  }
  if (!small_given) small_mb = mb / 4;
  const std::string self = fs::read_symlink("/proc/self/exe");
  const std::string path =
      !write_only.empty()
          ? write_only
          : (fs::temp_directory_path() /
             fmt::format("korvane-voucher-bench-{}.xml", getpid()))
                .string();
  const Answer answer = WriteAnswer(path, mb, detail);
  std::cout << fmt::format("answer ({}): {:.1f} MB, {} vouchers\n",
                           korvane::bench::AnswerDetailName(detail),
                           answer.size / 1e6, answer.vouchers);
  if (!write_only.empty()) return 0;
  if (answer.clean_size != answer.size) {
    std::cout << fmt::format("cleaned for libxml2: {:.1f} MB\n",
                             answer.clean_size / 1e6);
  }
  try {
    CheckCandidate(self, answer);
    std::map<std::string, Measure> results =
        MeasureAll(self, tool, answer, Methods(), runs);
    RemoveAnswer(answer);
    PrintTable(answer, results);
    if (small_mb > 0 && small_mb < mb) {
      const Answer small = WriteAnswer(path, small_mb, detail);
      std::map<std::string, Measure> flat =
          MeasureAll(self, tool, small, {kSupportCommand, kPushRecords}, runs);
      RemoveAnswer(small);
      for (const char* m : {kSupportCommand, kPushRecords}) {
        std::cout << fmt::format(
            "{} peak: {:.1f} MB over {:.1f} MB, {:.1f} MB over {:.1f} MB\n",
            MethodLabel(m), flat[m].peak / 1e6, small.size / 1e6,
            results[m].peak / 1e6, answer.size / 1e6);
      }
    }
  } catch (const korvane::bench::Failure& f) {
    RemoveAnswer(answer);
    std::cerr << "voucher_bench: " << f.what << "\n";
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 4 && args[0] == "--child" && args[1] == "check") {
    return Check(args[2], args[3]);
  }
  if (args.size() == 3 && args[0] == "--child") return Child(args[1], args[2]);
  const std::string tool =
      korvane::bench::ProgramPath(args, "--tool", KORVANE_TALLY_BIN);
  return Run(args, tool);
}
