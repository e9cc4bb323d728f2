// Device identification and set-up as a JEDEC host performs it (eMMC 4.5/5.0: device
// identification mode, OCR, CID/CSD/EXT_CSD, SWITCH, bus testing, high-speed timing).
#include "test_host.h"

namespace vboard::test {
namespace {

// Power-up busy: CMD1 answers with OCR bit 31 clear until the power-up time has passed since
// the first CMD1 of the initialisation (and for at least the configured polls); after CMD0 a
// new initialisation has its own busy again.
TEST(EmmcBringUp, Cmd1ReportsBusyForThePowerUpTime) {
  struct Case {
    Ticks power_up;
    unsigned busy_polls;
    bool never;
    Ticks gap;              // between polls, on top of the command's own time
    unsigned expect_polls;  // 0: never ready
  };
  const Ticks poll = ticks_from_us(260);  // CMD1 and its R3 at 400 kHz: 104 clocks
  const Case cases[] = {
      {0, 0, false, 0, 1},
      {ticks_from_us(1000), 0, false, 0, 5},     // the default: ready at the poll 1,040 us in
      {ticks_from_us(1000), 0, false, ticks_from_us(740), 2},
      {ticks_from_us(50000), 0, false, ticks_from_us(740), 51},
      {0, 3, false, 0, 4},
      {ticks_from_us(1000), 7, false, 0, 8},     // both: the later one ends the busy
      {0, 0, true, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.power_up) + " ticks, " + std::to_string(c.busy_polls) + " polls");
    EmmcOptions o;
    o.power_up_time = c.power_up;
    o.cmd1_busy_polls = c.busy_polls;
    o.cmd1_never_ready = c.never;
    for (int init = 0; init < 2; ++init) {  // power-on, then again after CMD0
      Host h(small_geometry(), o);
      if (init) {
        h.identify(1000);
        h.cmd(0, 0);
      }
      unsigned polls = 0;
      Ticks first = h.clock.now();
      for (; polls < 1000; ++polls) {
        Resp r = h.cmd(1, 0x40FF8080);
        ASSERT_TRUE(r.present);
        if (r.payload & 0x80000000u) break;
        h.clock.advance(c.gap);
      }
      EXPECT_EQ(polls == 1000 ? 0 : polls + 1, c.expect_polls) << init;
      if (c.expect_polls == 0) {
        EXPECT_EQ(h.card->state(), CardState::Idle);
      } else {
        EXPECT_EQ(h.card->state(), CardState::Ready);
        EXPECT_GE(h.clock.now() - poll, first + c.power_up);  // the ready poll came after the time
      }
    }
  }
}

// Device options: the addressing mode (by capacity, or forced), shown in the OCR and obeyed by
// data commands; CSD SPEC_VERS; DEVICE_TYPE with or without 52 MHz high speed.
TEST(EmmcBringUp, AddressingOptionSetsTheOcrAndTheArgumentUnit) {
  struct Case {
    std::uint64_t sectors;
    EmmcAddressing mode;
    bool sector;
  };
  const Case cases[] = {
      {8192, EmmcAddressing::ByCapacity, false},    {8192, EmmcAddressing::Sector, true},
      {6291456, EmmcAddressing::ByCapacity, true},  {6291456, EmmcAddressing::Byte, false},  // 3 GiB
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.sectors) + (c.sector ? " sector" : " byte"));
    EmmcOptions o;
    o.addressing = c.mode;
    o.power_up_time = 0;
    Host h(small_geometry(c.sectors), o);
    h.cmd(0, 0);
    EXPECT_EQ(h.cmd(1, 0x40FF8080).payload, c.sector ? 0xC0FF8080u : 0x80FF8080u);
    h.cmd(0, 0);
    h.to_tran(4);
    EXPECT_EQ(h.card->sector_mode(), c.sector);
    const std::uint64_t lba = 4097;
    h.write(24, static_cast<std::uint32_t>(c.sector ? lba : lba * 512), {pattern(9)});
    EXPECT_EQ(h.sector(Area::User, lba), pattern(9));
    Resp r;
    h.read(17, c.sector ? 1 : 100, 1, &r);  // a byte address must be 512-aligned
    EXPECT_EQ((r.payload & r1::kAddressMisalign) != 0, !c.sector);
  }
}

