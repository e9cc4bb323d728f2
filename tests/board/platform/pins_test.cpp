// The pins on the board, through calls into the platform test image: the pin multiplexer, GPIO,
// pull and drive-strength words after the set-up with the board table and with the built-in
// default, the group interrupts it hooks, the single-pin operations, the board hooks and one
// group interrupt handler.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

#include "board_image.h"
#include "vboard/soc_gpio.h"
#include "vboard/soc_rct.h"
#include "vboard/soc_vic.h"

namespace kest::board {
namespace {

using vboard::GpioGroup;
using vboard::PinMux;
using vboard::RtcPower;

// One group's words: planes low, middle, high, direction, mask, state, pull enable, pull
// direction, DS0, DS1.
using GroupWords = std::array<std::uint32_t, 10>;

// The board table as shipped.
constexpr GroupWords kBoardTable[4] = {
    {0xF8800007, 0x00018780, 0x00800000, 0x07200010, 0xFFFFFFFF, 0x01200010, 0x00066020, 0x00066020, 0xFFFFFFFF, 0},
    {0x000189FD, 0xFFC00000, 0x00000000, 0x00366402, 0xFFFFFFFF, 0x00166402, 0x00080000, 0x00080000, 0xFFFFFFFF, 0},
    {0xFE000000, 0x01FFFFFF, 0x00000000, 0x00000000, 0xFFFFFFFF, 0x00000000, 0x00000000, 0x00000000, 0xFFFFFFFF, 0},
    {0x0001E01F, 0x00000000, 0x00000000, 0x00020000, 0xFFFFFFFF, 0x00020000, 0x00000000, 0x00000000, 0xFFFFFFFF, 0},
};

// The driver's built-in default.
constexpr GroupWords kDefaultTable[4] = {
    {0, 0, 0x07FF0000, 0, 0xFFFFFFFF, 0, 0, 0, 0, 0},
    {0x003FC07C, 0x60BFC000, 0, 0, 0xFFFFFFFF, 0, 0, 0, 0, 0},
    {0x06000000, 0, 0, 0, 0xFFFFFFFF, 0, 0, 0, 0, 0},
    {0, 0, 0, 0, 0xFFFFFFFF, 0, 0, 0, 0, 0},
};

constexpr std::uint32_t kDs0 = 0x314;

// Offsets in one group record of KestRTSL_GpioCtrl: the ten words, the interrupt number, the
// group handler, the pin handlers.
constexpr std::uint32_t kCtrlRecordSize = 176;
constexpr std::uint32_t kCtrlIsr = 44;

class Pins : public PlatformAtMain {
 protected:
  GpioGroup& gpio(unsigned g) { return *board_->gpio(g); }
  PinMux& mux() { return *board_->iomux(); }
  int call(const char* fn, std::vector<vboard::Machine::Arg> args = {}) {
    const auto r = m().call(fn, args);
    EXPECT_TRUE(r.ok) << fn << ": " << r.error << "\n" << r.stop.text();
    return static_cast<int>(r.r0);
  }
  GroupWords words(unsigned g) {
    return {mux().stored(PinMux::plane_offset(g, 0)),     mux().stored(PinMux::plane_offset(g, 1)),
            mux().stored(PinMux::plane_offset(g, 2)),     gpio(g).stored(GpioGroup::kPinDirection),
            gpio(g).stored(GpioGroup::kPinMask),          gpio(g).stored(GpioGroup::kPinLevel),
            board_->rtc()->stored(RtcPower::pull_enable(g)), board_->rtc()->stored(RtcPower::pull_direction(g)),
            board_->rct()->stored(kDs0 + 8 * g),          board_->rct()->stored(kDs0 + 8 * g + 4)};
  }
  void expect_applied(const GroupWords (&table)[4]) {
    for (unsigned g = 0; g < 4; ++g) {
      EXPECT_EQ(words(g), table[g]) << "group " << g;
      for (unsigned p = 0; p < 3; ++p) EXPECT_EQ(mux().latched(g, p), table[g][p]) << "group " << g << " plane " << p;
      EXPECT_EQ(gpio(g).writes_to(GpioGroup::kIntClear), std::vector<std::uint32_t>{0xFFFFFFFF}) << g;
      EXPECT_EQ(gpio(g).stored(GpioGroup::kEnable) & 1u, 1u) << g;
      EXPECT_TRUE(gpio(g).writes_to(GpioGroup::kIntEnable).empty()) << g;
    }
    EXPECT_EQ(gpio(1).stored(GpioGroup::kReserved), 0x2000u);
    EXPECT_EQ(gpio(1).writes_to(GpioGroup::kEnable).size(), 2u);
  }
  std::uint32_t group_isr(unsigned g) {
    return m().read_u32(sym(m(), "KestRTSL_GpioCtrl") + kCtrlRecordSize * g + kCtrlIsr);
  }
  unsigned function(unsigned pin) { return mux().function(pin); }
  bool bit(std::uint32_t off, unsigned pin) { return (gpio(pin / 32).stored(off) >> (pin % 32)) & 1u; }
};

TEST_F(Pins, BoardTableIsAppliedWordForWord) {
  call("KestRTSL_GpioInit", {sym(m(), "GpioPinGrpConfig")});
  expect_applied(kBoardTable);
  // Spot checks of the decoded table.
  EXPECT_EQ(function(0), 1u);    // SD_HS_SEL
  EXPECT_EQ(function(23), 5u);   // PWM_1
  EXPECT_EQ(function(39), 1u);   // UART0RX
  EXPECT_EQ(function(57), 2u);   // SD_CLK
  EXPECT_EQ(function(81), 2u);   // SDIO_CLK
  EXPECT_EQ(function(49), 0u);
  EXPECT_TRUE(bit(GpioGroup::kPinDirection, 49) && bit(GpioGroup::kPinLevel, 49));
}

TEST_F(Pins, GroupInterruptsAreHookedAndEnabledButNeverUnmaskedAtTheGroup) {
  call("KestRTSL_GpioInit", {sym(m(), "GpioPinGrpConfig")});
  vboard::Vic& vic = *board_->vic(0);
  const unsigned ids[4] = {10, 11, 30, 29};
  std::uint32_t bits = 0;
  for (unsigned g = 0; g < 4; ++g) {
    bits |= 1u << ids[g];
    EXPECT_EQ(vic.priority(ids[g]), ids[g]) << g;
    EXPECT_EQ(m().read_u32(sym(m(), "KestVIC_IsrTable") + 4 * ids[g]), group_isr(g)) << g;
    EXPECT_NE(group_isr(g), 0u) << g;
  }
  EXPECT_EQ(vic.enable_map(), bits);
  EXPECT_EQ(vic.sense_map(), bits);
  EXPECT_EQ(vic.event_map(), bits);
  // A second set-up finds the slots taken: the handlers stay, the pins are applied again.
  call("KestRTSL_GpioInit", {sym(m(), "GpioPinGrpConfig")});
  for (unsigned g = 0; g < 4; ++g) EXPECT_EQ(m().read_u32(sym(m(), "KestVIC_IsrTable") + 4 * ids[g]), group_isr(g));
  EXPECT_EQ(words(2), kBoardTable[2]);
}

TEST_F(Pins, NullTableAppliesTheBuiltInDefault) {
  call("KestRTSL_GpioInit", {0u});
  expect_applied(kDefaultTable);
  EXPECT_EQ(function(16), 4u);  // ENET_CRS
  EXPECT_EQ(function(46), 3u);  // MII_ENET_TXEN
  EXPECT_EQ(function(55), 2u);  // NAND_CE
}

TEST_F(Pins, OutputPinBecomesGpioAtItsLevel) {
  call("KestRTSL_GpioInit", {sym(m(), "GpioPinGrpConfig")});
  const struct {
    std::uint32_t id, level;
    unsigned pin;
    bool high;
  } cases[] = {
      {0, 2, 0, false},           // GPIO_PIN_0, KEST_GPIO_LEVEL_UNKNOWN: low
      {0x1027, 1, 39, true},      // GPIO_PIN_39_UART0RX: the function bits are ignored
      {113, 1, 113, true},        {113, 0, 113, false},
      {57, 0, 57, false},         // SD_CLK turned into a low output
  };
  for (const auto& c : cases) {
    EXPECT_EQ(call("KestRTSL_GpioConfigOutput", {c.id, c.level}), 0) << c.pin;
    EXPECT_EQ(function(c.pin), 0u) << c.pin;
    EXPECT_TRUE(bit(GpioGroup::kPinDirection, c.pin)) << c.pin;
    EXPECT_TRUE(bit(GpioGroup::kPinMask, c.pin)) << c.pin;
    EXPECT_EQ(bit(GpioGroup::kPinLevel, c.pin), c.high) << c.pin;
  }
  // The other pins of the groups kept their functions.
  EXPECT_EQ(function(1), 1u);
  EXPECT_EQ(function(40), 1u);
  EXPECT_EQ(function(58), 2u);
}

TEST_F(Pins, RefusedPinsChangeNothing) {
  call("KestRTSL_GpioInit", {sym(m(), "GpioPinGrpConfig")});
  const std::size_t mux_writes = mux().writes().size();
  std::size_t gpio_writes = 0;
  for (unsigned g = 0; g < 4; ++g) gpio_writes += gpio(g).writes().size();
  EXPECT_EQ(call("KestRTSL_GpioConfigOutput", {114u, 1u}), -1);
  EXPECT_EQ(call("KestRTSL_GpioConfigOutput", {81u, 1u}), -1);
  EXPECT_EQ(call("KestRTSL_GpioConfigOutput", {0x2051u, 0u}), -1);  // GPIO_PIN_81_SDIO_CLK
  EXPECT_EQ(call("KestRTSL_GpioConfigOutput", {0x0FFFu, 0u}), -1);
  EXPECT_EQ(call("KestRTSL_GpioConfigAltFunc", {0x1072u}), -1);  // pin 114
  EXPECT_EQ(mux().writes().size(), mux_writes);
  std::size_t after = 0;
  for (unsigned g = 0; g < 4; ++g) after += gpio(g).writes().size();
  EXPECT_EQ(after, gpio_writes);
}

TEST_F(Pins, AlternateFunctionClearsTheMaskAndSetsThePlanes) {
  call("KestRTSL_GpioConfigOutput", {81u - 1u, 1u});  // pin 80 an output first
  EXPECT_EQ(call("KestRTSL_GpioConfigAltFunc", {0x2051u}), 0);  // GPIO_PIN_81_SDIO_CLK
  EXPECT_EQ(function(81), 2u);
  EXPECT_FALSE(bit(GpioGroup::kPinMask, 81));

  // Function 5 on pin 23: low and high plane bits set, middle clear, in the order low, high
  // cleared, middle, high, then the latch pulse.
  mux().set_stored(PinMux::plane_offset(0, 1), 1u << 23);
  const std::size_t from = mux().writes().size();
  EXPECT_EQ(call("KestRTSL_GpioConfigAltFunc", {0x5017u}), 0);  // GPIO_PIN_23_PWM_1
  std::vector<std::uint32_t> order;
  for (std::size_t i = from; i < mux().writes().size(); ++i) order.push_back(mux().writes()[i].offset);
  EXPECT_EQ(order, (std::vector<std::uint32_t>{0x00, 0x08, 0x04, 0x08, PinMux::kRegCtrl, PinMux::kRegCtrl}));
  EXPECT_EQ(function(23), 5u);
  EXPECT_EQ(mux().stored(PinMux::plane_offset(0, 1)) >> 23 & 1u, 0u);
  EXPECT_FALSE(bit(GpioGroup::kPinMask, 23));
}

TEST_F(Pins, BoardHooks) {
  call("KestRTSL_GpioInit", {sym(m(), "GpioPinGrpConfig")});
  ASSERT_EQ(function(0), 1u);
  for (const std::uint32_t level : {1u, 0u}) {
    call("KestUserSD_VoltageCtrl", {level});
    EXPECT_EQ(function(0), 0u) << level;
    EXPECT_TRUE(bit(GpioGroup::kPinDirection, 0)) << level;
    EXPECT_FALSE(bit(GpioGroup::kPinLevel, 0)) << level;
  }
  call("KestUserSDIO_PowerCtrl", {0u});
  EXPECT_FALSE(bit(GpioGroup::kPinLevel, 49));
  call("KestUserSDIO_PowerCtrl", {7u});
  EXPECT_TRUE(bit(GpioGroup::kPinLevel, 49));
  EXPECT_TRUE(bit(GpioGroup::kPinDirection, 49));
  EXPECT_EQ(m().find_symbol("KestUserSD_PowerCtrl"), nullptr) << "the board has no slot-power hook for host 0";
}

// The group handler serves the lowest pending pin only and clears just its bit.
TEST_F(Pins, GroupHandlerServesOnePinPerCall) {
  call("KestRTSL_GpioInit", {sym(m(), "GpioPinGrpConfig")});
  gpio(0).raise((1u << 3) | (1u << 7));
  const auto r = m().call_address(group_isr(0), {10u}, vboard::Budgets{});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(gpio(0).writes_to(GpioGroup::kIntClear), (std::vector<std::uint32_t>{0xFFFFFFFF, 1u << 3}));
  EXPECT_EQ(gpio(0).stored(GpioGroup::kIntStatus), 1u << 7);
  // Nothing pending: nothing written.
  const auto r1 = m().call_address(group_isr(1), {11u}, vboard::Budgets{});
  ASSERT_TRUE(r1.ok) << r1.error;
  EXPECT_EQ(gpio(1).writes_to(GpioGroup::kIntClear).size(), 1u);
}

}  // namespace
}  // namespace kest::board
