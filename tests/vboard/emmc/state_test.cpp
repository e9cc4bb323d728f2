// Device states and command legality (JEDEC eMMC 4.5/5.0 device state transition table): a
// command illegal in the current state is not answered and sets ILLEGAL_COMMAND in the next
// R1; an addressed command for another RCA is ignored without an error.
#include "test_host.h"

namespace vboard::test {
namespace {

constexpr std::uint32_t kOwn = 0x00010000;   // RCA 1
constexpr std::uint32_t kOther = 0x00020000;

// Brings a fresh host's card into `s`, with DAT0 busy left running for prg.
void enter(Host& h, CardState s) {
  if (s == CardState::Idle) {
    h.cmd(0, 0);
    return;
  }
  if (s == CardState::Ready || s == CardState::Ident) {
    h.cmd(0, 0);
    while (!(h.cmd(1, 0x40FF8080).payload & 0x80000000u)) {
    }
    if (s == CardState::Ident) h.cmd(2, 0);
    return;
  }
  h.identify();
  h.bus.clock_hz = 20'000'000;
  if (s == CardState::Stby) return;
  h.cmd(7, kOwn);
  h.cmd(16, 512);
  switch (s) {
    case CardState::Data: h.cmd(18, 0); break;
    case CardState::Rcv: h.cmd(25, 0); break;
    case CardState::Btst: {
      h.cmd(19, 0);
      h.card->write_block(std::vector<std::uint8_t>(512, 0), h.bus, h.clock.now());
      break;
    }
    case CardState::Prg:
    case CardState::Dis:
      h.wait_busy = false;
      h.switch_byte(ext_csd::kHsTiming, 1);
      if (s == CardState::Dis) h.cmd(7, 0);
      break;
    case CardState::Ina: h.cmd(15, kOwn); break;
    default: break;
  }
}

// The next R1 the card sends, reached by the shortest legal path from its state.
std::uint32_t next_r1(Host& h) {
  switch (h.card->state()) {
    case CardState::Idle:
      while (!(h.cmd(1, 0x40FF8080).payload & 0x80000000u)) {
      }
      [[fallthrough]];
    case CardState::Ready: h.cmd(2, 0); [[fallthrough]];
    case CardState::Ident: return h.cmd(3, kOwn).payload;
    default: return h.status().value_or(0xFFFFFFFF);
  }
}

TEST(EmmcStates, CommandLegalityByState) {
  using S = CardState;
  struct Case {
    S from;
    unsigned index;
    std::uint32_t arg;
    bool answered;
    S next;
    bool illegal;
  };
  const Case cases[] = {
      // identification
      {S::Idle, 0, 0, false, S::Idle, false},
      {S::Idle, 2, 0, false, S::Idle, true},
      {S::Idle, 3, kOwn, false, S::Idle, true},
      {S::Idle, 7, kOwn, false, S::Idle, true},
      {S::Idle, 13, kOwn, false, S::Idle, true},
      {S::Idle, 17, 0, false, S::Idle, true},
      {S::Ready, 1, 0x40FF8080, false, S::Ready, true},
      {S::Ready, 3, kOwn, false, S::Ready, true},
      {S::Ready, 2, 0, true, S::Ident, false},
      {S::Ident, 2, 0, false, S::Ident, true},
      {S::Ident, 3, kOwn, true, S::Stby, false},
      // stand-by
      {S::Stby, 1, 0x40FF8080, false, S::Stby, true},
      {S::Stby, 9, kOther, false, S::Stby, false},
      {S::Stby, 9, kOwn, true, S::Stby, false},
      {S::Stby, 13, kOther, false, S::Stby, false},
      {S::Stby, 7, kOther, false, S::Stby, false},
      {S::Stby, 7, kOwn, true, S::Tran, false},
      {S::Stby, 16, 512, false, S::Stby, true},
      {S::Stby, 6, 0x03B90100, false, S::Stby, true},
      {S::Stby, 17, 0, false, S::Stby, true},
      // transfer
      {S::Tran, 9, kOwn, false, S::Tran, true},
      {S::Tran, 7, kOwn, false, S::Tran, true},
      {S::Tran, 7, 0, false, S::Stby, false},
      {S::Tran, 12, 0, false, S::Tran, true},
      {S::Tran, 14, 0, false, S::Tran, true},
      {S::Tran, 3, kOwn, false, S::Tran, true},
      {S::Tran, 23, 4, false, S::Tran, true},
      {S::Tran, 55, kOwn, false, S::Tran, true},
      {S::Tran, 17, 0, true, S::Tran, false},  // single block still to be fetched: data
      {S::Tran, 19, 0, true, S::Btst, false},
      {S::Tran, 15, kOther, false, S::Tran, false},
      {S::Tran, 15, kOwn, false, S::Ina, false},
      // data, receive, programming, bus test
      {S::Data, 17, 0, false, S::Data, true},
      {S::Data, 24, 0, false, S::Data, true},
      {S::Data, 12, 0, true, S::Tran, false},
      {S::Data, 7, 0, false, S::Stby, false},
      {S::Rcv, 17, 0, false, S::Rcv, true},
      {S::Rcv, 6, 0x03B90100, false, S::Rcv, true},
      {S::Rcv, 12, 0, true, S::Tran, false},  // prg until the busy ends
      {S::Prg, 17, 0, false, S::Prg, true},
      {S::Prg, 6, 0x03B90100, false, S::Prg, true},
      {S::Prg, 7, 0, false, S::Dis, false},
      {S::Dis, 13, kOwn, true, S::Dis, false},
      {S::Dis, 17, 0, false, S::Dis, true},
      {S::Dis, 7, kOwn, true, S::Prg, false},  // back to programming until the busy ends
      {S::Btst, 17, 0, false, S::Btst, true},
      {S::Btst, 19, 0, false, S::Btst, true},
      {S::Btst, 14, 0, true, S::Tran, false},
      // inactive: silent to everything, CMD0 included
      {S::Ina, 0, 0, false, S::Ina, false},
      {S::Ina, 13, kOwn, false, S::Ina, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(card_state_name(c.from)) + " CMD" + std::to_string(c.index));
    Host h;
    enter(h, c.from);
    ASSERT_EQ(h.card->state(), c.from);
    Resp r = h.cmd(c.index, c.arg);
    EXPECT_EQ(r.present, c.answered);
    if (r.present && r.bits == 48 && c.index != 1) {
      EXPECT_EQ(r.index, c.index);
      EXPECT_TRUE(r.crc_ok);
      EXPECT_EQ(r.state(), c.from);  // CURRENT_STATE is the state at reception
      EXPECT_EQ(r.payload & r1::kIllegalCommand, 0u);
    }
    if (c.index == 17 && r.present) {
      EXPECT_EQ(h.card->state(), CardState::Data);
      continue;
    }
    EXPECT_EQ(h.card->state(), c.next);
    if (c.next == S::Ina) continue;
    h.wait_busy = true;
    if (h.card->busy_until() > h.clock.now()) h.clock.advance_to(h.card->busy_until());
    std::uint32_t st = next_r1(h);
    EXPECT_EQ((st & r1::kIllegalCommand) != 0, c.illegal) << std::hex << st;
    // Clear on read: reported once.
    if (c.illegal) {
      EXPECT_EQ(next_r1(h) & r1::kIllegalCommand, 0u);
    }
  }
}

TEST(EmmcStates, DeselectAndReselectKeepTheRelativeAddress) {
  Host h;
  h.rca = 0x1234;
  h.identify();
  EXPECT_EQ(h.card->rca(), 0x1234);
  h.bus.clock_hz = 20'000'000;
  EXPECT_FALSE(h.cmd(13, kOwn).present);  // RCA 1 is no longer this card
  EXPECT_TRUE(h.cmd(7, 0x12340000).present);
  EXPECT_EQ(h.card->state(), CardState::Tran);
  EXPECT_FALSE(h.cmd(7, kOther).present);  // another card selected: this one deselects
  EXPECT_EQ(h.card->state(), CardState::Stby);
  // CMD0 gives back the default address 1.
  h.cmd(0, 0);
  h.rca = 1;
  EXPECT_EQ(h.card->rca(), 1);
}

TEST(EmmcStates, BusyResponsesAndProgrammingTimes) {
  Host h;
  h.to_tran(4);
  h.wait_busy = false;
  struct Case {
    unsigned index;
    std::uint32_t arg;
    Ticks busy;
  };
  const Case cases[] = {
      {6, 0x03B90100, ticks_from_us(100)},   // HS_TIMING
      {6, 0x03B30800, ticks_from_us(1000)},  // PARTITION_CONFIG
      {6, 0x03B10200, ticks_from_us(1000)},  // BOOT_BUS_CONDITIONS
  };
  for (const auto& c : cases) {
    Resp r = h.cmd(c.index, c.arg);
    EXPECT_TRUE(r.busy);
    EXPECT_EQ(r.busy_ticks, c.busy) << c.arg;
    EXPECT_TRUE(h.card->dat0_busy());
    h.clock.advance_to(h.card->busy_until());
    EXPECT_FALSE(h.card->dat0_busy());
    EXPECT_EQ(h.card->state(), CardState::Tran);
  }
  // A single-block write: 15 us to program plus 250 us busy; the block lands when it ends.
  h.cmd(24, 7 * 512);
  Ticks at = h.clock.now() + 100;
  h.clock.advance_to(at);
  WriteAck a = h.card->write_block(pattern(1), h.bus, at);
  EXPECT_TRUE(a.token && a.crc_status_ok);
  EXPECT_EQ(a.busy_until, at + ticks_from_us(15) + ticks_from_us(250));
  EXPECT_EQ(h.card->state(), CardState::Prg);
  h.clock.advance_to(a.busy_until - 1);
  EXPECT_NE(h.sector(Area::User, 7), pattern(1));
  h.clock.advance_to(a.busy_until);
  EXPECT_EQ(h.sector(Area::User, 7), pattern(1));
  EXPECT_EQ(h.card->state(), CardState::Tran);
  // Multiple blocks: 15 us each, then 250 us after CMD12.
  h.cmd(25, 8 * 512);
  at = h.clock.now() + 100;
  h.clock.advance_to(at);
  a = h.card->write_block(pattern(2), h.bus, at);
  EXPECT_EQ(a.busy_until, at + ticks_from_us(15));
  h.clock.advance_to(a.busy_until);
  EXPECT_EQ(h.sector(Area::User, 8), pattern(2));
  Resp stop = h.cmd(12, 0);
  EXPECT_TRUE(stop.busy);
  EXPECT_EQ(stop.busy_ticks, ticks_from_us(250));
  EXPECT_EQ(h.card->state(), CardState::Prg);
  h.clock.advance_to(h.card->busy_until());
  EXPECT_EQ(h.card->state(), CardState::Tran);
}

TEST(EmmcStates, ReadTimesFollowWidthAndClock) {
  // 100 us access, then 512 * 8 / width + 18 clocks per block.
  struct Case {
    unsigned width;
    std::uint64_t hz;
  };
  const Case cases[] = {{1, 20'000'000}, {4, 24'000'000}, {8, 24'000'000}};
  for (const auto& c : cases) {
    Host h;
    h.to_tran(c.width, c.hz);
    Resp r = h.cmd(18, 0);
    ASSERT_EQ(r.data, DataPhase::Read);
    Ticks t = h.clock.now();
    ReadBlock b1 = h.card->read_block(h.bus, t);
    Ticks per = ((512 * 8 / c.width + 18) * kTicksPerSecond + c.hz - 1) / c.hz;
    EXPECT_EQ(b1.ready_at, t + ticks_from_us(100) + per) << c.width;
    ReadBlock b2 = h.card->read_block(h.bus, b1.ready_at);
    EXPECT_EQ(b2.ready_at, b1.ready_at + per);
  }
}

}  // namespace
}  // namespace vboard::test
