// A set of strings kept compactly: for millions of short keys (the GUIDs a
// window of vouchers has handed over) at their own bytes plus about 20
// bytes each, where a std::unordered_set<std::string> takes over 100.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

namespace korvane {

// Not thread-safe. Growing never copies the strings: they sit in blocks
// that stay where they are.
class StringSet {
 public:
  StringSet() = default;
  StringSet(StringSet&&) noexcept = default;
  StringSet& operator=(StringSet&&) noexcept = default;

  // Adds `s`; true when it was not in the set.
  bool Insert(std::string_view s);
  bool Contains(std::string_view s) const;
  size_t size() const { return size_; }
  // Bytes held: the blocks and the table.
  size_t memory_bytes() const;

 private:
  // Where a string sits: its block and offset, and the high half of its
  // hash to pass over most others without reading them.
  struct Slot {
    uint32_t hash_high = 0;
    uint32_t block = kEmpty;
    uint32_t offset = 0;
  };
  static constexpr uint32_t kEmpty = 0xffffffffu;
  static constexpr size_t kBlockBytes = size_t{1} << 20;

  static uint64_t Hash(std::string_view s);
  std::string_view At(const Slot& slot) const;
  // The slot holding `s`, or the empty one where it would go.
  size_t Find(std::string_view s, uint64_t hash) const;
  Slot Store(std::string_view s, uint64_t hash);
  void Grow();

  struct Block {
    std::unique_ptr<char[]> bytes;
    size_t size = 0, used = 0;
  };
  std::vector<Block> blocks_;
  std::vector<Slot> slots_;  // A power of two of them, at most 3/4 full.
  size_t size_ = 0;
};

}  // namespace korvane
