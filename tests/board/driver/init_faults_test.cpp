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

vboard::EmmcOptions never_ready() {
  vboard::EmmcOptions o;
  o.cmd1_never_ready = true;
  return o;
}

const InitRow kRows[] = {
    // Identification.
    {"Cmd1LostOnce", {"cmd=1 cmd-timeout"}, {}, "", 2, true, 24'000'000, 8, 0, 1,
     {{0, 2}, {1, 4}, {2, 1}, {3, 1}}, 100, {}},
    {"Cmd1NeverReady", {}, never_ready(), "EMMC init fail!!(-1)\r\n", 11, false, kIdentHz, 0, 0, 0,
     {{0, 11}, {1, 11000}, {2, 0}}, -1, {}},
    {"Cmd3ResponseCorrupt", {"cmd=3 cmd-crc"}, {}, "", 2, true, 24'000'000, 8, 0, 2,
     {{0, 2}, {3, 2}, {9, 1}}, 100, {}},
    {"Cmd9Lost", {"cmd=9 cmd-timeout"}, {}, "", 2, true, 24'000'000, 8, 0, 2, {{3, 2}, {9, 2}, {7, 1}}, 100, {}},
    {"CardRemovedAtIdentification", {"cmd=0 card-removed"}, {}, "", 1, false, 0, 0, 0, 0,
     {{0, 1}, {1, 1}, {2, 0}}, 100, {}},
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
    {"HsSwitchDat0LowAfterBusy", {"cmd=6 dat0-low-after-done ticks=1200"}, {}, "", 1, true, 48'000'000, 8, 0, 1,
     {{6, 2}}, 1, {}},
};

class InitFaults : public testing::TestWithParam<InitRow> {
 protected:
  static void SetUpTestSuite() {
    clean_pauses_ = 0;
    if (!std::filesystem::exists(image_path())) return;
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
