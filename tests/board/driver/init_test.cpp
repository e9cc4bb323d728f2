// The clean boot initialisation of the eMMC through the real image: the command trace, the card
// clock at each stage, the card record and the card afterwards.
#include "driver_rig.h"

namespace kest_board {
namespace {

using vboard::CardState;

TEST(BootInit, CleanTraceClocksAndCardRecord) {
  Rig r;
  KEST_START(r);
  auto k = r.mark();
  r.boot_init();
  const auto cmds = r.commands_since(k);

  ASSERT_EQ(indexes(cmds), kCleanInit) << trace_text(cmds);
  const std::uint32_t rca1 = 1u << 16;
  const std::vector<std::uint32_t> args = {0,          0x40FF0000, 0x40FF0000, 0x40FF0000, 0,
                                           rca1,       rca1,       rca1,       512,        0,
                                           0x03B90100, rca1,       0,          0,          0x03B70200,
                                           rca1,       0,          0x4000,     0,          0x4000,
                                           0,          0x4000,     0};
  const std::string stop = "stopped after 2 blocks";
  const std::vector<std::string> outcomes = {"idle", "busy", "busy", "ready", "ok", "ok", "ok",
                                             "ok", "ok", "ok", "switch [185] 0 -> 1", "ok", "ok", "ok",
                                             "switch [183] 0 -> 2", "ok", "ok", "ok", stop, "ok", stop, "ok", stop};
  for (std::size_t i = 0; i < cmds.size(); ++i) {
    SCOPED_TRACE("command " + std::to_string(i) + ": CMD" + std::to_string(cmds[i].index));
    EXPECT_EQ(cmds[i].arg, args[i]);
    EXPECT_EQ(cmds[i].outcome, outcomes[i]);
    // Identification up to CMD3 at the divided 30 MHz source; 24 MHz from CMD9 to the
    // high-speed switch and the status that confirms it; 48 MHz (the host's ceiling for the
    // 52 MHz request) after it.
    const std::uint64_t want = i <= 5 ? kIdentHz : i <= 11 ? 24'000'000 : 48'000'000;
    EXPECT_EQ(cmds[i].clock_hz, want);
  }
  // The self-check reads: one block at 0, three times two blocks at 16384 (sector addressing).
  EXPECT_EQ(cmds[16].count, 1u);
  for (int i : {17, 19, 21}) {
    EXPECT_EQ(cmds[i].sector, 16384u);
    EXPECT_EQ(cmds[i].count, 2u);
  }

  // The card record.
  const std::uint64_t sectors = r.board().card()->storage().sectors(vboard::Area::User);
  EXPECT_EQ(r.card_capacity(), sectors * 512) << "capacity from SEC_COUNT";
  EXPECT_EQ(r.card_u32(L::kCardAddrMode), 1u);
  EXPECT_EQ(r.card_u32(L::kCardMoviNand), 1u);
  EXPECT_EQ(r.card_u32(L::kCardBusWidth), 8u);
  EXPECT_EQ(r.card_u32(L::kCardHighSpeed), 1u);
  EXPECT_EQ(r.card_u32(L::kCardDesiredClock), 48000u);
  EXPECT_EQ(r.card_u32(L::kCardInitLoop), 0u);
  EXPECT_EQ(r.card_u32(L::kCardMMC4BusTest), 0u);
  EXPECT_EQ(r.card_u8(L::kCardIsInit), 1u);
  EXPECT_EQ(r.card_u8(L::kCardPresent), 1u);
  EXPECT_EQ(r.card_u32(L::kCardRca) & 0xFFFF, 1u);
  EXPECT_EQ(r.host_pmrq(), 0u);

  // The card: selected, high-speed timing, 8 data lines; nothing printed.
  auto* card = r.board().card();
  EXPECT_EQ(card->state(), CardState::Tran);
  EXPECT_EQ(card->ext_csd()[vboard::ext_csd::kHsTiming], 1u);
  EXPECT_EQ(card->bus_width(), 8u);
  EXPECT_EQ(card->rca(), 1u);
  EXPECT_EQ(r.console_since(k), "");
  EXPECT_EQ(r.unexpected_violations(), std::vector<std::string>{});
}

// Every buffer the driver itself hands to the DMA starts on a cache line, so that the cache
// maintenance around a transfer touches nothing of its neighbours.
TEST(BootInit, TheDriversOwnDmaBuffersStartOnCacheLines) {
  Rig r;
  KEST_START(r);
  auto k = r.mark();
  r.boot_init();
  const auto& w = r.board().sd_host(0)->writes();
  int dma = 0;
  for (std::size_t i = k.host_writes; i < w.size(); ++i) {
    if (w[i].offset != 0x00 || w[i].size != 4) continue;
    ++dma;
    EXPECT_EQ(w[i].value % 32, 0u) << "DMA address 0x" << std::hex << w[i].value;
  }
  EXPECT_GE(dma, 7);  // CMD8, CMD19, CMD14, CMD17 and three CMD18
}

// A byte-addressed device (2 GiB or less): the card comes up without sector addressing, its
// capacity from the CSD, and the self-check's addresses go out as bytes.
TEST(BootInit, ByteAddressedDevice) {
  RigOptions o;
  o.capacity = 64ull << 20;
  Rig r(o);
  KEST_START(r);
  auto k = r.mark();
  r.boot_init();
  const auto cmds = r.commands_since(k);
  ASSERT_EQ(indexes(cmds), kCleanInit) << trace_text(cmds);
  EXPECT_EQ(cmds[16].arg, 0u);
  EXPECT_EQ(cmds[17].arg, 0x4000u);
  EXPECT_EQ(cmds[17].sector, 0x4000u / 512);
  EXPECT_EQ(r.card_u32(L::kCardAddrMode), 0u);
  EXPECT_EQ(r.card_u32(L::kCardMoviNand), 0u);
  EXPECT_EQ(r.card_capacity(), 64ull << 20);
  EXPECT_EQ(r.card_u32(L::kCardBusWidth), 8u);
  EXPECT_EQ(r.card_u32(L::kCardHighSpeed), 1u);
}

// A recovery initialisation starts again from the default clocks and gives the next relative
// address; the bus width found at boot is kept.
TEST(BootInit, RecoveryInitialisationTakesTheNextAddressAndTheDefaultClocks) {
  Rig r;
  KEST_START(r);
  r.boot_init();
  auto k = r.mark();
  EXPECT_EQ(r.init_card(1, 0), 0);
  const auto cmds = r.commands_since(k);
  ASSERT_EQ(indexes(cmds), kCleanInit) << trace_text(cmds);
  EXPECT_EQ(cmds[5].arg, 2u << 16);
  EXPECT_EQ(cmds[7].arg, 2u << 16);  // CMD7 selects the new address
  EXPECT_EQ(cmds[6].clock_hz, 24'000'000u);
  EXPECT_EQ(cmds.back().clock_hz, 48'000'000u);
  EXPECT_EQ(r.card_u32(L::kCardRca) & 0xFFFF, 2u);
  EXPECT_EQ(r.board().card()->rca(), 2u);
  EXPECT_EQ(r.console_since(k), "");
}

}  // namespace
}  // namespace kest_board
