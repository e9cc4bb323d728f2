// The host-side faults of a plan: stuck inhibit bits, withheld clock-stable and reset bits,
// DAT0 held low after a completed transfer, spurious error status and Auto-CMD12 errors. Each
// fires where it is aimed, is counted, and leaves the controller otherwise standard.
#include <gtest/gtest.h>

#include "sdhost_rig.h"

namespace vboard::testing {
namespace {

using namespace sdbit;

int add(Rig& rig, const char* rule) {
  std::string err;
  auto id = rig.plan.add(rule, &err);
  EXPECT_TRUE(id) << err;
  return id.value_or(0);
}

TEST(SdHostFaults, InhibitStuckForNReadsOrForever) {
  struct Case {
    const char* rule;
    std::uint32_t bits;   // the stuck inhibit bits
    std::uint64_t reads;  // reads that show them (0 = forever)
  };
  const Case cases[] = {
      {"inhibit-stuck which=cmd reads=3", CmdInhibitCmd, 3},
      {"inhibit-stuck which=dat reads=2", CmdInhibitDat, 2},
      {"inhibit-stuck reads=4", CmdInhibitCmd | CmdInhibitDat, 4},
      {"inhibit-stuck which=cmd reads=forever", CmdInhibitCmd, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rule);
    Rig rig;
    rig.power_up();
    int id = add(rig, c.rule);
    const std::uint64_t n = c.reads ? c.reads : 5000;
    ASSERT_EQ(rig.r32(sdreg::State) & 3u, c.bits);  // the first read starts the episode
    // While stuck, the controller refuses the command as it would for a really busy line.
    if (c.bits & CmdInhibitCmd) {
      rig.send(13, 0, kR1);
      EXPECT_TRUE(rig.card.log.empty());
      EXPECT_EQ(rig.violations.count_rule("Command Inhibit (CMD)"), 1u);
    }
    if (c.bits == CmdInhibitDat) {  // busy and data commands wait for DAT; others go out
      rig.send(7, 0x00010000, kR1b);
      EXPECT_TRUE(rig.card.log.empty());
      EXPECT_EQ(rig.violations.count_rule("Command Inhibit (DAT)"), 1u);
    }
    for (std::uint64_t i = 1; i < n; ++i) ASSERT_EQ(rig.r32(sdreg::State) & 3u, c.bits) << i;
    if (c.reads) {
      EXPECT_EQ(rig.r32(sdreg::State) & 3u, 0u);
      rig.send(13, 0, kR1);
      EXPECT_EQ(rig.card.log.size(), 1u);
    } else {
      EXPECT_EQ(rig.r32(sdreg::State) & 3u, c.bits);
    }
    EXPECT_EQ(rig.plan.fired(id), 1);
  }
}

// A full reset returns the controller's lines to idle: a stuck inhibit, bounded or for good,
// clears with it and the next command goes out. A CMD or DAT reset leaves the episode running.
TEST(SdHostFaults, StuckInhibitClearsOnResetAll) {
  struct Case {
    const char* rule;
    std::uint8_t reset;
    bool clears;
  };
  const Case cases[] = {
      {"inhibit-stuck reads=forever", SoftwareResetAll, true},
      {"inhibit-stuck which=dat reads=500", SoftwareResetAll, true},
      {"inhibit-stuck which=cmd reads=forever", SoftwareResetCmd, false},
      {"inhibit-stuck which=dat reads=forever", SoftwareResetDat, false},
      {"inhibit-stuck reads=forever", SoftwareResetCmd | SoftwareResetDat, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rule);
    Rig rig;
    rig.power_up();
    int id = add(rig, c.rule);
    const std::uint32_t stuck = rig.r32(sdreg::State) & 3u;
    ASSERT_NE(stuck, 0u);
    rig.w8(sdreg::Reset, c.reset);
    if (c.reset & SoftwareResetAll) rig.power_up();
    for (int i = 0; i < 10; ++i) EXPECT_EQ(rig.r32(sdreg::State) & 3u, c.clears ? 0u : stuck) << i;
    if (c.clears) {
      rig.send(7, 0x00010000, kR1b);
      EXPECT_EQ(rig.card.log.size(), 1u);
      ASSERT_TRUE(rig.wait_nis(CmdDone | XfrDone));
    }
    EXPECT_EQ(rig.plan.fired(id), 1);  // a used-up rule does not start again
  }
}

TEST(SdHostFaults, WithheldClockStableAndResetBitsComeAfterNReads) {
  {
    Rig rig;
    int id = add(rig, "withheld bit=clk-stable reads=3");
    rig.w16(sdreg::ClkCtrl, InternalClkEn);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(rig.r16(sdreg::ClkCtrl) & InternalClkStable, 0) << i;
    EXPECT_TRUE(rig.r16(sdreg::ClkCtrl) & InternalClkStable);
    EXPECT_EQ(rig.plan.fired(id), 1);
    // Once only: the next start of the internal clock is stable at once.
    rig.w16(sdreg::ClkCtrl, 0);
    rig.w16(sdreg::ClkCtrl, InternalClkEn);
    EXPECT_TRUE(rig.r16(sdreg::ClkCtrl) & InternalClkStable);
    EXPECT_EQ(rig.plan.fired(id), 1);
  }
  {
    Rig rig;
    rig.power_up();
    int id = add(rig, "withheld bit=reset reads=2");
    rig.send(13, 0, kR1);
    ASSERT_TRUE(rig.wait_nis(CmdDone));
    rig.w8(sdreg::Reset, SoftwareResetCmd);
    // The reset itself is done; only its bit reads as still set.
    EXPECT_EQ(rig.host->read(sdreg::NorIntSta, 2) & CmdDone, 0u);
    EXPECT_EQ(rig.r8(sdreg::Reset), SoftwareResetCmd);
    EXPECT_EQ(rig.r8(sdreg::Reset), SoftwareResetCmd);
    EXPECT_EQ(rig.r8(sdreg::Reset), 0);
    EXPECT_EQ(rig.plan.fired(id), 1);
  }
}

TEST(SdHostFaults, Dat0LowAfterXfrDone) {
  Rig rig;
  rig.power_up();
  int id = add(rig, "dat0-low-after-done ticks=5000");
  rig.send(6, 0x03B90100, kR1b);
  ASSERT_TRUE(rig.wait_nis(XfrDone));
  const Ticks done = rig.clock.now();
  EXPECT_EQ(rig.host->read(sdreg::State, 4) & Dat0Lv, 0u);
  rig.clock.advance_to(done + 4999);
  EXPECT_EQ(rig.host->read(sdreg::State, 4) & Dat0Lv, 0u);
  rig.clock.advance_to(done + 5000);
  EXPECT_EQ(rig.host->read(sdreg::State, 4) & Dat0Lv, Dat0Lv);
  EXPECT_EQ(rig.plan.fired(id), 1);
}

TEST(SdHostFaults, SpuriousErrorsAtTheNextCompletion) {
  struct Case {
    const char* rule;
    bool before_time;  // a command before the rule's time stays clean
    std::uint16_t eis;
  };
  const Case cases[] = {
      {"spurious-error bits=0x20", false, DataCrcErr},
      {"spurious-error bits=0x1002", false, 0x1002},
      {"time=200000 spurious-error bits=0x4", true, CmdEndBitErr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rule);
    Rig rig;
    rig.power_up();
    rig.w16(sdreg::ErrIntStaEn, 0xF3FF);
    int id = add(rig, c.rule);
    if (c.before_time) {
      rig.send(13, 0, kR1);
      ASSERT_TRUE(rig.wait_nis(CmdDone));
      EXPECT_EQ(rig.eis(), 0);
      EXPECT_EQ(rig.plan.fired(id), 0);
      rig.ack_all();
      rig.clock.advance_to(200'000);
    }
    rig.send(13, 0, kR1);
    ASSERT_TRUE(rig.run_until([&] { return rig.nis() & CmdDone; }));
    EXPECT_EQ(rig.eis(), c.eis);
    EXPECT_EQ(rig.plan.fired(id), 1);
    rig.ack_all();
    rig.send(13, 0, kR1);
    ASSERT_TRUE(rig.wait_nis(CmdDone));
    EXPECT_EQ(rig.eis(), 0);
  }
}

TEST(SdHostFaults, AutoCmd12ErrorStatus) {
  Rig rig;
  rig.power_up();
  int id = add(rig, "spurious-error acmd12=0x10");
  rig.start_sdma(true, 2);
  ASSERT_TRUE(rig.run_until([&] { return rig.nis() & XfrDone; }));
  EXPECT_EQ(rig.eis(), AutoCmd12Err);
  EXPECT_EQ(rig.host->read(sdreg::Acmd12Status, 4) & 0xFF, ACmd12IndexErr);
  EXPECT_EQ(rig.plan.fired(id), 1);
  // A single-block transfer sends no CMD12, so a rule for it is left for later.
  Rig single;
  single.power_up();
  int id2 = add(single, "spurious-error acmd12=0x2");
  single.start_sdma(true, 1);
  ASSERT_TRUE(single.wait_nis(CmdDone | XfrDone));
  EXPECT_EQ(single.eis(), 0);
  EXPECT_EQ(single.plan.fired(id2), 0);
}

TEST(SdHostFaults, AnInstanceCanOptOut) {
  SdHostOptions o;
  o.apply_faults = false;
  Rig rig(o);
  rig.power_up();
  int a = add(rig, "inhibit-stuck reads=5");
  int b = add(rig, "spurious-error bits=0x1");
  int c = add(rig, "withheld bit=reset reads=5");
  EXPECT_EQ(rig.r32(sdreg::State) & 3u, 0u);
  rig.send(13, 0, kR1);
  ASSERT_TRUE(rig.wait_nis(CmdDone));
  EXPECT_EQ(rig.eis(), 0);
  rig.w8(sdreg::Reset, SoftwareResetCmd);
  EXPECT_EQ(rig.r8(sdreg::Reset), 0);
  EXPECT_EQ(rig.plan.fired(a) + rig.plan.fired(b) + rig.plan.fired(c), 0);
}

}  // namespace
}  // namespace vboard::testing
