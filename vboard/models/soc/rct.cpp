/*
 * Keeps the clock controller's registers and derives everything else from them when asked: PLL
 * rates come from the stored control words, and the two SD clocks divide the SD PLL's output.
 * Register writes are bracketed by a comparison of the SD clock inputs, so the listener hears of a
 * change after the new value is in place. The timer is held as a base count plus the time that
 * base was taken, and timer_sync must fold in the elapsed ticks before anything alters how it
 * counts.
 */
#include "vboard/soc_rct.h"

#include <cmath>

#include "vboard/faults.h"

namespace vboard {

namespace {

constexpr std::uint64_t kReferenceHz = kTicksPerSecond;  // the board's 24 MHz crystal

// Indexed by PLL number, in the same order as kPllNames. A zero prescaler or postscaler offset
// means the PLL has no such register, while zero is a real offset for the CORE control.
const Rct::PllRegs kPllRegs[Rct::kNumPll] = {
    {0x0C0, 0x13C, 0x140, 0x0C4, 0x0C8, 0x0CC},  // VOUT_LCD
    {0x4AC, 0x4B4, 0x4B8, 0x4B0, 0, 0},          // SD
    {0x024, 0x11C, 0x120, 0x028, 0x04C, 0x030},  // SENSOR
    {0x0E4, 0x108, 0x10C, 0x0E8, 0, 0x1F4},      // IDSP
    {0x0DC, 0x110, 0x114, 0x0E0, 0, 0},          // DDRIO
    {0x000, 0x100, 0x104, 0x004, 0, 0},          // CORE
    {0x054, 0x124, 0x12C, 0x058, 0x060, 0x05C},  // AUDIO
    {0x164, 0x150, 0x154, 0x168, 0x170, 0},      // HDMI
    {0x264, 0x26C, 0x270, 0x268, 0, 0},          // CORTEX
    {0x520, 0x528, 0x52C, 0x524, 0, 0x534},      // ENET
};

const char* const kPllNames[Rct::kNumPll] = {"VoutLcd", "Sd", "Sensor", "Idsp", "Ddr",
                                            "Core", "Audio", "Hdmi", "Cortex", "Enet"};

std::vector<RegDef> rct_table() {
  std::vector<RegDef> t = {
      {Rct::kCgSd48, "CgSd48", 10},
      {Rct::kUartDivider, "UartDivider"},
      {Rct::kSoftReset1, "SoftReset1"},
      {Rct::kAudioRefClkCtrl0, "AudioRefClkCtrl0"},
      {Rct::kAudioExtClkCtrl, "AudioExtClkCtrl"},
      {Rct::kHdmiRefClkCtrl, "HdmiRefClkCtrl"},
      {0xB4, "AudioRefClkCtrl1"},
      {0xB8, "VoutTvRefClkCtrl1"},
      {0xD0, "VoutLcdRefClkCtrl1"},
      {Rct::kVoutLcdRefClkCtrl0, "VoutLcdRefClkCtrl0"},
      {Rct::kUartClkSrcSel, "UartClkSrcSel"},
      {0x1D4, "VoutLcdUseVoutTvClk"},
      {Rct::kTimerCounter, "RctTimerCounter", 0, RegKind::Special},
      // The control is a byte register in a word slot: byte and word stores both reach it.
      {Rct::kTimerCtrl, "RctTimerCtrl", 0, RegKind::Storage, kWidth8 | kWidth32},
      {Rct::kCgSdio, "CgSdio", 10},
  };
  static const char* const kDs[8] = {"IoCtrlGpioDS0.DS0", "IoCtrlGpioDS0.DS1", "IoCtrlGpioDS1.DS0",
                                     "IoCtrlGpioDS1.DS1", "IoCtrlGpioDS2.DS0", "IoCtrlGpioDS2.DS1",
                                     "IoCtrlGpioDS3.DS0", "IoCtrlGpioDS3.DS1"};
  for (std::uint32_t i = 0; i < 8; ++i) t.push_back({0x314 + 4 * i, kDs[i]});
  // PLL registers. The SD PLL is never programmed by software: it comes up at 480 MHz
  // (IntProg 19: 24 MHz x 20).
  static std::string names[Rct::kNumPll][6];
  static const char* const kSuffix[6] = {"Ctrl", "Ctrl2", "Ctrl3", "Fraction", "Prescaler", "Postscaler"};
  for (unsigned p = 0; p < Rct::kNumPll; ++p) {
    const auto& r = kPllRegs[p];
    const std::uint32_t offs[6] = {r.ctrl, r.ctrl2, r.ctrl3, r.fraction, r.prescaler, r.postscaler};
    for (unsigned k = 0; k < 6; ++k) {
      // Only the two scalers may be absent. Testing the other offsets for zero would drop the CORE
      // control register.
      if (k >= 4 && offs[k] == 0) continue;
      // The table keeps bare character pointers, so the strings are static and filled once;
      // rebuilding them for a second instance could leave the first one's names dangling.
      if (names[p][k].empty()) names[p][k] = std::string(kPllNames[p]) + kSuffix[k];
      t.push_back({offs[k], names[p][k].c_str(), p == Rct::Sd && k == 0 ? 0x13000000u : 0u});
    }
  }
  return t;
}

}  // namespace

// An out-of-range number falls back to the first row instead of reading past the table.
const Rct::PllRegs& Rct::pll_regs(unsigned pll) { return kPllRegs[pll < kNumPll ? pll : 0]; }

Rct::Rct(Context& ctx, Options opt) : SocBlockOf(ctx, "rct", rct_table()), opt_(opt) {
  timer_since_ = ctx_.clock.now();
}

// Only three PLLs have a selector; its bit 0 picks the external reference, and the others run from
// the crystal.
std::uint64_t Rct::pll_reference_hz(unsigned pll) const {
  std::uint32_t sel = 0;
  switch (pll) {
    case Hdmi: sel = stored(kHdmiRefClkCtrl); break;
    case Audio: sel = stored(kAudioRefClkCtrl0); break;
    case VoutLcd: sel = stored(kVoutLcdRefClkCtrl0); break;
    default: break;
  }
  return (sel & 1u) ? opt_.external_ref_hz : kReferenceHz;
}

// Output is reference x (sdiv + 1) x multiplier / (pre + 1), divided by (sout + 1) x (post + 1).
// With the SD reset word 0x13000000, intprog is 19 and the other fields are 0, giving 24 MHz x 20
// = 480 MHz.
std::uint64_t Rct::pll_hz(unsigned pll) const {
  if (pll >= kNumPll) return 0;
  const PllRegs& r = kPllRegs[pll];
  const std::uint32_t ctrl = stored(r.ctrl);
  const bool bypass = ctrl & (1u << 2), fractional = ctrl & (1u << 3);
  const bool in_reset = ctrl & (1u << 4), power_down = ctrl & (1u << 5);
  // Reset and power-down win over bypass, so a bypassed PLL in reset still gives 0.
  if (in_reset || power_down) return 0;
  const std::uint64_t ref = pll_reference_hz(pll);
  if (bypass) return ref;
  const std::uint32_t fraction_word = stored(r.fraction);
  const std::uint32_t pre_word = r.prescaler ? stored(r.prescaler) : 0;
  const std::uint32_t post_word = r.postscaler ? stored(r.postscaler) : 0;
  PllMemo& memo = pll_memo_[pll];
  // The key holds every input of the formula, so register writes need not invalidate the memo. A
  // new input to the calculation must be added here too.
  if (memo.valid && memo.ctrl == ctrl && memo.fraction == fraction_word && memo.prescaler == pre_word &&
      memo.postscaler == post_word && memo.ref == ref)
    return memo.hz;
  const unsigned sdiv = (ctrl >> 12) & 0xF, sout = (ctrl >> 16) & 0xF, intprog = (ctrl >> 24) & 0x7F;
  // The fraction is signed, in units of 2^-32: 0x40000000 adds 0.25 to the multiplier and
  // 0xC0000000 takes 0.25 away.
  const auto fraction = static_cast<std::int32_t>(fraction_word);
  const unsigned pre = (pre_word >> 4) & 0xF;
  const unsigned post = (post_word >> 4) & 0xF;
  double mult = intprog + 1.0;
  if (fractional && fraction != 0) mult += std::ldexp(static_cast<double>(fraction), -32);
  const double vco = static_cast<double>(ref) * (sdiv + 1) * mult / (pre + 1);
  const double out = vco / ((sout + 1.0) * (post + 1.0));
  // Rounded to the nearest hertz, since the division seldom comes out whole.
  memo = {true, ctrl, fraction_word, pre_word, post_word, ref, out <= 0 ? 0 : static_cast<std::uint64_t>(out + 0.5)};
  return memo.hz;
}

// The low 16 bits divide the SD PLL: the reset value 10 gives 480 MHz / 10 = 48 MHz. A divider of
// 0 means no clock.
std::uint64_t Rct::sd48_hz() const {
  const std::uint32_t div = stored(kCgSd48) & 0xFFFF;
  return div ? pll_hz(Sd) / div : 0;
}

std::uint64_t Rct::sdio_hz() const {
  const std::uint32_t div = stored(kCgSdio) & 0xFFFF;
  return div ? pll_hz(Sd) / div : 0;
}

std::uint32_t Rct::timer_value() const {
  // Hold takes priority over the stored base and over a stopped timer.
  if (stored(kTimerCtrl) & kTimerHold) return 0;
  if (!timer_counting() || timer_stopped_) return timer_value_;
  // The elapsed ticks are cut to 32 bits, so the count wraps to 0 after 0xFFFFFFFF.
  return timer_value_ + static_cast<std::uint32_t>(ctx_.clock.now() - timer_since_);
}

// The value must be taken before the start time moves; the other way round, the ticks since the
// last sync would be lost.
void Rct::timer_sync() {
  timer_value_ = timer_value();
  timer_since_ = ctx_.clock.now();
}

std::uint32_t Rct::read_reg(const RegDef& r) {
  if (r.offset != kTimerCounter) return SocBlock::read_reg(r);
  // The fault is looked for only when the counter is read, and no longer once it has fired.
  if (!timer_stopped_) {
    auto rules = ctx_.faults.active({FaultKind::TimerStopped}, ctx_.clock.now());
    if (!rules.empty()) {
      // The counter's clock dies here: the count stays where it is from now on.
      timer_sync();
      // Set after the sync, because timer_value returns the bare base once this flag is up.
      timer_stopped_ = true;
      ctx_.faults.fire(rules.front(), ctx_.clock.now(), "timer stopped at " + std::to_string(timer_value_));
    }
  }
  return timer_value();
}

void Rct::write_reg(const RegDef& r, std::uint32_t merged, unsigned size) {
  // What feeds the two SD clocks before the write: the SD PLL's output and each post-divider.
  // A change of either changes the clock at once, whatever runs on it.
  const std::uint64_t pll_before = pll_hz(Sd);
  // Taken before the store, which may overwrite these very registers.
  const std::uint32_t sd48_div = stored(kCgSd48) & 0xFFFFu, sdio_div = stored(kCgSdio) & 0xFFFFu;
  const std::uint64_t sd48_before = sd48_hz(), sdio_before = sdio_hz();
  write_reg_stored(r, merged, size);
  if (!sd_clock_listener_) return;
  const bool pll_changed = pll_hz(Sd) != pll_before;
  // A PLL change reports both clocks, a divider change only its own. Rewriting the same divider
  // reports nothing.
  if (pll_changed || (stored(kCgSd48) & 0xFFFFu) != sd48_div)
    sd_clock_listener_(SdClock::Sd48, sd48_before, sd48_hz());
  if (pll_changed || (stored(kCgSdio) & 0xFFFFu) != sdio_div)
    sd_clock_listener_(SdClock::Sdio, sdio_before, sdio_hz());
}

void Rct::write_reg_stored(const RegDef& r, std::uint32_t merged, unsigned size) {
  switch (r.offset) {
    case kTimerCounter:
      return;  // the counter is read-only
    case kTimerCtrl:
      // The elapsed ticks belong to the old control value, so they are folded in before the new
      // one is stored.
      timer_sync();
      SocBlock::write_reg(r, merged, size);
      // Clears the base as well, so that counting starts from 0 when hold is released.
      if (merged & kTimerHold) timer_value_ = 0;
      return;
    case kSoftReset1:
      // Counts each write that has the bit set, even if it was set already.
      if (merged & kFioReset1) ++fio_reset_epoch_;
      SocBlock::write_reg(r, merged, size);
      return;
    default:
      SocBlock::write_reg(r, merged, size);
  }
}

}  // namespace vboard
