// GPIO groups, the pin multiplexer's latch and the pull registers of the RTC/power block.
#include <vector>

#include "soc_fixture.h"
#include "vboard/soc_gpio.h"

namespace vboard::soctest {
namespace {

using G = GpioGroup;

// Exercises interrupt clearing and storage in a GPIO group, the pin multiplexer's latch, and the
// placement of the pull words. The multiplexer keeps two copies of its planes: bus writes change
// the stored copy, and writing 1 then 0 to its control register brings that copy into effect,
// which is where a pin's function comes from. Registers are driven over the bus, while pending
// GPIO interrupts are injected with raise().
TEST(Gpio, IntClearClearsOnlyTheBitsWritten) {
  struct Case {
    std::uint32_t pending, clear, left;
  };
  // The remainder is pending & ~clear: 0x88 cleared with 0x08 leaves 0x80, and the last row clears
  // bits 8 to 11, none of them pending, so nothing changes.
  const Case cases[] = {
      {0x00000088, 0x00000008, 0x00000080},
      {0x00000088, 0xFFFFFFFF, 0},
      {0x80000001, 0x00000000, 0x80000001},
      {0x0000F000, 0x00000F00, 0x0000F000},
  };
  for (const auto& c : cases) {
    Bench b;
    GpioGroup gpio(b.ctx, {.group = 2});
    gpio.raise(c.pending);
    // With all enables set, IntStatus and IntStatusRaw must agree; the all-ones word also serves
    // for the check that IntClear leaves the enables alone.
    b.wr(gpio, G::kIntEnable, 0xFFFFFFFF);
    b.wr(gpio, G::kIntClear, c.clear);
    EXPECT_EQ(b.rd(gpio, G::kIntStatus), c.left) << std::hex << c.pending << " " << c.clear;
    EXPECT_EQ(b.rd(gpio, G::kIntStatusRaw), c.left);
    EXPECT_EQ(b.rd(gpio, G::kIntClear), 0u);
    EXPECT_EQ(b.rd(gpio, G::kIntEnable), 0xFFFFFFFFu) << "IntClear touches only the status";
  }
}

TEST(Gpio, StatusCannotBeWrittenAndStorageKeepsEveryBit) {
  Bench b;
  GpioGroup gpio(b.ctx, {.group = 1});
  EXPECT_STREQ(gpio.name(), "gpio1");
  b.wr(gpio, G::kIntStatus, 0xFFFFFFFF);
  b.wr(gpio, G::kIntStatusRaw, 0xFFFFFFFF);
  EXPECT_EQ(b.rd(gpio, G::kIntStatus), 0u);
  EXPECT_EQ(b.rd(gpio, G::kIntStatusRaw), 0u);
  for (std::uint32_t off : {G::kPinLevel, G::kPinDirection, G::kIntType, G::kIntDualEdge, G::kIntPolarity,
                            G::kReserved, G::kPinMask, G::kEnable}) {
    EXPECT_EQ(b.rd(gpio, off), 0u) << "reset 0 at +0x" << std::hex << off;
    // The offset in the low bits gives each register its own value. The next register is checked
    // for 0 after this write, so storage shared with an earlier one would show up there.
    b.wr(gpio, off, 0xDEAD0000u | off);
    EXPECT_EQ(b.rd(gpio, off), 0xDEAD0000u | off);
  }
}

// One step against the pin multiplexer: a plane or latch write.
struct MuxWrite {
  std::uint32_t off, value;
};

// A pin belongs to group pin / 32 at bit pin % 32, and plane p supplies bit p of its function
// number. Pin 40 is group 1, bit 8: set in the low and high planes, it gives 1 + 4 = function 5.
TEST(PinMux, PlanesTakeEffectOnlyOnTheLatchPulse) {
  constexpr std::uint32_t kCtrl = PinMux::kRegCtrl;
  const std::uint32_t low1 = PinMux::plane_offset(1, 0), mid1 = PinMux::plane_offset(1, 1),
                      hi1 = PinMux::plane_offset(1, 2);
  struct Case {
    const char* what;
    std::vector<MuxWrite> writes;
    unsigned pin;       // pin looked at
    unsigned function;  // its function in effect afterwards
    unsigned latches;
  };
  const Case cases[] = {
      {"planes alone do nothing", {{low1, 1u << 7}}, 39, 0, 0},
      {"set alone is not a pulse", {{low1, 1u << 7}, {kCtrl, 1}}, 39, 0, 0},
      {"set then clear latches", {{low1, 1u << 7}, {kCtrl, 1}, {kCtrl, 0}}, 39, 1, 1},
      {"clear without a set does not latch", {{low1, 1u << 7}, {kCtrl, 0}}, 39, 0, 0},
      {"function 5: low and high planes", {{low1, 1u << 8}, {hi1, 1u << 8}, {kCtrl, 1}, {kCtrl, 0}}, 40, 5, 1},
      {"function 2 on pin 57", {{mid1, 1u << 25}, {kCtrl, 1}, {kCtrl, 0}}, 57, 2, 1},
      {"planes after the pulse wait for the next one",
       {{low1, 1u << 7}, {kCtrl, 1}, {kCtrl, 0}, {hi1, 1u << 7}}, 39, 1, 1},
      {"second pulse picks them up",
       {{low1, 1u << 7}, {kCtrl, 1}, {kCtrl, 0}, {hi1, 1u << 7}, {kCtrl, 1}, {kCtrl, 0}}, 39, 5, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Bench b;
    PinMux mux(b.ctx);
    for (const auto& w : c.writes) b.wr(mux, w.off, w.value);
    EXPECT_EQ(mux.function(c.pin), c.function);
    EXPECT_EQ(mux.latch_count(), c.latches);
    for (const auto& w : c.writes)
      if (w.off != kCtrl) {
        // Reads match the stored word even in the rows where no pulse has yet put it into effect.
        EXPECT_EQ(b.rd(mux, w.off), mux.stored(w.off)) << "planes read back as written";
      }
  }
}

TEST(PinMux, EveryGroupHasItsThreePlanes) {
  Bench b;
  PinMux mux(b.ctx);
  for (unsigned g = 0; g < 4; ++g)
    for (unsigned p = 0; p < 3; ++p) b.wr(mux, PinMux::plane_offset(g, p), 1u << (g * 3 + p));
  // One pulse must latch all twelve planes together.
  b.wr(mux, PinMux::kRegCtrl, 1);
  b.wr(mux, PinMux::kRegCtrl, 0);
  for (unsigned g = 0; g < 4; ++g)
    for (unsigned p = 0; p < 3; ++p) {
      EXPECT_EQ(mux.latched(g, p), 1u << (g * 3 + p));
      // Each plane has a different bit set, so the pin at that bit sees one plane alone. For g =
      // 2, p = 1 the bit is 7, the pin is 64 + 7 = 71 and its function is 2.
      EXPECT_EQ(mux.function(32 * g + g * 3 + p), 1u << p);
    }
}

TEST(RtcPower, PullWordsSitAfterTheBlockOffset) {
  Bench b;
  RtcPower rtc(b.ctx);
  for (unsigned g = 0; g < 4; ++g) {
    // The window offset is 0x20: the block's own 0x60 and 0x74 become 0x80 and 0x94.
    EXPECT_EQ(RtcPower::pull_enable(g), 0x80u + 4 * g);
    EXPECT_EQ(RtcPower::pull_direction(g), 0x94u + 4 * g);
    b.wr(rtc, RtcPower::pull_enable(g), 0x100u + g);
    b.wr(rtc, RtcPower::pull_direction(g), 0x200u + g);
  }
  // Reading back after all eight writes shows that no word overlaps another.
  for (unsigned g = 0; g < 4; ++g) {
    EXPECT_EQ(b.rd(rtc, RtcPower::pull_enable(g)), 0x100u + g);
    EXPECT_EQ(b.rd(rtc, RtcPower::pull_direction(g)), 0x200u + g);
  }
  // The block's own offsets, without the window offset, are not registers.
  EXPECT_FALSE(rtc.accepts(0x60, 4));
  EXPECT_FALSE(rtc.accepts(0x74, 4));
  // The last enable word, at 0x8C, ends at 0x90, and the directions start at 0x94.
  EXPECT_FALSE(rtc.accepts(0x90, 4)) << "the gap between the two sets";
}

}  // namespace
}  // namespace vboard::soctest
