// The SD host controller with the eMMC device model behind it, driven through the registers as
// the SD host text and the JEDEC bring-up describe: identification at 375 kHz, selection, an
// 8-bit bus in high speed, then multi-block SDMA transfers with Auto-CMD12 across a 512 KiB
// boundary from an unaligned start.
#include <gtest/gtest.h>

#include "sdhost_rig.h"
#include "vboard/emmc.h"
#include "vboard/emmc_storage.h"

namespace vboard::testing {
namespace {

using namespace sdbit;

constexpr std::uint32_t kRca = 1u << 16;

class EmmcRig : public Bench {
 public:
  EmmcRig() {
    EmmcGeometry g;
    g.user_sectors = 16384;  // 8 MiB
    g.boot_size_mult = 1;
    storage = EmmcStorage::in_memory(g);
    card = std::make_unique<EmmcCard>(ctx, *storage);
    host = std::make_unique<SdHost>(ctx, card.get());
  }
  ~EmmcRig() { host.reset(); }  // the controller goes before its card

  std::unique_ptr<EmmcStorage> storage;
  std::unique_ptr<EmmcCard> card;

  void set_clock(std::uint8_t sel) {
    wr(sdreg::ClkCtrl, 2, (sel << 8) | InternalClkEn);
    while (!(rd(sdreg::ClkCtrl, 2) & InternalClkStable)) {
    }
    wr(sdreg::ClkCtrl, 2, (sel << 8) | InternalClkEn | SDClkEnable);
  }

  // Issues a command and waits, as a polling driver does, for its completions or an error;
  // acknowledges what it saw and returns the error status. `resp` receives 0x10.
  std::uint16_t cmd(std::uint8_t index, std::uint32_t arg, std::uint16_t flags, std::uint32_t* resp = nullptr) {
    wr(sdreg::Argument, 4, arg);
    wr(sdreg::Cmd, 2, (index << 8) | flags);
    const bool xfr = (flags & DataPresentSel) || (flags & RspTypeMask) == Rsp48Busy;
    const std::uint16_t want = CmdDone | (xfr ? XfrDone : 0);
    std::uint16_t nis = 0, eis = 0;
    const Ticks deadline = clock.now() + 2 * kTicksPerSecond;
    while (clock.now() < deadline) {
      nis = static_cast<std::uint16_t>(rd(sdreg::NorIntSta, 2));
      eis = static_cast<std::uint16_t>(rd(sdreg::ErrIntSta, 2));
      if (eis || (nis & want) == want) break;
      if (nis & DmaInterrupt) {
        wr(sdreg::NorIntSta, 2, DmaInterrupt);
        wr(sdreg::DmaAddr, 4, rd(sdreg::DmaAddr, 4));
        ++pauses;
        continue;
      }
      clock.advance(2400);
    }
    if (resp) *resp = host->read(0x10, 4);
    wr(sdreg::NorIntSta, 2, nis);
    wr(sdreg::ErrIntSta, 2, eis);
    if (eis) {  // recover as the standard's error recovery does
      wr(sdreg::Reset, 1, SoftwareResetCmd | SoftwareResetDat);
    }
    return (eis || (nis & want) == want) ? eis : 0xFFFF;
  }

  // Reset, identification at 375 kHz, the CSD: the card in stand-by.
  void identify() {
    wr(sdreg::Reset, 1, SoftwareResetAll);
    wr(sdreg::NorIntStaEn, 2, 0x01FF);
    wr(sdreg::ErrIntStaEn, 2, 0x03FF);
    wr(sdreg::Power, 1, 0x0F);
    wr(sdreg::Tmo, 1, 14);
    set_clock(0x40);
    ASSERT_EQ(cmd(0, 0, 0), 0);
    std::uint32_t ocr = 0;
    for (int i = 0; i < 100 && !(ocr & 0x80000000u); ++i) ASSERT_EQ(cmd(1, 0x40FF8080, kR3, &ocr), 0);
    ASSERT_TRUE(ocr & 0x80000000u);
    ASSERT_EQ(cmd(2, 0, kR2), 0);
    ASSERT_EQ(cmd(3, kRca, kR1), 0);
    ASSERT_EQ(cmd(9, kRca, kR2), 0);
  }

