/*
 * Models a group of GPIO registers whose interrupt status is set by raise() and cleared by writing
 * IntClear. Both status registers are read-only to ordinary writes, so the model changes them
 * through set_stored.
 */
#include <string>

#include "vboard/soc_gpio.h"

namespace vboard {

namespace {

std::vector<RegDef> gpio_table() {
  using G = GpioGroup;
  return {
      {G::kPinLevel, "PinLevel"},
      {G::kPinDirection, "PinDirection"},
      {G::kIntType, "IntType"},
      {G::kIntDualEdge, "IntDualEdge"},
      {G::kIntPolarity, "IntPolarity"},
      {G::kIntEnable, "IntEnable"},
      {G::kReserved, "Reserved"},
      {G::kIntStatusRaw, "IntStatusRaw", 0, RegKind::ReadOnly},
      {G::kIntStatus, "IntStatus", 0, RegKind::ReadOnly},
      {G::kIntClear, "IntClear", 0, RegKind::WriteOnly},
      {G::kPinMask, "PinMask"},
      {G::kEnable, "Enable"},
  };
}

}  // namespace

GpioGroup::GpioGroup(Context& ctx, Options opt)
    : SocBlockOf(ctx, "gpio" + std::to_string(opt.group), gpio_table()) {}

// Adds to what is already pending, and does not consult IntEnable or PinMask.
void GpioGroup::raise(std::uint32_t pins) {
  set_stored(kIntStatusRaw, stored(kIntStatusRaw) | pins);
  set_stored(kIntStatus, stored(kIntStatus) | pins);
}

void GpioGroup::write_reg(const RegDef& r, std::uint32_t merged, unsigned size) {
  SocBlock::write_reg(r, merged, size);
  if (r.offset != kIntClear) return;
  // Ones clear and zeros leave alone: status 0b0110 with 0b0010 written becomes 0b0100.
  set_stored(kIntStatusRaw, stored(kIntStatusRaw) & ~merged);
  set_stored(kIntStatus, stored(kIntStatus) & ~merged);
}

}  // namespace vboard
