/*
 * Keeps the settings of one interrupt controller bank. Writing an interrupt number to a by-number
 * register sets or clears that bit in the enable, sense, both-edge or event mask, while the
 * priority words and the re-prioritize register are ordinary storage.
 */
#include <string>

#include "vboard/soc_vic.h"

namespace vboard {

namespace {

std::vector<RegDef> vic_table() {
  using V = Vic;
  std::vector<RegDef> t = {
      {V::kIntEnInt, "VicIntEnINT", 0, RegKind::Special},
      {V::kIntSenseInt, "VicIntSenseInt", 0, RegKind::Special},
      {V::kIntSenseClrInt, "VicIntSenseClrInt", 0, RegKind::Special},
      {V::kIntBothEdgeInt, "VicIntBothEdgeInt", 0, RegKind::Special},
      {V::kIntBothEdgeClrInt, "VicIntBothEdgeClrInt", 0, RegKind::Special},
      {V::kIntEvtInt, "VicIntEvtInt", 0, RegKind::Special},
      {V::kIntEvtClrInt, "VicIntEvtClrInt", 0, RegKind::Special},
      {V::kRePrioritizeEn, "VicIntRePrioritizeEn"},
  };
  static const char* const kNames[6] = {"VicIntPriority0", "VicIntPriority1", "VicIntPriority2",
                                        "VicIntPriority3", "VicIntPriority4", "VicIntPriority5"};
  for (unsigned k = 0; k < 6; ++k) t.push_back({V::priority_word(k), kNames[k]});
  return t;
}

}  // namespace

Vic::Vic(Context& ctx, Options opt) : SocBlockOf(ctx, "vic" + std::to_string(opt.bank), vic_table()) {}

// Each word packs six 5-bit priorities: interrupt 10 is in word 1, shifted down by 5 x 4 = 20.
// Numbers from 32 up give 0.
unsigned Vic::priority(unsigned k) const {
  if (k >= 32) return 0;
  return (stored(priority_word(k / 6)) >> (5 * (k % 6))) & 0x1Fu;
}

// Only the low five bits of the number count, so 10 and 42 both select 0x400. Other bits of the
// mask keep their state.
void Vic::write_reg(const RegDef& r, std::uint32_t merged, unsigned size) {
  if (r.kind != RegKind::Special) return SocBlock::write_reg(r, merged, size);
  // A by-number register: the written number selects one bit; the register itself reads 0.
  const std::uint32_t bit = 1u << (merged & 31u);
  switch (r.offset) {
    case kIntEnInt: enable_ |= bit; break;
    case kIntSenseInt: sense_ |= bit; break;
    case kIntSenseClrInt: sense_ &= ~bit; break;
    case kIntBothEdgeInt: both_edge_ |= bit; break;
    case kIntBothEdgeClrInt: both_edge_ &= ~bit; break;
    case kIntEvtInt: event_ |= bit; break;
    case kIntEvtClrInt: event_ &= ~bit; break;
    default: break;
  }
}

}  // namespace vboard