  // Identification, selection; then an 8-bit bus in high speed at 48 MHz.
  void bring_up() {
    ASSERT_NO_FATAL_FAILURE(identify());
    ASSERT_EQ(cmd(7, kRca, kR1b), 0);
    ASSERT_EQ(cmd(16, 512, kR1), 0);
    ASSERT_EQ(cmd(6, 0x03B70200, kR1b), 0);  // BUS_WIDTH 8
    wr(sdreg::Host, 1, BitMode8);
    ASSERT_EQ(cmd(6, 0x03B90100, kR1b), 0);  // HS_TIMING 1
    wr(sdreg::Host, 1, BitMode8 | HiSpeedEnable);
    wr(sdreg::ClkCtrl, 2, InternalClkEn);
    set_clock(0x00);
    std::uint32_t st = 0;
    ASSERT_EQ(cmd(13, kRca, kR1, &st), 0);
    ASSERT_EQ((st >> 9) & 0xF, 4u);  // tran
  }

  std::uint16_t transfer(bool read, std::uint32_t card_addr, std::uint32_t addr, std::uint16_t blocks) {
    wr(sdreg::DmaAddr, 4, addr);
    wr(sdreg::BlockSz, 2, 0x7000 | 512);  // 512 KiB boundary
    wr(sdreg::BlockCnt, 2, blocks);
    const bool multi = blocks > 1;
    wr(sdreg::XfrMode, 2,
       DmaEnable | (read ? DataXfrDirSel : 0) | (multi ? BlockCntEnable | MultiBlockSel | ACmd12Enable : 0));
    return cmd(read ? (multi ? 18 : 17) : (multi ? 25 : 24), card_addr, kR1 | DataPresentSel);
  }

  unsigned pauses = 0;
};

TEST(SdHostWithEmmc, MultiBlockSdmaAcrossA512KiBBoundaryFromAnUnalignedStart) {
  EmmcRig rig;
  ASSERT_NO_FATAL_FAILURE(rig.bring_up());
  const std::uint32_t start = 0x80000 - 3 * 512 - 100;  // 100 bytes short of a block edge
  const std::uint16_t blocks = 8;
  std::vector<std::uint8_t> data(blocks * 512);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7 + (i >> 9));
  std::copy(data.begin(), data.end(), rig.ram.bytes.begin() + start);

  // An 8 MiB device is byte addressed.
  ASSERT_EQ(rig.transfer(false, (16384 - blocks) * 512, start, blocks), 0);  // the last sectors
  EXPECT_EQ(rig.pauses, 1u);
  for (unsigned b = 0; b < blocks; ++b) {
    std::uint8_t sector[512];
    rig.storage->read(Area::User, 16384 - blocks + b, sector);
    EXPECT_TRUE(std::equal(sector, sector + 512, data.begin() + 512 * b)) << b;
  }
  std::uint32_t cmd12 = rig.host->read(0x1C, 4);
  EXPECT_EQ(cmd12 & 0xFFF80000u, 0u);  // no error bits in CMD12's R1