// A byte-addressed device states its size in the CSD: (C_SIZE + 1) * 2^(C_SIZE_MULT + 2) *
// 2^READ_BL_LEN bytes, READ_BL_LEN 9 to 11, which reaches 4 GiB; a host that computes the size
// with the field's value (not a fixed 512) finds the whole device.
TEST(EmmcBringUp, ByteAddressedCsdStatesTheWholeDevice) {
  struct Case {
    std::uint64_t sectors;
    unsigned read_bl_len;
  };
  for (const Case& c : {Case{8192, 9}, Case{2097152, 9}, Case{4194304, 10}, Case{8388608, 11}}) {
    SCOPED_TRACE(std::to_string(c.sectors) + " sectors");
    EmmcOptions o;
    o.addressing = EmmcAddressing::Byte;
    o.power_up_time = 0;
    Host h(small_geometry(c.sectors), o);
    h.identify();
    Resp csd = h.cmd(9, 0x00010000);
    ASSERT_TRUE(csd.present);
    EXPECT_TRUE(csd.crc_ok);
    const std::uint64_t bl_len = bits_of(csd.reg, 83, 80);
    EXPECT_EQ(bl_len, c.read_bl_len);
    const std::uint64_t bytes = (bits_of(csd.reg, 73, 62) + 1) << (bits_of(csd.reg, 49, 47) + 2) << bl_len;
    EXPECT_EQ(bytes, c.sectors * 512);
  }
}

TEST(EmmcBringUp, SpecVersAndDeviceTypeOptions) {
  {
    EmmcOptions o;
    o.spec_vers = 3;
    Host h(small_geometry(), o);
    h.identify();
    EXPECT_EQ(bits_of(h.cmd(9, 0x00010000).reg, 125, 122), 3u);
    h.cmd(7, 0x00010000);
    // No EXT_CSD, SWITCH or bus test before version 4: illegal, flagged in the next R1.
    for (unsigned index : {8u, 6u, 19u}) {
      EXPECT_FALSE(h.cmd(index, 0x03B90100).present) << index;
      EXPECT_NE(h.status().value_or(0) & r1::kIllegalCommand, 0u) << index;
    }
  }
  for (bool hs52 : {true, false}) {
    SCOPED_TRACE(hs52 ? "HS52" : "HS26 only");
    EmmcOptions o;
    o.hs52 = hs52;
    Host h(small_geometry(), o);
    h.to_tran(4);
    EXPECT_EQ(h.ext_csd()[ext_csd::kDeviceType], hs52 ? 0x03u : 0x01u);
    h.switch_byte(ext_csd::kHsTiming, 1);
    EXPECT_EQ(h.status().value_or(0) & r1::kSwitchError, 0u);
    EXPECT_EQ(h.ext_csd()[ext_csd::kHsTiming], 1u);
    h.bus.clock_hz = 26'000'000;
    h.cmd(13, 0x00010000);
    EXPECT_TRUE(h.violations.list().empty());
    h.bus.clock_hz = 48'000'000;
    h.cmd(13, 0x00010000);
    EXPECT_EQ(h.violations.count_rule("above 26 MHz in high-speed timing"), hs52 ? 0u : 1u);
  }
}

TEST(EmmcBringUp, OcrAccessModeFollowsCapacityAndWrongWindowGoesInactive) {
  struct Case {
    std::uint64_t sectors;
    std::uint32_t ocr;  // ready OCR
  };
  const Case cases[] = {{8192, 0x80FF8080u}, {4194304, 0x80FF8080u} /* exactly 2 GiB */, {8388608, 0xC0FF8080u}};
  for (const auto& c : cases) {
    Host h(small_geometry(c.sectors));
    h.cmd(0, 0);
    Resp r;
    for (int i = 0; i < 10; ++i) {
      r = h.cmd(1, 0x40FF8080);
      if (r.payload & 0x80000000u) break;
    }
    EXPECT_EQ(r.payload, c.ocr) << c.sectors;
    EXPECT_EQ(r.index, 0x3Fu);  // R3: no index, no CRC
    EXPECT_EQ(h.card->state(), CardState::Ready);
  }
  // Only 2.0-2.6 V offered: no common window, the device leaves the bus until power cycle.
  Host h;
  h.cmd(0, 0);
  EXPECT_FALSE(h.cmd(1, 0x00007F00).present);
  EXPECT_EQ(h.card->state(), CardState::Ina);
  h.cmd(0, 0);
  EXPECT_FALSE(h.cmd(1, 0x40FF8080).present);
  h.card->power_cycle();
  EXPECT_TRUE(h.cmd(1, 0x40FF8080).present);
  // No voltage bits at all is a query: the OCR comes back and the device stays idle.
  h.cmd(0, 0);
  Resp q = h.cmd(1, 0);
  EXPECT_TRUE(q.present);
  EXPECT_EQ(q.payload & 0x00FF8080u, 0x00FF8080u);
  EXPECT_EQ(h.card->state(), CardState::Idle);
}

