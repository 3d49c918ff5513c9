// Reads a voucher answer of about 200 MB, written by the Tally simulator
// (full answers by default, as heavy as Tally's own), with the Tally tree and
// ParseVouchers, beside pugixml's DOM parse and walk of the same bytes in
// the same run (the anchor). Each measurement runs in a fresh process of
// this program, so that its peak resident memory (VmHWM) is its own:
// peak = high-water mark after the work - resident size before the answer
// was loaded, and so includes the answer itself.
//
//   voucher_bench [--mb N] [--runs N] [--answer-detail full|lean]
//   voucher_bench --write FILE [--mb N] [--answer-detail full|lean]
//                                          (only writes the answer)
//   voucher_bench --child METHOD FILE      (one measurement)
#include <fmt/format.h>
#include <stdio.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <pugixml.hpp>
#include <string>
#include <vector>

#include "sim_answer.h"
#include "tally/client.h"
#include "tally/vouchers.h"
#include "tally/xml.h"

namespace {

using Clock = std::chrono::steady_clock;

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

// Runs one method on the file and prints "seconds peak_bytes items".
int Child(const std::string& method, const std::string& path) {
  const size_t before = ProcStatus("VmRSS");
  std::string answer = Load(path);
  const size_t size = answer.size();
  size_t items = 0;
  const auto t0 = Clock::now();
  if (method == "tree+records") {
    // The connector's path: the client's clean-up, the tree, the records.
    answer = korvane::tally::sanitizeTallyResponse(std::move(answer));
    auto vouchers = korvane::tally::ParseVouchers(std::move(answer));
    if (!vouchers.ok()) {
      std::cerr << vouchers.error().text() << "\n";
      return 1;
    }
    for (const auto& v : *vouchers) items += 1 + v.LedgerEntries.size();
  } else if (method == "tree+walk") {
    auto doc = korvane::tally::parseXML(std::move(answer));
    if (!doc.ok()) return 1;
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
    const pugi::xml_parse_result r = doc.load_buffer(answer.data(), size);
    if (!r) {
      std::cerr << "pugixml: " << r.description() << "\n";
      return 1;
    }
    items = WalkPugi(doc);
  } else {
    return 2;
  }
  const double seconds =
      std::chrono::duration<double>(Clock::now() - t0).count();
  const size_t peak = ProcStatus("VmHWM") - before;
  std::cout << seconds << " " << peak << " " << items << "\n";
  return 0;
}

struct Measure {
  double seconds = 1e30;
  size_t peak = 0;
  size_t items = 0;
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

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 3 && args[0] == "--child") return Child(args[1], args[2]);
  size_t mb = 200;
  int runs = 2;
  std::string write_only;
  auto detail = korvane::tally_sim::AnswerDetail::kFull;
  for (size_t i = 0; i + 1 < args.size(); i += 2) {
    if (args[i] == "--mb") mb = std::strtoull(args[i + 1].c_str(), nullptr, 10);
    if (args[i] == "--runs") runs = std::atoi(args[i + 1].c_str());
    if (args[i] == "--write") write_only = args[i + 1];
    if (args[i] == "--answer-detail" &&
        !korvane::bench::ParseAnswerDetail(args[i + 1], detail)) {
      std::cerr << "--answer-detail is full or lean\n";
      return 2;
    }
  }
  const std::string self = std::filesystem::read_symlink("/proc/self/exe");
  const std::string path =
      !write_only.empty()
          ? write_only
          : (std::filesystem::temp_directory_path() /
             fmt::format("korvane-voucher-bench-{}.xml", getpid()))
                .string();
  size_t size = 0;
  {
    const korvane::bench::SimAnswer answer = korvane::bench::MakeSimAnswer(
        korvane::bench::AnswerKind::kVouchers, mb * 1000000, detail);
    size = answer.text.size();
    std::ofstream(path, std::ios::binary)
        .write(answer.text.data(), static_cast<std::streamsize>(size));
    std::cout << fmt::format("answer ({}): {:.1f} MB, {} vouchers\n",
                             korvane::bench::AnswerDetailName(detail),
                             size / 1e6, answer.vouchers);
  }
  if (!write_only.empty()) return 0;
  const std::vector<std::string> methods = {"pugixml", "tree+walk",
                                            "tree+records"};
  std::map<std::string, Measure> results;
  for (int r = 0; r < runs; ++r) {
    for (const std::string& m : methods) {
      if (!RunChild(self, m, path, results[m])) {
        std::cerr << m << ": child failed\n";
        std::filesystem::remove(path);
        return 1;
      }
    }
  }
  std::filesystem::remove(path);
  std::cout << fmt::format("{:<14} {:>9} {:>12} {:>10}\n", "method", "MB/s",
                           "peak MB", "peak/size");
  for (const std::string& m : methods) {
    const Measure& x = results[m];
    std::cout << fmt::format("{:<14} {:>9.1f} {:>12.1f} {:>10.2f}\n", m,
                             size / 1e6 / x.seconds, x.peak / 1e6,
                             static_cast<double>(x.peak) / size);
  }
  const double ratio =
      results["pugixml"].seconds / results["tree+records"].seconds;
  std::cout << fmt::format("tree+records speed vs pugixml: {:.2f}x\n", ratio);
  return 0;
}
