// The SD host's base clock comes from the clock and reset block (the SD PLL over the SD48 or SDIO
// post-divider). SDHCI changes the card clock's frequency only with SDCLK stopped (SD Clock
// Enable 0), and starts SDCLK again once the internal clock is stable; a change of the base
// clock under a running SDCLK skips that stop and is recorded, on the host whose clock changed.
#include <cstdint>
#include <memory>

#include "soc_fixture.h"
#include "vboard/sdhost.h"
#include "vboard/soc_rct.h"

namespace vboard::soctest {
namespace {

constexpr char kRule[] = "base clock changed under a running SD clock";

// The clock and reset block with both SD hosts on their clocks, wired as the board wires them.
struct Rig : Bench {
  Rct rct{ctx};
  std::unique_ptr<SdHost> host[2];
  Rig() {
    for (unsigned i = 0; i < 2; ++i) {
      SdHostOptions o;
      o.name = i == 0 ? "sdhost0" : "sdhost1";
      o.apply_faults = false;
      o.base_clock_hz = [this, i] { return i == 0 ? rct.sd48_hz() : rct.sdio_hz(); };
      host[i] = std::make_unique<SdHost>(ctx, nullptr, o);
    }
    rct.on_sd_clock_change([this](Rct::SdClock c, std::uint64_t was, std::uint64_t now) {
      host[c == Rct::SdClock::Sd48 ? 0 : 1]->base_clock_changed(was, now);
    });
  }
  void clk(unsigned h, std::uint16_t v) { wr(*host[h], sdreg::ClkCtrl, v, 2); }
  std::size_t on(const char* host_name) const {
    std::size_t n = 0;
    for (const auto& v : violations.list()) n += v.block == host_name && v.rule.find(kRule) != std::string::npos;
    return n;
  }
};

constexpr std::uint16_t kRunning = sdbit::InternalClkEn | sdbit::SDClkEnable;

TEST(SdClockSource, ChangeUnderARunningCardClockIsAViolation) {
  struct Case {
    const char* what;
    std::uint16_t clk0;    // host 0's ClkCtrl before the change
    std::uint32_t off;     // the clock and reset register written
    std::uint32_t value;
    std::size_t host0, host1;  // violations recorded on each host
  };
  const std::uint32_t sd_pll = Rct::pll_regs(Rct::Sd).ctrl;
  const Case cases[] = {
      {"SD48 divider, card clock running", kRunning, Rct::kCgSd48, 16, 1, 0},
      {"SD48 divider, card clock stopped", sdbit::InternalClkEn, Rct::kCgSd48, 16, 0, 0},
      {"SD48 divider, internal clock off", sdbit::SDClkEnable, Rct::kCgSd48, 16, 0, 0},
      {"SD48 divider rewritten unchanged", kRunning, Rct::kCgSd48, 10, 0, 0},
      {"SD48 soft-reset bit only", kRunning, Rct::kCgSd48, 0x10000u | 10, 0, 0},
      {"SDIO divider: host 1's clock, not host 0's", kRunning, Rct::kCgSdio, 16, 0, 0},
      // The SD PLL feeds both dividers: host 0 runs, host 1 (stopped) changes unseen.
      {"SD PLL into reset", kRunning, sd_pll, 0x13000000u | (1u << 4), 1, 0},
      {"SD PLL multiplier", kRunning, sd_pll, 0x11000000u, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Rig r;
    r.clk(0, c.clk0);
    r.wr(r.rct, c.off, c.value);
    EXPECT_EQ(r.on("sdhost0"), c.host0);
    EXPECT_EQ(r.on("sdhost1"), c.host1);
  }
}

TEST(SdClockSource, HostOneRunningSeesItsOwnDividerAndThePll) {
  Rig r;
  r.clk(1, kRunning);
  r.wr(r.rct, Rct::kCgSd48, 16);
  EXPECT_EQ(r.on("sdhost1"), 0u);
  r.wr(r.rct, Rct::kCgSdio, 20);
  EXPECT_EQ(r.on("sdhost1"), 1u);
  r.wr(r.rct, Rct::pll_regs(Rct::Sd).ctrl, 0x11000000u);
  EXPECT_EQ(r.on("sdhost1"), 2u);
  EXPECT_EQ(r.on("sdhost0"), 0u);
}

// The sequence SDHCI gives: SD clock off, source changed, divider and internal clock on, wait
// for stable, SD clock on. Nothing is recorded, and the card clock ends at the new frequency.
TEST(SdClockSource, StopChangeStartIsClean) {
  Rig r;
  r.clk(0, 0x0100 | kRunning);  // 48 MHz / 2
  EXPECT_EQ(r.host[0]->bus().clock_hz, 24'000'000u);
  r.clk(0, 0x0100 | sdbit::InternalClkEn);
  r.wr(r.rct, Rct::kCgSd48, 16);  // 30 MHz
  r.clk(0, 0x0200 | sdbit::InternalClkEn);
  EXPECT_NE(r.rd(*r.host[0], sdreg::ClkCtrl, 2) & sdbit::InternalClkStable, 0u);
  r.clk(0, 0x0200 | kRunning);
  EXPECT_EQ(r.host[0]->bus().clock_hz, 7'500'000u);
  EXPECT_EQ(r.violations.list().size(), 0u);
}

}  // namespace
}  // namespace vboard::soctest
