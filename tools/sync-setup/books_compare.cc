#include "books_compare.h"

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>
#include <set>

namespace korvane::syncsetup {
namespace {

using JsonTree = nlohmann::json;

std::string Member(const std::string& path, const std::string& key) {
  bool plain =
      !key.empty() && !std::isdigit(static_cast<unsigned char>(key[0]));
  for (unsigned char c : key) plain = plain && (std::isalnum(c) || c == '_');
  if (!plain) return path + "[" + JsonTree(key).dump() + "]";
  return path.empty() ? key : path + "." + key;
}

std::string Shown(const JsonTree* v) {
  if (v == nullptr) return "missing";
  std::string text =
      v->dump(-1, ' ', false, JsonTree::error_handler_t::replace);
  if (text.size() <= 60) return text;
  size_t cut = 57;  // Not inside a UTF-8 sequence.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) {
    --cut;
  }
  text = text.substr(0, cut) + "…";
  return text;
}

void Diff(const std::string& path, const JsonTree* tally, const JsonTree* cloud,
          std::vector<std::string>& out) {
  if (tally != nullptr && cloud != nullptr && tally->is_object() &&
      cloud->is_object()) {
    std::set<std::string> keys;
    for (const auto& [k, v] : tally->items()) keys.insert(k);
    for (const auto& [k, v] : cloud->items()) keys.insert(k);
    for (const std::string& k : keys) {
      auto t = tally->find(k), c = cloud->find(k);
      Diff(Member(path, k), t == tally->end() ? nullptr : &*t,
           c == cloud->end() ? nullptr : &*c, out);
    }
    return;
  }
  if (tally != nullptr && cloud != nullptr && tally->is_array() &&
      cloud->is_array()) {
    const size_t n = std::max(tally->size(), cloud->size());
    for (size_t i = 0; i < n; ++i) {
      Diff(path + "[" + std::to_string(i) + "]",
           i < tally->size() ? &(*tally)[i] : nullptr,
           i < cloud->size() ? &(*cloud)[i] : nullptr, out);
    }
    return;
  }
  if (tally != nullptr && cloud != nullptr && *tally == *cloud) return;
  out.push_back(path + ": tally " + Shown(tally) + ", cloud " + Shown(cloud));
}

// The span and `company`'s entries of a summary.
template <typename J>
J OneCompany(const J& summary, const std::string& company) {
  J out = J::object();
  for (const char* key : {"from", "to"}) {
    if (auto it = summary.find(key); it != summary.end()) out[key] = *it;
  }
  for (const char* key : {"companies", "deletedVouchers"}) {
    auto all = summary.find(key);
    if (all == summary.end() || !all->is_object()) continue;
    if (auto it = all->find(company); it != all->end()) {
      out[key][company] = *it;
    }
  }
  if (!out.contains("companies")) out["companies"] = J::object();
  return out;
}

}  // namespace

Result<std::vector<std::string>> CompareSummaries(std::string_view tally,
                                                  std::string_view cloud,
                                                  std::string_view company) {
  JsonTree t = JsonTree::parse(tally, nullptr, false);
  if (!t.is_object()) return Error("tally summary: not a JSON object");
  JsonTree c = JsonTree::parse(cloud, nullptr, false);
  if (!c.is_object()) return Error("cloud summary: not a JSON object");
  if (!company.empty()) {
    const std::string name(company);
    t = OneCompany(t, name);
    if (t["companies"].empty()) {
      return Error("tally summary: no company " + JsonTree(name).dump());
    }
    c = OneCompany(c, name);
  }
  std::vector<std::string> out;
  Diff("", &t, &c, out);
  return out;
}

Result<std::string> CompanySummary(std::string_view summary,
                                   std::string_view company) {
  using Ordered = nlohmann::ordered_json;
  const Ordered s = Ordered::parse(summary, nullptr, false);
  if (!s.is_object()) return Error("summary: not a JSON object");
  return OneCompany(s, std::string(company))
             .dump(2, ' ', false, JsonTree::error_handler_t::replace) +
         "\n";
}

std::string Verdict(const std::vector<std::string>& differences) {
  if (differences.empty()) return "books agree: yes\n";
  std::string out;
  for (const std::string& d : differences) out += "  " + d + "\n";
  return out + "books agree: NO\n";
}

}  // namespace korvane::syncsetup
