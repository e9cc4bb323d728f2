// The console UART set-up on the board: the line format, the divisor latch, the UART clock
// divider and the two console pins, what it leaves alone, and the register-layer operations.
#include <gtest/gtest.h>

#include "board_image.h"
#include "vboard/soc_gpio.h"
#include "vboard/soc_rct.h"
#include "vboard/soc_uart.h"

namespace kest::board {
namespace {

using vboard::GpioGroup;
using vboard::PinMux;
using vboard::Rct;
using vboard::Uart;

// The base address that the KestCSL_ calls below take as their first argument; KestNonOS_UartInit
// is called without one.
constexpr std::uint32_t kUart0 = 0xE8005000;

// Each test runs a guest function by name on the emulated board and then reads what the register
// models hold. Registers are preset through set_stored where a test has to show which bits survive
// a call.
class UartOnBoard : public PlatformAtMain {
 protected:
  Uart& uart() { return *board_->uart(); }
  void call(const char* fn, std::vector<vboard::Machine::Arg> args = {}) {
    // A failed ASSERT in this void helper leaves only the helper, so the calling test carries on
    // and its later expectations may fail too.
    const auto r = m().call(fn, args);
    ASSERT_TRUE(r.ok) << fn << ": " << r.error << "\n" << r.stop.text();
  }
  std::uint32_t lcr() { return uart().stored(Uart::kLcr); }
  std::uint32_t mcr() { return uart().stored(Uart::kMcr); }
};

TEST_F(UartOnBoard, InitGivesEightDataBitsNoParityOneStopBitAndLatchOne) {
  call("KestNonOS_UartInit");
  EXPECT_EQ(lcr() & 3u, 3u) << "DataBits";
  EXPECT_EQ(lcr() & (1u << 2), 0u) << "StopBits";
  EXPECT_EQ(lcr() & (1u << 3), 0u) << "ParityEnable";
  EXPECT_EQ(lcr() & (1u << 7), 0u) << "DLAB";
  EXPECT_EQ(mcr() & (1u << 1), 0u) << "RTS";
  EXPECT_EQ(mcr() & (1u << 5), 0u) << "AutoFlowCtrl";
  EXPECT_EQ(uart().divisor_latch(), 1u);
  EXPECT_EQ(board_->rct()->stored(Rct::kUartDivider), 13u);
  // The whole list of writes is compared, so even a second write of the same 13 would fail.
  EXPECT_EQ(board_->rct()->writes_to(Rct::kUartDivider), std::vector<std::uint32_t>{13u}) << "one plain write";
  // 8N1 at 13 x 1: one frame is 10 bits of 16 x 13 ticks of the 24 MHz reference, 115,385 baud.
  EXPECT_EQ(uart().frame_ticks(), 2080u);
  // Printing needs offset 0 to be the data register again: with DLAB still set, the characters
  // would land in the divisor latch and not on the console.
  call("KestNonOS_UartPrintf", {m().alloc_string("ok\r\n")});
  EXPECT_EQ(uart().console(), "ok\r\n");
  EXPECT_TRUE(m().violations().list().empty());
}

TEST_F(UartOnBoard, InitLeavesEverythingElseAsItWas) {
  // An earlier user left: break, even parity, two stop bits, 5 data bits; DTR, OUT1, OUT2,
  // loopback, RTS and auto flow control; interrupt enables; another clock source select.
  uart().set_stored(Uart::kLcr, 0x40 | 0x10 | 0x04 | 0x08);
  uart().set_stored(Uart::kMcr, 0x3F);
  uart().set_stored(Uart::kIer, 0x05);
  board_->rct()->set_stored(Rct::kUartClkSrcSel, 2);
  // Taken after the presets, so the loop at the end looks only at writes logged from here on.
  const std::size_t uart_writes = uart().writes().size();
  call("KestNonOS_UartInit");
  // The preset is 0x5C. Clearing stop bits (0x04) and parity enable (0x08) and setting both
  // data-bit bits gives 0x53.
  EXPECT_EQ(lcr(), 0x40u | 0x10u | 0x03u) << "break and EvenParity kept";
  // 0x3F without RTS (0x02) and AutoFlowCtrl (0x20) is 0x1D.
  EXPECT_EQ(mcr(), 0x1Du) << "DTR, OUT1, OUT2 and loopback kept";
  EXPECT_EQ(uart().stored(Uart::kIer), 0x05u);
  EXPECT_EQ(board_->rct()->stored(Rct::kUartClkSrcSel), 2u);
  EXPECT_TRUE(board_->rct()->writes_to(Rct::kUartClkSrcSel).empty());
  // On a 16550-style UART, FIFO control is written at the offset where IIR is read, so the write
  // log is searched by offset.
  for (std::size_t i = uart_writes; i < uart().writes().size(); ++i)
    EXPECT_NE(uart().writes()[i].offset, Uart::kIir) << "FifoCtrl is never written";
  EXPECT_TRUE(uart().console().empty()) << "nothing transmitted";
}

TEST_F(UartOnBoard, InitTwiceChangesNothing) {
  call("KestNonOS_UartInit");
  const std::uint32_t l = lcr(), mo = mcr(), latch = uart().divisor_latch();
  // A pin's function is spread over three planes, one bit in each, so all three words of group 1
  // are needed to show that no pin there moved.
  const std::uint32_t planes[] = {board_->iomux()->latched(1, 0), board_->iomux()->latched(1, 1),
                                  board_->iomux()->latched(1, 2)};
  call("KestNonOS_UartInit");
  EXPECT_EQ(lcr(), l);
  EXPECT_EQ(mcr(), mo);
  EXPECT_EQ(uart().divisor_latch(), latch);
  EXPECT_EQ(board_->rct()->stored(Rct::kUartDivider), 13u);
  for (unsigned p = 0; p < 3; ++p) EXPECT_EQ(board_->iomux()->latched(1, p), planes[p]);
}

TEST_F(UartOnBoard, InitRoutesTheConsolePinsWhateverThePinTableGave) {
  // As in the run: the board's pin-group table first.
  call("KestRTSL_GpioInit", {sym(m(), "GpioPinGrpConfig")});
  GpioGroup& g1 = *board_->gpio(1);
  PinMux& mux = *board_->iomux();
  // A table that took the pins away: functions 0 and 6, PinMask bits set.
  mux.set_stored(PinMux::plane_offset(1, 0), mux.stored(PinMux::plane_offset(1, 0)) & ~(3u << 7));
  // Bit 8 set in planes 1 and 2 and clear in plane 0 gives pin 40 the function 2 + 4 = 6. Pins 39
  // and 40 are bits 7 and 8 of group 1, as 32 + 7 and 32 + 8.
  mux.set_stored(PinMux::plane_offset(1, 1), mux.stored(PinMux::plane_offset(1, 1)) | (1u << 8));
  mux.set_stored(PinMux::plane_offset(1, 2), mux.stored(PinMux::plane_offset(1, 2)) | (1u << 8));
  g1.set_stored(GpioGroup::kPinMask, 0xFFFFFFFFu);
  unsigned before[128];
  // Recorded after the table was altered, so any difference found later comes from the UART
  // set-up.
  for (unsigned pin = 0; pin < 114; ++pin) before[pin] = mux.function(pin);
  call("KestNonOS_UartInit");
  EXPECT_EQ(mux.function(39), 1u);
  EXPECT_EQ(mux.function(40), 1u);
  // Only the two console bits are cleared, leaving 0xFFFFFE7F; the group's other 30 pins stay
  // masked.
  EXPECT_EQ(g1.stored(GpioGroup::kPinMask), ~((1u << 7) | (1u << 8)));
  for (unsigned pin = 0; pin < 114; ++pin) {
    if (pin != 39 && pin != 40) {
      EXPECT_EQ(mux.function(pin), before[pin]) << pin;
    }
  }
}

TEST_F(UartOnBoard, DividerTakesSixteenBitsOverBothLatchBytes) {
  // Bits above 15 are dropped, not saturated: 0xABCD1234 latches 0x1234, and 0x10000 latches 0.
  const struct {
    std::uint32_t value, latch;
  } cases[] = {{0x1234, 0x1234}, {0xABCD1234, 0x1234}, {0x10000, 0}, {0xFFFF, 0xFFFF}, {1, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    call("KestCSL_UartSetDivider", {kUart0, c.value});
    EXPECT_EQ(uart().divisor_latch(), c.latch);
    EXPECT_EQ(lcr() & (1u << 7), 0u) << "offset 0 is the data register again";
  }
}

TEST_F(UartOnBoard, ParityAndFlowControlSettings) {
  const struct {
    const char* what;
    std::uint32_t parity;
    std::uint32_t lcr_before, lcr_after;  // bits 4-3
  } parity[] = {
      {"even", 1, 0x00, 0x18}, {"odd", 2, 0x18, 0x08},
      {"none after even keeps EvenParity", 0, 0x18, 0x10}, {"unknown acts as none", 7, 0x08, 0x00},
  };
  for (const auto& c : parity) {
    SCOPED_TRACE(c.what);
    // The 0x03 is the eight-data-bit setting, which must survive every parity change.
    uart().set_stored(Uart::kLcr, 0x03 | c.lcr_before);
    call("KestCSL_UartSetParity", {kUart0, c.parity});
    // Bit 3 enables parity and bit 4 selects even. Odd turns 0x18 into 0x08, while none clears
    // only the enable bit and turns 0x18 into 0x10.
    EXPECT_EQ(lcr(), 0x03u | c.lcr_after);
  }
  const struct {
    const char* what;
    std::uint32_t flow;
    std::uint32_t mcr_before, mcr_after;
  } flow[] = {
      {"hardware", 1, 0x01, 0x23}, {"software", 2, 0x20, 0x02},
      {"none", 0, 0x23, 0x01}, {"unknown acts as none", 9, 0x22, 0x00},
  };
  for (const auto& c : flow) {
    SCOPED_TRACE(c.what);
    uart().set_stored(Uart::kMcr, c.mcr_before);
    call("KestCSL_UartSetFlowCtrl", {kUart0, c.flow});
    // RTS is 0x02 and AutoFlowCtrl 0x20. Hardware sets both, software sets RTS and clears
    // AutoFlowCtrl, and none clears both; bit 0, where preset, stays.
    EXPECT_EQ(mcr(), c.mcr_after);
  }
  // Hardware flow control sets AutoFlowCtrl before RTS, each by its own write.
  uart().set_stored(Uart::kMcr, 0);
  const std::size_t seen = uart().writes().size();
  call("KestCSL_UartSetFlowCtrl", {kUart0, 1u});
  // One combined write of 0x22 would leave the same final value, so the count is checked, and it
  // must hold before the two entries are indexed.
  ASSERT_EQ(uart().writes().size() - seen, 2u);
  EXPECT_EQ(uart().writes()[seen].value, 0x20u);
  EXPECT_EQ(uart().writes()[seen + 1].value, 0x22u);
}

}  // namespace
}  // namespace kest::board
