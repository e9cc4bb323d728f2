// The host tool's reading of a run: the result record, its verdict, the exit status and the
// split of modelled time.
#include <gtest/gtest.h>

#include <array>

#include <cstring>

#include "vboard/machine_host.h"

namespace vboard {
namespace {

// Builds result records in a Machine's RAM, reads them back with read_result, and checks the
// verdict, the decoded text and the exit status drawn from them. record() lays out the magic at
// byte 0, the bad-block mask at byte 4 and the flag word of id n at byte 8 + 4n, then stores the
// record's address in the image's interface word, which read_result follows to find it. The
// time-split tests need no machine: they note intervals on a Clock and compare split_time with
// known totals.
ResultRecord record(std::uint32_t magic, std::uint32_t bad, std::initializer_list<std::pair<unsigned, std::uint32_t>> flags) {
  Machine m;
  std::uint8_t raw[kResultSize] = {};
  std::memcpy(raw, &magic, 4);
  std::memcpy(raw + 4, &bad, 4);
  for (auto [id, f] : flags) std::memcpy(raw + 8 + 4 * id, &f, 4);
  m.write(kResultArea, raw, sizeof raw);
  m.write_u32(kImageBase + kResultWordOffset, kResultArea);
  return read_result(m);
}

// The verdict depends on the top byte of a flag word: 0x03012345 fails with 3 there, while
// 0x00800900 passes although its low 24 bits are large.
TEST(HostResult, VerdictFromTheFlagWordsOfIds0And2To8) {
  struct Case {
    std::vector<std::pair<unsigned, std::uint32_t>> flags;
    bool failed;
  };
  const Case cases[] = {
      {{}, false},
      {{{0, 0x00001100}, {8, 0x00800900}}, false},
      {{{4, 0x03012345}}, true},
      {{{0, 0x01001100}}, true},
      {{{8, 0x06000001}}, true},
      {{{1, 0xFF000000}, {9, 0x01000000}, {12, 0x02000000}}, false},  // ids outside 0 and 2-8
  };
  for (const auto& c : cases) {
    // The flags are set on the record after reading, because record() takes an initializer_list
    // and one cannot be made from the case's vector.
    ResultRecord r = record(kResultMagic, 0, {});
    for (auto [id, f] : c.flags) r.flags[id] = f;
    EXPECT_TRUE(r.valid());
    EXPECT_EQ(r.failed(), c.failed) << c.flags.size();
  }
}

TEST(HostResult, DecodedTextNamesEveryNonZeroFlagWord) {
  ResultRecord r = record(kResultMagic, 0x10, {{0, 0x00001100}, {4, 0x03ABCDEF}, {8, 0x00800900}});
  std::string t = decode_result(r);
  EXPECT_NE(t.find("magic: 0xB0329AC3 (valid)"), std::string::npos) << t;
  EXPECT_NE(t.find("bad-block mask: 0x00000010 (ids 4)"), std::string::npos) << t;
  EXPECT_NE(t.find("id  0  bootstrap            span bits 23:0 0x001100  result 0: success"), std::string::npos) << t;
  EXPECT_NE(t.find("id  4  system software      span bits 23:0 0xABCDEF  result -3: body CRC-32 mismatch"),
            std::string::npos)
      << t;
  // The root file system's span 0x2800900 keeps its low 24 bits only: no byte count is claimed.
  EXPECT_NE(t.find("id  8  Linux root fs        span bits 23:0 0x800900  result 0: success"), std::string::npos) << t;
  EXPECT_EQ(t.find("bytes)  result"), std::string::npos) << t;
  EXPECT_NE(t.find("the low 24 bits of the embedded image's span"), std::string::npos) << t;
  EXPECT_EQ(t.find("id  2"), std::string::npos);  // zero flag words are not listed
  EXPECT_NE(t.find("verdict: FAIL"), std::string::npos);

  // 0xA5A5A5A5 is the fill the machine leaves in the result area, so this is what is read when an
  // image stops before writing its record.
  ResultRecord bad = record(0xA5A5A5A5, 0, {});
  EXPECT_FALSE(bad.valid());
  EXPECT_NE(decode_result(bad).find("INVALID"), std::string::npos);
  EXPECT_NE(decode_result(bad).find("verdict: NO RECORD"), std::string::npos);
}

TEST(HostResult, AddressWordOutsideRamGivesNoRecord) {
  Machine m;
  // The record is at least 44 bytes long (id 8's word ends there), so address plus size wraps past
  // 32 bits to a small number; a bounds check on the wrapped sum alone would accept it.
  m.write_u32(kImageBase + kResultWordOffset, 0xFFFFFFF0);
  ResultRecord r = read_result(m);
  EXPECT_FALSE(r.read);
  EXPECT_FALSE(r.valid());
  m.write_u32(kImageBase + kResultWordOffset, kRamSize - 4);  // record would run past RAM
  EXPECT_FALSE(read_result(m).read);
}

TEST(HostResult, ExitStatus) {
  StopReport end;
  end.reason = StopReason::End;
  StopReport bkpt;
  bkpt.reason = StopReason::Breakpoint;
  StopReport interrupted;
  interrupted.reason = StopReason::Interrupted;
  ResultRecord ok = record(kResultMagic, 0, {{2, 0x400}});
  ResultRecord failed = record(kResultMagic, 0, {{2, 0x01000400}});
  ResultRecord none = record(0xA5A5A5A5, 0, {});
  struct Case {
    const StopReport* stop;
    const ResultRecord* rec;
    std::size_t violations;
    bool fail_on_violation;
    int want;
  };
  // The rows fix the precedence: an interrupted run gives 130 whatever else happened, then
  // violations that count give 2 even over a failed record's 1. A missing record or a stop other
  // than End also gives 2.
  const Case cases[] = {
      {&end, &ok, 0, false, 0},   {&end, &failed, 0, false, 1}, {&end, &none, 0, false, 2},
      {&bkpt, &ok, 0, false, 2},  {&end, &ok, 3, false, 0},     {&end, &ok, 3, true, 2},
      {&end, &failed, 1, true, 2}, {&end, &failed, 0, true, 1},
      {&interrupted, &none, 0, false, 130}, {&interrupted, &ok, 1, true, 130},
  };
  for (const auto& c : cases)
    EXPECT_EQ(exit_status(*c.stop, *c.rec, c.violations, c.fail_on_violation), c.want)
        << &c - cases;
}

TEST(HostSummary, TimeSplitGivesEachTickToTheFirstKindCoveringIt) {
  Clock c;
  c.note_activity(Activity::Busy, 150, 300);
  c.note_activity(Activity::Transfer, 50, 200);
  c.note_activity(Activity::Console, 0, 100);
  c.note_activity(Activity::Console, 20, 60);    // overlapping console counts once
  c.note_activity(Activity::Transfer, 350, 500); // runs past the end of the run
  // Console takes 0-100, transfer 100-200 and 350-400, busy 200-300, and the uncovered 300-350 is
  // other, which adds up to 400.
  TimeSplit t = split_time(c, 400);
  EXPECT_EQ(t.console, 100u);
  EXPECT_EQ(t.transfer, 100u + 50u);
  EXPECT_EQ(t.busy, 100u);
  EXPECT_EQ(t.other, 50u);
  EXPECT_EQ(t.total, 400u);
}

TEST(HostSummary, TimeSplitAgreesWithACountOfEveryTick) {
  // Intervals of all three kinds, overlapping and out of order, against a tick-by-tick count.
  constexpr Ticks kTotal = 5000;
  std::uint32_t seed = 12345;
  auto next = [&seed](std::uint32_t n) {
    // Unsigned wrap-around is part of the generator, and the fixed seed repeats the same intervals
    // on each run. The low 8 bits are dropped because they cycle quickly.
    seed = seed * 1664525u + 1013904223u;
    return (seed >> 8) % n;
  };
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    Clock c;
    // The latest begin is 5199 and the longest length 299, so the last tick marked is 5497, inside
    // the 5500 entries.
    std::vector<std::array<bool, 3>> covered(kTotal + 500);
    for (int i = 0; i < 60; ++i) {
      const auto kind = static_cast<std::size_t>(next(3));
      const Ticks begin = next(kTotal + 200), end = begin + next(300);
      // The cast relies on Activity counting console, transfer, busy from 0, the order the tally
      // below tests them in.
      c.note_activity(static_cast<Activity>(kind), begin, end);
      for (Ticks t = begin; t < end; ++t) covered[t][kind] = true;
    }
    TimeSplit want;
    for (Ticks t = 0; t < kTotal; ++t) {
      if (covered[t][0]) ++want.console;
      else if (covered[t][1]) ++want.transfer;
      else if (covered[t][2]) ++want.busy;
    }
    const TimeSplit got = split_time(c, kTotal);
    EXPECT_EQ(got.console, want.console);
    EXPECT_EQ(got.transfer, want.transfer);
    EXPECT_EQ(got.busy, want.busy);
    EXPECT_EQ(got.other, kTotal - want.console - want.transfer - want.busy);
  }
}

}  // namespace
}  // namespace vboard
