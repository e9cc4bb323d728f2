// Level-2 cache controller: maintenance operations complete at once and are recorded; by-way
// invalidation while the cache is enabled is a violation; the withheld by-way fault.
#include "soc_fixture.h"
#include "vboard/soc_l2c.h"

namespace vboard::soctest {
namespace {

using L = L2c310;

// Writes the cache controller's operation registers and compares what they read back, the
// controller's log of operations and the bench's list of violations. Without a fault, an operation
// register reads 0 straight after the write; a withheld l2-way rule makes the by-way register
// return the written way mask instead. Fault rules are added to the bench before the controller is
// constructed.
TEST(L2c, ControlResetValueIsConfigurable) {
  for (bool on : {false, true}) {
    Bench b;
    L2c310 l2(b.ctx, {.enabled = on});
    EXPECT_EQ(b.rd(l2, L::kControl), on ? 1u : 0u);
    EXPECT_EQ(l2.enabled(), on);
  }
}

TEST(L2c, LineOperationsAndSyncCompleteAtOnceAndAreRecorded) {
  struct Case {
    std::uint32_t off;
    L::Op op;
  };
  const Case cases[] = {{L::kInvPa, L::Op::InvPa},
                        {L::kCleanPa, L::Op::CleanPa},
                        {L::kCleanInvPa, L::Op::CleanInvPa},
                        {L::kCacheSync, L::Op::Sync}};
  for (bool on : {false, true})
    for (const auto& c : cases) {
      Bench b;
      L2c310 l2(b.ctx, {.enabled = on});
      b.wr(l2, c.off, 0x00123440);
      // Follows the first operation without a poll, which is no violation because that one has
      // already completed.
      b.wr(l2, c.off, 0x00123460);
      EXPECT_EQ(b.rd(l2, c.off), 0u) << "never in progress";
      ASSERT_EQ(l2.operations().size(), 2u);
      EXPECT_EQ(l2.operations()[0].op, c.op);
      // The second entry holds the second address, so the log keeps write order and the value as
      // written.
      EXPECT_EQ(l2.operations()[1].value, 0x00123460u);
      EXPECT_EQ(l2.count(c.op), 2u);
      EXPECT_EQ(b.violations.list().size(), 0u);
    }
}

TEST(L2c, ByWayOperationsReadZeroAtOnce) {
  struct Case {
    bool enabled;
    std::uint32_t off;
    std::size_t violations;
  };
  // Plain invalidate drops lines without writing them back, unlike the two clean variants, and is
  // the one that counts as a violation when the cache is enabled.
  const Case cases[] = {
      {false, L::kInvWay, 0},   {true, L::kInvWay, 1},   {false, L::kCleanWay, 0},
      {true, L::kCleanWay, 0},  {true, L::kCleanInvWay, 0},
  };
  for (const auto& c : cases) {
    Bench b;
    L2c310 l2(b.ctx, {.enabled = c.enabled});
    b.wr(l2, c.off, 0xFFFF);
    EXPECT_EQ(b.rd(l2, c.off), 0u);
    // Adds the second log entry and no violation, since the by-way operation is already done.
    b.wr(l2, L::kCacheSync, 1);
    EXPECT_EQ(b.violations_with("invalidate by way while the cache is enabled"), c.violations)
        << std::hex << c.off << " enabled " << c.enabled;
    // The total equals the count for that one rule, so nothing else was recorded.
    EXPECT_EQ(b.violations.list().size(), c.violations);
    EXPECT_EQ(l2.operations().size(), 2u);
  }
}

TEST(L2c, WithheldByWayCompletionForNReads) {
  struct Case {
    const char* rule;
    unsigned busy_reads;
  };
  const Case cases[] = {{"withheld bit=l2-way reads=1", 1}, {"withheld bit=l2-way reads=7", 7}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rule);
    Bench b;
    b.fault(c.rule);
    b.fault("withheld bit=tx-empty reads=3");  // aimed at another block
    L2c310 l2(b.ctx);
    b.wr(l2, L::kInvWay, 0xFFFF);
    // With reads=7, seven reads return the mask and the eighth returns 0.
    for (unsigned i = 0; i < c.busy_reads; ++i) EXPECT_EQ(b.rd(l2, L::kInvWay), 0xFFFFu) << i;
    EXPECT_EQ(b.rd(l2, L::kInvWay), 0u);
    // Rules are numbered from 1 in the order they were added; the second names another bit, so it
    // must not fire here.
    EXPECT_EQ(b.plan.fired(1), 1);
    EXPECT_EQ(b.plan.fired(2), 0);
    // The next by-way operation is not held: the rule fired its one time.
    b.wr(l2, L::kInvWay, 0xFFFF);
    EXPECT_EQ(b.rd(l2, L::kInvWay), 0u);
    EXPECT_EQ(b.violations.list().size(), 0u);
  }
}

TEST(L2c, OperationWrittenWhileByWayRunsIsAViolation) {
  Bench b;
  b.fault("withheld bit=l2-way reads=forever");
  L2c310 l2(b.ctx);
  b.wr(l2, L::kInvWay, 0x00FF);
  // The loop bound stands in for forever; ASSERT ends the test at the first wrong read.
  for (int i = 0; i < 2000; ++i) ASSERT_EQ(b.rd(l2, L::kInvWay), 0x00FFu);
  b.wr(l2, L::kCacheSync, 1);  // without waiting for the by-way operation
  EXPECT_EQ(b.violations_with("while a by-way operation is in progress"), 1u);
  // The sync is still logged: the violation reports the operation without dropping it.
  EXPECT_EQ(l2.count(L::Op::Sync), 1u);
}

}  // namespace
}  // namespace vboard::soctest
