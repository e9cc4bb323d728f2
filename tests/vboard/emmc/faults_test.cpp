// The fault plan: parsing, refusal of malformed plans, trigger matching and firing counts.
#include <gtest/gtest.h>

#include "vboard/faults.h"

namespace vboard {
namespace {

TEST(FaultPlanParse, MalformedRulesAreRefusedWithAMessage) {
  struct Case {
    const char* text;
    const char* expect;  // part of the error message
  };
  const Case cases[] = {
      {"", "no fault kind"},
      {"cmd=25 nth=3", "no fault kind"},
      {"cmd=25 data-crc cmd-crc", "more than one fault kind"},
      {"cmd=25 frobnicate", "unknown word"},
      {"cmd=64 cmd-timeout", "0..63"},
      {"cmd=x cmd-timeout", "0..63"},
      {"cmd=25 nth=0 data-crc", "occurrence"},
      {"nth=2 cmd-timeout", "nth= needs cmd="},
      {"cmd=17 time=5 cmd-timeout", "more than one trigger"},
      {"cmd=17 cmd=18 cmd-timeout", "given twice"},
      {"sectors=200-100 read-corrupt", "A <= B"},
      {"sectors=1-2-3 read-corrupt", "A <= B"},
      {"area=user read-corrupt", "need sectors="},
      {"sectors=1-2 area=boot3 read-corrupt", "user, boot1 or boot2"},
      {"sectors=1-2 dir=sideways read-corrupt", "read or write"},
      {"write-block=0 power-cut", "from 1"},
      {"cmd=25 power-cut mode=soft", "atomic or torn"},
      {"cmd=25 data-crc block=0", "1.."},
      {"cmd=25 data-crc count=0", "once, always"},
      {"cmd=25 data-crc count=-2", "once, always"},
      {"cmd=25 data-crc colour=red", "takes no parameter colour"},
      {"cmd=13 r1-bits", "needs bits="},
      {"cmd=13 r1-bits bits=0x80 when=later", "this, next or cmd12"},
      {"cmd1-busy", "needs polls="},
      {"cmd1-busy polls=soon", "0.."},
      {"cmd=1 cmd1-busy polls=3", "cannot take this trigger"},
      {"cmd=6 cmd6-rejected index=512", "0..511"},
      {"cmd=6 cmd6-rejected index=179 value=256", "0..255"},
      {"bus-test-fail width=2", "1, 4 or 8"},
      {"bus-test-fail byte=512", "0..511"},
      {"bus-test-fail mode=crc byte=1", "not with mode=crc"},
      {"cmd=13 clock-ceiling", "cannot take this trigger"},
      {"clock-ceiling mhz=0", "1..1000"},
      {"busy-held", "needs ticks="},
      {"inhibit-stuck which=both reads=3", "cmd or dat"},
      {"withheld bit=clk-stable", "needs reads="},
      {"dat0-low-after-done ticks=forever", "number"},
      {"spurious-error", "exactly one of"},
      {"spurious-error bits=0x10 acmd12=0x1", "exactly one of"},
      {"spurious-error bits=0x0400", "beyond the error status"},
      {"spurious-error acmd12=0x20", "beyond the Auto-CMD12 status"},
      {"cmd=0 timer-stopped", "cannot take this trigger"},
      {"cmd=25 data-crc block", "unknown word"},
      {"cmd= data-crc", "malformed"},
  };
  for (const auto& c : cases) {
    // Each row gets its own plan, so a rule accepted by mistake in one row cannot spoil the
    // empty() check of a later row.
    FaultPlan plan;
    std::string err;
    // A refused rule yields an empty optional, and its reason goes to err.
    EXPECT_FALSE(plan.add(c.text, &err).has_value()) << c.text;
    EXPECT_NE(err.find(c.expect), std::string::npos) << c.text << " -> " << err;
    // Refusal leaves nothing behind: a rule whose first words parse well, such as "cmd=25 data-crc
    // count=0", must not stay in the plan half built.
    EXPECT_TRUE(plan.empty()) << c.text;
  }
}

// A rule aimed at one command is accepted only when that command has what the fault acts on
// (a data block, a CRC status, busy, a response, a switch): no accepted rule stays silent.
TEST(FaultPlanParse, RulesAimedAtACommandThatCannotCarryTheFaultAreRefused) {
  struct Case {
    const char* text;
    const char* expect;  // nullptr: accepted
  };
  // Several rows work as pairs that mark where the line is drawn. data-crc passes for CMD14 and
  // CMD19, which carry a data block, but not for CMD13, which carries none. block=9 suits the
  // multi-block CMD25, while block=2 is refused for CMD17 because a single-block command has only
  // block 1. The sectors= rows do the same for direction: write-dropped with dir=read could match
  // no transfer it acts on.
  const Case cases[] = {
      {"cmd=19 data-crc", nullptr},
      {"cmd=14 data-crc", nullptr},
      {"cmd=14 data-timeout", nullptr},
      {"cmd=14 read-corrupt", nullptr},
      {"cmd=8 read-corrupt xor=0x01", nullptr},
      {"cmd=19 bus-test-fail", nullptr},
      {"cmd=14 bus-test-fail width=4", nullptr},
      {"cmd=14 bus-test-fail width=8 byte=1", nullptr},
      {"cmd=25 data-crc block=9", nullptr},
      {"cmd=12 busy-held ticks=100", nullptr},
      {"cmd=6 nth=2 hs-fail", nullptr},
      {"cmd=23 cmd-timeout", nullptr},
      {"cmd=0 card-removed", nullptr},
      {"cmd=18 dat0-low-after-done ticks=10", nullptr},
      {"cmd=13 dat0-low-after-done ticks=10", "data or busy"},
      {"sectors=1-9 dir=read write-dropped", "dir=read never matches"},
      {"sectors=1-9 dir=read power-cut", "dir=read never matches"},
      {"sectors=1-9 dir=read busy-held ticks=9", "dir=read never matches"},
      {"sectors=1-9 dir=write read-corrupt", "dir=write never matches"},
      {"sectors=1-9 dir=read data-crc", nullptr},
      {"sectors=1-9 dir=write write-torn", nullptr},
      {"cmd=19 data-timeout", "a read or a write with a CRC status"},
      {"cmd=19 read-corrupt", "needs a read"},
      {"cmd=13 data-crc", "needs a command with a data block"},
      {"cmd=17 data-crc block=2", "single-block command"},
      {"cmd=19 data-crc block=2", "single-block command"},
      {"cmd=18 write-dropped", "a write to the media"},
      {"cmd=19 power-cut", "a write to the media"},
      {"cmd=13 busy-held ticks=5", "a command with busy"},
      {"cmd=0 cmd-crc", "a command the device answers"},
      {"cmd=15 cmd-index", "a command the device answers"},
      {"cmd=2 r1-bits bits=0x80", "answered with R1"},
      {"cmd=13 hs-fail", "needs CMD6"},
      {"cmd=8 cmd6-rejected", "needs CMD6"},
      {"cmd=6 bus-test-fail", "CMD19 or CMD14"},
  };
  for (const auto& c : cases) {
    FaultPlan plan;
    std::string err;
    // The row's expect pointer decides both checks: null demands acceptance, and a text demands
    // refusal with that text in the message. Rows that change from refused to accepted must
    // therefore set it to nullptr, not to an empty string.
    EXPECT_EQ(plan.add(c.text, &err).has_value(), c.expect == nullptr) << c.text << " -> " << err;
    if (c.expect) {
      EXPECT_NE(err.find(c.expect), std::string::npos) << c.text << " -> " << err;
    }
  }
}

TEST(FaultPlanParse, RulesKeepTriggerKindParamsAndCount) {
  FaultPlan plan;
  std::string err;
  auto a = plan.add("cmd=25 nth=3 data-crc block=1", &err);
  // The leading blanks, the trailing blanks and the # comment are not part of the rule; the check
  // of r[1].text below expects them stripped.
  auto b = plan.add("  sectors=100-200 area=boot2 dir=write write-dropped count=always  # comment", &err);
  auto c = plan.add("time=0x100 card-removed count=4", &err);
  auto d = plan.add("write-block=7 power-cut mode=torn", &err);
  auto e = plan.add("sectors=5 read-corrupt", &err);
  // This has to stop the test on failure, since the checks below index five rules and dereference
  // the ids.
  ASSERT_TRUE(a && b && c && d && e) << err;
  const auto& r = plan.rules();
  ASSERT_EQ(r.size(), 5u);
  EXPECT_EQ(r[0].trigger.type, Trigger::Type::Command);
  EXPECT_EQ(r[0].trigger.command, 25u);
  EXPECT_EQ(r[0].trigger.nth, 3u);
  EXPECT_EQ(r[0].kind, FaultKind::DataCrc);
  // The fallback of 0 differs from the expected 1, so this passes only if the value was really
  // kept from the rule text.
  EXPECT_EQ(r[0].param_u64("block", 0), 1u);
  // A rule without count= fires once.
  EXPECT_EQ(r[0].count, 1);
  EXPECT_EQ(r[1].trigger.first, 100u);
  EXPECT_EQ(r[1].trigger.last, 200u);
  EXPECT_EQ(r[1].trigger.area, Area::Boot2);
  EXPECT_EQ(r[1].trigger.dir, Direction::Write);
  // count=always is stored as -1. The text form count=-2 is refused by the malformed-rule table,
  // so a negative count has this one meaning.
  EXPECT_EQ(r[1].count, -1);
  EXPECT_EQ(r[1].text, "sectors=100-200 area=boot2 dir=write write-dropped count=always");
  EXPECT_EQ(r[2].trigger.time, 0x100u);
  EXPECT_EQ(r[2].count, 4);
  EXPECT_EQ(r[3].trigger.write_block, 7u);
  EXPECT_EQ(r[3].param("mode", ""), "torn");
  // A single sector number becomes a range whose two inclusive ends are equal, here 5 to 5.
  EXPECT_EQ(r[4].trigger.first, 5u);
  EXPECT_EQ(r[4].trigger.last, 5u);
  EXPECT_NE(*a, *b);
}

TEST(FaultPlanParse, EveryKindNameRoundTrips) {
  // The loop walks the integer values from 0 to TimerStopped, so it relies on the enumerators
  // being contiguous and on TimerStopped being the last. A kind added after it goes untested until
  // this bound is moved.
  for (int k = 0; k <= static_cast<int>(FaultKind::TimerStopped); ++k) {
    auto kind = static_cast<FaultKind>(k);
    auto back = fault_kind_from_name(fault_kind_name(kind));
    ASSERT_TRUE(back.has_value()) << k;
    EXPECT_EQ(*back, kind);
  }
  // Names are spelled with hyphens, and the underscore form is not taken as an alias.
  EXPECT_FALSE(fault_kind_from_name("data_crc").has_value());
}

TEST(FaultPlanParse, APlanWithOneBadLineAddsNothingAndNamesTheLine) {
  FaultPlan plan;
  std::string err;
  EXPECT_FALSE(plan.add_plan("# plan\ncmd=25 data-crc\n\ncmd=18 data-timeout blok=2\n", &err));
  EXPECT_NE(err.find("line 4"), std::string::npos) << err;
  EXPECT_TRUE(plan.empty());
  // The same plan object accepts a corrected text after the refusal. The text also mixes a CRLF
  // ending with a last line that has no newline, and both must parse.
  EXPECT_TRUE(plan.add_plan("cmd=25 data-crc\r\n# only a comment\ncmd=18 data-timeout block=2", &err)) << err;
  EXPECT_EQ(plan.rules().size(), 2u);
}

TEST(FaultPlanParse, ProgrammaticRulesAreValidatedToo) {
  FaultPlan plan;
  Trigger t;
  t.type = Trigger::Type::Command;
  t.command = 25;
  t.nth = 2;
  int id = plan.add(t, FaultKind::DataCrc, {{"block", "3"}});
  EXPECT_GT(id, 0);
  // A rule built from fields gets a text in the syntax of the parser: trigger words first, then
  // the kind, then the parameters.
  EXPECT_EQ(plan.rules().back().text, "cmd=25 nth=2 data-crc block=3");
  // This overload reports refusal with -1 instead of an empty optional, so accepted ids have to
  // stay positive to be told apart.
  EXPECT_EQ(plan.add(t, FaultKind::DataCrc, {{"block", "zero"}}), -1);
  // The reused CMD25 trigger is the reason for this refusal, as polls=3 alone is fine: cmd1-busy
  // takes no command trigger, just as in the text form.
  EXPECT_EQ(plan.add(t, FaultKind::Cmd1Busy, {{"polls", "3"}}), -1);
  EXPECT_EQ(plan.rules().size(), 1u);
}

// Runs a sequence of commands through the plan and returns at which positions (1-based over the
// whole sequence) the rule matched, firing it each time as a model would.
std::vector<int> fire_positions(const char* rule, const std::vector<unsigned>& cmds) {
  FaultPlan plan;
  std::string err;
  auto id = plan.add(rule, &err);
  EXPECT_TRUE(id.has_value()) << err;
  std::vector<int> at;
  for (std::size_t i = 0; i < cmds.size(); ++i) {
    // Every command of the sequence goes through the plan, matching or not, and the index serves
    // as the time. The returned rules are candidates only; fire() is what uses up a rule's count.
    auto hits = plan.on_command(cmds[i], i);
    for (const Rule* r : hits) {
      plan.fire(r, i, "test");
      at.push_back(static_cast<int>(i) + 1);
    }
  }
  // The plan's own counter and its log must both agree with the positions collected here, so a
  // firing that is counted but not logged shows up.
  EXPECT_EQ(plan.fired(*id), static_cast<long>(at.size()));
  EXPECT_EQ(plan.log().size(), at.size());
  return at;
}

TEST(FaultPlanTriggers, CommandOccurrenceAndCount) {
  // CMD25 stands at positions 2, 4, 5, 7 and 8. So nth=3 first hits at 5, count=2 carries it on to
  // 7, nth=2 with count=always gives 4, 5, 7 and 8, and nth=6 finds no occurrence.
  const std::vector<unsigned> seq = {13, 25, 13, 25, 25, 18, 25, 25};
  struct Case {
    const char* rule;
    std::vector<int> at;
  };
  const Case cases[] = {
      {"cmd=25 data-crc", {2}},
      {"cmd=25 nth=3 data-crc", {5}},
      {"cmd=25 nth=3 data-crc count=2", {5, 7}},
      {"cmd=25 nth=2 data-crc count=always", {4, 5, 7, 8}},
      {"cmd=25 nth=6 data-crc", {}},
      {"cmd=18 cmd-timeout count=always", {6}},
      {"cmd=12 cmd-timeout", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(fire_positions(c.rule, seq), c.at) << c.rule;
}

TEST(FaultPlanTriggers, AMatchNotActedOnIsNotCounted) {
  // A model that could not apply the fault (say block 5 of a two-block transfer) does not fire
  // it, so the rule stays armed for the next occurrence.
  FaultPlan plan;
  auto id = plan.add("cmd=25 data-crc block=5");
  ASSERT_TRUE(id);
  // The match is returned but fire() is not called, which leaves the fired count at zero.
  EXPECT_EQ(plan.on_command(25, 0).size(), 1u);
  EXPECT_EQ(plan.fired(*id), 0);
  auto hits = plan.on_command(25, 1);
  ASSERT_EQ(hits.size(), 1u);
  plan.fire(hits[0], 1, "block 5");
  // The single firing above has spent the default count of one, so the third CMD25 no longer
  // matches.
  EXPECT_TRUE(plan.on_command(25, 2).empty());
  EXPECT_EQ(plan.fired(*id), 1);
  ASSERT_EQ(plan.log().size(), 1u);
  // The log holds the time given to fire(), 1, and has no entry for the unfired match at time 0.
  EXPECT_EQ(plan.log()[0].time, 1u);
  EXPECT_EQ(plan.log()[0].what, "block 5");
}

TEST(FaultPlanTriggers, SectorRangesMatchByOverlapAreaAndDirection) {
  struct Case {
    Area a;
    Direction d;
    std::uint32_t first, count;
    bool hit;
  };
  // A transfer covers first to first + count - 1. Starting at 90, 11 sectors end at 100 and touch
  // the range, while 10 end at 99 and miss it. A count of zero covers nothing, even at 150 in the
  // middle of the range.
  const Case cases[] = {
      {Area::User, Direction::Write, 100, 1, true},   {Area::User, Direction::Write, 200, 1, true},
      {Area::User, Direction::Write, 99, 1, false},   {Area::User, Direction::Write, 201, 1, false},
      {Area::User, Direction::Write, 90, 11, true},   {Area::User, Direction::Write, 90, 10, false},
      {Area::User, Direction::Write, 0, 1000, true},  {Area::User, Direction::Read, 150, 1, false},
      {Area::Boot1, Direction::Write, 150, 1, false}, {Area::User, Direction::Write, 150, 0, false},
  };
  for (const auto& c : cases) {
    FaultPlan plan;
    ASSERT_TRUE(plan.add("sectors=100-200 area=user dir=write write-dropped count=always"));
    EXPECT_EQ(plan.on_sectors(c.a, c.d, c.first, c.count, 0).size(), c.hit ? 1u : 0u)
        << c.first << "+" << c.count;
  }
  FaultPlan any;
  ASSERT_TRUE(any.add("sectors=0xFFFFFFFE-0xFFFFFFFF read-corrupt"));
  // 0xFFFFFFF0 + 0x10 wraps to 0 in 32 bits, so an end computed in that width would miss the
  // overlap; the last sector is 0xFFFFFFFF. The rule names no area or direction, so a read of boot
  // 2 matches it.
  EXPECT_EQ(any.on_sectors(Area::Boot2, Direction::Read, 0xFFFFFFF0u, 0x10, 0).size(), 1u);
}

TEST(FaultPlanTriggers, WriteBlocksTimeAndUntriggeredRules) {
  FaultPlan plan;
  auto pc = plan.add("write-block=3 power-cut");
  auto rm = plan.add("time=1000 card-removed");
  auto hs = plan.add("hs-fail");
  ASSERT_TRUE(pc && rm && hs);
  // Each call counts one written block, starting from 1, so write-block=3 stays quiet for two
  // calls and matches on the third. Calling this for any other purpose would shift the count.
  EXPECT_TRUE(plan.on_write_block(0).empty());
  EXPECT_TRUE(plan.on_write_block(0).empty());
  auto third = plan.on_write_block(0);
  ASSERT_EQ(third.size(), 1u);
  plan.fire(third[0], 0, "cut");
  EXPECT_TRUE(plan.on_write_block(0).empty());

  // A time trigger starts to match at its own tick: not at 999, but at 1000 and later.
  EXPECT_TRUE(plan.active({FaultKind::CardRemoved}, 999).empty());
  auto removed = plan.active({FaultKind::CardRemoved, FaultKind::HsFail}, 1000);
  EXPECT_EQ(removed.size(), 2u);
  // Asking does not use a rule up: hs-fail was already returned above, was not fired, and is
  // returned again.
  EXPECT_EQ(plan.active({FaultKind::HsFail}, 0).size(), 1u);
  EXPECT_TRUE(plan.active({FaultKind::DataCrc}, 5000).empty());
  // Command-triggered rules never show up as active, nor the other way round.
  ASSERT_TRUE(plan.add("cmd=6 hs-fail"));
  // Still one hit, the rule without a trigger; the new CMD6 rule is seen only through on_command,
  // which in turn returns just that one.
  EXPECT_EQ(plan.active({FaultKind::HsFail}, 0).size(), 1u);
  EXPECT_EQ(plan.on_command(6, 0).size(), 1u);
}

}  // namespace
}  // namespace vboard
