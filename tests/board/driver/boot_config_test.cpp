// The boot configuration: the two EXT_CSD writes, what the card holds afterwards, where the
// sector commands land between main's two calls, and how a refused or failed write is reported.
#include "driver_rig.h"

namespace kest_board {
namespace {

using vboard::Area;
namespace x = vboard::ext_csd;

TEST(BootConfig, BootPartitionTwoAroundTheBootstrapThenTheUserArea) {
  Rig r;
  KEST_START(r);
  r.boot_init();
  auto k = r.mark();
  EXPECT_EQ(r.boot_config(16, 2, 10), 0);
  auto cmds = r.commands_since(k);
  ASSERT_EQ(indexes(cmds), (std::vector<unsigned>{6, 13, 6, 13})) << trace_text(cmds);
  EXPECT_EQ(cmds[0].arg, 0x03B31200u);
  EXPECT_EQ(cmds[2].arg, 0x03B10A00u);
  using W = std::tuple<unsigned, unsigned, bool>;
  EXPECT_EQ(r.ext_csd_writes_since(k), (std::vector<W>{{179, 0x12, true}, {177, 0x0A, true}}));
  auto* card = r.board().card();
  EXPECT_EQ(card->ext_csd()[x::kPartitionConfig], 0x12u);
  EXPECT_EQ(card->ext_csd()[x::kBootBusConditions], 0x0Au);
  EXPECT_EQ(card->access_area(), Area::Boot2);
  EXPECT_EQ(r.console_since(k), "");

  // Sectors written now land in boot partition 2 from its sector 0; the user area is untouched.
  const auto user_before = r.media(Area::User, 0, 16);
  const auto boot = Rig::pattern(8 * 512, 21);
  const std::uint32_t buf = r.buffer(8 * 512, 0);
  r.put(buf, boot);
  EXPECT_EQ(r.write(buf, 0, 8), 0);
  const auto table = Rig::pattern(4096, 22);
  const std::uint32_t tbuf = r.buffer(4096, 0);
  r.put(tbuf, table);
  EXPECT_EQ(r.write_bytes(8, tbuf, 4096), 0);
  EXPECT_EQ(r.media(Area::Boot2, 0, 8), boot);
  EXPECT_EQ(r.media(Area::Boot2, 8, 8), table);
  EXPECT_EQ(r.media(Area::User, 0, 16), user_before);

  k = r.mark();
  EXPECT_EQ(r.boot_config(16, 0, 10), 0);
  EXPECT_EQ(r.ext_csd_writes_since(k), (std::vector<W>{{179, 0x10, true}, {177, 0x0A, true}}));
  EXPECT_EQ(card->ext_csd()[x::kPartitionConfig], 0x10u);
  EXPECT_EQ(card->ext_csd()[x::kBootBusConditions], 0x0Au);
  EXPECT_EQ(card->access_area(), Area::User);
  const auto user = Rig::pattern(512, 23);
  r.put(buf, user);
  EXPECT_EQ(r.write(buf, 3, 1), 0);
  EXPECT_EQ(r.media(Area::User, 3, 1), user);
  EXPECT_EQ(r.media(Area::Boot2, 0, 8), boot);
  EXPECT_EQ(r.unexpected_violations(), std::vector<std::string>{});
}

TEST(BootConfig, BootAndAccessPartsAreOred) {
  Rig r;
  KEST_START(r);
  r.boot_init();
  auto k = r.mark();
  EXPECT_EQ(r.boot_config(18, 0, 10), 0);
  auto cmds = r.commands_since(k);
  ASSERT_FALSE(cmds.empty());
  EXPECT_EQ(cmds[0].arg, 0x03B31200u);
  EXPECT_EQ(r.board().card()->ext_csd()[x::kPartitionConfig], 0x12u);
}

// A retried transfer between the two calls still lands in boot partition 2: the recovery's
// re-initialisation (whose CMD0 clears the access bits) selects it again.
TEST(BootConfig, RecoveryReappliesThePartitionSelection) {
  Rig r;
  KEST_START(r);
  r.boot_init();
  ASSERT_EQ(r.boot_config(16, 2, 10), 0);
  const auto user_before = r.media(Area::User, 0, 8);
  const std::pair<const char*, std::uint32_t> cases[] = {{"cmd=24 data-crc", 1}, {"cmd=25 data-crc block=2", 8}};
  for (const auto& [rule, n] : cases) {
    SCOPED_TRACE(rule);
    auto id = r.m().faults().add(rule);
    ASSERT_TRUE(id);
    const auto data = Rig::pattern(n * 512, n);
    const std::uint32_t buf = r.buffer(n * 512, 0);
    r.put(buf, data);
    auto k = r.mark();
    EXPECT_EQ(r.write(buf, 0, n), 0);
    EXPECT_GT(r.m().faults().fired(*id), 0);
    EXPECT_EQ(count_index(r.commands_since(k), 0), 1u) << "one re-initialisation";
    EXPECT_EQ(r.media(Area::Boot2, 0, n), data);
    EXPECT_EQ(r.media(Area::User, 0, 8), user_before);
    EXPECT_EQ(r.board().card()->ext_csd()[x::kPartitionConfig], 0x12u);
    EXPECT_EQ(r.board().card()->access_area(), Area::Boot2);
  }
}

struct ConfigRow {
  const char* name;
  std::vector<std::string> plan;
  std::uint32_t status_before;  // the card record's status word before the call
  int result;
  std::size_t switches;  // CMD6 sent (0: not checked)
  int partition_config, boot_bus;  // the card's bytes afterwards
};
void PrintTo(const ConfigRow& row, std::ostream* os) { *os << row.name; }

const ConfigRow kRows[] = {
    {"Clean", {}, 0, 0, 2, 0x12, 0x0A},
    // An error bit left by an earlier command says nothing about these writes.
    {"EarlierStatusErrorIsNotTheirs", {}, 0x80000000u, 0, 2, 0x12, 0x0A},
    {"PartitionConfigRefused", {"cmd=6 cmd6-rejected index=179"}, 0, -1, 1, 0x00, 0x00},
    {"BootBusConditionsRefused", {"cmd=6 cmd6-rejected index=177"}, 0, -1, 2, 0x12, 0x00},
    {"FirstWriteLost", {"cmd=6 cmd-timeout"}, 0, -1, 1, 0x00, 0x00},
    {"SecondWriteLost", {"cmd=6 nth={second} cmd-timeout"}, 0, -1, 0, 0x12, 0x00},
    {"FirstWriteStatusError", {"cmd=6 r1-bits bits=0x00080000 when=this"}, 0, -212, 0, -1, -1},
    // The status after a write gets no response: asked again, up to three queries in all. A
    // damaged response is not asked for again (the card cleared SWITCH_ERROR in sending it).
    {"FirstStatusLostOnce", {"cmd=13 nth={query1} cmd-timeout"}, 0, 0, 2, 0x12, 0x0A},
    {"SecondStatusLostTwice", {"cmd=13 nth={query2} cmd-timeout count=2"}, 0, 0, 2, 0x12, 0x0A},
    {"FirstStatusLostThreeTimes", {"cmd=13 nth={query1} cmd-timeout count=3"}, 0, -1, 1, 0x12, 0x00},
    {"FirstStatusCorrupt", {"cmd=13 nth={query1} cmd-crc"}, 0, -1, 1, 0x12, 0x00},
};

class BootConfigFaults : public testing::TestWithParam<ConfigRow> {};

TEST_P(BootConfigFaults, Outcome) {
  const ConfigRow& row = GetParam();
  Rig r;
  KEST_START(r);
  r.boot_init();
  r.m().write_u32(r.card() + L::kCardStatus, row.status_before);
  std::vector<int> ids;
  // Occurrences count from the start of the run: the second switch of this call is the one
  // after every CMD6 so far and the call's first.
  // The first query of this call likewise follows every CMD13 so far.
  const auto so_far = count_index(r.commands_since(Rig::Mark{}), 6);
  const auto queries = count_index(r.commands_since(Rig::Mark{}), 13);
  for (auto rule : row.plan) {
    if (auto at = rule.find("{second}"); at != std::string::npos) rule.replace(at, 8, std::to_string(so_far + 2));
    if (auto at = rule.find("{query1}"); at != std::string::npos) rule.replace(at, 8, std::to_string(queries + 1));
    if (auto at = rule.find("{query2}"); at != std::string::npos) rule.replace(at, 8, std::to_string(queries + 2));
    std::string err;
    auto id = r.m().faults().add(rule, &err);
    ASSERT_TRUE(id) << rule << ": " << err;
    ids.push_back(*id);
  }
  auto k = r.mark();
  const auto pauses_before = r.board().timer_pauses();
  EXPECT_EQ(r.boot_config(16, 2, 10), row.result);
  const auto cmds = r.commands_since(k);
  SCOPED_TRACE(trace_text(cmds));
  for (std::size_t i = 0; i < ids.size(); ++i) {
    EXPECT_GT(r.m().faults().fired(ids[i]), 0) << row.plan[i];
  }
  if (row.switches) {
    EXPECT_EQ(count_index(cmds, 6), row.switches);
  }
  auto e = r.board().card()->ext_csd();
  if (row.partition_config >= 0) {
    EXPECT_EQ(e[x::kPartitionConfig], row.partition_config);
  }
  if (row.boot_bus >= 0) {
    EXPECT_EQ(e[x::kBootBusConditions], row.boot_bus);
  }
  EXPECT_GT(r.board().timer_pauses(), pauses_before) << "the closing wait happens in every case";
  EXPECT_EQ(r.host_pmrq(), 0u);
  EXPECT_EQ(r.console_since(k), "");
  // Every interrupt status bit is clear afterwards.
  EXPECT_EQ(r.board().sd_host(0)->read(0x30, 2), 0u);
  EXPECT_EQ(r.board().sd_host(0)->read(0x32, 2), 0u);
}

// The timer waits (counting from its release to its next hold) since the clock/reset block's
// write number `from`: start and end in board ticks.
std::vector<std::pair<vboard::Ticks, vboard::Ticks>> timer_waits(Rig& r, std::size_t from) {
  std::vector<std::pair<vboard::Ticks, vboard::Ticks>> out;
  const auto& w = r.board().rct()->writes();
  std::optional<vboard::Ticks> start;
  for (std::size_t i = from; i < w.size(); ++i) {
    if (w[i].offset != vboard::Rct::kTimerCtrl) continue;
    if ((w[i].value & vboard::Rct::kTimerHold) == 0) {
      start = w[i].time;
    } else if (start) {
      out.emplace_back(*start, w[i].time);
      start.reset();
    }
  }
  return out;
}

// After its writes the boot configuration waits 1 ms (24,000 ticks of the 24 MHz timer), then
// clears every interrupt status bit, also one that rose during that wait (a card removal).
TEST(BootConfig, ClosingWaitThenEveryStatusBitCleared) {
  vboard::Ticks mid = 0;
  {
    Rig r;
    KEST_START(r);
    r.boot_init();
    const std::size_t from = r.board().rct()->writes().size();
    EXPECT_EQ(r.boot_config(16, 2, 10), 0);
    const auto waits = timer_waits(r, from);
    ASSERT_GE(waits.size(), 1u);
    const auto [start, end] = waits.back();
    EXPECT_GE(end - start, 24'000u) << "the last wait is the closing one";
    for (std::size_t i = 0; i + 1 < waits.size(); ++i) {
      EXPECT_LT(waits[i].second - waits[i].first, 24'000u) << "only poll pauses before it";
    }
    const auto& log = r.board().card()->log().entries();
    ASSERT_FALSE(log.empty());
    EXPECT_LT(log.back().time, start) << "it follows the last command";
    mid = start + (end - start) / 2;
  }
  Rig r;
  KEST_START(r);
  r.boot_init();
  auto id = r.m().faults().add("time=" + std::to_string(mid) + " card-removed");
  ASSERT_TRUE(id);
  EXPECT_EQ(r.boot_config(16, 2, 10), 0);
  EXPECT_GT(r.m().faults().fired(*id), 0);
  EXPECT_FALSE(r.board().card()->inserted());
  EXPECT_EQ(r.board().sd_host(0)->read(0x30, 2), 0u);
  EXPECT_EQ(r.board().sd_host(0)->read(0x32, 2), 0u);
}

INSTANTIATE_TEST_SUITE_P(Table, BootConfigFaults, testing::ValuesIn(kRows),
                         [](const testing::TestParamInfo<ConfigRow>& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace kest_board
