/*
 * Serves register reads and writes for a device model from a table of definitions, with one stored
 * word per entry. An access is looked up by exact offset and checked for width, then passed to
 * read_reg or write_reg, where a derived block can add side effects. An unknown offset or width
 * halts the context instead. The stored words run parallel to the sorted table, so its order must
 * not change after construction.
 */
#include <algorithm>

#include "vboard/soc_block.h"

namespace vboard {

namespace {
// Sizes 1 and 2 give 0xFF and 0xFFFF. Size 4 is split off because shifting a 32-bit value by 32 is
// undefined.
std::uint32_t lane_mask(unsigned size) { return size >= 4 ? 0xFFFFFFFFu : (1u << (8 * size)) - 1u; }
// The widths bits equal the byte sizes themselves, so 1 | 4 admits bytes and words but not
// halfwords. The size test comes first because 3 would match either low bit.
bool width_ok(const RegDef& r, unsigned size) { return (size == 1 || size == 2 || size == 4) && (r.widths & size) != 0; }
constexpr std::uint32_t kDenseLimit = 0x10000;  // offsets below this get the direct index
}  // namespace

SocBlock::SocBlock(Context& ctx, std::string name, std::vector<RegDef> table)
    : ctx_(ctx), name_(std::move(name)), table_(std::move(table)) {
  std::sort(table_.begin(), table_.end(), [](const RegDef& a, const RegDef& b) { return a.offset < b.offset; });
  values_.resize(table_.size());
  // The index holds entry number plus one in 16 bits, which limits the table size. One unaligned
  // or distant offset puts the whole block on the binary search.
  bool dense = table_.size() < 0xFFFF;
  for (const RegDef& r : table_) dense = dense && (r.offset & 3u) == 0 && r.offset < kDenseLimit;
  if (dense && !table_.empty()) {
    // Sorting put the highest offset last: 0x34 needs 14 slots. Zero marks a word without a
    // register.
    by_word_.assign(table_.back().offset / 4 + 1, 0);
    for (std::size_t i = 0; i < table_.size(); ++i) {  // the first of equal offsets, as the search finds
      auto& e = by_word_[table_[i].offset / 4];
      if (e == 0) e = static_cast<std::uint16_t>(i + 1);
    }
  }
  reset_registers();
}

// ctx_ is not copied, so the target keeps reporting to its own context.
SocBlock& SocBlock::operator=(const SocBlock& o) {
  if (this != &o) {
    name_ = o.name_;
    table_ = o.table_;
    by_word_ = o.by_word_;
    values_ = o.values_;
    writes_ = o.writes_;
  }
  return *this;
}

const RegDef* SocBlock::find(std::uint32_t off) const {
  if (!by_word_.empty()) {
    if ((off & 3u) != 0 || off / 4 >= by_word_.size()) return nullptr;
    const std::uint16_t i = by_word_[off / 4];
    return i ? &table_[i - 1u] : nullptr;
  }
  auto it = std::lower_bound(table_.begin(), table_.end(), off,
                             [](const RegDef& r, std::uint32_t o) { return r.offset < o; });
  return it != table_.end() && it->offset == off ? &*it : nullptr;
}

bool SocBlock::accepts(std::uint32_t off, unsigned size) const {
  const RegDef* r = find(off);
  return r && width_ok(*r, size);
}

std::uint32_t SocBlock::read(std::uint32_t off, unsigned size) {
  const RegDef* r = find(off);
  if (!r || !width_ok(*r, size)) {
    ctx_.halt(name_ + ": read of an undefined register or width");
    return 0;
  }
  return read_reg(*r) & lane_mask(size);
}

void SocBlock::write(std::uint32_t off, unsigned size, std::uint32_t value) {
  const RegDef* r = find(off);
  if (!r || !width_ok(*r, size)) {
    ctx_.halt(name_ + ": write of an undefined register or width");
    return;
  }
  // Logs the value as written, before merging, even if write_reg then ignores it.
  writes_.push_back({ctx_.clock.now(), ctx_.current_pc(), off, size, value});
  std::uint32_t m = lane_mask(size);
  // Bytes outside the access keep their stored value: a byte write of 0x12 over 0xAABBCCDD merges
  // to 0xAABBCC12.
  write_reg(*r, (slot(*r) & ~m) | (value & m), size);
}

std::uint32_t SocBlock::read_reg(const RegDef& r) {
  if (r.kind == RegKind::WriteOnly) return 0;
  return slot(r) & r.bits;
}

void SocBlock::write_reg(const RegDef& r, std::uint32_t merged, unsigned /*size*/) {
  if (r.kind == RegKind::ReadOnly) return;
  slot(r) = merged & r.bits;
}

std::vector<std::uint32_t> SocBlock::writes_to(std::uint32_t off) const {
  std::vector<std::uint32_t> out;
  for (const auto& w : writes_)
    if (w.offset == off) out.push_back(w.value);
  return out;
}

// Skips read_reg, so a write-only register shows its contents here and an unknown offset gives 0
// without halting.
std::uint32_t SocBlock::stored(std::uint32_t off) const {
  const RegDef* r = find(off);
  return r ? slot(*r) : 0;
}

// Ignores the register kind, which lets a model update registers that are read-only to write_reg.
void SocBlock::set_stored(std::uint32_t off, std::uint32_t value) {
  if (const RegDef* r = find(off)) slot(*r) = value & r->bits;
}

void SocBlock::reset_registers() {
  for (std::size_t i = 0; i < table_.size(); ++i) values_[i] = table_[i].reset & table_[i].bits;
}

}  // namespace vboard
