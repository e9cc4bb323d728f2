// The clock and reset block: plain storage for every clock, reset, PLL and drive-strength
// register, the free-running timer, and the clocks other models need (PLL outputs, SD48, the
// UART clock divider, the flash I/O reset line).
#pragma once

#include <array>
#include <cstdint>
#include <functional>

#include "vboard/soc_block.h"

namespace vboard {

struct RctOptions {
  // Frequency of an external reference source selected by a reference mux (none on this board).
  std::uint64_t external_ref_hz = 0;
};

class Rct : public SocBlockOf<Rct> {
 public:
  // Register offsets within the block.
  static constexpr std::uint32_t kCgSd48 = 0x0C;
  static constexpr std::uint32_t kUartDivider = 0x38;
  static constexpr std::uint32_t kSoftReset1 = 0x74;
  static constexpr std::uint32_t kAudioRefClkCtrl0 = 0xA4;
  static constexpr std::uint32_t kAudioExtClkCtrl = 0xA8;
  static constexpr std::uint32_t kHdmiRefClkCtrl = 0xAC;
  static constexpr std::uint32_t kVoutLcdRefClkCtrl0 = 0xD8;
  static constexpr std::uint32_t kUartClkSrcSel = 0x1C8;
  static constexpr std::uint32_t kTimerCounter = 0x254;
  static constexpr std::uint32_t kTimerCtrl = 0x258;
  static constexpr std::uint32_t kCgSdio = 0x430;
  static constexpr std::uint32_t kSdCtrl = 0x4AC;

  static constexpr std::uint32_t kFioReset1 = 1u << 3;  // SoftReset1: holds flash I/O in reset
  static constexpr std::uint32_t kTimerHold = 1u << 0;   // RctTimerCtrl: counter held at 0
  static constexpr std::uint32_t kTimerFreeze = 1u << 1; // RctTimerCtrl: counter keeps its value
  static constexpr Ticks kTimerReadCost = 240;           // 10 us per counter read

  // PLL numbering of the chip.
  enum Pll : unsigned { VoutLcd, Sd, Sensor, Idsp, Ddrio, Core, Audio, Hdmi, Cortex, Enet, kNumPll };

  struct PllRegs {
    std::uint32_t ctrl, ctrl2, ctrl3, fraction;
    std::uint32_t prescaler;   // 0 = none
    std::uint32_t postscaler;  // 0 = none
  };
  static const PllRegs& pll_regs(unsigned pll);

  using Options = RctOptions;

  explicit Rct(Context& ctx, Options opt = {});

  Ticks access_cost(std::uint32_t off, bool is_write) const override {
    return off == kTimerCounter && !is_write ? kTimerReadCost : 4;
  }

  // Output of a PLL from its registers: 0 in reset or power-down, the reference in bypass,
  // else ref * (Sdiv+1) * (IntProg+1 [+ Fraction/2^32 in fractional mode]) / prescaler /
  // ((Sout+1) * postscaler), rounded to the nearest Hz.
  std::uint64_t pll_hz(unsigned pll) const;
  std::uint64_t pll_reference_hz(unsigned pll) const;
  // SD48 (SD host 0's base clock) and the SDIO clock: the SD PLL over the post-dividers;
  // 0 while a post-divider is 0 (no clock).
  std::uint64_t sd48_hz() const;
  std::uint64_t sdio_hz() const;
  // Told of every write that changes one of those two clocks' source (the SD PLL's output or the
  // post-divider): SD host 0's clock (SD48) or host 1's (SDIO), with the old and new frequency.
  enum class SdClock : unsigned { Sd48, Sdio };
  using SdClockListener = std::function<void(SdClock, std::uint64_t old_hz, std::uint64_t new_hz)>;
  void on_sd_clock_change(SdClockListener fn) { sd_clock_listener_ = std::move(fn); }
  // UartDivider's Divider field (the UART clock is the 24 MHz reference over it).
  std::uint32_t uart_divider() const { return stored(kUartDivider) & 0x00FFFFFFu; }
  // SoftReset1 bit 3: flash I/O held in reset.
  bool fio_in_reset() const { return (stored(kSoftReset1) & kFioReset1) != 0; }
  // Counts the writes that put flash I/O into reset, so that the flash I/O model sees a reset
  // pulse even when nothing reads it in between.
  std::uint64_t fio_reset_epoch() const { return fio_reset_epoch_; }

  // Counter value now, without the cost or fault checks of a bus read.
  std::uint32_t timer_value() const;
  bool timer_stopped() const { return timer_stopped_; }

 protected:
  std::uint32_t read_reg(const RegDef& r) override;
  void write_reg(const RegDef& r, std::uint32_t merged, unsigned size) override;

 private:
  bool timer_counting() const { return (stored(kTimerCtrl) & (kTimerHold | kTimerFreeze)) == 0; }
  void timer_sync();
  void write_reg_stored(const RegDef& r, std::uint32_t merged, unsigned size);

  Options opt_;
  std::uint32_t timer_value_ = 0;  // value at timer_since_
  Ticks timer_since_ = 0;
  bool timer_stopped_ = false;     // a fault stopped the counter's clock for good
  std::uint64_t fio_reset_epoch_ = 0;
  SdClockListener sd_clock_listener_;
  // The last output of each PLL with the register words it came from: the SD host asks for its
  // base clock on every access, and the same words give the same output.
  struct PllMemo {
    bool valid = false;
    std::uint32_t ctrl = 0, fraction = 0, prescaler = 0, postscaler = 0;
    std::uint64_t ref = 0, hz = 0;
  };
  mutable std::array<PllMemo, kNumPll> pll_memo_{};
};

}  // namespace vboard
