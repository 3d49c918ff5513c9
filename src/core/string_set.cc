/*
 * A hash table with linear probing over strings packed into large blocks. Insert makes room first,
 * then lets Find give either the matching slot or the empty one where Store's result goes. Strings
 * are written as a four-byte length followed by their bytes, and slots refer to them by block and
 * offset, so growing moves slots only.
 */
#include "core/string_set.h"

#include <cstring>
#include <functional>
#include <string_view>
#include <utility>

namespace korvane {

uint64_t StringSet::Hash(std::string_view s) {
  return std::hash<std::string_view>{}(s);
}

std::string_view StringSet::At(const Slot& slot) const {
  const char* p = blocks_[slot.block].bytes.get() + slot.offset;
  // Strings are packed without padding, so the length may be unaligned and is copied out rather
  // than read in place.
  uint32_t len = 0;
  std::memcpy(&len, p, sizeof(len));
  return {p + sizeof(len), len};
}

size_t StringSet::Find(std::string_view s, uint64_t hash) const {
  // The mask works because the slot count is a power of two. The loop ends because Insert always
  // leaves empty slots.
  const size_t mask = slots_.size() - 1;
  const auto high = static_cast<uint32_t>(hash >> 32);
  for (size_t i = static_cast<size_t>(hash) & mask;; i = (i + 1) & mask) {
    const Slot& slot = slots_[i];
    if (slot.block == kEmpty) return i;
    if (slot.hash_high == high && At(slot) == s) return i;
  }
}

StringSet::Slot StringSet::Store(std::string_view s, uint64_t hash) {
  const size_t need = sizeof(uint32_t) + s.size();
  if (blocks_.empty() || blocks_.back().size - blocks_.back().used < need) {
    // A string too long for a normal block gets one of exactly its own size; what was left of the
    // previous block stays unused.
    const size_t size = std::max(kBlockBytes, need);
    blocks_.push_back(Block{std::make_unique<char[]>(size), size, 0});
  }
  Block& b = blocks_.back();
  const auto len = static_cast<uint32_t>(s.size());
  std::memcpy(b.bytes.get() + b.used, &len, sizeof(len));
  std::memcpy(b.bytes.get() + b.used + sizeof(len), s.data(), s.size());
  const Slot slot{static_cast<uint32_t>(hash >> 32),
                  static_cast<uint32_t>(blocks_.size() - 1),
                  static_cast<uint32_t>(b.used)};
  b.used += need;
  return slot;
}

void StringSet::Grow() {
  std::vector<Slot> old = std::exchange(
      slots_, std::vector<Slot>(slots_.empty() ? 1024 : slots_.size() * 2));
  const size_t mask = slots_.size() - 1;
  for (const Slot& slot : old) {
    if (slot.block == kEmpty) continue;
    // A slot keeps only the high half of the hash, while the position needs the low bits, so the
    // hash is computed again.
    size_t i = static_cast<size_t>(Hash(At(slot))) & mask;
    while (slots_[i].block != kEmpty) i = (i + 1) & mask;
    slots_[i] = slot;
  }
}

bool StringSet::Insert(std::string_view s) {
  // With 1024 slots, the 769th string triggers growth (3076 > 3072). An empty table grows here
  // too, so Find has slots to probe.
  if ((size_ + 1) * 4 > slots_.size() * 3) Grow();
  const uint64_t hash = Hash(s);
  const size_t i = Find(s, hash);
  if (slots_[i].block != kEmpty) return false;
  slots_[i] = Store(s, hash);
  ++size_;
  return true;
}

bool StringSet::Contains(std::string_view s) const {
  // Find cannot run on a table without slots.
  if (slots_.empty()) return false;
  return slots_[Find(s, Hash(s))].block != kEmpty;
}

size_t StringSet::memory_bytes() const {
  size_t bytes = slots_.capacity() * sizeof(Slot);
  for (const Block& b : blocks_) bytes += b.size;
  return bytes;
}

}  // namespace korvane
