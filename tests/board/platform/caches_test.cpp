// The cache driver and the address translation on the board: the L2C-310 operations the
// controller records with its Control register at 0 and at 1, and the device map.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "board_image.h"
#include "vboard/soc_l2c.h"

namespace kest::board {
namespace {

using vboard::L2c310;

struct Recorded {
  L2c310::Op op;
  std::uint32_t value;
  bool operator==(const Recorded&) const = default;
};

class Caches : public ::testing::Test {
 protected:
  void start(bool l2_enabled) {
    vboard::BoardOptions opt;
    opt.l2_enabled = l2_enabled;
    board_ = load_image(kPlatformImage, std::move(opt));
    ASSERT_NE(board_, nullptr);
    const auto r = m().run_to("main");
    ASSERT_TRUE(r.ok) << r.error << "\n" << r.stop.text();
  }
  vboard::Machine& m() { return board_->machine(); }
  std::uint32_t call(const char* fn, std::vector<vboard::Machine::Arg> args = {}) {
    const auto r = m().call(fn, args);
    EXPECT_TRUE(r.ok) << fn << ": " << r.error << "\n" << r.stop.text();
    return r.r0;
  }
  std::vector<Recorded> recorded() {
    std::vector<Recorded> out;
    for (const auto& rec : board_->l2c()->operations()) {
      out.push_back({rec.op, rec.value});
    }
    return out;
  }
  // Every range operation over a buffer, with a start and length that are not line-aligned.
  void every_range_operation() {
    const std::uint32_t buf = m().alloc(0x3000, 0x1000, 0xFF0);
    for (const char* fn : {"KestRTSL_CacheCleanDataCacheRange", "KestRTSL_CacheFlushDataCacheRange",
                           "KestRTSL_CacheInvalidateDataCacheRange"}) {
      call(fn, {buf, 0x2021u});
      call(fn, {buf, 0u});
    }
  }
  std::unique_ptr<vboard::Board> board_;
};

TEST_F(Caches, Level2DisabledIsNeverTouchedBeyondItsControlRegister) {
  start(false);
  call("KestRTSL_CacheInvalidateEntireDataCache");
  every_range_operation();
  EXPECT_TRUE(recorded().empty());
  EXPECT_TRUE(m().violations().list().empty());
}

TEST_F(Caches, Level2EnabledIsInvalidatedByWayThenSynced) {
  start(true);
  const auto busy = m().faults().add("withheld bit=l2-way reads=3");
  ASSERT_TRUE(busy);
  call("KestRTSL_CacheInvalidateEntireDataCache");
  EXPECT_EQ(m().faults().fired(*busy), 1);  // the poll waited the three busy reads out
  EXPECT_EQ(recorded(), (std::vector<Recorded>{{L2c310::Op::InvWay, 0xFFFF}, {L2c310::Op::Sync, 1}}));
  // The start invalidates the ways of a controller the loader left enabled, without a clean
  // (the loader's cache state is outside the programmer): the board records that once, and
  // nothing else.
  const auto& v = m().violations().list();
  ASSERT_EQ(v.size(), 1u);
  EXPECT_EQ(v[0].block, "l2c310");
  EXPECT_EQ(v[0].offset, L2c310::kInvWay);
  EXPECT_EQ(v[0].rule, "invalidate by way while the cache is enabled");
  // With the MMU off nothing counts as outer cacheable: the ranges stay at level 1.
  every_range_operation();
  EXPECT_EQ(recorded().size(), 2u);
  EXPECT_EQ(m().violations().list().size(), 1u);
}

TEST_F(Caches, DeviceMapOnTheBoard) {
  start(false);
  const struct {
    std::uint32_t virt, phys;
  } cases[] = {{0xEF000010, 0xDFFE0010}, {0xEF020000, 0xEF020000}, {0x00400000, 0x00400000}, {0xE0002000, 0xE0002000}};
  for (const auto& c : cases) {
    EXPECT_EQ(call("KestRTSL_MmuVirtToPhys", {c.virt}), c.phys) << std::hex << c.virt;
    EXPECT_EQ(call("KestRTSL_MmuIsL2Cacheable", {c.virt}), 0xFFFFFFFFu) << std::hex << c.virt;
  }
}

}  // namespace
}  // namespace kest::board
