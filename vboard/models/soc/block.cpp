#include <algorithm>

#include "vboard/soc_block.h"

namespace vboard {

namespace {
std::uint32_t lane_mask(unsigned size) { return size >= 4 ? 0xFFFFFFFFu : (1u << (8 * size)) - 1u; }
}  // namespace

SocBlock::SocBlock(Context& ctx, std::string name, std::vector<RegDef> table)
    : ctx_(ctx), name_(std::move(name)), table_(std::move(table)) {
  std::sort(table_.begin(), table_.end(), [](const RegDef& a, const RegDef& b) { return a.offset < b.offset; });
  values_.resize(table_.size());
  reset_registers();
}

SocBlock& SocBlock::operator=(const SocBlock& o) {
  if (this != &o) {
    name_ = o.name_;
    table_ = o.table_;
    values_ = o.values_;
    writes_ = o.writes_;
  }
  return *this;
}

const RegDef* SocBlock::find(std::uint32_t off) const {
  auto it = std::lower_bound(table_.begin(), table_.end(), off,
                             [](const RegDef& r, std::uint32_t o) { return r.offset < o; });
  return it != table_.end() && it->offset == off ? &*it : nullptr;
}

bool SocBlock::accepts(std::uint32_t off, unsigned size) const {
  const RegDef* r = find(off);
  return r && (size == 1 || size == 2 || size == 4) && (r->widths & size) != 0;
}

std::uint32_t SocBlock::read(std::uint32_t off, unsigned size) {
  const RegDef* r = find(off);
  if (!r || !accepts(off, size)) {
    ctx_.halt(name_ + ": read of an undefined register or width");
    return 0;
  }
  return read_reg(*r) & lane_mask(size);
}

void SocBlock::write(std::uint32_t off, unsigned size, std::uint32_t value) {
  const RegDef* r = find(off);
  if (!r || !accepts(off, size)) {
    ctx_.halt(name_ + ": write of an undefined register or width");
    return;
  }
  writes_.push_back({ctx_.clock.now(), ctx_.current_pc(), off, size, value});
  std::uint32_t m = lane_mask(size);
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

std::uint32_t SocBlock::stored(std::uint32_t off) const {
  const RegDef* r = find(off);
  return r ? slot(*r) : 0;
}

void SocBlock::set_stored(std::uint32_t off, std::uint32_t value) {
  if (const RegDef* r = find(off)) slot(*r) = value & r->bits;
}

void SocBlock::reset_registers() {
  for (std::size_t i = 0; i < table_.size(); ++i) values_[i] = table_[i].reset & table_[i].bits;
}

}  // namespace vboard
