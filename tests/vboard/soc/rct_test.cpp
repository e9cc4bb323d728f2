// Clock/reset block: the timer on virtual time, PLL output from the PLL registers, the SD48
// clock, reset values and storage.
#include <vector>

#include "soc_fixture.h"
#include "vboard/soc_rct.h"

namespace vboard::soctest {
namespace {

constexpr std::uint32_t kCounter = Rct::kTimerCounter;
constexpr std::uint32_t kCtrl = Rct::kTimerCtrl;

// One step of a timer script: a control write, an idle stretch, or a counter read.
struct Step {
  enum Kind { Write, Idle, Read } kind;
  std::uint32_t value;   // Write: control value; Idle: ticks
  std::uint32_t expect;  // Read: counter value
};

TEST(RctTimer, HoldCountFreezeAndReadCost) {
  struct Case {
    const char* what;
    std::vector<Step> steps;
  };
  using S = Step;
  const Case cases[] = {
      // Out of reset the control is 0: counting from 0. Each read costs 240 ticks before the
      // value is sampled.
      {"counts from reset", {{S::Read, 0, 240}, {S::Read, 0, 480}, {S::Idle, 1000, 0}, {S::Read, 0, 1720}}},
      {"hold keeps 0, count restarts from 0",
       {{S::Idle, 5000, 0}, {S::Write, 1, 0}, {S::Read, 0, 0}, {S::Idle, 777, 0}, {S::Read, 0, 0},
        {S::Write, 0, 0}, {S::Read, 0, 240}, {S::Read, 0, 480}}},
      {"freeze keeps the value, count resumes from it",
       {{S::Read, 0, 240}, {S::Write, 2, 0}, {S::Read, 0, 244}, {S::Idle, 9999, 0}, {S::Read, 0, 244},
        {S::Write, 0, 0}, {S::Read, 0, 484}}},
      {"hold wins over freeze", {{S::Read, 0, 240}, {S::Write, 3, 0}, {S::Read, 0, 0}, {S::Write, 2, 0},
                                 {S::Read, 0, 0}, {S::Write, 0, 0}, {S::Read, 0, 240}}},
      {"a write to the counter changes nothing", {{S::Read, 0, 240}, {S::Write, 0xFFFF, 0}, {S::Read, 0, 484}}},
      {"u32 wrap", {{S::Write, 1, 0}, {S::Write, 0, 0}, {S::Idle, 0xFFFFFFFFu - 100, 0}, {S::Read, 0, 139},
                    {S::Read, 0, 379}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Bench b;
    Rct rct(b.ctx);
    bool counter_write = std::string(c.what).find("counter") != std::string::npos;
    for (const auto& s : c.steps) {
      switch (s.kind) {
        case S::Write: b.wr(rct, counter_write ? kCounter : kCtrl, s.value); break;
        case S::Idle: b.clock.advance(s.value); break;
        case S::Read: EXPECT_EQ(b.rd(rct, kCounter), s.expect); break;
      }
    }
  }
}

// The storage driver's pause: hold, release, poll until the count reaches the pause.
TEST(RctTimer, PollingPausesTakeExactlyTheirTime) {
  for (std::uint32_t pause : {2400u, 24000u}) {
    Bench b;
    Rct rct(b.ctx);
    b.wr(rct, kCtrl, 1);
    b.wr(rct, kCtrl, 0);
    const Ticks start = b.clock.now();
    unsigned reads = 0;
    while (b.rd(rct, kCounter) < pause) ++reads;
    EXPECT_EQ(reads + 1, pause / 240) << pause;
    EXPECT_EQ(b.clock.now() - start, pause);
  }
}

// A paced wait written with single-byte stores of the control (hold, count, hold again) acts
// exactly as one written with word stores, and counts as one pause of the board.
TEST(RctTimer, ByteStoresOfTheControlActAsWordStores) {
  for (unsigned size : {1u, 4u}) {
    SCOPED_TRACE(size);
    Bench b;
    Rct rct(b.ctx);
    b.clock.advance(5000);
    b.wr(rct, kCtrl, 1, size);
    EXPECT_EQ(b.rd(rct, kCounter), 0u);
    b.wr(rct, kCtrl, 0, size);
    const Ticks start = b.clock.now();
    while (b.rd(rct, kCounter) < 2400) {
    }
    EXPECT_EQ(b.clock.now() - start, 2400u);
    b.wr(rct, kCtrl, 1, size);
    EXPECT_EQ(b.rd(rct, kCounter), 0u);
    EXPECT_EQ(rct.stored(kCtrl), 1u);
    EXPECT_EQ(rct.writes_to(kCtrl), (std::vector<std::uint32_t>{1, 0, 1}));
    EXPECT_TRUE(b.halted.empty()) << b.halted;
  }
  // A byte store changes only its byte lane of the stored word.
  Bench b;
  Rct rct(b.ctx);
  b.wr(rct, kCtrl, 0x12345602u);
  b.wr(rct, kCtrl, 0x01, 1);
  EXPECT_EQ(rct.stored(kCtrl), 0x12345601u);
  EXPECT_EQ(b.rd(rct, kCounter), 0u);
}

TEST(RctTimer, StoppedTimerFaultFreezesTheCountForGood) {
  struct Case {
    const char* rule;
    Ticks idle_before;       // before the first read
    std::uint32_t first;     // value of the first read
  };
  const Case cases[] = {
      {"timer-stopped", 0, 240},
      {"time=100000 timer-stopped", 200000, 200240},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rule);
    Bench b;
    b.fault(c.rule);
    Rct rct(b.ctx);
    b.clock.advance(c.idle_before);
    EXPECT_EQ(b.rd(rct, kCounter), c.first);
    for (int i = 0; i < 20; ++i) EXPECT_EQ(b.rd(rct, kCounter), c.first);
    // A hold still clears it, but it never counts again: a paced wait would never end.
    b.wr(rct, kCtrl, 1);
    b.wr(rct, kCtrl, 0);
    for (int i = 0; i < 20; ++i) EXPECT_EQ(b.rd(rct, kCounter), 0u);
    EXPECT_EQ(b.plan.fired(1), 1);
    EXPECT_TRUE(rct.timer_stopped());
  }
}

TEST(RctTimer, TimeTriggeredStopLeavesTheTimerRunningBeforeItsTime) {
  Bench b;
  b.fault("time=100000 timer-stopped");
  Rct rct(b.ctx);
  for (std::uint32_t i = 1; i <= 10; ++i) EXPECT_EQ(b.rd(rct, kCounter), 240 * i);
  EXPECT_EQ(b.plan.fired(1), 0);
}

TEST(RctCost, TimerReadsCost240EverythingElse4) {
  Bench b;
  Rct rct(b.ctx);
  EXPECT_EQ(rct.access_cost(kCounter, false), 240u);
  EXPECT_EQ(rct.access_cost(kCounter, true), 4u);
  EXPECT_EQ(rct.access_cost(kCtrl, false), 4u);
  EXPECT_EQ(rct.access_cost(Rct::kSdCtrl, true), 4u);
}

// PLL output from the PLL's registers.
TEST(RctPll, ReadoutRules) {
  auto ctrl = [](unsigned intprog, unsigned sout, unsigned sdiv = 0, std::uint32_t flags = 0) {
    return (intprog << 24) | (sout << 16) | (sdiv << 12) | flags;
  };
  constexpr std::uint32_t kBypass = 1u << 2, kFrac = 1u << 3, kReset = 1u << 4, kPowerDown = 1u << 5;
  struct Case {
    const char* what;
    unsigned pll;
    std::uint32_t ctrl, fraction, pre, post;  // pre/post: IntDivValue
    std::uint64_t expect;
  };
  const Case cases[] = {
      {"integer 18x", Rct::Core, ctrl(17, 0), 0, 0, 0, 432000000},
      {"33x / 3", Rct::Idsp, ctrl(32, 2), 0, 0, 0, 264000000},
      {"fraction +1/4", Rct::Idsp, ctrl(32, 2, 0, kFrac), 0x40000000, 0, 0, 266000000},
      {"fraction -1/4", Rct::Idsp, ctrl(32, 2, 0, kFrac), 0xC0000000, 0, 0, 262000000},
      {"fraction ignored in integer mode", Rct::Idsp, ctrl(32, 2), 0x40000000, 0, 0, 264000000},
      {"rounded to nearest", Rct::Cortex, ctrl(10, 6), 0, 0, 0, 37714286},
      {"sdiv, prescaler, postscaler", Rct::Sensor, ctrl(32, 2, 1), 0, 1, 3, 66000000},
      {"postscaler of IDSP", Rct::Idsp, ctrl(32, 2), 0, 0, 1, 132000000},
      {"bypass gives the reference", Rct::Core, ctrl(17, 0, 0, kBypass), 0, 0, 0, 24000000},
      {"power-down gives 0", Rct::Core, ctrl(17, 0, 0, kPowerDown), 0, 0, 0, 0},
      {"reset gives 0", Rct::Core, ctrl(17, 0, 0, kReset), 0, 0, 0, 0},
      {"power-down beats bypass", Rct::Core, ctrl(17, 0, 0, kPowerDown | kBypass), 0, 0, 0, 0},
      {"reset beats bypass", Rct::Enet, ctrl(17, 0, 0, kReset | kBypass), 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Bench b;
    Rct rct(b.ctx);
    const auto& r = Rct::pll_regs(c.pll);
    b.wr(rct, r.ctrl, c.ctrl);
    b.wr(rct, r.fraction, c.fraction);
    if (r.prescaler) b.wr(rct, r.prescaler, c.pre << 4);
    if (r.postscaler) b.wr(rct, r.postscaler, c.post << 4);
    EXPECT_EQ(rct.pll_hz(c.pll), c.expect);
  }
}

TEST(RctPll, ExternalReferenceSelection) {
  struct Case {
    unsigned pll;
    std::uint32_t sel_reg;
  };
  const Case cases[] = {{Rct::Hdmi, Rct::kHdmiRefClkCtrl},
                        {Rct::Audio, Rct::kAudioRefClkCtrl0},
                        {Rct::VoutLcd, Rct::kVoutLcdRefClkCtrl0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pll);
    Bench b;
    Rct rct(b.ctx, {.external_ref_hz = 27000000});
    b.wr(rct, Rct::pll_regs(c.pll).ctrl, 1u << 2);  // bypass: the output is the reference
    EXPECT_EQ(rct.pll_hz(c.pll), 24000000u);
    b.wr(rct, c.sel_reg, 1);
    EXPECT_EQ(rct.pll_hz(c.pll), 27000000u);
    EXPECT_EQ(rct.pll_hz(Rct::Core), 24000000u) << "other PLLs keep the board reference";
  }
}

TEST(RctSd48, SdPllOverThePostDividers) {
  struct Case {
    std::uint32_t sd_ctrl;    // 0: leave the reset value
    std::uint32_t cg_sd48;    // written to CgSd48 (0xFFFFFFFF: leave the reset value)
    std::uint64_t expect;
  };
  const Case cases[] = {
      {0, 0xFFFFFFFF, 48000000},          // out of reset: 480 MHz / 10
      {0, 7, 68571428},                   // truncated
      {0, 1, 480000000},
      {0, 0x0001000A, 48000000},          // SoftReset bit 16 is stored only
      {0, 0, 0},                          // no divider, no clock
      {(39u << 24) | (1u << 5), 10, 0},   // SD PLL powered down
      {39u << 24, 20, 48000000},          // 960 MHz / 20
  };
  for (const auto& c : cases) {
    Bench b;
    Rct rct(b.ctx);
    if (c.sd_ctrl) b.wr(rct, Rct::kSdCtrl, c.sd_ctrl);
    if (c.cg_sd48 != 0xFFFFFFFF) b.wr(rct, Rct::kCgSd48, c.cg_sd48);
    EXPECT_EQ(rct.sd48_hz(), c.expect) << std::hex << c.sd_ctrl << " " << c.cg_sd48;
    EXPECT_EQ(rct.sdio_hz(), c.sd_ctrl & (1u << 5) ? 0u : rct.pll_hz(Rct::Sd) / 10) << "CgSdio is separate";
  }
}

TEST(RctRegisters, ResetValuesAndPlainStorage) {
  Bench b;
  Rct rct(b.ctx);
  std::size_t checked = 0;
  for (const auto& r : rct.table()) {
    if (r.offset == kCounter) continue;
    SCOPED_TRACE(r.name);
    std::uint32_t expect = 0;
    if (r.offset == Rct::kSdCtrl) expect = 0x13000000;
    if (r.offset == Rct::kCgSd48 || r.offset == Rct::kCgSdio) expect = 10;
    EXPECT_EQ(b.rd(rct, r.offset), expect);
    ++checked;
  }
  EXPECT_GT(checked, 60u);
  // Nothing self-clears and reserved bits are kept: every register returns its last write.
  for (const auto& r : rct.table()) {
    if (r.offset == kCounter || r.offset == kCtrl) continue;
    const std::uint32_t v = 0xA5000000u ^ (r.offset * 0x01010101u);
    b.wr(rct, r.offset, v);
    EXPECT_EQ(b.rd(rct, r.offset), v) << r.name;
    EXPECT_EQ(rct.writes_to(r.offset).back(), v);
  }
}

TEST(RctRegisters, EveryPllRegisterOfTheChipIsPresent) {
  Bench b;
  Rct rct(b.ctx);
  for (unsigned p = 0; p < Rct::kNumPll; ++p) {
    const auto& r = Rct::pll_regs(p);
    for (std::uint32_t off : {r.ctrl, r.ctrl2, r.ctrl3, r.fraction}) EXPECT_TRUE(rct.accepts(off, 4)) << p;
    for (std::uint32_t off : {r.prescaler, r.postscaler}) {
      if (off) {
        EXPECT_TRUE(rct.accepts(off, 4)) << p;
      }
    }
  }
  for (unsigned g = 0; g < 4; ++g) {
    EXPECT_TRUE(rct.accepts(0x314 + 8 * g, 4));
    EXPECT_TRUE(rct.accepts(0x318 + 8 * g, 4));
  }
}

TEST(RctReset, SoftReset1Bit3HoldsFlashIo) {
  struct Case {
    std::uint32_t value;
    bool held;
    std::uint64_t epoch;
  };
  const Case cases[] = {{0xB, true, 1}, {0x8, true, 1}, {0x3, false, 0}, {0x0, false, 0}, {0xFFFFFFF7, false, 0}};
  for (const auto& c : cases) {
    Bench b;
    Rct rct(b.ctx);
    b.wr(rct, Rct::kSoftReset1, c.value);
    EXPECT_EQ(rct.fio_in_reset(), c.held) << std::hex << c.value;
    EXPECT_EQ(rct.fio_reset_epoch(), c.epoch);
  }
}

}  // namespace
}  // namespace vboard::soctest