  const std::uint32_t back = 0x100000 - 512 * 5 + 4;
  ASSERT_EQ(rig.transfer(true, (16384 - blocks) * 512, back, blocks), 0);
  EXPECT_EQ(rig.pauses, 2u);
  EXPECT_TRUE(std::equal(data.begin(), data.end(), rig.ram.bytes.begin() + back));
  EXPECT_TRUE(rig.halts.empty());
  for (const auto& v : rig.violations.list()) ADD_FAILURE() << v.block << ": " << v.rule;
}

// The chip's own bring-up: identification below 400 kHz, 24 MHz in legacy timing, HS_TIMING,
// then 48 MHz without ever setting HiSpeedEnable; the bus test at 8 bits, BUS_WIDTH 8, reads
// and writes. The one violation it records is the documented one: the controller runs its
// clock above 25 MHz without its high-speed bit.
TEST(SdHostWithEmmc, TheChipsSequenceRecordsOnlyTheHighSpeedBitViolation) {
  EmmcRig rig;
  ASSERT_NO_FATAL_FAILURE(rig.identify());
  rig.wr(sdreg::ClkCtrl, 2, InternalClkEn);
  rig.set_clock(0x01);  // 24 MHz
  ASSERT_EQ(rig.cmd(7, kRca, kR1b), 0);
  ASSERT_EQ(rig.cmd(16, 512, kR1), 0);
  ASSERT_EQ(rig.cmd(6, 0x03B90100, kR1b), 0);  // HS_TIMING 1
  rig.wr(sdreg::ClkCtrl, 2, InternalClkEn);
  rig.set_clock(0x00);  // 48 MHz, HiSpeedEnable left 0
  rig.wr(sdreg::Host, 1, BitMode8);
  rig.ram.bytes[0x100] = 0x55;
  rig.ram.bytes[0x101] = 0xAA;
  rig.wr(sdreg::Tmo, 1, 7);
  rig.wr(sdreg::DmaAddr, 4, 0x100);
  rig.wr(sdreg::BlockSz, 2, 8);
  rig.wr(sdreg::XfrMode, 2, DmaEnable);
  ASSERT_EQ(rig.cmd(19, 0, kR1 | DataPresentSel), 0);
  rig.wr(sdreg::DmaAddr, 4, 0x200);
  rig.wr(sdreg::XfrMode, 2, DmaEnable | DataXfrDirSel);
  ASSERT_EQ(rig.cmd(14, 0, kR1 | DataPresentSel), 0);
  EXPECT_EQ(rig.ram.bytes[0x200], 0xAA);
  EXPECT_EQ(rig.ram.bytes[0x201], 0x55);
  rig.wr(sdreg::Tmo, 1, 14);
  ASSERT_EQ(rig.cmd(6, 0x03B70200, kR1b), 0);  // BUS_WIDTH 8
  ASSERT_EQ(rig.transfer(false, 0, 0x10000, 4), 0);
  ASSERT_EQ(rig.transfer(true, 0, 0x20000, 4), 0);
  EXPECT_TRUE(std::equal(rig.ram.bytes.begin() + 0x10000, rig.ram.bytes.begin() + 0x10800,
                         rig.ram.bytes.begin() + 0x20000));
  ASSERT_EQ(rig.violations.list().size(), 1u);
  const Violation& v = rig.violations.list()[0];
  EXPECT_EQ(v.block, "sdhost0");
  EXPECT_EQ(v.offset, sdreg::Host);
  EXPECT_EQ(v.rule, "SD clock of 48000000 Hz with HiSpeedEnable 0");
}

TEST(SdHostWithEmmc, AHostWidthOtherThanTheCardsFailsWithDataCrc) {
  EmmcRig rig;
  ASSERT_NO_FATAL_FAILURE(rig.bring_up());
  EXPECT_EQ(rig.transfer(true, 0, 0x10000, 1), 0);
  rig.wr(sdreg::Host, 1, BitMode4 | HiSpeedEnable);
  EXPECT_EQ(rig.transfer(true, 0, 0x10000, 1), DataCrcErr);
}

// Selection from stand-by answers R1 without busy: a host that waits for busy (R1b) sees
// DAT0 high and XfrDone together with CmdDone.
TEST(SdHostWithEmmc, SelectionFromStandByHasNoBusySoTheR1bWaitEndsAtOnce) {
  EmmcRig rig;
  ASSERT_NO_FATAL_FAILURE(rig.identify());
  rig.wr(sdreg::Argument, 4, kRca);
  rig.wr(sdreg::Cmd, 2, (7 << 8) | kR1b);
  std::uint16_t nis = 0;
  bool dat0_low = false;
  for (int i = 0; i < 100000 && !((nis = rig.r16(sdreg::NorIntSta)) & CmdDone); ++i) {
    dat0_low |= !(rig.r32(sdreg::State) & Dat0Lv);
    rig.clock.advance(1);
  }
  EXPECT_EQ(nis & (CmdDone | XfrDone), CmdDone | XfrDone);
  EXPECT_FALSE(dat0_low);
  EXPECT_EQ(rig.eis(), 0);
  EXPECT_EQ(rig.card->state(), CardState::Tran);
  EXPECT_EQ(rig.host->read(0x10, 4), 0x00000700u);  // stand-by at reception, ready for data
  EXPECT_EQ(rig.card->log().entries().back().response, "R1 0x00000700 stby");
}

// DAT0 held low after the XfrDone of one command only: the rule names the command (and its
// occurrence, as the card counts them) or, without a trigger, takes the next XfrDone.
TEST(SdHostWithEmmc, Dat0LowAfterTheXfrDoneOfTheCommandTheRuleNames) {
  struct Case {
    const char* rule;
    int low_after;  // step whose XfrDone is followed by DAT0 low; -1 none
  };
  const Case cases[] = {
      {"cmd=17 nth=2 dat0-low-after-done ticks=5000", 2},
      {"cmd=6 dat0-low-after-done ticks=5000", 1},
      {"cmd=17 dat0-low-after-done ticks=5000", 0},
      {"cmd=18 dat0-low-after-done ticks=5000", -1},
      {"dat0-low-after-done ticks=5000", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rule);
    EmmcRig rig;
    ASSERT_NO_FATAL_FAILURE(rig.bring_up());
    std::string err;
    auto id = rig.plan.add(c.rule, &err);
    ASSERT_TRUE(id) << err;
    for (int step = 0; step < 4; ++step) {
      if (step == 1)
        ASSERT_EQ(rig.cmd(6, 0x03BB0000, kR1b), 0) << step;  // POWER_CLASS 0
      else
        ASSERT_EQ(rig.transfer(true, 0, 0x10000, 1), 0) << step;
      // The poll saw XfrDone; DAT0 reads low for the fault's ticks after it, else high.
      const bool low = !(rig.r32(sdreg::State) & Dat0Lv);
      EXPECT_EQ(low, step == c.low_after) << step;
      rig.clock.advance(5000);
      EXPECT_TRUE(rig.r32(sdreg::State) & Dat0Lv) << step;
    }
    EXPECT_EQ(rig.plan.fired(*id), c.low_after >= 0 ? 1 : 0);
  }
}

// Faults aimed at the device's CMD12 reach the controller's Auto-CMD12 of a chosen transfer:
// a bad response CRC shows as an Auto-CMD12 error; error bits in its R1 land at 0x1C.
TEST(SdHostWithEmmc, CardFaultsOnCmd12ActOnAutoCmd12) {
  struct Case {
    const char* rule;
    std::uint16_t eis;           // of the second transfer
    std::uint32_t acmd12;        // Acmd12Status bits 7:0
    std::uint32_t r1_bits;       // in the Auto-CMD12 response at 0x1C
  };
  const Case cases[] = {
      {"cmd=12 nth=2 cmd-crc", AutoCmd12Err, ACmd12CrcErr, 0},
      {"cmd=12 nth=2 cmd-index", AutoCmd12Err, ACmd12IndexErr, 0},
      {"cmd=12 nth=2 cmd-timeout", AutoCmd12Err, ACmd12TimeoutErr, 0},
      {"cmd=12 nth=2 r1-bits bits=0x04000000", 0, 0, 0x04000000},
      {"cmd=25 nth=2 r1-bits bits=0x00080000 when=cmd12", 0, 0, 0x00080000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rule);
    EmmcRig rig;
    ASSERT_NO_FATAL_FAILURE(rig.bring_up());
    std::string err;
    auto id = rig.plan.add(c.rule, &err);
    ASSERT_TRUE(id) << err;
    ASSERT_EQ(rig.transfer(false, 0, 0x10000, 4), 0);
    EXPECT_EQ(rig.transfer(false, 4 * 512, 0x10000, 4), c.eis);
    EXPECT_EQ(rig.host->read(sdreg::Acmd12Status, 4) & 0xFF, c.acmd12);
    if (c.r1_bits) {
      EXPECT_EQ(rig.host->read(0x1C, 4) & 0xFFF80000u, c.r1_bits);
    }
    EXPECT_EQ(rig.plan.fired(*id), 1);
  }
}

TEST(SdHostWithEmmc, R1bXfrDoneComesAfterTheSwitchBusy) {
  EmmcRig rig;
  ASSERT_NO_FATAL_FAILURE(rig.bring_up());
  // PARTITION_CONFIG: 1 ms of busy; XfrDone not before the card lets DAT0 go.
  rig.wr(sdreg::Argument, 4, 0x03B30800);
  rig.wr(sdreg::Cmd, 2, (6 << 8) | kR1b);
  ASSERT_TRUE([&] {
    for (int i = 0; i < 100000 && !(rig.host->read(sdreg::NorIntSta, 2) & CmdDone); ++i) rig.clock.advance(10);
    return (rig.host->read(sdreg::NorIntSta, 2) & CmdDone) != 0;
  }());
  EXPECT_TRUE(rig.card->dat0_busy());
  const Ticks release = rig.card->busy_until();
  rig.clock.advance_to(release - 1);
  EXPECT_EQ(rig.host->read(sdreg::NorIntSta, 2) & XfrDone, 0u);
  EXPECT_EQ(rig.host->read(sdreg::State, 4) & Dat0Lv, 0u);
  rig.clock.advance_to(release);
  EXPECT_EQ(rig.host->read(sdreg::NorIntSta, 2) & XfrDone, XfrDone);
  EXPECT_EQ(rig.host->read(sdreg::State, 4) & Dat0Lv, Dat0Lv);
}

}  // namespace
}  // namespace vboard::testing