TEST(EmmcBringUp, StandardSequenceToEightBitsAndHighSpeed) {
  Host h(big_geometry());
  EXPECT_FALSE(h.cmd(0, 0).present);  // CMD0 has no response

  unsigned polls = 0;
  Resp ocr;
  do {
    ocr = h.cmd(1, 0x40FF8080);
    ++polls;
  } while (!(ocr.payload & 0x80000000u) && polls < 10);
  EXPECT_EQ(polls, 5u);  // 1 ms of power-up busy by default; a poll takes 260 us at 400 kHz

  Resp cid = h.cmd(2, 0);
  ASSERT_TRUE(cid.present);
  EXPECT_EQ(cid.bits, 136u);
  EXPECT_EQ(cid.index, 0x3Fu);
  EXPECT_TRUE(cid.crc_ok);  // the register's own CRC7
  EXPECT_TRUE(cid.end_ok);
  EXPECT_EQ(bits_of(cid.reg, 113, 112), 1u);  // BGA

  Resp rca = h.cmd(3, 0x00010000);
  ASSERT_TRUE(rca.present);
  EXPECT_EQ(rca.index, 3u);
  EXPECT_TRUE(rca.crc_ok);
  EXPECT_EQ(rca.state(), CardState::Ident);  // the state when the command arrived
  EXPECT_EQ(h.status().value_or(0) & r1::kCurrentStateMask, 3u << 9);

  Resp csd = h.cmd(9, 0x00010000);
  ASSERT_TRUE(csd.present);
  EXPECT_TRUE(csd.crc_ok);
  EXPECT_EQ(bits_of(csd.reg, 125, 122), 4u);      // SPEC_VERS
  EXPECT_EQ(bits_of(csd.reg, 83, 80), 9u);        // READ_BL_LEN
  EXPECT_EQ(bits_of(csd.reg, 73, 62), 0xFFFu);    // C_SIZE in sector mode
  EXPECT_EQ(bits_of(csd.reg, 49, 47), 7u);        // C_SIZE_MULT

  h.bus.clock_hz = 24'000'000;
  Resp sel = h.cmd(7, 0x00010000);
  ASSERT_TRUE(sel.present);
  EXPECT_FALSE(sel.busy);  // R1: selection from stand-by has no busy
  EXPECT_FALSE(h.card->dat0_busy());
  EXPECT_EQ(sel.state(), CardState::Stby);
  EXPECT_NE(sel.payload & r1::kReadyForData, 0u);
  EXPECT_EQ(h.status().value_or(0) & r1::kCurrentStateMask, 4u << 9);

  Resp bl = h.cmd(16, 512);
  EXPECT_EQ(bl.payload & r1::kBlockLenError, 0u);
  bl = h.cmd(16, 1024);
  EXPECT_NE(bl.payload & r1::kBlockLenError, 0u);  // R-type: in this response

  auto e = h.ext_csd();
  EXPECT_EQ(e[ext_csd::kExtCsdRev], 7u);
  EXPECT_EQ(e[ext_csd::kDeviceType], 0x03u);
  EXPECT_EQ(e[ext_csd::kSecCount] | e[213] << 8 | e[214] << 16 | e[215] << 24, 8388608);
  EXPECT_EQ(e[ext_csd::kBootSizeMult], 2u);
  EXPECT_EQ(e[ext_csd::kPartitionSwitchTime], 10u);
  EXPECT_EQ(e[ext_csd::kGenericCmd6Time], 10u);
  EXPECT_EQ(e[ext_csd::kHsTiming], 0u);
  EXPECT_EQ(h.status().value_or(0) & r1::kCurrentStateMask, 4u << 9);

  // HS_TIMING: the switch takes effect when its busy ends.
  h.wait_busy = false;
  Resp hs = h.cmd(6, 0x03B90100);
  EXPECT_TRUE(hs.busy);
  EXPECT_EQ(hs.busy_ticks, ticks_from_us(100));
  auto during = h.status();
  ASSERT_TRUE(during);
  EXPECT_EQ(*during & r1::kCurrentStateMask, 7u << 9);  // prg
  EXPECT_EQ(*during & r1::kReadyForData, 0u);
  EXPECT_EQ(h.card->ext_csd()[ext_csd::kHsTiming], 0u);
  h.clock.advance_to(h.card->busy_until());
  h.wait_busy = true;
  EXPECT_FALSE(h.card->dat0_busy());
  EXPECT_EQ(h.card->ext_csd()[ext_csd::kHsTiming], 1u);
  EXPECT_EQ(h.status().value_or(0) & (r1::kCurrentStateMask | r1::kSwitchError), 4u << 9);

  h.bus.clock_hz = 48'000'000;
  h.bus.high_speed = true;
  auto bt = h.bus_test(8, 8, [] {
    std::vector<std::uint8_t> p(512, 0);
    p[0] = p[1] = 0x5A;
    return p;
  }());
  ASSERT_TRUE(bt && bt->present);
  EXPECT_TRUE(bt->crc_ok);
  EXPECT_EQ(bt->data[0], 0xA5);
  EXPECT_EQ(bt->data[1], 0xA5);
  EXPECT_EQ(h.status().value_or(0) & r1::kCurrentStateMask, 4u << 9);

  h.cmd(6, 0x03B70200);  // BUS_WIDTH 8
  EXPECT_EQ(h.card->bus_width(), 8u);
  EXPECT_EQ(h.ext_csd()[ext_csd::kBusWidth], 0u);  // write-only: reads 0

  h.storage->write(Area::User, 16384, pattern(9).data());
  auto good = h.read(17, 16384, 1);
  ASSERT_EQ(good.size(), 1u);
  EXPECT_TRUE(good[0].present);
  EXPECT_TRUE(good[0].crc_ok);
  EXPECT_EQ(good[0].data, pattern(9));

  h.bus.width = 4;
  auto bad = h.read(17, 16384, 1);
  ASSERT_EQ(bad.size(), 1u);
  EXPECT_TRUE(bad[0].present);
  EXPECT_FALSE(bad[0].crc_ok);
  EXPECT_NE(bad[0].data, pattern(9));
  EXPECT_EQ(h.violations.list().size(), 0u);
}

