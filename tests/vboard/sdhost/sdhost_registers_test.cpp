// SD host registers: the register map and byte lanes, command issue, the clock, present state,
// interrupt status and the three software resets (SD Host Controller Simplified Specification
// 2.00, section 2.2).
#include <gtest/gtest.h>

#include "sdhost_rig.h"

namespace vboard::testing {
namespace {

using namespace sdbit;

TEST(SdHostCrc7, MatchesKnownCommandFrames) {
  struct Case {
    std::array<std::uint8_t, 5> frame;
    std::uint8_t crc;
  };
  const Case cases[] = {
      {{0x40, 0x00, 0x00, 0x00, 0x00}, 0x4A},  // CMD0, arg 0: last byte 0x95
      {{0x51, 0x00, 0x00, 0x00, 0x00}, 0x2A},  // CMD17, arg 0: last byte 0x55
      {{0x48, 0x00, 0x00, 0x01, 0xAA}, 0x43},  // CMD8, arg 0x1AA: last byte 0x87
      {{0x11, 0x00, 0x00, 0x09, 0x00}, 0x33},  // R1 of CMD17 with status 0x900: last byte 0x67
  };
  for (const auto& c : cases) EXPECT_EQ(sd_crc7(c.frame.data(), 5), c.crc) << int{c.frame[0]};
}

TEST(SdHostMap, AcceptsDefinedRegistersAtTheirWidthsOnly) {
  Rig rig;
  struct Case {
    std::uint32_t off;
    unsigned size;
    bool ok;
  };
  const Case cases[] = {
      {0x00, 4, true},  {0x02, 2, true},  {0x03, 1, true},  {0x0C, 4, true},  {0x0E, 2, true},
      {0x0F, 1, true},  {0x2C, 4, true},  {0x2E, 2, true},  {0x3C, 4, true},  {0x54, 4, true},
      {0x70, 4, true},  {0x7C, 4, true},  {0xF8, 4, true},  {0xFC, 4, true},  {0xFE, 2, true},
      {0x01, 2, false}, {0x02, 4, false}, {0x00, 3, false}, {0x00, 8, false}, {0x50, 4, false},
      {0x5C, 4, false}, {0x60, 1, false}, {0x80, 4, false}, {0xF4, 4, false}, {0xFC, 8, false},
      {0x100, 1, false},
  };
  for (const auto& c : cases) EXPECT_EQ(rig.host->accepts(c.off, c.size), c.ok) << std::hex << c.off << "/" << c.size;
}

TEST(SdHostMap, ByteLanesMergeIntoEachRegister) {
  Rig rig;
  // 32-bit write at 0x28: Host, Power, Gap, Wakeup; reserved bits read 0.
  rig.w32(sdreg::Host, 0xFF'0E'0F'FFu);
  EXPECT_EQ(rig.r8(sdreg::Host), 0x1F);
  EXPECT_EQ(rig.r8(sdreg::Power), 0x0F);
  EXPECT_EQ(rig.r8(sdreg::Gap), 0x0E & 0x0F);
  EXPECT_EQ(rig.r8(sdreg::Wakeup), 0x07);
  // One byte of a 16-bit register leaves the other byte.
  rig.w16(sdreg::BlockSz, 0x7200);
  rig.w8(sdreg::BlockSz, 0x08);
  EXPECT_EQ(rig.r16(sdreg::BlockSz), 0x7208);
  rig.w8(sdreg::BlockSz + 1, 0x01);
  EXPECT_EQ(rig.r16(sdreg::BlockSz), 0x0108);
  // 16-bit halves of a 32-bit register.
  rig.w32(sdreg::Argument, 0x11223344);
  rig.w16(sdreg::Argument + 2, 0xAABB);
  EXPECT_EQ(rig.r32(sdreg::Argument), 0xAABB3344u);
  EXPECT_EQ(rig.r8(sdreg::Argument + 1), 0x33);
  // 32-bit write at 0x2C: ClkCtrl, Tmo and Reset in one access.
  rig.w32(sdreg::ClkCtrl, (std::uint32_t{SoftwareResetDat} << 24) | (0x0Au << 16) | 0x0405);
  EXPECT_EQ(rig.r16(sdreg::ClkCtrl), 0x0407);  // stable follows the enable
  EXPECT_EQ(rig.r8(sdreg::Tmo), 0x0A);
  EXPECT_EQ(rig.r8(sdreg::Reset), 0);  // the reset finished within the write
  EXPECT_EQ(rig.r32(sdreg::ClkCtrl), 0x000A0407u);
  // Only the divider byte.
  rig.w8(sdreg::ClkCtrl + 1, 0x00);
  rig.w8(sdreg::ClkCtrl + 1, 0x02);
  EXPECT_EQ(rig.r16(sdreg::ClkCtrl), 0x0207);
  // Read-only registers ignore writes.
  rig.w32(sdreg::Capability, 0);
  EXPECT_EQ(rig.r32(sdreg::Capability), kSdHostDefaultCapabilities);
  // Every write is on record as it was made.
  EXPECT_EQ(rig.host->writes_to(sdreg::BlockSz), (std::vector<std::uint32_t>{0x7200, 0x08}));
  EXPECT_EQ(rig.host->writes().back().offset, sdreg::Capability);
  EXPECT_EQ(rig.host->writes().back().size, 4u);
}

TEST(SdHostIdentity, ReportsAVersion200ControllerWithSdmaHighSpeedAnd33V) {
  Rig rig;
  std::uint32_t caps = rig.r32(sdreg::Capability);
  EXPECT_EQ(caps & 0x3F, 24u);               // time-out clock 24
  EXPECT_TRUE(caps & (1u << 7));            // in MHz
  EXPECT_EQ((caps >> 8) & 0x3F, 48u);       // base clock 48 MHz
  EXPECT_TRUE(caps & (1u << 21));           // high speed
  EXPECT_TRUE(caps & (1u << 22));           // SDMA
  EXPECT_FALSE(caps & (1u << 19));          // no ADMA
  EXPECT_EQ((caps >> 24) & 7, 1u);          // 3.3 V only
  EXPECT_EQ((rig.r32(sdreg::SlotIntVer) >> 16) & 0xFF, 1u);  // host controller version 2.00
}

TEST(SdHostIssue, OnlyAWriteCoveringByte0FIssues) {
  Rig rig;
  rig.power_up();
  rig.w32(sdreg::Argument, 0x00010000);
  rig.w8(sdreg::Cmd, kR1);  // low byte alone: no command
  rig.clock.advance(10'000);
  EXPECT_TRUE(rig.card.log.empty());
  rig.w8(sdreg::Cmd + 1, 13);  // high byte: issues with the stored low byte
  ASSERT_TRUE(rig.wait_nis(CmdDone));
  ASSERT_EQ(rig.card.log.size(), 1u);
  EXPECT_EQ(rig.card.log[0].index, 13);
  EXPECT_EQ(rig.card.log[0].arg, 0x00010000u);
  EXPECT_EQ(rig.eis(), 0);
  rig.ack_all();
  // A 32-bit write at 0x0C sets the transfer mode, then issues.
  rig.w32(sdreg::DmaAddr, 0x1000);
  rig.w16(sdreg::BlockSz, 512);
  rig.w32(sdreg::XfrMode, (std::uint32_t{(17u << 8) | kR1 | DataPresentSel} << 16) | DmaEnable | DataXfrDirSel);
  ASSERT_TRUE(rig.wait_nis(CmdDone | XfrDone));
  ASSERT_EQ(rig.card.log.size(), 2u);
  EXPECT_EQ(rig.card.log[1].index, 17);
  EXPECT_TRUE(rig.violations.list().empty());
}

TEST(SdHostIssue, TransferModeActsOnlyWithDataPresentSel) {
  Rig rig;
  rig.power_up();
  rig.w16(sdreg::BlockSz, 512);
  rig.w16(sdreg::BlockCnt, 4);
  rig.w16(sdreg::XfrMode, DmaEnable | BlockCntEnable | MultiBlockSel | ACmd12Enable | DataXfrDirSel);
  rig.send(13, 0x00010000, kR1);
  EXPECT_FALSE(rig.r32(sdreg::State) & CmdInhibitDat);
  ASSERT_TRUE(rig.wait_nis(CmdDone));
  rig.clock.advance(kTicksPerSecond);
  EXPECT_EQ(rig.nis(), CmdDone);
  EXPECT_EQ(rig.card.log.size(), 1u);  // no data, no CMD12
  EXPECT_TRUE(rig.card.read_starts.empty());
  EXPECT_EQ(rig.r16(sdreg::BlockCnt), 4);
}

TEST(SdHostIssue, InhibitedWritesAreIgnoredAndRecorded) {
  Rig rig;
  rig.power_up();
  rig.card.r1b_busy = 200'000;
  rig.send(7, 0x00010000, kR1b);  // CMD line busy until the response, DAT until busy ends
  rig.send(13, 0x00010000, kR1);  // CMD inhibited: ignored
  EXPECT_EQ(rig.card.log.size(), 1u);
  EXPECT_EQ(rig.violations.count_rule("Command Inhibit (CMD)"), 1u);
  ASSERT_TRUE(rig.wait_nis(CmdDone));
  ASSERT_TRUE(rig.r32(sdreg::State) & CmdInhibitDat);
  // DAT inhibited: a busy or data command is refused, the transfer mode is kept...
  rig.w16(sdreg::XfrMode, DmaEnable | DataXfrDirSel);
  EXPECT_EQ(rig.r16(sdreg::XfrMode), 0);
  rig.send(6, 0x03B90100, kR1b);
  EXPECT_EQ(rig.card.log.size(), 1u);
  EXPECT_EQ(rig.violations.count_rule("Command Inhibit (DAT)"), 2u);
  // ...but a command on the CMD line alone goes out.
  rig.send(13, 0x00010000, kR1);
  EXPECT_EQ(rig.card.log.size(), 2u);
  ASSERT_TRUE(rig.wait_nis(XfrDone));
  EXPECT_FALSE(rig.r32(sdreg::State) & (CmdInhibitCmd | CmdInhibitDat));
}

// Only a command that expects a response can time out: one without a response is complete
// (CmdDone) once its 48 bits have gone out, whether or not a card listens. With the SD clock
// stopped nothing goes out at all: a recorded violation and a time-out either way.
TEST(SdHostIssue, NoClockOrNoCardTimesOutOnlyCommandsWithAResponse) {
  struct Case {
    const char* what;
    bool card;
    bool clock_on;
    bool strict_power;  // require_bus_power, BusPower left off
    std::uint8_t index;
    std::uint16_t flags;
    bool done;
    const char* violation;
  };
  const Case cases[] = {
      {"card clock gated", true, false, false, 13, kR1, false, "SD clock stopped"},
      {"card clock gated, no response", true, false, false, 0, 0, false, "SD clock stopped"},
      {"no card", false, true, false, 13, kR1, false, nullptr},
      {"no card, R1b", false, true, false, 7, kR1b, false, nullptr},
      {"no card, no response", false, true, false, 0, 0, true, nullptr},
      {"card without bus power", true, true, true, 13, kR1, false, "BusPower off"},
      {"card without bus power, no response", true, true, true, 0, 0, true, "BusPower off"},
      {"card, no response", true, true, false, 0, 0, true, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SdHostOptions o;
    o.require_bus_power = c.strict_power;
    Rig rig(o, c.card);
    rig.power_up();
    if (!c.clock_on) rig.w16(sdreg::ClkCtrl, InternalClkEn);
    rig.send(c.index, 0x00010000, c.flags);
    const Ticks sent = rig.clock.now() + clocks_at(48, 48'000'000);
    if (c.done) {
      rig.clock.advance_to(sent - 1);
      EXPECT_EQ(rig.nis() & CmdDone, 0);
      EXPECT_TRUE(rig.host->read(sdreg::State, 4) & CmdInhibitCmd);
      rig.clock.advance_to(sent);
      EXPECT_EQ(rig.nis() & CmdDone, CmdDone);
      rig.clock.advance(kTicksPerSecond);
      EXPECT_EQ(rig.eis(), 0);
    } else {
      ASSERT_TRUE(rig.wait_any_error());
      EXPECT_EQ(rig.eis(), CmdTimeoutErr);
      EXPECT_EQ(rig.nis() & CmdDone, 0);
    }
    EXPECT_EQ(rig.card.log.size(), c.card && c.clock_on && !c.strict_power ? 1u : 0u);
    EXPECT_EQ(rig.violations.list().size(), c.violation ? 1u : 0u);
    if (c.violation) {
      EXPECT_EQ(rig.violations.count_rule(c.violation), 1u);
    }
    EXPECT_FALSE(rig.r32(sdreg::State) & (CmdInhibitCmd | CmdInhibitDat));
  }
}

// A card that stays silent: CmdTimeoutErr 64 card clocks after the command's 48 bits, not before.
TEST(SdHostIssue, CmdTimeoutComes64ClocksAfterTheCommand) {
  for (std::uint8_t div : {0x00, 0x01, 0x40}) {
    SCOPED_TRACE(div);
    Rig rig;
    rig.power_up(div);
    rig.card.silent.insert(13);
    const std::uint64_t hz = 48'000'000 / (div ? 2 * div : 1);
    rig.send(13, 0x00010000, kR1);
    const Ticks due = rig.clock.now() + clocks_at(48 + 64, hz);
    rig.clock.advance_to(due - 1);
    EXPECT_EQ(rig.eis(), 0);
    EXPECT_TRUE(rig.host->read(sdreg::State, 4) & CmdInhibitCmd);
    rig.clock.advance_to(due);
    EXPECT_EQ(rig.eis(), CmdTimeoutErr);
    EXPECT_EQ(rig.nis() & CmdDone, 0);
    EXPECT_FALSE(rig.host->read(sdreg::State, 4) & CmdInhibitCmd);
  }
}

TEST(SdHostClock, CardClockIsBaseOverTwiceTheDivider) {
  struct Case {
    std::uint8_t sel;
    std::uint64_t hz;
    bool violation;
  };
  const Case cases[] = {
      {0x00, 48'000'000, false}, {0x01, 24'000'000, false}, {0x02, 12'000'000, false},
      {0x40, 375'000, false},    {0x80, 187'500, false},    {0x03, 8'000'000, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(int{c.sel});
    Rig rig;
    rig.power_up(c.sel);
    EXPECT_EQ(rig.host->bus().clock_hz, c.hz);
    rig.send(13, 0, kR1);
    ASSERT_TRUE(rig.wait_nis(CmdDone));
    EXPECT_EQ(rig.card.log.at(0).bus.clock_hz, c.hz);
    EXPECT_EQ(rig.violations.count_rule("more than one bit") > 0, c.violation);
  }
  // The base clock comes from outside; a stopped internal clock stops the card clock.
  std::uint64_t base = 30'000'000;
  SdHostOptions o;
  o.base_clock_hz = [&] { return base; };
  Rig rig(o);
  rig.power_up(0x01);
  EXPECT_EQ(rig.host->bus().clock_hz, 15'000'000u);
  base = 20'000'000;
  EXPECT_EQ(rig.host->bus().clock_hz, 10'000'000u);
  rig.w16(sdreg::ClkCtrl, 0x0100 | SDClkEnable);
  EXPECT_EQ(rig.host->bus().clock_hz, 0u);
  EXPECT_EQ(rig.r16(sdreg::ClkCtrl) & InternalClkStable, 0);
}

TEST(SdHostClock, DividerChangeWhileRunningKeepsTheOldFrequencyUntilStopped) {
  Rig rig;
  rig.power_up(0x01);
  rig.w16(sdreg::ClkCtrl, 0x8000 | InternalClkEn | SDClkEnable);
  EXPECT_EQ(rig.violations.count_rule("changed while SDClkEnable"), 1u);
  EXPECT_EQ(rig.host->bus().clock_hz, 24'000'000u);
  rig.w16(sdreg::ClkCtrl, 0x8000 | InternalClkEn);
  rig.w16(sdreg::ClkCtrl, 0x8000 | InternalClkEn | SDClkEnable);
  EXPECT_EQ(rig.host->bus().clock_hz, 187'500u);
  EXPECT_EQ(rig.violations.list().size(), 1u);
}

TEST(SdHostBus, WidthFromHostBits3And1AndSpeedRules) {
  struct Case {
    std::uint8_t host;
    std::uint8_t sel;
    unsigned width;
    bool hs_violation;
  };
  const Case cases[] = {
      {0, 0x01, 1, false},
      {BitMode4, 0x01, 4, false},
      {BitMode8, 0x01, 8, false},
      {BitMode8 | BitMode4, 0x01, 8, false},
      {BitMode8 | HiSpeedEnable, 0x00, 8, false},  // 48 MHz in high speed
      {BitMode8, 0x00, 8, true},                   // 48 MHz without it
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(int{c.host});
    Rig rig;
    rig.power_up(c.sel, c.host);
    rig.send(13, 0, kR1);
    ASSERT_TRUE(rig.wait_nis(CmdDone));
    EXPECT_EQ(rig.card.log.at(0).bus.width, c.width);
    EXPECT_EQ(rig.card.log.at(0).bus.high_speed, (c.host & HiSpeedEnable) != 0);
    EXPECT_EQ(rig.violations.count_rule("HiSpeedEnable 0"), c.hs_violation ? 1u : 0u);
    // Recorded once while it lasts, again when it starts anew.
    rig.ack_all();
    rig.send(13, 0, kR1);
    ASSERT_TRUE(rig.wait_nis(CmdDone));
    EXPECT_EQ(rig.violations.count_rule("HiSpeedEnable 0"), c.hs_violation ? 1u : 0u);
    rig.w8(sdreg::Host, c.host | HiSpeedEnable);
    rig.ack_all();
    rig.send(13, 0, kR1);
    ASSERT_TRUE(rig.wait_nis(CmdDone));
    rig.w8(sdreg::Host, c.host);
    rig.ack_all();
    rig.send(13, 0, kR1);
    ASSERT_TRUE(rig.wait_nis(CmdDone));
    EXPECT_EQ(rig.violations.count_rule("HiSpeedEnable 0"), c.hs_violation ? 2u : 0u);
  }
}

TEST(SdHostPower, BusPowerNeedsASupportedVoltage) {
  struct Case {
    std::uint8_t power;
    bool violation;
  };
  const Case cases[] = {{0x0F, false}, {0x01, true}, {0x0D, true}, {0x0B, true}, {0x0E, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(int{c.power});
    Rig rig;
    rig.w8(sdreg::Power, c.power);
    EXPECT_EQ(rig.r8(sdreg::Power), c.power);
    EXPECT_EQ(rig.violations.count_rule("BusPower"), c.violation ? 1u : 0u);
  }
  // Without a card, bus power cannot be switched on.
  Rig empty({}, false);
  empty.w8(sdreg::Power, 0x0F);
  EXPECT_EQ(empty.r8(sdreg::Power), 0x0E);
  // With the strict option the card has power only through BusPower.
  SdHostOptions strict;
  strict.require_bus_power = true;
  Rig rig(strict);
  rig.power_up();
  rig.send(13, 0, kR1);
  ASSERT_TRUE(rig.wait_any_error());
  EXPECT_EQ(rig.eis(), CmdTimeoutErr);
  EXPECT_TRUE(rig.card.log.empty());
  rig.ack_all();
  rig.w8(sdreg::Power, 0x0F);
  rig.send(13, 0, kR1);
  EXPECT_TRUE(rig.wait_nis(CmdDone));
  EXPECT_EQ(rig.card.log.size(), 1u);
}

TEST(SdHostPresentState, CardDetectAndLineLevels) {
  Rig rig;
  std::uint32_t s = rig.r32(sdreg::State);
  EXPECT_EQ(s & (CardInserted | CardStateStable | CDPinLv), CardInserted | CardStateStable | CDPinLv);
  EXPECT_EQ(s & DatLineLvLo4, DatLineLvLo4);
  EXPECT_TRUE(s & CmdLineLv);
  Rig empty({}, false);
  s = empty.r32(sdreg::State);
  EXPECT_EQ(s & (CardInserted | CardStateStable | CDPinLv), CardStateStable);
  // Removal and insertion latch bits 7 and 6 when enabled; a removal drops bus power.
  rig.w16(sdreg::NorIntStaEn, CardInsertion | CardRemoval);
  rig.w8(sdreg::Power, 0x0F);  // 3.3 V, on
  EXPECT_EQ(rig.r8(sdreg::Power), 0x0F);
  rig.card.present = false;
  EXPECT_EQ(rig.r16(sdreg::NorIntSta), CardRemoval);
  EXPECT_FALSE(rig.r32(sdreg::State) & CDPinLv);
  EXPECT_EQ(rig.r8(sdreg::Power), 0x0E);  // the voltage stays selected
  rig.w16(sdreg::NorIntSta, CardRemoval);
  rig.card.present = true;
  EXPECT_EQ(rig.r16(sdreg::NorIntSta), CardInsertion);
}

TEST(SdHostStatus, WriteOneClearsOnlyThoseBitsAndBit15FollowsTheErrors) {
  Rig rig;
  rig.power_up();
  rig.card.corrupt[13] = FakeCard::Crc;
  rig.send(13, 0, kR1);  // CmdDone + CmdCrcErr
  ASSERT_TRUE(rig.wait_nis(CmdDone));
  rig.w16(sdreg::NorIntStaEn, 0x01FF);
  rig.send(12, 0, kR1b);  // CmdDone, then XfrDone after busy
  ASSERT_TRUE(rig.run_until([&] { return rig.nis() & XfrDone; }));
  EXPECT_EQ(rig.r16(sdreg::NorIntSta), CmdDone | XfrDone | ErrInterrupt);
  EXPECT_EQ(rig.r16(sdreg::ErrIntSta), CmdCrcErr);
  // Writing 1 to ErrInterrupt does nothing; writing 0s clears nothing.
  rig.w16(sdreg::NorIntSta, ErrInterrupt);
  rig.w16(sdreg::ErrIntSta, 0);
  EXPECT_EQ(rig.r16(sdreg::NorIntSta), CmdDone | XfrDone | ErrInterrupt);
  rig.w16(sdreg::NorIntSta, XfrDone);
  EXPECT_EQ(rig.r16(sdreg::NorIntSta), CmdDone | ErrInterrupt);
  rig.w8(sdreg::NorIntSta + 1, 0xFF);  // the high byte alone clears nothing of the low byte
  EXPECT_EQ(rig.r16(sdreg::NorIntSta), CmdDone | ErrInterrupt);
  rig.w8(sdreg::ErrIntSta + 1, 0xFF);  // nor does the error register's high byte
  EXPECT_EQ(rig.r16(sdreg::ErrIntSta), CmdCrcErr);
  rig.w16(sdreg::ErrIntSta, CmdCrcErr);
  EXPECT_EQ(rig.r16(sdreg::NorIntSta), CmdDone);  // bit 15 recomputed
  // A 32-bit write clears in both registers at once.
  rig.card.corrupt[13] = FakeCard::Index;
  rig.send(13, 0, kR1);
  ASSERT_TRUE(rig.wait_any_error());
  rig.w32(sdreg::NorIntSta, (std::uint32_t{CmdIndexErr} << 16) | CmdDone);
  EXPECT_EQ(rig.r32(sdreg::NorIntSta), 0u);
}

TEST(SdHostStatus, DisabledBitsNeverLatch) {
  struct Case {
    std::uint16_t nis_en, eis_en;
    std::uint16_t nis, eis;
  };
  const Case cases[] = {
      {0x01FF, 0x03FF, CmdDone, CmdEndBitErr},
      {0x01FE, 0x03FF, 0, CmdEndBitErr},
      {0x01FF, 0x03FB, CmdDone, 0},
      {0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.nis_en);
    Rig rig;
    rig.power_up();
    rig.w16(sdreg::NorIntStaEn, c.nis_en);
    rig.w16(sdreg::ErrIntStaEn, c.eis_en);
    rig.card.corrupt[13] = FakeCard::EndBit;
    rig.send(13, 0, kR1);
    rig.clock.advance(100'000);
    // Enabling afterwards does not bring the lost event back.
    rig.w16(sdreg::NorIntStaEn, 0x01FF);
    rig.w16(sdreg::ErrIntStaEn, 0x03FF);
    EXPECT_EQ(rig.r16(sdreg::NorIntSta), c.nis | (c.eis ? ErrInterrupt : 0));
    EXPECT_EQ(rig.r16(sdreg::ErrIntSta), c.eis);
  }
}

// Each software reset clears exactly its set of state; the card is never touched.
TEST(SdHostReset, EachResetClearsExactlyItsSet) {
  struct Case {
    std::uint8_t bits;
    bool clears_cmd;  // CmdInhibitCmd, CmdDone
    bool clears_dat;  // CmdInhibitDat, transfer, XfrDone, DmaInterrupt
    bool clears_all;  // every register
  };
  const Case cases[] = {
      {SoftwareResetCmd, true, false, false},
      {SoftwareResetDat, false, true, false},
      {SoftwareResetCmd | SoftwareResetDat, true, true, false},
      {SoftwareResetAll, true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(int{c.bits});
    SdHostOptions o;
    o.rd_latency_ctrl = 0x3333;
    o.boot_ctrl = 0x200;
    Rig rig(o);
    rig.power_up(0x02);
    rig.w8(sdreg::Power, 0x0F);
    rig.w32(sdreg::RdLatencyCtrl, 0x1111);
    rig.w32(sdreg::BootCtrl, 0x10);
    rig.w32(sdreg::Acmd12Status, DdrMode);
    // A two-block read paused at a boundary, holding DAT inhibited with DmaInterrupt; then a
    // CMD3 answered with a bad CRC (CmdDone and an error); then a CMD13 still on the way.
    rig.card.media.assign(2 * 512, 0x5A);
    rig.w32(sdreg::DmaAddr, 4096 - 256);
    rig.w16(sdreg::BlockSz, 512);
    rig.w16(sdreg::BlockCnt, 2);
    rig.w16(sdreg::XfrMode, DmaEnable | DataXfrDirSel | BlockCntEnable | MultiBlockSel);
    rig.send(18, 0, kR1 | DataPresentSel);
    ASSERT_TRUE(rig.wait_nis(CmdDone | DmaInterrupt));
    rig.card.corrupt[3] = FakeCard::Crc;
    rig.send(3, 0x00010000, kR1);
    ASSERT_TRUE(rig.wait_any_error());
    const std::size_t cmds = rig.card.log.size();
    rig.send(13, 0x00010000, kR1);  // leaves CmdInhibitCmd set for now
    ASSERT_TRUE(rig.r32(sdreg::State) & CmdInhibitCmd);

    rig.w8(sdreg::Reset, c.bits);
    EXPECT_EQ(rig.r8(sdreg::Reset), 0);
    const std::uint32_t st = rig.r32(sdreg::State);
    const std::uint16_t nis = rig.r16(sdreg::NorIntSta);
    EXPECT_EQ((st & CmdInhibitCmd) == 0, c.clears_cmd);
    EXPECT_EQ((nis & CmdDone) == 0, c.clears_cmd);
    EXPECT_EQ((st & CmdInhibitDat) == 0, c.clears_dat);
    EXPECT_EQ((st & (DatLineAct | ReadXfrAct)) == 0, c.clears_dat);
    EXPECT_EQ((nis & DmaInterrupt) == 0, c.clears_dat);
    EXPECT_EQ(rig.r16(sdreg::ErrIntSta) == 0, c.clears_all);
    EXPECT_EQ(rig.r16(sdreg::ClkCtrl) == 0, c.clears_all);
    EXPECT_EQ(rig.r8(sdreg::Power) == 0, c.clears_all);
    EXPECT_EQ(rig.r16(sdreg::NorIntStaEn) == 0, c.clears_all);
    EXPECT_EQ(rig.r32(sdreg::Acmd12Status) == 0, c.clears_all);
    EXPECT_EQ(rig.r32(sdreg::RdLatencyCtrl), c.clears_all ? 0x3333u : 0x1111u);
    EXPECT_EQ(rig.r32(sdreg::BootCtrl), c.clears_all ? 0x200u : 0x10u);
    EXPECT_EQ(rig.r16(sdreg::BlockCnt) == 0, c.clears_all);
    // Aborted work never comes back: no response of the pending CMD13 (when the CMD side
    // was reset), no further block, and the card sees nothing from the reset.
    rig.clock.advance(kTicksPerSecond);
    EXPECT_EQ(rig.card.log.size(), cmds + 1);
    if (c.clears_cmd) {
      EXPECT_EQ(rig.r16(sdreg::NorIntSta) & CmdDone, 0);
    }
    // A transfer that survived its reset resumes at the boundary; an aborted one does not.
    rig.w32(sdreg::DmaAddr, 4096);
    rig.clock.advance(kTicksPerSecond);
    EXPECT_EQ(rig.card.read_ready.size(), c.clears_dat ? 1u : 2u);
    EXPECT_EQ((rig.r16(sdreg::NorIntSta) & XfrDone) != 0, !c.clears_dat && !c.clears_all);
    EXPECT_TRUE(rig.halts.empty());
  }
}

}  // namespace
}  // namespace vboard::testing
