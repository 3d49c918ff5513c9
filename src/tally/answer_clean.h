// INTERIM: replaced by the incremental cleaner.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
namespace korvane::tally {
class AnswerCleaner {
 public:
  enum class Ampersands { kMark, kEscape };
  explicit AnswerCleaner(Ampersands = Ampersands::kMark) {}
  void Feed(std::string_view raw, std::string& out) {
    bytes_in_ += static_cast<int64_t>(raw.size());
    out.append(raw);
  }
  void Finish(std::string&) {}
  int64_t bytes_in() const { return bytes_in_; }

 private:
  int64_t bytes_in_ = 0;
};
}  // namespace korvane::tally