// Bus testing runs at the host's width whatever BUS_WIDTH holds: the device returns, per
// DAT line, the first two bits it received, inverted, then zeros.
TEST(EmmcBringUp, BusTestAtEachWidthIgnoresBusWidth) {
  struct Case {
    std::uint8_t bus_width;  // EXT_CSD[183] before the test
    unsigned w19, w14;       // host width while sending CMD19's block, reading CMD14's
    std::vector<std::uint8_t> sent, back;  // first bytes
  };
  const Case cases[] = {
      {0, 8, 8, {0x5A, 0x5A}, {0xA5, 0xA5, 0x00}},
      {2, 8, 8, {0x55, 0xAA}, {0xAA, 0x55, 0x00}},
      {2, 4, 4, {0x5A}, {0xA5, 0x00}},
      {0, 4, 4, {0x5A}, {0xA5, 0x00}},
      {1, 1, 1, {0x80}, {0x40, 0x00}},
      {2, 1, 1, {0x5A}, {0x80, 0x00}},
      // The widths disagree between the two commands: the pattern does not come back.
      {0, 4, 8, {0x5A}, {0x0A, 0x05, 0x00}},
      {0, 8, 4, {0x5A, 0x5A}, {0x55, 0x00}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.w19) + "/" + std::to_string(c.w14) + " BUS_WIDTH " + std::to_string(c.bus_width));
    Host h;
    h.to_tran(1);
    h.switch_byte(ext_csd::kBusWidth, c.bus_width);
    std::vector<std::uint8_t> p(512, 0);
    std::copy(c.sent.begin(), c.sent.end(), p.begin());
    auto b = h.bus_test(c.w19, c.w14, p);
    ASSERT_TRUE(b && b->present);
    EXPECT_TRUE(b->crc_ok);
    ASSERT_EQ(b->data.size(), 512u);
    EXPECT_EQ(std::vector<std::uint8_t>(b->data.begin(), b->data.begin() + static_cast<long>(c.back.size())), c.back);
    EXPECT_EQ(h.card->state(), CardState::Tran);
    EXPECT_EQ(h.card->bus_width(), c.bus_width == 0 ? 1u : c.bus_width == 1 ? 4u : 8u);
  }
}

