// The clock layer on the board, through calls into the platform test image: the PLL control
// words and write sequences of the run's three clocks, a PLL brought up from power-down, the
// fractional mode left after an exact request, the SD48 and SDIO dividers.
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <vector>

#include "board_image.h"
#include "vboard/soc_rct.h"

namespace kest::board {
namespace {

using vboard::Rct;

constexpr std::uint32_t kCoreCtrl = 0x000, kCoreCtrl2 = 0x100, kCoreCtrl3 = 0x104, kCoreFraction = 0x004;
constexpr std::uint32_t kIdspCtrl = 0x0E4, kIdspCtrl2 = 0x108, kIdspCtrl3 = 0x10C, kIdspPostscaler = 0x1F4;
constexpr std::uint32_t kCortexCtrl = 0x264, kCortexCtrl2 = 0x26C, kCortexCtrl3 = 0x270;
constexpr std::uint32_t kSensorCtrl = 0x024, kSensorCtrl3 = 0x120, kSensorPostscaler = 0x030;
constexpr std::uint32_t kCgSd48 = 0x0C, kCgSdio = 0x430;

constexpr std::uint32_t kWriteEnable = 1u << 0;
constexpr std::uint32_t kFractionalMode = 1u << 3;
constexpr std::uint32_t kForcePllReset = 1u << 4;
constexpr std::uint32_t kPowerDown = 1u << 5;

// Offsets in KestClkDomainCtrl.
constexpr std::uint32_t kPllOutFreq = 4 + 4 * 10;

class Clocks : public PlatformAtMain {
 protected:
  Rct& rct() { return *board_->rct(); }
  void call(const char* fn, std::vector<vboard::Machine::Arg> args = {}) {
    const auto r = m().call(fn, args);
    ASSERT_TRUE(r.ok) << fn << ": " << r.error << "\n" << r.stop.text();
    last_ = r.r0;
  }
  void init() { call("KestRTSL_PllInit", {24000000u, 0u}); }
  std::uint32_t out_freq(unsigned pll) { return m().read_u32(sym(m(), "KestClkDomainCtrl") + kPllOutFreq + 4 * pll); }
  std::uint32_t last_ = 0;
};

// The Ctrl writes of a running PLL: the write-enable pulse, the reset pulse (not for the
// Cortex PLL, which clocks the core), then eight write-enable pulses.
std::vector<std::uint32_t> running_ctrl_writes(std::uint32_t word, bool reset_pulse) {
  std::vector<std::uint32_t> w = {word, word | kWriteEnable, word};
  if (reset_pulse) {
    w.insert(w.end(), {word, word | kForcePllReset, word});
  }
  for (int i = 0; i < 8; ++i) {
    w.insert(w.end(), {word, word | kWriteEnable, word});
  }
  return w;
}

TEST_F(Clocks, RunTargetsLeaveTheirControlWordsAndSequences) {
  init();
  call("KestRTSL_PllSetCoreClk", {216000000u});
  call("KestRTSL_PllSetIdspClk", {264000000u});
  call("KestRTSL_PllSetCortexClk", {504000000u});

  const struct {
    const char* name;
    std::uint32_t ctrl, ctrl2, ctrl3, word;
    bool reset_pulse;
    std::uint64_t hz;
  } plls[] = {
      {"core", kCoreCtrl, kCoreCtrl2, kCoreCtrl3, 0x11100000u, true, 432000000u},
      {"idsp", kIdspCtrl, kIdspCtrl2, kIdspCtrl3, 0x20120000u, true, 264000000u},
      {"cortex", kCortexCtrl, kCortexCtrl2, kCortexCtrl3, 0x14100000u, false, 504000000u},
  };
  for (const auto& p : plls) {
    EXPECT_EQ(rct().stored(p.ctrl), p.word) << p.name;
    EXPECT_EQ(rct().stored(p.ctrl2), 0x3F770000u) << p.name;
    EXPECT_EQ(rct().stored(p.ctrl3), 0x00068300u) << p.name;
    EXPECT_EQ(rct().stored(p.ctrl + 4), 0u) << p.name << " fraction";
    // Init's mode write (integer mode: the word as it was), then the programming.
    std::vector<std::uint32_t> ctrl = {0};
    const auto seq = running_ctrl_writes(p.word, p.reset_pulse);
    ctrl.insert(ctrl.end(), seq.begin(), seq.end());
    EXPECT_EQ(rct().writes_to(p.ctrl), ctrl) << p.name;
    // Clamp and divider bypass on, the bypass off, the clamp off, the final word.
    EXPECT_EQ(rct().writes_to(p.ctrl3), (std::vector<std::uint32_t>{0x00168308u, 0x00068308u, 0x00068300u, 0x00068300u}))
        << p.name;
    EXPECT_EQ(rct().writes_to(p.ctrl2), (std::vector<std::uint32_t>{0x3F770010u, 0x3F770000u, 0x3F770000u})) << p.name;
  }
  // The IDSP PLL's postscaler divides by 1, written with its own write-enable pulse.
  EXPECT_EQ(rct().writes_to(kIdspPostscaler), (std::vector<std::uint32_t>{0, 1, 0}));
  EXPECT_EQ(rct().writes_to(kCoreFraction), std::vector<std::uint32_t>{0});

  // The board's own reading of the registers, and the clock record.
  EXPECT_EQ(rct().pll_hz(Rct::Core), 432000000u);
  EXPECT_EQ(rct().pll_hz(Rct::Idsp), 264000000u);
  EXPECT_EQ(rct().pll_hz(Rct::Cortex), 504000000u);
  EXPECT_EQ(out_freq(Rct::Core), 432000000u);
  EXPECT_EQ(out_freq(Rct::Idsp), 264000000u);
  EXPECT_EQ(out_freq(Rct::Cortex), 504000000u);
  EXPECT_EQ(out_freq(Rct::Sd), 480000000u);
  EXPECT_EQ(m().read_u32(sym(m(), "RtcDelayMS")), 504000u);
  EXPECT_EQ(m().read_u32(sym(m(), "PwcDelayMS")), 504000u);

  // A second set-up finds every PLL within 2 Hz of its request and writes nothing.
  const std::size_t writes = rct().writes().size();
  call("KestRTSL_PllSetCoreClk", {216000000u});
  call("KestRTSL_PllSetIdspClk", {264000000u});
  call("KestRTSL_PllSetCortexClk", {504000000u});
  EXPECT_EQ(rct().writes().size(), writes);
}

// One programming as the block received it, across its registers: the clamp and divider bypass,
// the fraction, the scaler pulses, the control commit, the bypass and the ability released, the
// reset pulse, the clamp released, the eight write-enable pulses, the final words. The order
// across registers matters as much as each register's own list (a scaler changed after the
// control commit is not taken).
struct Write {
  std::uint32_t off, value;
  bool operator==(const Write&) const = default;
};
void PrintTo(const Write& w, std::ostream* os) { *os << std::hex << "+0x" << w.off << "=0x" << w.value; }

TEST_F(Clocks, ProgrammingIsOneSequenceAcrossTheRegisters) {
  struct Case {
    const char* name;
    unsigned pll;
    std::uint32_t request;
    std::uint32_t ctrl, ctrl2, ctrl3, fraction, prescaler, postscaler;
    std::uint32_t word, ctrl3_word, pre_word, post_word;
  };
  const Case cases[] = {
      // IDSP, running in integer mode, 264 MHz: postscaler only.
      {"idsp", Rct::Idsp, 264000000u, kIdspCtrl, kIdspCtrl2, kIdspCtrl3, 0x0E8, 0, kIdspPostscaler, 0x20120000u,
       0x00068300u, 0, 0x00},
      // Sensor, fractional mode met exactly (48 MHz): prescaler, then postscaler (divide by 3),
      // and fractional mode gone from the commit on.
      {"sensor", Rct::Sensor, 48000000u, kSensorCtrl, 0x11C, kSensorCtrl3, 0x028, 0x04C, kSensorPostscaler,
       0x1D140000u, 0x00069300u, 0x00, 0x20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    init();
    const std::size_t from = rct().writes().size();
    call("KestRTSL_PllSetFreq", {c.pll, c.request});
    std::vector<Write> got;
    for (std::size_t i = from; i < rct().writes().size(); ++i) got.push_back({rct().writes()[i].offset, rct().writes()[i].value});

    const std::uint32_t w = c.word, c3 = c.ctrl3_word;
    std::vector<Write> want = {{c.ctrl3, c3 | 0x00100008u}, {c.ctrl2, 0x3F770010u}, {c.fraction, 0}};
    if (c.prescaler != 0) want.insert(want.end(), {{c.prescaler, c.pre_word}, {c.prescaler, c.pre_word | 1}, {c.prescaler, c.pre_word}});
    want.insert(want.end(), {{c.postscaler, c.post_word}, {c.postscaler, c.post_word | 1}, {c.postscaler, c.post_word}});
    want.insert(want.end(), {{c.ctrl, w}, {c.ctrl, w | kWriteEnable}, {c.ctrl, w},
                             {c.ctrl3, c3 | 0x00000008u}, {c.ctrl2, 0x3F770000u},
                             {c.ctrl, w}, {c.ctrl, w | kForcePllReset}, {c.ctrl, w},
                             {c.ctrl3, c3}});
    for (int i = 0; i < 8; ++i) want.insert(want.end(), {{c.ctrl, w}, {c.ctrl, w | kWriteEnable}, {c.ctrl, w}});
    want.insert(want.end(), {{c.ctrl2, 0x3F770000u}, {c.ctrl3, c3}});
    EXPECT_EQ(got, want);
    SetUp();
  }
}

TEST_F(Clocks, PoweredDownPllGetsTheResetPulseFirst) {
  init();
  rct().set_stored(kCoreCtrl, kPowerDown);
  call("KestRTSL_PllSetCoreClk", {216000000u});
  const std::uint32_t word = 0x11100000u;
  std::vector<std::uint32_t> want = {0, word, word | kForcePllReset, word};
  const auto seq = running_ctrl_writes(word, true);
  want.insert(want.end(), seq.begin(), seq.end());
  EXPECT_EQ(rct().writes_to(kCoreCtrl), want);
  EXPECT_EQ(rct().pll_hz(Rct::Core), 432000000u);

  call("KestRTSL_PllSetFreq", {static_cast<std::uint32_t>(Rct::Core), 0u});
  EXPECT_EQ(rct().stored(kCoreCtrl), word | kPowerDown);
  EXPECT_EQ(rct().writes_to(kCoreCtrl).size(), want.size() + 1);
  EXPECT_EQ(out_freq(Rct::Core), 0u);
  EXPECT_EQ(rct().pll_hz(Rct::Core), 0u);
}

// A fractional-mode PLL whose request its multiplier meets exactly: fraction 0, the fractional
// Ctrl3 word, and integer mode from the Ctrl writes on.
TEST_F(Clocks, ExactRequestLeavesFractionalMode) {
  init();
  ASSERT_EQ(rct().stored(kSensorCtrl) & kFractionalMode, kFractionalMode);
  call("KestRTSL_PllSetFreq", {static_cast<std::uint32_t>(Rct::Sensor), 48000000u});
  EXPECT_EQ(rct().stored(kSensorCtrl), 0x1D140000u);  // IntProg 29, Sout 4, ForcePllLock
  EXPECT_EQ(rct().stored(kSensorCtrl3), 0x00069300u);
  EXPECT_EQ(rct().writes_to(kSensorPostscaler), (std::vector<std::uint32_t>{0x20, 0x21, 0x20}));
  EXPECT_EQ(rct().pll_hz(Rct::Sensor), 48000000u);
  call("PLL_GetSensorClkFreq");
  EXPECT_EQ(last_, 48000000u);
}

TEST_F(Clocks, Sd48DividerForTheDriverRequests) {
  init();
  rct().set_stored(kCgSd48, 0x00010000u | 10u);
  const struct {
    std::uint32_t request, divider;
  } cases[] = {{48000000u, 10}, {30000000u, 16}, {24000000u, 20}, {500000000u, 2}, {400000u, 1200}};
  for (const auto& c : cases) {
    call("KestRTSL_PllSetSd48Clk", {c.request});
    EXPECT_EQ(rct().stored(kCgSd48), 0x00010000u | c.divider) << c.request;
    EXPECT_EQ(rct().sd48_hz(), 480000000u / c.divider) << c.request;
    call("KestRTSL_PllGetSd48Clk");
    EXPECT_EQ(last_, 480000000u / c.divider) << c.request;
  }
  // 48 MHz needs no write (the divider is already 10); the others one each.
  EXPECT_EQ(rct().writes_to(kCgSd48), (std::vector<std::uint32_t>{0x10010u, 0x10014u, 0x10002u, 0x104B0u}));
  EXPECT_TRUE(rct().writes_to(kCgSdio).empty());
}

// The delay-time words keep the Cortex clock in kHz, truncated.
TEST_F(Clocks, DelayTimeWordsTruncateToKilohertz) {
  call("KestCSL_RtcSetDelayTime", {999u});
  call("KestCSL_PwcSetDelayTime", {504000999u});
  EXPECT_EQ(m().read_u32(sym(m(), "RtcDelayMS")), 0u);
  EXPECT_EQ(m().read_u32(sym(m(), "PwcDelayMS")), 504000u);
}

TEST_F(Clocks, SdioDividerAndARequestOfZero) {
  init();
  call("KestRTSL_PllSetSdioClk", {24000000u});
  EXPECT_EQ(rct().stored(kCgSdio), 20u);
  EXPECT_EQ(rct().stored(kCgSd48), 10u);
  call("KestRTSL_PllGetSdioClk");
  EXPECT_EQ(last_, 24000000u);

  const std::size_t writes = rct().writes().size();
  call("KestRTSL_PllSetSd48Clk", {0u});
  call("KestRTSL_PllSetSdioClk", {0u});
  EXPECT_EQ(rct().writes().size(), writes);

  // A divider of 0 reads as the undivided SD PLL.
  rct().set_stored(kCgSd48, 0x00010000u);
  call("KestRTSL_PllGetSd48Clk");
  EXPECT_EQ(last_, 480000000u);
}

}  // namespace
}  // namespace kest::board
