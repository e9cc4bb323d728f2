// Command and transfer completion (SD Host Controller Simplified Specification 2.00, 2.2.7,
// 2.2.17, 2.2.18, 2.2.23): the Response registers without the CRC, the response checks, busy
// on DAT0, Auto-CMD12 with its own response register and status, and the data errors.
#include <gtest/gtest.h>

#include "sdhost_rig.h"

namespace vboard::testing {
namespace {

using namespace sdbit;

// Drives the host controller model against a scripted fake card and checks how commands and data
// transfers end. Each test powers up a Rig, tells the card how to answer or misbehave, issues a
// command through the registers and moves the virtual clock until a status bit appears. The
// outcome is then read from the normal and error interrupt status, the State register, the card's
// log and guest RAM. Status bits stay set until acknowledged, so tests that issue several commands
// call ack_all between them.
std::array<std::uint32_t, 4> responses(Rig& rig) {
  return {rig.host->read(0x10, 4), rig.host->read(0x14, 4), rig.host->read(0x18, 4), rig.host->read(0x1C, 4)};
}

TEST(SdHostResponse, RegistersHoldTheResponseWithoutItsCrc) {
  Rig rig;
  rig.power_up();
  std::array<std::uint8_t, 15> cid{};
  for (int i = 0; i < 15; ++i) cid[i] = static_cast<std::uint8_t>(0x10 + i);  // bits 127:8
  rig.card.r2 = cid;
  rig.send(2, 0, kR2);
  ASSERT_TRUE(rig.wait_nis(CmdDone));
  // Bits 127:8 in register bits 119:0: byte 0x10 holds bits 15:8 (the last byte before the CRC).
  const auto r = responses(rig);
  EXPECT_EQ(r[0], 0x1B1C1D1Eu);
  EXPECT_EQ(r[1], 0x1718191Au);
  EXPECT_EQ(r[2], 0x13141516u);
  // An R2 response gives 120 bits, 15 bytes, so the top byte of the last register has nothing to
  // hold and reads zero.
  EXPECT_EQ(r[3], 0x00101112u);
  rig.ack_all();
  // A 48-bit response fills 0x10 with bits 39:8 and leaves 0x14-0x1C.
  rig.card.status = 0x00000900;
  rig.send(13, 0x00010000, kR1);
  ASSERT_TRUE(rig.wait_nis(CmdDone));
  // Only the first word changes; the other three still hold what CMD2 left there.
  EXPECT_EQ(responses(rig), (std::array<std::uint32_t, 4>{0x900, 0x1718191A, 0x13141516, 0x00101112}));
  EXPECT_EQ(rig.eis(), 0);
}

TEST(SdHostResponse, ChecksFailAsTheFlagsAsk) {
  struct Case {
    const char* what;
    std::uint8_t index;
    std::uint16_t flags;
    FakeCard::Corrupt corrupt;
    bool silent;
    std::uint16_t eis;
    bool cmd_done;
  };
  // The CRC and index checks apply only when the command's flags ask for them, but a wrong end bit
  // is reported even with Rsp48 alone. An R3 response carries no real index or CRC, so checking it
  // as R1 raises both errors. A faulty response still sets CmdDone, because it did arrive; only
  // silence leaves it clear.
  const Case cases[] = {
      {"R1 clean", 13, kR1, FakeCard::None, false, 0, true},
      {"R3 without checks", 1, kR3, FakeCard::None, false, 0, true},
      {"R3 checked as R1", 1, kR1, FakeCard::None, false, CmdCrcErr | CmdIndexErr, true},
      {"bad CRC checked", 13, kR1, FakeCard::Crc, false, CmdCrcErr, true},
      {"bad CRC unchecked", 13, Rsp48 | CmdIndexCheck, FakeCard::Crc, false, 0, true},
      {"bad index checked", 13, kR1, FakeCard::Index, false, CmdIndexErr, true},
      {"bad index unchecked", 13, Rsp48 | CmdCrcCheck, FakeCard::Index, false, 0, true},
      {"end bit", 13, Rsp48, FakeCard::EndBit, false, CmdEndBitErr, true},
      {"R2 bad CRC", 9, kR2, FakeCard::Crc, false, CmdCrcErr, true},
      {"silence", 13, kR1, FakeCard::None, true, CmdTimeoutErr, false},
      {"CMD0 without response", 0, 0, FakeCard::None, false, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Rig rig;
    rig.power_up();
    if (c.corrupt != FakeCard::None) rig.card.corrupt[c.index] = c.corrupt;
    if (c.silent) rig.card.silent.insert(c.index);
    rig.send(c.index, 0, c.flags);
    // A fixed wait is used instead of waiting for CmdDone, which the silent case never sets.
    rig.clock.advance(kTicksPerSecond / 100);
    EXPECT_EQ(rig.eis(), c.eis);
    EXPECT_EQ((rig.nis() & CmdDone) != 0, c.cmd_done);
    EXPECT_EQ(rig.nis() & XfrDone, 0);
    EXPECT_FALSE(rig.r32(sdreg::State) & (CmdInhibitCmd | CmdInhibitDat));
  }
}

TEST(SdHostBusy, XfrDoneWhenDat0IsReleased) {
  Rig rig;
  rig.power_up();
  rig.card.r1b_busy = 50'000;
  rig.send(6, 0x03B90100, kR1b);
  ASSERT_TRUE(rig.wait_nis(CmdDone));
  const Ticks release = rig.card.busy_end();
  // Checking one tick before the release and then the release itself pins XfrDone to the exact
  // tick, so completing early or late both fail.
  rig.clock.advance_to(release - 1);
  EXPECT_EQ(rig.nis() & XfrDone, 0);
  const std::uint32_t st = rig.host->read(sdreg::State, 4);
  EXPECT_EQ(st & (CmdInhibitDat | DatLineAct), CmdInhibitDat | DatLineAct);
  EXPECT_EQ(st & Dat0Lv, 0u);  // DAT0 low while busy
  rig.clock.advance_to(release);
  EXPECT_TRUE(rig.nis() & XfrDone);
  EXPECT_TRUE(rig.host->read(sdreg::State, 4) & Dat0Lv);
  EXPECT_FALSE(rig.host->read(sdreg::State, 4) & CmdInhibitDat);
  // Busy beyond the data time-out: DataTimeout when it runs out, and no XfrDone.
  rig.ack_all();
  rig.w8(sdreg::Tmo, 0);  // 2^13 ticks
  rig.card.r1b_busy = 100'000;
  rig.send(7, 0x00010000, kR1b);
  ASSERT_TRUE(rig.wait_nis(CmdDone));
  // The time-out counts from the end of the response, not from the command: 48 command bits, a gap
  // of 2 and 48 response bits, 98 clocks at 48 MHz. With Tmo at 0 the error is due 8192 ticks
  // later, well before the 100,000 ticks of busy are over.
  const Ticks since = rig.card.log.back().at + clocks_at(48 + 2 + 48, 48'000'000);
  rig.clock.advance_to(since + 8192 - 1);
  EXPECT_EQ(rig.eis(), 0);
  rig.clock.advance_to(since + 8192);
  EXPECT_EQ(rig.eis(), DataTimeoutErr);
  rig.clock.advance(kTicksPerSecond);
  EXPECT_EQ(rig.nis() & XfrDone, 0);
}

TEST(SdHostAutoCmd12, ResponseAt0x1CAndXfrDoneAfterItsBusy) {
  for (bool read : {true, false}) {
    SCOPED_TRACE(read ? "read" : "write");
    Rig rig;
    rig.power_up();
    std::array<std::uint8_t, 15> csd{};
    // The R2 response fills all four registers with a known pattern first, so the final check can
    // show which of them the transfer and its CMD12 overwrite.
    csd.fill(0x77);
    rig.card.r2 = csd;
    rig.send(9, 0x00010000, kR2);
    ASSERT_TRUE(rig.wait_nis(CmdDone));
    rig.ack_all();
    // This differs from the 0x900 of the read or write command's own response, so the two cannot
    // be mistaken for each other.
    rig.card.status_for[12] = 0x00000E00;
    rig.card.r1b_busy = 30'000;
    rig.start_sdma(read, 3);
    ASSERT_TRUE(rig.run_until([&] { return !rig.card.log.empty() && rig.card.log.back().index == 12; }));
    EXPECT_EQ(rig.card.log.back().arg, 0u);
    EXPECT_EQ(rig.card.log.size(), 3u);  // CMD9, the transfer, CMD12
    // CMD12 goes out only once every block has moved.
    EXPECT_EQ(read ? rig.card.read_ready.size() : rig.card.written.size(), 3u);
    ASSERT_TRUE(rig.run_until([&] { return rig.host->read(0x1C, 4) == 0x00000E00; }));
    const Ticks release = rig.card.busy_end();
    rig.clock.advance_to(release - 1);
    EXPECT_EQ(rig.nis() & XfrDone, 0);
    rig.clock.advance_to(release);
    EXPECT_EQ(rig.nis(), CmdDone | XfrDone);
    EXPECT_EQ(rig.eis(), 0);
    EXPECT_EQ(rig.host->read(sdreg::Acmd12Status, 4) & 0xFF, 0u);
    // The transfer command's response is at 0x10 and CMD12's at 0x1C, while 0x14 and 0x18 keep the
    // earlier pattern. Software can therefore still read the first response after the automatic
    // stop.
    EXPECT_EQ(responses(rig), (std::array<std::uint32_t, 4>{0x900, 0x77777777, 0x77777777, 0x00000E00}));
  }
}

TEST(SdHostAutoCmd12, FailuresSetBit8AndTheirAcmd12StatusBit) {
  struct Case {
    const char* what;
    bool silent;
    FakeCard::Corrupt corrupt;
    std::uint32_t acmd12;
    bool xfr_done;
  };
  // A CMD12 response that arrives damaged still lets the transfer finish with XfrDone beside the
  // error; without a response there is no XfrDone.
  const Case cases[] = {
      {"silence", true, FakeCard::None, ACmd12TimeoutErr, false},
      {"CRC", false, FakeCard::Crc, ACmd12CrcErr, true},
      {"index", false, FakeCard::Index, ACmd12IndexErr, true},
      {"end bit", false, FakeCard::EndBit, ACmd12EndBitErr, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Rig rig;
    rig.power_up();
    if (c.silent) rig.card.silent.insert(12);
    if (c.corrupt != FakeCard::None) rig.card.corrupt[12] = c.corrupt;
    rig.start_sdma(true, 2);
    ASSERT_TRUE(rig.wait_any_error());
    rig.clock.advance(kTicksPerSecond);
    // The error status holds only the summary bit for Auto-CMD12; the cause has to be read from
    // its own status register.
    EXPECT_EQ(rig.eis(), AutoCmd12Err);
    EXPECT_EQ(rig.host->read(sdreg::Acmd12Status, 4) & 0xFF, c.acmd12);
    EXPECT_EQ((rig.nis() & XfrDone) != 0, c.xfr_done);
    EXPECT_EQ(rig.r16(sdreg::NorIntSta) & ErrInterrupt, ErrInterrupt);
  }
}

TEST(SdHostAutoCmd12, NotSentAfterADataError) {
  Rig rig;
  rig.power_up();
  // Block numbers count from 0, so the second of the three blocks is the damaged one.
  rig.card.bad_read_crc.insert(1);
  rig.start_sdma(true, 3);
  ASSERT_TRUE(rig.wait_any_error());
  rig.clock.advance(kTicksPerSecond);
  EXPECT_EQ(rig.eis(), DataCrcErr | AutoCmd12Err);
  EXPECT_EQ(rig.host->read(sdreg::Acmd12Status, 4) & 0xFF, ACmd12NotExe);
  // CMD18 is still the last command the card saw, so the stop was never sent and ACmd12NotExe says
  // so.
  EXPECT_EQ(rig.card.log.back().index, 18);
  EXPECT_EQ(rig.nis() & XfrDone, 0);
  // The block with the bad CRC must not reach memory: its place, 0x8200 to 0x83FF, is still zero.
  EXPECT_TRUE(std::all_of(rig.ram.bytes.begin() + 0x8000 + 512, rig.ram.bytes.begin() + 0x8000 + 1024,
                          [](std::uint8_t b) { return b == 0; }));
}

TEST(SdHostData, ErrorsOfTheDataPhase) {
  struct Case {
    const char* what;
    bool read;
    std::uint8_t tmo;
    std::function<void(FakeCard&)> script;
    std::uint16_t eis;
    bool timed;  // error exactly one data time-out after the phase began
  };
  // The time-out is 2^(13 + tmo) ticks. With tmo 0 that is 8192, which 9000 ticks of read latency
  // or 10,000 of write busy exceed. The CRC cases use 14, or 2^27 ticks, so that a time-out does
  // not come before the error under test. A block shorter than the host expects shows up as a CRC
  // error.
  const Case cases[] = {
      {"read: no data", true, 2, [](FakeCard& c) { c.no_read_data.insert(0); }, DataTimeoutErr, true},
      {"read: no second block", true, 0, [](FakeCard& c) { c.no_read_data.insert(1); }, DataTimeoutErr, true},
      {"read: bad CRC", true, 14, [](FakeCard& c) { c.bad_read_crc.insert(0); }, DataCrcErr, false},
      {"read: late data", true, 0, [](FakeCard& c) { c.read_latency = 9000; }, DataTimeoutErr, true},
      {"read: short block", true, 14, [](FakeCard& c) { c.block_len = 256; }, DataCrcErr, false},
      {"write: negative CRC status", false, 14, [](FakeCard& c) { c.negative_crc_status.insert(1); }, DataCrcErr, false},
      {"write: no CRC status", false, 1, [](FakeCard& c) { c.no_token.insert(0); }, DataTimeoutErr, false},
      {"write: busy too long", false, 0, [](FakeCard& c) { c.write_busy = 10'000; }, DataTimeoutErr, false},
      {"write: busy forever", false, 3, [](FakeCard& c) { c.busy_forever = true; }, DataTimeoutErr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Rig rig;
    rig.power_up();
    c.script(rig.card);
    rig.w8(sdreg::Tmo, c.tmo);
    rig.card.media.assign(2 * 512, 0x11);
    rig.w32(sdreg::DmaAddr, 0x8000);
    rig.w16(sdreg::BlockSz, 512);
    rig.w16(sdreg::BlockCnt, 2);
    rig.w16(sdreg::XfrMode, DmaEnable | BlockCntEnable | MultiBlockSel | (c.read ? DataXfrDirSel : 0));
    rig.send(c.read ? 18 : 25, 0, kR1 | DataPresentSel);
    ASSERT_TRUE(rig.wait_any_error());
    EXPECT_EQ(rig.eis(), c.eis);
    if (c.timed) {
      // The last read start is the block that failed, so the count begins again for each block:
      // when only the second is missing, the time runs from the second block's start. This also
      // needs wait_any_error to stop on the very tick of the error.
      EXPECT_EQ(rig.clock.now(), rig.card.read_starts.back() + (Ticks{1} << (13 + c.tmo)));
    }
    EXPECT_EQ(rig.nis() & XfrDone, 0);
    EXPECT_FALSE(rig.host->read(sdreg::State, 4) & (CmdInhibitDat | DatLineAct | ReadXfrAct | WriteXfrAct));
  }
}

TEST(SdHostData, StoppingTheSdClockMidTransferStallsItAndIsRecorded) {
  Rig rig;
  rig.power_up();
  rig.card.media.assign(3 * 512, 0x42);
  rig.w32(sdreg::DmaAddr, 0x8000);
  rig.w16(sdreg::BlockSz, 0x7000 | 512);
  rig.w16(sdreg::BlockCnt, 3);
  rig.w16(sdreg::XfrMode, DmaEnable | DataXfrDirSel | BlockCntEnable | MultiBlockSel);
  rig.send(18, 0, kR1 | DataPresentSel);
  ASSERT_TRUE(rig.run_until([&] { return rig.card.read_ready.size() == 1; }));
  // Only the SD clock enable is dropped; the internal clock keeps running.
  rig.w16(sdreg::ClkCtrl, InternalClkEn);
  EXPECT_EQ(rig.violations.count_rule("SD clock stopped while Command Inhibit"), 1u);
  rig.clock.advance(kTicksPerSecond);
  EXPECT_EQ(rig.card.read_ready.size(), 1u);  // the first block arrived; no further one asked for
  EXPECT_EQ(rig.nis() & XfrDone, 0);
  // The data time-out does not fire either while the SD clock is stopped.
  EXPECT_EQ(rig.eis(), 0);
  // Enabling the clock again resumes the same transfer without a new command, and the two
  // remaining blocks follow.
  rig.w16(sdreg::ClkCtrl, InternalClkEn | SDClkEnable);
  ASSERT_TRUE(rig.wait_nis(XfrDone));
  EXPECT_EQ(rig.card.read_ready.size(), 3u);
  EXPECT_TRUE(std::all_of(rig.ram.bytes.begin() + 0x8000, rig.ram.bytes.begin() + 0x8000 + 1536,
                          [](std::uint8_t b) { return b == 0x42; }));
}

// The device sends no CRC status token after CMD19's block. This chip's controller ends the
// block without it (the default); a plain standard controller waits for it and reports a data
// time-out, one time-out after the block.
TEST(SdHostData, BusTestWriteWithoutCrcStatusToken) {
  for (bool chip : {true, false}) {
    SCOPED_TRACE(chip ? "chip's controller" : "plain controller");
    SdHostOptions o;
    o.cmd19_done_without_crc_status = chip;
    Rig rig(o);
    rig.power_up(0, BitMode8);
    rig.w8(sdreg::Tmo, 7);
    rig.w32(sdreg::DmaAddr, 0x100);
    rig.w16(sdreg::BlockSz, 8);
    // With neither multi-block nor block count set this is a single-block write, so the block
    // count register is not needed.
    rig.w16(sdreg::XfrMode, DmaEnable);
    rig.send(19, 0, kR1 | DataPresentSel);
    ASSERT_TRUE(rig.run_until([&] { return rig.card.written.size() == 1; }));
    const Ticks block_end = rig.clock.now();
    if (chip) {
      ASSERT_TRUE(rig.wait_nis(CmdDone | XfrDone));
      // Both bits are already set when the block ends, so the wait must not move the clock.
      EXPECT_EQ(rig.clock.now(), block_end);
      EXPECT_EQ(rig.eis(), 0);
    } else {
      ASSERT_TRUE(rig.wait_any_error());
      EXPECT_EQ(rig.eis(), DataTimeoutErr);
      // Tmo 7 gives 2^20 ticks, 1,048,576, counted from the end of the block.
      EXPECT_EQ(rig.clock.now(), block_end + (Ticks{1} << (13 + 7)));
      EXPECT_EQ(rig.nis() & XfrDone, 0);
    }
    EXPECT_FALSE(rig.r32(sdreg::State) & (CmdInhibitDat | DatLineAct | WriteXfrAct));
    // Any other write still needs its token.
    rig.ack_all();
    // The exemption belongs to CMD19 alone: an ordinary write whose first block gets no token
    // times out with either setting.
    rig.card.no_token.insert(0);
    rig.start_sdma(false, 1);
    ASSERT_TRUE(rig.wait_any_error());
    EXPECT_EQ(rig.eis(), DataTimeoutErr);
  }
}

TEST(SdHostData, BusTestBlocksUseTheBlockSizeAndTheHostWidth) {
  Rig rig;
  rig.power_up(0, BitMode8);
  // The length is given explicitly because the pattern contains zero bytes, which would end a C
  // string early.
  std::copy_n("\x55\xAA\x00\x00\x00\x00\x00\x00", 8, rig.ram.bytes.begin() + 0x100);
  rig.w32(sdreg::DmaAddr, 0x100);
  rig.w16(sdreg::BlockSz, 8);
  rig.w16(sdreg::XfrMode, DmaEnable);
  rig.send(19, 0, kR1 | DataPresentSel);
  ASSERT_TRUE(rig.wait_nis(CmdDone | XfrDone));
  ASSERT_EQ(rig.card.written.size(), 1u);
  EXPECT_EQ(rig.card.written[0], (std::vector<std::uint8_t>{0x55, 0xAA, 0, 0, 0, 0, 0, 0}));
  rig.ack_all();
  // The card's block length has to match the 8 bytes set in BlockSz, or the read would end in a
  // CRC error as a short block does.
  rig.card.block_len = 8;
  rig.card.media = {0xAA, 0x55, 0, 0, 0, 0, 0, 0};
  rig.w32(sdreg::DmaAddr, 0x200);
  rig.w16(sdreg::XfrMode, DmaEnable | DataXfrDirSel);
  rig.send(14, 0, kR1 | DataPresentSel);
  ASSERT_TRUE(rig.wait_nis(CmdDone | XfrDone));
  // The controller only delivers the card's bytes to memory; comparing them with the pattern sent
  // is left to software.
  EXPECT_EQ(rig.ram.bytes[0x200], 0xAA);
  EXPECT_EQ(rig.ram.bytes[0x201], 0x55);
  EXPECT_EQ(rig.card.log.back().bus.width, 8u);
}

}  // namespace
}  // namespace vboard::testing
