// The boot initialisation under the board's card and host faults, one table of cases: what each
// fault costs (attempts, commands, pauses), what the console says and where the card ends up.
#include <map>

#include "driver_rig.h"

namespace kest_board {
namespace {

using vboard::CardState;

// The clock an attempt runs at after a set-up failure at `hz`: the SD48 divider one step
// slower, read back in kHz, then asked of the divider again (which rounds up).
std::uint64_t backed_off(std::uint64_t hz) {
  const std::uint64_t div = kSdPllHz / hz;
  return sd48_for(kSdPllHz / (div + 1) / 1000 * 1000);
}

struct InitRow {
  const char* name;
  std::vector<std::string> plan;
  vboard::EmmcOptions emmc;
  std::string console;                  // everything the initialisation prints
  unsigned attempts;                    // InitLoop + 1
  bool usable;                          // IsInit and the card in transfer state
  std::uint64_t clock_after;            // card clock of the last command (0: not checked)
  unsigned bus_width, mmc4_bus_test;    // for usable rows
  unsigned rca;                         // the relative address of the last CMD3
  std::map<unsigned, std::size_t> sends;  // commands by index (only those listed)
  std::int64_t extra_pauses_max;        // timer pauses beyond a clean run's, at most (-1: any)
  std::vector<std::string> also_allowed;  // violations the fault itself brings
};
void PrintTo(const InitRow& row, std::ostream* os) { *os << row.name; }

const InitRow kRows[] = {
    // Identification.
    {"Cmd1LostOnce", {"cmd=1 cmd-timeout"}, {}, "", 2, true, 24'000'000, 8, 0, 1,
     {{0, 2}, {1, 4}, {2, 1}, {3, 1}}, 100, {}},
    {"Cmd3ResponseCorrupt", {"cmd=3 cmd-crc"}, {}, "", 2, true, 24'000'000, 8, 0, 2,
     {{0, 2}, {3, 2}, {9, 1}}, 100, {}},
    {"Cmd9Lost", {"cmd=9 cmd-timeout"}, {}, "", 2, true, 24'000'000, 8, 0, 2, {{3, 2}, {9, 2}, {7, 1}}, 100, {}},
    {"CardRemovedAtIdentification", {"cmd=0 card-removed"}, {}, "", 1, false, 0, 0, 0, 0,
     {{0, 1}, {2, 0}}, 100, {}},
    {"CommandInhibitStuck", {"inhibit-stuck which=cmd reads=2500"}, {}, "", 2, true, 24'000'000, 8, 0, 1,
     {{0, 1}, {2, 1}}, 100, {}},
    // MMC 4 set-up: each failure lowers the clock for the next attempt.
    {"ExtCsdDataCrc", {"cmd=8 data-crc"}, {}, "", 2, true, backed_off(24'000'000), 8, 0, 2,
     {{8, 2}, {6, 2}}, 100, {}},
    {"EightBitBusTestFails", {"bus-test-fail width=8"}, {}, "", 2, true, backed_off(48'000'000), 4, 2, 2,
     {{19, 2}, {14, 2}}, 100, {}},
    {"EightBitBusTestCrc", {"bus-test-fail width=8 mode=crc"}, {}, "", 2, true, backed_off(48'000'000), 4, 2,
     2, {{19, 2}, {14, 2}}, 100, {}},
    {"EightAndFourBitBusTestsFail", {"bus-test-fail width=8", "bus-test-fail width=4"}, {}, "", 3, true,
     backed_off(backed_off(48'000'000)), 1, 3, 3, {{19, 2}, {14, 2}, {6, 3}}, 100, {}},
    {"SelfCheckReadDataCrc", {"cmd=18 data-crc"}, {}, "", 2, true, backed_off(48'000'000), 8, 0, 2,
     {{17, 2}, {18, 4}}, 100, {}},
    {"SelfCheckStatusErrorOnce", {"cmd=17 r1-bits bits=0x00080000 when=this"}, {}, "", 1, true, 48'000'000, 8, 0,
     1, {{17, 2}, {18, 3}}, 100, {}},
    // An error bit in the high-speed switch's own status fails that attempt only: the next one
    // starts from CMD0, which leaves no status to decode in the commands without one.
    {"HighSpeedSwitchStatusErrorOnce", {"cmd=6 r1-bits bits=0x00080000 when=this"}, {}, "", 2, true,
     backed_off(24'000'000), 8, 0, 2, {{0, 2}, {6, 3}, {13, 2}}, 100, {}},
    // The 8-bit pattern's second byte comes back wrong: the test fails as for its first byte.
    {"EightBitBusTestSecondByteWrong", {"bus-test-fail width=8 byte=1"}, {}, "", 2, true, backed_off(48'000'000), 4,
     2, 2, {{19, 2}, {14, 2}}, 100, {}},
    // The card refuses a bus width (SWITCH_ERROR in the status after the switch): that width
    // counts as failed and the next attempt tests the next narrower one.
    {"EightBitWidthRefused", {"cmd=6 cmd6-rejected index=183 value=2 count=always"}, {}, "", 2, true,
     backed_off(48'000'000), 4, 2, 2, {{6, 4}, {13, 4}, {19, 2}, {14, 2}}, 100, {}},
    {"EightAndFourBitWidthsRefused", {"cmd=6 cmd6-rejected index=183 count=always"}, {}, "", 3, true,
     backed_off(backed_off(48'000'000)), 1, 3, 3, {{6, 5}, {13, 5}, {19, 2}, {14, 2}}, 200, {}},
    // A status query after a switch that gets no response is asked again; only three lost
    // queries in a row fail the switch (and the attempt).
    {"HighSpeedStatusLostOnce", {"cmd=13 nth=1 cmd-timeout"}, {}, "", 1, true, 48'000'000, 8, 0, 1, {{6, 2}, {13, 3}},
     100, {}},
    {"BusWidthStatusLostTwice", {"cmd=13 nth=2 cmd-timeout count=2"}, {}, "", 1, true, 48'000'000, 8, 0, 1,
     {{6, 2}, {13, 4}}, 100, {}},
    {"HighSpeedStatusLostThreeTimes", {"cmd=13 nth=1 cmd-timeout count=3"}, {}, "", 2, true, backed_off(24'000'000),
     8, 0, 2, {{6, 3}, {13, 5}}, 100, {}},
};

class InitFaults : public testing::TestWithParam<InitRow> {
 protected:
  static void SetUpTestSuite() {
    clean_pauses_ = 0;
    Rig r;
    if (!r.start()) return;
    auto k = r.mark();
    r.boot_init();
    clean_pauses_ = static_cast<std::int64_t>(r.pauses_since(k));
  }
  static std::int64_t clean_pauses_;
};
std::int64_t InitFaults::clean_pauses_ = 0;

TEST_P(InitFaults, Outcome) {
  const InitRow& row = GetParam();
  RigOptions o;
  o.emmc = row.emmc;
  Rig r(o);
  KEST_START(r);
  std::vector<int> ids;
  for (const auto& rule : row.plan) {
    std::string err;
    auto id = r.m().faults().add(rule, &err);
    ASSERT_TRUE(id) << rule << ": " << err;
    ids.push_back(*id);
  }
  auto k = r.mark();
  r.boot_init();
  const auto cmds = r.commands_since(k);
  SCOPED_TRACE(trace_text(cmds));

  for (std::size_t i = 0; i < ids.size(); ++i) {
    EXPECT_GT(r.m().faults().fired(ids[i]), 0) << row.plan[i];
  }
  EXPECT_EQ(r.console_since(k), row.console);
  EXPECT_EQ(r.card_u32(L::kCardInitLoop) + 1, row.attempts);
  for (const auto& [index, n] : row.sends) {
    EXPECT_EQ(count_index(cmds, index), n) << "CMD" << index;
  }
  if (row.extra_pauses_max >= 0) {
    EXPECT_LE(static_cast<std::int64_t>(r.pauses_since(k)), clean_pauses_ + row.extra_pauses_max);
  }
  ASSERT_FALSE(cmds.empty());
  if (row.clock_after) {
    EXPECT_EQ(cmds.back().clock_hz, row.clock_after);
  }
  EXPECT_EQ(r.clock_breaches_since(k), std::vector<std::string>{});
  EXPECT_EQ(r.host_pmrq(), 0u);
  EXPECT_EQ(r.unexpected_violations(row.also_allowed), std::vector<std::string>{});
  if (row.usable) {
    EXPECT_EQ(r.card_u8(L::kCardIsInit), 1u);
    EXPECT_EQ(r.board().card()->state(), CardState::Tran);
    EXPECT_EQ(r.card_u32(L::kCardBusWidth), row.bus_width);
    EXPECT_EQ(r.board().card()->bus_width(), row.bus_width);
    EXPECT_EQ(r.card_u32(L::kCardMMC4BusTest), row.mmc4_bus_test);
    EXPECT_EQ(r.card_u32(L::kCardHighSpeed), 1u);
    EXPECT_EQ(r.board().card()->ext_csd()[vboard::ext_csd::kHsTiming], 1u);
    EXPECT_EQ(r.board().card()->rca(), row.rca);
    EXPECT_EQ(r.card_capacity(), r.board().card()->storage().sectors(vboard::Area::User) * 512);
  } else {
    EXPECT_EQ(r.card_u8(L::kCardIsInit), 0u);
    EXPECT_EQ(r.card_capacity(), 0u) << "no attempt got past CMD9";
  }
}

INSTANTIATE_TEST_SUITE_P(Table, InitFaults, testing::ValuesIn(kRows),
                         [](const testing::TestParamInfo<InitRow>& p) { return std::string(p.param.name); });

// After a failed 4-bit test every later initialisation of the run stays at one bit and makes
// neither a bus test nor a BUS_WIDTH switch.
TEST(InitFaultsLater, FailedBusTestsAreKeptForTheRun) {
  Rig r;
  KEST_START(r);
  ASSERT_TRUE(r.m().faults().add("bus-test-fail width=8"));
  ASSERT_TRUE(r.m().faults().add("bus-test-fail width=4"));
  r.boot_init();
  ASSERT_EQ(r.card_u32(L::kCardMMC4BusTest), 3u);
  auto k = r.mark();
  EXPECT_EQ(r.init_card(1, 0), 0);
  const auto cmds = r.commands_since(k);
  EXPECT_EQ(count_index(cmds, 19), 0u) << trace_text(cmds);
  EXPECT_EQ(count_index(cmds, 14), 0u);
  EXPECT_EQ(count_index(cmds, 6), 1u) << "HS_TIMING only";
  EXPECT_EQ(r.card_u32(L::kCardBusWidth), 1u);
  EXPECT_EQ(cmds.back().clock_hz, 48'000'000u) << "a new initialisation starts from the default clocks";
}

// A card that refuses high-speed timing (SWITCH_ERROR in the status after the switch) stays in
// legacy timing: the set-up goes on at the legacy clock instead of running the card at 48 MHz in
// a timing that allows 26. A later initialisation asks again.
TEST(InitFaultsLater, RefusedHighSpeedSwitchRunsInLegacyTiming) {
  struct Case {
    const char* rule;
    std::uint64_t recovery_hz;  // the card clock after a later initialisation
    unsigned recovery_hs;
  };
  const std::uint64_t legacy = sd48_for(26'000'000);  // the legacy timing's ceiling, as the divider gives it
  for (const Case& c : {Case{"hs-fail", 48'000'000, 1}, Case{"hs-fail count=always", legacy, 0}}) {
    SCOPED_TRACE(c.rule);
    Rig r;
    KEST_START(r);
    auto id = r.m().faults().add(c.rule);
    ASSERT_TRUE(id);
    auto k = r.mark();
    r.boot_init();
    const auto cmds = r.commands_since(k);
    SCOPED_TRACE(trace_text(cmds));
    EXPECT_GT(r.m().faults().fired(*id), 0);
    EXPECT_EQ(r.card_u32(L::kCardInitLoop), 0u) << "one attempt";
    EXPECT_EQ(r.card_u8(L::kCardIsInit), 1u);
    EXPECT_EQ(r.card_u32(L::kCardHighSpeed), 0u);
    EXPECT_EQ(r.board().card()->ext_csd()[vboard::ext_csd::kHsTiming], 0u);
    EXPECT_EQ(r.card_u32(L::kCardBusWidth), 8u);
    ASSERT_FALSE(cmds.empty());
    EXPECT_EQ(cmds.back().clock_hz, legacy);
    EXPECT_EQ(r.clock_breaches_since(k), std::vector<std::string>{});
    EXPECT_EQ(r.console_since(k), "");

    auto k2 = r.mark();
    EXPECT_EQ(r.init_card(1, 0), 0);
    EXPECT_EQ(r.commands_since(k2).back().clock_hz, c.recovery_hz);
    EXPECT_EQ(r.card_u32(L::kCardHighSpeed), c.recovery_hs);
    EXPECT_EQ(r.clock_breaches_since(k2), std::vector<std::string>{});
  }
}

// A card that refuses high-speed timing for good is never clocked above its legacy limit, also
// when the host applies the card's clock again after a controller reset (here the one after a
// lost status query at the end of a read of the device's last sectors).
TEST(InitFaultsLater, RefusedHighSpeedClockHoldsThroughAControllerReset) {
  Rig r;
  KEST_START(r);
  auto hs = r.m().faults().add("hs-fail count=always");
  ASSERT_TRUE(hs);
  r.boot_init();
  ASSERT_GT(r.m().faults().fired(*hs), 0);
  ASSERT_EQ(r.card_u32(L::kCardHighSpeed), 0u);
  const std::uint64_t legacy = sd48_for(26'000'000);
  const auto end = static_cast<std::uint32_t>(r.board().card()->storage().sectors(vboard::Area::User));
  const std::uint32_t buf = r.buffer(8 * 512, 0);
  const auto queries = count_index(r.commands_since(Rig::Mark{}), 13);
  auto lost = r.m().faults().add("cmd=13 nth=" + std::to_string(queries + 1) + " cmd-timeout");
  ASSERT_TRUE(lost);
  auto k = r.mark();
  EXPECT_EQ(r.read(buf, end - 8, 8), 0);
  EXPECT_EQ(r.read(buf, 5000, 8), 0);
  EXPECT_EQ(r.write(buf, 5000, 8), 0);
  EXPECT_GT(r.m().faults().fired(*lost), 0);
  const auto cmds = r.commands_since(k);
  SCOPED_TRACE(trace_text(cmds));
  ASSERT_GE(cmds.size(), 6u);
  for (const auto& c : cmds) {
    EXPECT_EQ(c.clock_hz, legacy) << "CMD" << c.index;
  }
  EXPECT_EQ(r.clock_breaches_since(Rig::Mark{}), std::vector<std::string>{});
  EXPECT_EQ(r.card_u32(L::kCardDesiredClock), 26000u);
}

// The back-off at the divider's last step lowers the clock by 4 MHz, but never to or below 0:
// from a requested 1883 kHz (divider 255) a failed set-up leaves 400 kHz for the next attempt.
TEST(InitFaultsLater, BackOffStopsAtTheFloor) {
  Rig r;
  KEST_START(r);
  r.boot_init();
  auto id = r.m().faults().add("cmd=8 data-crc");
  ASSERT_TRUE(id);
  auto k = r.mark();
  EXPECT_EQ(r.init_card(1, 1883), 0);
  const auto cmds = r.commands_since(k);
  SCOPED_TRACE(trace_text(cmds));
  EXPECT_GT(r.m().faults().fired(*id), 0);
  EXPECT_EQ(r.card_u32(L::kCardInitLoop), 1u);
  EXPECT_EQ(r.card_u32(L::kCardDesiredClock), 400u);
  ASSERT_FALSE(cmds.empty());
  EXPECT_EQ(cmds[6].index, 9u);
  EXPECT_EQ(cmds[6].clock_hz, sd48_for(1'883'000)) << "the first attempt at the requested clock";
  EXPECT_EQ(cmds.back().clock_hz, kIdentHz) << "the floor, through the divided 30 MHz source";
  EXPECT_EQ(r.clock_breaches_since(k), std::vector<std::string>{});
  EXPECT_EQ(r.board().card()->state(), CardState::Tran);
}

// A card that never finishes its power-up: every attempt polls CMD1 a thousand times, and the
// last failed attempt of a recovery (two attempts) prints the failure.
TEST(InitFaultsLater, Cmd1NeverReady) {
  Rig r;
  KEST_START(r);
  r.boot_init();
  auto id = r.m().faults().add("cmd1-busy polls=never count=always");
  ASSERT_TRUE(id);
  auto k = r.mark();
  EXPECT_EQ(r.init_card(1, 0), -1);
  const auto cmds = r.commands_since(k);
  EXPECT_GT(r.m().faults().fired(*id), 0);
  EXPECT_EQ(count_index(cmds, 0), 2u);
  EXPECT_EQ(count_index(cmds, 1), 2000u);
  EXPECT_EQ(count_index(cmds, 2), 0u);
  EXPECT_EQ(r.console_since(k), "EMMC init fail!!(-1)\r\n");
  EXPECT_EQ(r.card_u32(L::kCardInitLoop), 1u);
  EXPECT_EQ(r.clock_breaches_since(k), std::vector<std::string>{});
  EXPECT_EQ(r.host_pmrq(), 0u);
}

// A switch that finds DAT0 still low after its busy has ended waits one pause, not for DAT0:
// it completes as usual while the line is still low.
TEST(InitFaultsLater, SwitchWaitsOnePauseForDat0) {
  Rig r;
  KEST_START(r);
  r.boot_init();
  auto k = r.mark();
  EXPECT_EQ(r.call("KestNonOS_SdSwitch", {r.host(), r.card(), 3u, 185u, 1u, 0u}), 0);
  const auto plain = r.pauses_since(k);
  auto id = r.m().faults().add("dat0-low-after-done ticks=48000");  // 2 ms
  ASSERT_TRUE(id);
  k = r.mark();
  EXPECT_EQ(r.call("KestNonOS_SdSwitch", {r.host(), r.card(), 3u, 185u, 1u, 0u}), 0);
  EXPECT_GT(r.m().faults().fired(*id), 0);
  EXPECT_EQ(r.board().sd_host(0)->read(0x24, 4) & (1u << 20), 0u) << "DAT0 still low at the return";
  EXPECT_LE(r.pauses_since(k), plain + 2);
  EXPECT_EQ(r.host_pmrq(), 0u);
}

// One attempt without a message when Repeat is 0; the card out of its slot ends the attempts at
// once, without a message, whatever Repeat allows.
TEST(InitFaultsLater, RepeatZeroAndCardOutOfItsSlot) {
  Rig r;
  KEST_START(r);
  r.boot_init();
  {
    ASSERT_TRUE(r.m().faults().add("cmd=2 cmd-timeout"));
    auto k = r.mark();
    EXPECT_EQ(r.init_card(0, 0), -1);
    EXPECT_EQ(count_index(r.commands_since(k), 0), 1u);
    EXPECT_EQ(r.console_since(k), "");
  }
  {
    ASSERT_TRUE(r.m().faults().add("cmd=0 card-removed"));
    auto k = r.mark();
    EXPECT_EQ(r.init_card(10, 0), -1);
    EXPECT_EQ(count_index(r.commands_since(k), 0), 1u);
    EXPECT_EQ(r.console_since(k), "");
  }
}

}  // namespace
}  // namespace kest_board