TEST(EmmcBringUp, IdentificationAboveFourHundredKilohertzIsRecorded) {
  Host h;
  h.cmd(0, 0);
  h.bus.clock_hz = 10'000'000;
  Resp r = h.cmd(1, 0x40FF8080);
  EXPECT_TRUE(r.present);  // the device still answers
  h.cmd(1, 0x40FF8080);
  EXPECT_EQ(h.violations.count_rule("400 kHz"), 1u);  // once per identification
  h.cmd(0, 0);
  h.cmd(1, 0x40FF8080);
  EXPECT_EQ(h.violations.count_rule("400 kHz"), 2u);
  // At 400 kHz nothing is recorded.
  Host ok;
  ok.identify();
  EXPECT_EQ(ok.violations.list().size(), 0u);
}

// Legacy timing allows 26 MHz, high-speed timing 52 MHz. Those are limits on the host: above
// them the device still answers and moves data, and the board records a violation once per
// clock. Only the clock-ceiling fault (by default at the timing's own limit) makes responses
// and data fail their CRC there.
TEST(EmmcBringUp, AboveTheTimingLimitIsAViolationAndFailsOnlyUnderClockCeiling) {
  struct Case {
    bool hs;
    std::uint64_t hz;
    bool over;
  };
  const Case cases[] = {{false, 26'000'000, false}, {false, 26'000'001, true}, {false, 48'000'000, true},
                        {true, 48'000'000, false},  {true, 52'000'000, false}, {true, 60'000'000, true}};
  for (const auto& c : cases) {
    for (const char* plan : {static_cast<const char*>(nullptr), "clock-ceiling count=always"}) {
      SCOPED_TRACE(std::to_string(c.hz) + (c.hs ? " HS" : " legacy") + (plan ? " ceiling" : ""));
      Host h(small_geometry(), {}, plan);
      h.to_tran(4);
      if (c.hs) h.switch_byte(ext_csd::kHsTiming, 1);
      h.storage->write(Area::User, 3, pattern(3).data());
      h.bus.clock_hz = c.hz;
      const bool fails = plan && c.over;
      EXPECT_EQ(h.cmd(13, 0x00010000).crc_ok, !fails);
      EXPECT_EQ(h.cmd(13, 0x00010000).crc_ok, !fails);
      auto b = h.read(17, 3 * 512, 1);
      ASSERT_EQ(b.size(), 1u);
      EXPECT_EQ(b[0].crc_ok, !fails);
      if (!fails) {
        EXPECT_EQ(b[0].data, pattern(3));
      }
      auto w = h.write(24, 4 * 512, {pattern(4)});
      ASSERT_EQ(w.size(), 1u);
      EXPECT_EQ(w[0].crc_status_ok, !fails);
      EXPECT_EQ(h.storage->written(Area::User, 4), !fails);
      // One record for the clock, however many commands run under it.
      EXPECT_EQ(h.violations.count_rule(c.hs ? "above 52 MHz in high-speed timing" : "above 26 MHz in legacy timing"),
                c.over ? 1u : 0u);
      // Two CMD13, CMD17 and its block, CMD24 and its block.
      EXPECT_EQ(h.plan.fired(1), fails ? 6 : 0);
    }
  }
  // A new clock above the limit is recorded again; back under it and over again too.
  Host h;
  h.to_tran(4);
  for (std::uint64_t hz : {48'000'000u, 48'000'000u, 40'000'000u, 20'000'000u, 40'000'000u}) {
    h.bus.clock_hz = hz;
    h.cmd(13, 0x00010000);
  }
  EXPECT_EQ(h.violations.count_rule("in legacy timing"), 3u);
}

}  // namespace
}  // namespace vboard::test
