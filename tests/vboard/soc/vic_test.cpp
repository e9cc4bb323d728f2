// Interrupt controller bank: the by-number registers set and clear bits of the maps and read 0.
#include <vector>

#include "soc_fixture.h"
#include "vboard/soc_vic.h"

namespace vboard::soctest {
namespace {

using V = Vic;

// One register write of a case; the order within the list matters, since a later clear undoes an
// earlier set.
struct Write {
  std::uint32_t off, value;
};

// Each write carries an interrupt number, and the register chosen decides which map gets that bit
// set or cleared.
TEST(Vic, ByNumberRegistersDriveTheMaps) {
  struct Case {
    const char* what;
    std::vector<Write> writes;
    std::uint32_t enable, sense, both_edge, event;
  };
  // Numbers 10 and 11 give 0x400 | 0x800 = 0xC00. Only bits 4-0 of the value count, so 0x2A means
  // 10 and 0xFFFFFFFF means 31.
  const Case cases[] = {
      {"enable 10 and 11", {{V::kIntEnInt, 10}, {V::kIntEnInt, 11}}, 0xC00, 0, 0, 0},
      {"number taken from bits 4-0", {{V::kIntEnInt, 0x2A}, {V::kIntSenseInt, 0xFFFFFFFF}}, 1u << 10, 1u << 31, 0, 0},
      {"high level", {{V::kIntSenseInt, 30}, {V::kIntEvtInt, 30}}, 0, 1u << 30, 0, 1u << 30},
      {"low level after high", {{V::kIntSenseInt, 3}, {V::kIntEvtInt, 3}, {V::kIntSenseInt, 3}, {V::kIntEvtClrInt, 3}},
       0, 1u << 3, 0, 0},
      {"rising edge", {{V::kIntSenseInt, 5}, {V::kIntSenseClrInt, 5}, {V::kIntBothEdgeClrInt, 5}, {V::kIntEvtInt, 5}},
       0, 0, 0, 1u << 5},
      {"both edges", {{V::kIntSenseClrInt, 0}, {V::kIntBothEdgeInt, 0}}, 0, 0, 1, 0},
      {"clears touch only their bit",
       {{V::kIntBothEdgeInt, 1}, {V::kIntBothEdgeInt, 2}, {V::kIntBothEdgeClrInt, 1}}, 0, 0, 4, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new bench and bank per case, so that all the maps start from zero.
    Bench b;
    Vic vic(b.ctx, {.bank = 2});
    for (const auto& w : c.writes) b.wr(vic, w.off, w.value);
    EXPECT_EQ(vic.enable_map(), c.enable);
    EXPECT_EQ(vic.sense_map(), c.sense);
    EXPECT_EQ(vic.both_edge_map(), c.both_edge);
    EXPECT_EQ(vic.event_map(), c.event);
    for (std::uint32_t off : {V::kIntEnInt, V::kIntSenseInt, V::kIntSenseClrInt, V::kIntBothEdgeInt,
                              V::kIntBothEdgeClrInt, V::kIntEvtInt, V::kIntEvtClrInt})
      EXPECT_EQ(b.rd(vic, off), 0u) << "by-number registers read 0";
  }
}

// The register reads 0, so each round writes just the new number. Numbers enabled earlier stay on
// because a write sets one bit and does not replace the map.
TEST(Vic, ReadModifyWriteOfTheEnableRegisterEnablesOnlyThatNumber) {
  Bench b;
  Vic vic(b.ctx);
  EXPECT_STREQ(vic.name(), "vic0");
  for (std::uint32_t id : {10u, 11u, 30u, 29u}) {
    std::uint32_t v = b.rd(vic, V::kIntEnInt);
    b.wr(vic, V::kIntEnInt, (v & ~0x1Fu) | id);
  }
  EXPECT_EQ(vic.enable_map(), (1u << 10) | (1u << 11) | (1u << 29) | (1u << 30));
}

TEST(Vic, PriorityWordsAreStorageWithSixFieldsEach) {
  Bench b;
  Vic vic(b.ctx);
  // A word holds six 5-bit fields: number n sits in word n / 6 at bit 5 * (n % 6). Number 10 is
  // therefore in word 1 at bit 20, and number 31 in word 5 at bit 5.
  b.wr(vic, V::priority_word(1), (10u << 20) | (11u << 25));
  b.wr(vic, V::priority_word(5), 30u | (31u << 5));
  b.wr(vic, V::kRePrioritizeEn, 1);
  b.wr(vic, V::kRePrioritizeEn, 0);
  EXPECT_EQ(vic.priority(10), 10u);
  EXPECT_EQ(vic.priority(11), 11u);
  EXPECT_EQ(vic.priority(30), 30u);
  EXPECT_EQ(vic.priority(31), 31u);
  // Number 9 is the field just below number 10 in the same word and must stay untouched.
  EXPECT_EQ(vic.priority(9), 0u);
  EXPECT_EQ(b.rd(vic, V::priority_word(1)), (10u << 20) | (11u << 25));
  // The priorities are unchanged by this pulse, which shows up in the write record with both
  // values in order.
  EXPECT_EQ(vic.writes_to(V::kRePrioritizeEn), (std::vector<std::uint32_t>{1, 0}));
}

}  // namespace
}  // namespace vboard::soctest
