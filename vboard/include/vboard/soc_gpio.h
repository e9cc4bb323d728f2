// The pin blocks: a GPIO group (32 pins), the pin multiplexer, and the pull registers of the
// RTC/power-control block. No pin ever changes level on its own, so no pin interrupt arises.
#pragma once

#include <array>
#include <cstdint>

#include "vboard/soc_block.h"

namespace vboard {

struct GpioOptions {
  unsigned group = 0;  // 0..3, names the block "gpio<g>"
};

class GpioGroup : public SocBlockOf<GpioGroup> {
 public:
  static constexpr std::uint32_t kPinLevel = 0x00;
  static constexpr std::uint32_t kPinDirection = 0x04;
  static constexpr std::uint32_t kIntType = 0x08;
  static constexpr std::uint32_t kIntDualEdge = 0x0C;
  static constexpr std::uint32_t kIntPolarity = 0x10;
  static constexpr std::uint32_t kIntEnable = 0x14;
  static constexpr std::uint32_t kReserved = 0x18;
  static constexpr std::uint32_t kIntStatusRaw = 0x1C;
  static constexpr std::uint32_t kIntStatus = 0x20;
  static constexpr std::uint32_t kIntClear = 0x24;
  static constexpr std::uint32_t kPinMask = 0x28;
  static constexpr std::uint32_t kEnable = 0x2C;

  using Options = GpioOptions;
  explicit GpioGroup(Context& ctx, Options opt = {});

  // A pin interrupt becomes pending (raw and masked status), as a pin event would leave it.
  void raise(std::uint32_t pins);

 protected:
  // IntClear: each 1 clears that pin's pending interrupt; IntClear itself reads 0.
  void write_reg(const RegDef& r, std::uint32_t merged, unsigned size) override;
};

class PinMux : public SocBlockOf<PinMux> {
 public:
  // Planes of group g: low at 12g, middle at 12g + 4, high at 12g + 8.
  static constexpr std::uint32_t plane_offset(unsigned group, unsigned plane) { return 12 * group + 4 * plane; }
  static constexpr std::uint32_t kRegCtrl = 0xF0;

  explicit PinMux(Context& ctx);

  // Function number (0..7) in effect on a pin (0..127): the planes as last latched.
  unsigned function(unsigned pin) const;
  // Plane word in effect (as latched), group 0..3, plane 0..2.
  std::uint32_t latched(unsigned group, unsigned plane) const { return latched_[group][plane]; }
  unsigned latch_count() const { return latches_; }

 protected:
  void write_reg(const RegDef& r, std::uint32_t merged, unsigned size) override;

 private:
  std::array<std::array<std::uint32_t, 3>, 4> latched_{};
  unsigned latches_ = 0;
};

// The RTC/power-control window. Its register set begins 0x20 into the window; offsets here
// are window offsets. Only the GPIO pull words are modelled.
class RtcPower : public SocBlockOf<RtcPower> {
 public:
  static constexpr std::uint32_t kBlock = 0x20;
  static constexpr std::uint32_t pull_enable(unsigned group) { return kBlock + 0x60 + 4 * group; }
  static constexpr std::uint32_t pull_direction(unsigned group) { return kBlock + 0x74 + 4 * group; }

  explicit RtcPower(Context& ctx);
};

}  // namespace vboard
