// The interrupt controller on the board: hooking (priority field, trigger type, handler table),
// enabling, and the refusals that leave every register and table entry alone.
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "board_image.h"
#include "vboard/soc_vic.h"

namespace kest::board {
namespace {

using vboard::Vic;
using Writes = std::vector<std::pair<std::uint32_t, std::uint32_t>>;  // offset, value

// The 96 interrupt numbers are split over three banks of 32: number id belongs to bank id / 32, at
// position id % 32. Tests call guest functions and compare return codes, register state and the
// handler table; take_writes() narrows the write logs to what one step caused.
class VicOnBoard : public PlatformAtMain {
 protected:
  Vic& bank(unsigned b) { return *board_->vic(b); }
  // The writes every bank received since the last call, as (bank, offset, value) in order.
  std::vector<Writes> take_writes() {
    std::vector<Writes> out(3);
    for (unsigned b = 0; b < 3; ++b) {
      const auto& w = bank(b).writes();
      // seen_ marks how far each bank's log has been read. Order is kept within a bank, but not
      // between banks.
      for (std::size_t i = seen_[b]; i < w.size(); ++i) out[b].push_back({w[i].offset, w[i].value});
      seen_[b] = w.size();
    }
    return out;
  }
  // The guest table holds one 32-bit handler address per interrupt number, 0 meaning no handler.
  std::uint32_t table_entry(unsigned id) { return m().read_u32(sym(m(), "KestVIC_IsrTable") + 4 * id); }
  int call(const char* fn, std::vector<vboard::Machine::Arg> args) {
    const auto r = m().call(fn, args);
    EXPECT_TRUE(r.ok) << fn << ": " << r.error;
    // r0 is read as signed so that a refusal compares equal to -1.
    return static_cast<int>(r.r0);
  }
  std::uint32_t handler() { return sym(m(), "main"); }  // any code address; it is never called
  std::size_t seen_[3] = {0, 0, 0};
};

TEST_F(VicOnBoard, HandlerTableStartsEmpty) {
  for (unsigned id = 0; id < 96; ++id) EXPECT_EQ(table_entry(id), 0u) << id;
}

// The GPIO groups' four hooks: priority = number, high level, in the set-up's order.
TEST_F(VicOnBoard, HooksOfTheGpioGroupsLeaveTheirPriorityFieldsAndTriggers) {
  for (std::uint32_t id : {10u, 11u, 30u, 29u}) {
    EXPECT_EQ(call("KestRTSL_VicIsrHook", {id, id, 0u, handler()}), 0) << id;
    EXPECT_EQ(call("KestRTSL_VicIntEnable", {id}), 0) << id;
  }
  Vic& b0 = bank(0);
  // A priority word holds six 5-bit fields, so a number sits in word n / 6 at shift 5 * (n % 6).
  // Number 10 is in word 1 at shift 20, and 29 is in word 4 at shift 25.
  EXPECT_EQ((b0.stored(Vic::priority_word(1)) >> 20) & 0x1F, 10u);
  EXPECT_EQ((b0.stored(Vic::priority_word(1)) >> 25) & 0x1F, 11u);
  EXPECT_EQ((b0.stored(Vic::priority_word(4)) >> 25) & 0x1F, 29u);
  EXPECT_EQ(b0.stored(Vic::priority_word(5)) & 0x1F, 30u);
  const std::uint32_t bits = (1u << 10) | (1u << 11) | (1u << 29) | (1u << 30);
  EXPECT_EQ(b0.sense_map(), bits);
  EXPECT_EQ(b0.event_map(), bits);
  EXPECT_EQ(b0.enable_map(), bits);
  EXPECT_EQ(b0.both_edge_map(), 0u);
  // The id < 32 test comes first because shifting a 32-bit value by 32 or more is undefined.
  for (unsigned id = 0; id < 96; ++id)
    EXPECT_EQ(table_entry(id), id < 32 && (bits >> id & 1u) ? handler() : 0u) << id;
  // Nothing was drained before this, so the lists cover everything logged so far, not only the
  // hooks.
  const auto w = take_writes();
  EXPECT_TRUE(w[1].empty() && w[2].empty()) << "only bank 0 is written";
}

TEST_F(VicOnBoard, TriggerTypesWriteTheirRegistersInOrder) {
  // The registers take the interrupt's number within its bank, not a bit mask: 71 is 64 + 7, so 7
  // is written. Separate set and clear registers mean that no read-modify-write is needed. Types 5
  // and 255 write nothing, yet the call still returns 0.
  const struct {
    std::uint32_t config;
    Writes writes;
  } cases[] = {
      {0, {{Vic::kIntSenseInt, 7}, {Vic::kIntEvtInt, 7}}},
      {1, {{Vic::kIntSenseInt, 7}, {Vic::kIntEvtClrInt, 7}}},
      {2, {{Vic::kIntSenseClrInt, 7}, {Vic::kIntBothEdgeClrInt, 7}, {Vic::kIntEvtInt, 7}}},
      {3, {{Vic::kIntSenseClrInt, 7}, {Vic::kIntBothEdgeClrInt, 7}, {Vic::kIntEvtClrInt, 7}}},
      {4, {{Vic::kIntSenseClrInt, 7}, {Vic::kIntBothEdgeInt, 7}}},
      {5, {}},
      {255, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config);
    // Drops what earlier rows logged, so the next take holds this row's writes alone.
    take_writes();
    EXPECT_EQ(call("KestCSL_VicIntConfig", {71u, c.config}), 0);  // bank 2, number 7
    const auto w = take_writes();
    EXPECT_EQ(w[2], c.writes);
    EXPECT_TRUE(w[0].empty() && w[1].empty());
  }
  // The level types leave the both-edge setting as it was.
  call("KestCSL_VicIntConfig", {71u, 4u});
  call("KestCSL_VicIntConfig", {71u, 0u});
  // Type 4 set this bit, and type 0 writes neither both-edge register, so it is still set beside
  // the level sense.
  EXPECT_EQ(bank(2).both_edge_map(), 1u << 7);
  EXPECT_EQ(bank(2).sense_map(), 1u << 7);
}

TEST_F(VicOnBoard, PriorityChangesOnlyItsOwnFieldThenPulsesReprioritise) {
  const struct {
    std::uint32_t id, priority;
    unsigned word, shift;
  } cases[] = {
      {0, 31, 0, 0}, {5, 17, 0, 25}, {6, 1, 1, 0}, {31, 9, 5, 5}, {30, 0, 5, 0}, {64 + 29, 22, 4, 25},
      // Above 31 the priority is cut to its field: the neighbours keep their values.
      {7, 0x3F, 1, 5}, {12, 0xFFFFFFE0u | 3, 2, 0}, {35, 33, 0, 15},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    // The word and shift columns count within the bank: 64 + 29 is number 29 of bank 2, so word 4,
    // shift 25. Number 35 is 3 in bank 1, so shift 15, and its priority 33 is cut to 1.
    Vic& b = bank(c.id / 32);
    const std::uint32_t off = Vic::priority_word(c.word);
    const std::uint32_t around = 0x2AAAAAAAu;  // every other field non-zero, bits 31-30 too
    b.set_stored(off, around);
    take_writes();
    EXPECT_EQ(call("KestCSL_VicIntSetPriority", {c.id, c.priority}), 0);
    const std::uint32_t field = 0x1Fu << c.shift;
    EXPECT_EQ(b.stored(off) & ~field, around & ~field);
    EXPECT_EQ((b.stored(off) & field) >> c.shift, c.priority & 0x1F);
    // Plain auto copies the one bank's list, so it outlives the temporary vector that
    // take_writes() returns.
    const auto w = take_writes()[c.id / 32];
    ASSERT_EQ(w.size(), 3u);
    // The priority word has to be written before the 1-then-0 pulse, and in a single write, hence
    // exactly three entries.
    EXPECT_EQ(w[0].first, off);
    EXPECT_EQ(w[1], std::make_pair(Vic::kRePrioritizeEn, 1u));
    EXPECT_EQ(w[2], std::make_pair(Vic::kRePrioritizeEn, 0u));
  }
}

TEST_F(VicOnBoard, EnableWritesTheNumberWithinItsBank) {
  const struct {
    std::uint32_t id;
    unsigned bank, bit;
  } cases[] = {{0, 0, 0}, {31, 0, 31}, {32, 1, 0}, {63, 1, 31}, {64, 2, 0}, {95, 2, 31}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    take_writes();
    EXPECT_EQ(call("KestRTSL_VicIntEnable", {c.id}), 0);
    const auto w = take_writes();
    // The value is the number within the bank, so id 95 writes 31 to bank 2 and not 1 << 31.
    EXPECT_EQ(w[c.bank], (Writes{{Vic::kIntEnInt, c.bit}}));
    EXPECT_TRUE(bank(c.bank).enable_map() & (1u << c.bit));
  }
  take_writes();
  // 96 is the first number past the three banks; a refusal must leave all three logs empty.
  EXPECT_EQ(call("KestRTSL_VicIntEnable", {96u}), -1);
  EXPECT_EQ(call("KestRTSL_VicIntEnable", {255u}), -1);
  for (const auto& w : take_writes()) EXPECT_TRUE(w.empty());
}

TEST_F(VicOnBoard, RefusedHooksTouchNoRegisterAndNoEntry) {
  // A valid hook for number 40, which is bank 1 number 8, gives the "already hooked" row something
  // to collide with.
  ASSERT_EQ(call("KestRTSL_VicIsrHook", {40u, 12u, 1u, handler()}), 0);
  const std::uint32_t first = table_entry(40);
  const std::uint32_t words[] = {bank(1).stored(Vic::priority_word(1))};
  take_writes();
  const struct {
    const char* what;
    std::uint32_t id, priority, config, isr;
  } cases[] = {
      {"null handler", 41, 3, 0, 0},
      {"number above 95", 96, 3, 0, 0x00100100},
      {"already hooked", 40, 25, 4, 0x00100200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // That row differs from the first hook in priority, trigger and handler, so a partly applied
    // refusal would show in the checks after the loop.
    EXPECT_EQ(call("KestRTSL_VicIsrHook", {c.id, c.priority, c.config, c.isr}), -1);
    for (const auto& w : take_writes()) EXPECT_TRUE(w.empty());
  }
  EXPECT_EQ(table_entry(40), first);
  EXPECT_EQ(table_entry(41), 0u);
  EXPECT_EQ(bank(1).stored(Vic::priority_word(1)), words[0]);
  // Still the low-level trigger of the first hook: sense set and event clear for number 8.
  EXPECT_EQ(bank(1).sense_map(), 1u << 8);
  EXPECT_EQ(bank(1).event_map(), 0u);
}

TEST_F(VicOnBoard, HookWithAnUnknownTriggerSetsPriorityAndStoresTheHandler) {
  take_writes();
  EXPECT_EQ(call("KestRTSL_VicIsrHook", {33u, 19u, 5u, handler()}), 0);
  const auto w = take_writes()[1];
  // An unknown trigger does not refuse the hook. The three writes are the priority word and the
  // pulse's 1 and 0, with no trigger register among them.
  ASSERT_EQ(w.size(), 3u) << "the priority word and the pulse, nothing else";
  EXPECT_EQ(w[0].first, Vic::priority_word(0));
  EXPECT_EQ(bank(1).priority(1), 19u);
  EXPECT_EQ(table_entry(33), handler());
}

}  // namespace
}  // namespace kest::board
