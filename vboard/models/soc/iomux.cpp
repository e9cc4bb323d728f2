/*
 * Models a pin multiplexer that spreads each pin's 3-bit function over three bit planes per group
 * of 32 pins. Plane writes only reach register storage; setting and then clearing bit 0 of RegCtrl
 * copies all planes to the latched set, which function() reads.
 */
#include "vboard/soc_gpio.h"

namespace vboard {

namespace {

std::vector<RegDef> iomux_table() {
  static const char* const kNames[4][3] = {
      {"RegSet0.RegValLow", "RegSet0.RegValMid", "RegSet0.RegValHi"},
      {"RegSet1.RegValLow", "RegSet1.RegValMid", "RegSet1.RegValHi"},
      {"RegSet2.RegValLow", "RegSet2.RegValMid", "RegSet2.RegValHi"},
      {"RegSet3.RegValLow", "RegSet3.RegValMid", "RegSet3.RegValHi"},
  };
  std::vector<RegDef> t;
  for (unsigned g = 0; g < 4; ++g)
    for (unsigned p = 0; p < 3; ++p) t.push_back({PinMux::plane_offset(g, p), kNames[g][p]});
  t.push_back({PinMux::kRegCtrl, "RegCtrl"});
  return t;
}

}  // namespace

PinMux::PinMux(Context& ctx) : SocBlockOf(ctx, "iomux", iomux_table()) {}

unsigned PinMux::function(unsigned pin) const {
  if (pin >= 128) return 0;
  // Pin 37 is bit 5 of group 1; if planes 0, 1 and 2 hold 1, 0, 1 there, the function is 5.
  const unsigned g = pin / 32, b = pin % 32;
  unsigned f = 0;
  for (unsigned p = 0; p < 3; ++p) f |= ((latched_[g][p] >> b) & 1u) << p;
  return f;
}

void PinMux::write_reg(const RegDef& r, std::uint32_t merged, unsigned size) {
  // Must be sampled before the base write replaces the stored bit, or the change from 1 to 0 would
  // be lost.
  const bool was_set = (stored(kRegCtrl) & 1u) != 0;
  SocBlock::write_reg(r, merged, size);
  // The planes take effect when the latch bit has been set and is cleared again.
  if (r.offset == kRegCtrl && was_set && (merged & 1u) == 0) {
    for (unsigned g = 0; g < 4; ++g)
      for (unsigned p = 0; p < 3; ++p) latched_[g][p] = stored(plane_offset(g, p));
    ++latches_;
  }
}

}  // namespace vboard
