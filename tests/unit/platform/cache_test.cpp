// The cache driver and the address translation on the host: how a byte range becomes lines
// and pages, the order of the level-1 and level-2 work per operation, the level-2 chunks and
// critical sections, the whole-cache invalidation, and the device and user maps.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "KestCSL_CP15.h"
#include "KestRTSL_Cache.h"
#include "KestRTSL_MMU.h"
#include "fake_arch.h"

// The user map that the address translation reads. The tests fill it in and clear it through this
// one global object.
KEST_MMU_USER_CTRL_s KestMmuUserCtrl;

namespace {

using fake_arch::Kind;
using fake_arch::Op;

// Both bits must be set before an address can count as level-2 cacheable.
constexpr std::uint32_t kMmuAndCache = KEST_CP15_SCTLR_M | KEST_CP15_SCTLR_C;

using RangeFn = void (*)(std::uint32_t, std::uint32_t);

// Tests run a cache operation on the fake registers and compare the recorded operations, in order,
// with a list put together from lines() and cat(). The map rows live in the fixture while the
// pointer to them is global.
class Cache : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_arch::reset();
    KestMmuUserCtrl = KEST_MMU_USER_CTRL_s{};
  }
  void TearDown() override {
    // Puts the default hooks back for whatever runs next and drops the global pointer to user_,
    // which ends with this fixture.
    _KestRTSL_CacheEnterCriticalSectionCallBack = CacheEnterCriticalSectionNonOS;
    _KestRTSL_CacheExitCriticalSectionCallBack = CacheExitCriticalSectionNonOs;
    KestMmuUserCtrl = KEST_MMU_USER_CTRL_s{};
  }
  // A user map with one outer-cacheable region, MMU, data cache and level 2 on.
  void CacheableUserRegion(std::uint32_t virt, std::uint32_t phys, std::uint32_t size) {
    user_[0] = {virt, phys, size, {0x0000100Eu}};
    KestMmuUserCtrl.pMemMapInfo = user_;
    KestMmuUserCtrl.MemMapNumRegion = 1;
    fake_arch::sctlr = kMmuAndCache;
    fake_arch::l2_control = 1;
  }
  // The operations recorded without the register and SCTLR reads.
  static std::vector<Op> work() {
    // Drops the reads of the level-2 control register and of SCTLR, so that expected lists hold
    // maintenance work only. Tests that care about those reads count them separately.
    std::vector<Op> out;
    for (const Op& op : fake_arch::ops) {
      if (op.kind != Kind::L2Control && op.kind != Kind::Sctlr) {
        out.push_back(op);
      }
    }
    return out;
  }
  // Expected operations for n neighbouring cache lines of 32 bytes each.
  static std::vector<Op> lines(Kind kind, std::uint32_t first, unsigned n) {
    std::vector<Op> out;
    for (unsigned i = 0; i < n; ++i) {
      out.push_back({kind, first + 32 * i});
    }
    return out;
  }
  static std::vector<Op> cat(std::initializer_list<std::vector<Op>> parts) {
    std::vector<Op> out;
    for (const auto& p : parts) {
      out.insert(out.end(), p.begin(), p.end());
    }
    return out;
  }

  KEST_MMU_MAP_INFO_s user_[2] = {};
};

const Op kDsb{Kind::Dsb, 0};
const Op kSync{Kind::L2Sync, 1};
const Op kEnter{Kind::Enter, 0};
// The n-th exit must hand back the state word 0x5A5A0000 + n. Comparing it shows that an exit got
// the state of its own entry and not an older one.
Op Exit(unsigned entry) { return {Kind::Exit, 0x5A5A0000u + entry}; }

// ---- Lines and pages ----

TEST_F(Cache, SizeZeroMaintainsNothing) {
  // Not even the level-2 control register is read for size zero. Start 0x1001F lies inside a line,
  // so rounding the range outward before testing the size would touch that line.
  for (const std::uint32_t l2 : {0u, 1u}) {
    for (const RangeFn fn : {KestRTSL_CacheInvalidateDataCacheRange, KestRTSL_CacheCleanDataCacheRange,
                             KestRTSL_CacheFlushDataCacheRange}) {
      for (const std::uint32_t start : {0u, 0x1001Fu, 0xFFFFFFFFu}) {
        fake_arch::reset();
        fake_arch::l2_control = l2;
        fn(start, 0);
        EXPECT_TRUE(fake_arch::ops.empty()) << start;
      }
    }
  }
}

struct LinesCase {
  std::uint32_t start;
  std::uint32_t size;
  std::uint32_t first_line;
  unsigned lines;
};

// Level 2 off: one sweep over every line the range touches, then one barrier.
TEST_F(Cache, RangeBecomesWholeLinesInOneSweepWithLevel2Off) {
  const LinesCase cases[] = {
      {0x1001F, 1, 0x10000, 1},    {0x10000, 0x20, 0x10000, 1},    {0x10000, 0x21, 0x10000, 2},
      {0x10FF0, 0x20, 0x10FE0, 2}, {0x1001F, 0x22, 0x10000, 3},    {0x10000, 0x3000, 0x10000, 0x180},
      {0xFFFFFFE0, 0x20, 0xFFFFFFE0, 1}, {0xFFFFFFC1, 0x3F, 0xFFFFFFC0, 2},
  };
  const struct {
    RangeFn fn;
    Kind kind;
  } ops[] = {{KestRTSL_CacheInvalidateDataCacheRange, Kind::Inv},
             {KestRTSL_CacheCleanDataCacheRange, Kind::Clean},
             {KestRTSL_CacheFlushDataCacheRange, Kind::CleanInv}};
  for (const auto& op : ops) {
    for (const LinesCase& c : cases) {
      fake_arch::reset();
      op.fn(c.start, c.size);
      EXPECT_EQ(work(), cat({lines(op.kind, c.first_line, c.lines), {kDsb}}))
          << fake_arch::name(op.kind) << " " << std::hex << c.start << "+" << c.size;
      // The level-2 state is read once per call. With level 2 off nothing depends on cacheability,
      // so SCTLR is not read.
      EXPECT_EQ(fake_arch::count(Kind::L2Control), 1u);
      EXPECT_EQ(fake_arch::count(Kind::Sctlr), 0u);
    }
  }
}

// Level 2 on: the range goes page by page, each page with its own cacheability test and its
// own barrier (not cacheable here: level 1 only).
TEST_F(Cache, RangeSplitsAtPagesWithLevel2On) {
  // The range 0x10FF0 to 0x1100F crosses the page boundary at 0x11000 and so becomes two pages
  // with one line each.
  fake_arch::l2_control = 1;
  KestRTSL_CacheInvalidateDataCacheRange(0x10FF0, 0x20);
  EXPECT_EQ(work(), (std::vector<Op>{{Kind::Inv, 0x10FE0}, kDsb, {Kind::Inv, 0x11000}, kDsb}));
  // SCTLR is read once per page by the cacheability test, the level-2 control register once for
  // the whole call.
  EXPECT_EQ(fake_arch::count(Kind::Sctlr), 2u);
  EXPECT_EQ(fake_arch::count(Kind::L2Control), 1u);

  fake_arch::reset();
  fake_arch::l2_control = 1;
  KestRTSL_CacheCleanDataCacheRange(0x10FF0, 0x2020);  // 0x10FF0 .. 0x1300F
  // Four pages: one line at the end of the first, two full pages of 4096 / 32 = 128 lines, and one
  // line at the start of the last.
  EXPECT_EQ(work(), cat({lines(Kind::Clean, 0x10FE0, 1), {kDsb}, lines(Kind::Clean, 0x11000, 128), {kDsb},
                         lines(Kind::Clean, 0x12000, 128), {kDsb}, lines(Kind::Clean, 0x13000, 1), {kDsb}}));
  EXPECT_EQ(fake_arch::count(Kind::Sctlr), 4u);
}

// ---- Order of the levels ----

TEST_F(Cache, CleanGoesLevel1ThenLevel2) {
  CacheableUserRegion(0x00100000, 0x80100000, 0x00100000);
  KestRTSL_CacheCleanDataCacheRange(0x00100010, 0x30);
  // Level 1 works on the virtual address, level 2 on the translated one. Level 1 goes first
  // because its modified data must have reached level 2 before level 2 is written out to memory;
  // the barrier between them waits for that.
  EXPECT_EQ(work(), cat({lines(Kind::Clean, 0x00100000, 2), {kDsb, kEnter}, lines(Kind::L2Clean, 0x80100000, 2),
                         {Exit(1), kEnter, kSync, Exit(2)}}));
}

// The order is the reverse of cleaning. If level 1 were invalidated first, it could be refilled
// with the old line still held in level 2.
TEST_F(Cache, InvalidateGoesLevel2ThenLevel1) {
  CacheableUserRegion(0x00100000, 0x80100000, 0x00100000);
  KestRTSL_CacheInvalidateDataCacheRange(0x00100010, 0x30);
  EXPECT_EQ(work(), cat({{kEnter}, lines(Kind::L2Inv, 0x80100000, 2), {Exit(1), kEnter, kSync, Exit(2)},
                         lines(Kind::Inv, 0x00100000, 2), {kDsb}}));
}

// Level 1 is visited twice: first to push its data down so that level 2 can write it out, then to
// discard lines that were loaded again in the meantime.
TEST_F(Cache, FlushCleansLevel1ThenLevel2ThenCleansAndInvalidatesLevel1) {
  CacheableUserRegion(0x00100000, 0x80100000, 0x00100000);
  KestRTSL_CacheFlushDataCacheRange(0x00100010, 0x30);
  EXPECT_EQ(work(), cat({lines(Kind::Clean, 0x00100000, 2), {kDsb, kEnter}, lines(Kind::L2CleanInv, 0x80100000, 2),
                         {Exit(1), kEnter, kSync, Exit(2)}, lines(Kind::CleanInv, 0x00100000, 2), {kDsb}}));
}

// The cacheability test runs once per page, with the page's first line.
TEST_F(Cache, OnlyCacheablePagesGetLevel2Work) {
  // Only the middle one of the three pages touched is mapped cacheable. Level 2 therefore sees 128
  // lines, from 0x40011000 to 0x40011000 + 127 * 32 = 0x40011FE0.
  CacheableUserRegion(0x00011000, 0x40011000, 0x1000);
  KestRTSL_CacheFlushDataCacheRange(0x10FF0, 0x1020);  // 0x10FF0 .. 0x1200F
  EXPECT_EQ(fake_arch::values(Kind::L2CleanInv).size(), 128u);
  EXPECT_EQ(fake_arch::values(Kind::L2CleanInv).front(), 0x40011000u);
  EXPECT_EQ(fake_arch::values(Kind::L2CleanInv).back(), 0x40011FE0u);
  EXPECT_EQ(fake_arch::count(Kind::Clean), 128u);  // only the cacheable page is cleaned first
  // One line of the first page, the full middle page and one line of the last.
  EXPECT_EQ(fake_arch::count(Kind::CleanInv), 1u + 128u + 1u);
  EXPECT_EQ(fake_arch::count(Kind::L2Sync), 1u);
}

// A whole page at level 2: eight chunks of 16 lines, the critical section released and taken
// again after each, the sync inside the last one, every entry matched by one exit.
TEST_F(Cache, Level2WorkGoesInChunksOf16Lines) {
  CacheableUserRegion(0x00100000, 0x00100000, 0x00100000);
  KestRTSL_CacheInvalidateDataCacheRange(0x00100000, 0x1000);
  std::vector<Op> want;
  for (unsigned chunk = 0; chunk < 8; ++chunk) {
    want.push_back(kEnter);
    // A chunk is 16 lines of 32 bytes, so each starts 512 bytes after the one before.
    const auto chunk_lines = lines(Kind::L2Inv, 0x00100000 + 512 * chunk, 16);
    want.insert(want.end(), chunk_lines.begin(), chunk_lines.end());
    want.push_back(Exit(chunk + 1));
  }
  want.push_back(kEnter);
  want.push_back(kSync);
  // Eight chunks and the sync make nine entries, hence state word 9 for the last exit.
  want.push_back(Exit(9));
  const auto l1 = lines(Kind::Inv, 0x00100000, 128);
  want.insert(want.end(), l1.begin(), l1.end());
  want.push_back(kDsb);
  EXPECT_EQ(work(), want);
}

TEST_F(Cache, RefusedEntrySkipsLevel2ButNotLevel1) {
  CacheableUserRegion(0x00100000, 0x80100000, 0x00100000);
  // A nonzero result means that the critical section was not entered. There is then no exit
  // either, as no state was handed out, and the sync is left out along with the line operations.
  fake_arch::enter_result = 1;
  KestRTSL_CacheCleanDataCacheRange(0x00100000, 0x40);
  EXPECT_EQ(work(), cat({lines(Kind::Clean, 0x00100000, 2), {kDsb, kEnter}}));
}

// ---- Whole cache ----

TEST_F(Cache, WholeCacheWithLevel2OffIs1024SetWayOperationsAndOneBarrier) {
  KestRTSL_CacheInvalidateEntireDataCache();
  std::vector<Op> want;
  // Four ways of 256 sets with 32-byte lines make 32 KiB. The way goes into bits 31 and 30 and the
  // set starts at bit 5, so the last operation, way 3 and set 255, carries 0xC0001FE0.
  for (std::uint32_t way = 0; way < 4; ++way) {
    for (std::uint32_t set = 0; set < 256; ++set) {
      want.push_back({Kind::SetWay, (way << 30) | (set << 5)});
    }
  }
  want.push_back(kDsb);
  EXPECT_EQ(work(), want);
}

TEST_F(Cache, WholeCacheWithLevel2OnInvalidatesEveryWayFirst) {
  fake_arch::l2_control = 1;
  // The way register reads back as busy three times and then as 0. The driver has to poll until
  // that zero before it issues the sync.
  fake_arch::way_busy_reads = 3;
  KestRTSL_CacheInvalidateEntireDataCache();
  const std::vector<Op> all = work();
  // Guards the copy of the first eight operations below.
  ASSERT_GE(all.size(), 8u);
  const std::vector<Op> head(all.begin(), all.begin() + 8);
  EXPECT_EQ(head, (std::vector<Op>{kEnter,
                                   {Kind::L2InvWay, 0xFFFF},
                                   {Kind::L2InvWayRead, 0xFFFF},
                                   {Kind::L2InvWayRead, 0xFFFF},
                                   {Kind::L2InvWayRead, 0xFFFF},
                                   {Kind::L2InvWayRead, 0},
                                   kSync,
                                   Exit(1)}));
  EXPECT_EQ(fake_arch::count(Kind::SetWay), 1024u);
  EXPECT_EQ(all.back(), kDsb);

  fake_arch::reset();
  fake_arch::l2_control = 1;
  // A negative refusal counts like the positive one used earlier. The 1024 level-1 operations are
  // still carried out.
  fake_arch::enter_result = -1;
  KestRTSL_CacheInvalidateEntireDataCache();
  EXPECT_EQ(fake_arch::count(Kind::L2InvWay) + fake_arch::count(Kind::L2Sync) + fake_arch::count(Kind::Exit), 0u);
  EXPECT_EQ(fake_arch::count(Kind::SetWay), 1024u);
}

// The default hooks accept at once, return 0 and leave the caller's state word as it was.
TEST_F(Cache, DefaultHooksEnterAndLeaveTheStateWord) {
  std::uint32_t state = 0x1234;
  EXPECT_EQ(CacheEnterCriticalSectionNonOS(&state), 0);
  EXPECT_EQ(state, 0x1234u);
  EXPECT_EQ(CacheExitCriticalSectionNonOs(state), 0);
}

// ---- Address translation ----

struct TranslationCase {
  std::uint32_t virt;
  std::uint32_t phys;
};

TEST_F(Cache, DeviceMapTranslatesItsWindowAndLeavesEverythingElse) {
  // The window is 128 KiB, from 0xEF000000 to 0xEF01FFFF, moved to 0xDFFE0000: 0xEF000010 is 0x10
  // into it and becomes 0xDFFE0010. Addresses just below and just above come back unchanged.
  const TranslationCase cases[] = {
      {0xEF000010, 0xDFFE0010}, {0xEF000000, 0xDFFE0000}, {0xEF01FFFF, 0xDFFFFFFF}, {0xEF020000, 0xEF020000},
      {0xEEFFFFFF, 0xEEFFFFFF}, {0x00400000, 0x00400000}, {0xE0002000, 0xE0002000}, {0xF0002000, 0xF0002000},
      {0xFFFFFFFF, 0xFFFFFFFF}, {0, 0},
  };
  for (const TranslationCase& c : cases) {
    EXPECT_EQ(KestRTSL_MmuVirtToPhys(c.virt), c.phys) << std::hex << c.virt;
  }
}

TEST_F(Cache, UserMapAfterTheDeviceMap) {
  user_[0] = {0x00100000, 0x40100000, 0x1000, {0}};
  // This row spans 16 MiB and overlaps the device window. Inside the window the device row
  // applies; 0xEF100000 lies beyond it and gets the user translation 0x10100000.
  user_[1] = {0xEF000000, 0x10000000, 0x01000000, {0}};  // the device row wins
  KestMmuUserCtrl.pMemMapInfo = user_;
  KestMmuUserCtrl.MemMapNumRegion = 2;
  EXPECT_EQ(KestRTSL_MmuVirtToPhys(0x00100FFF), 0x40100FFFu);
  EXPECT_EQ(KestRTSL_MmuVirtToPhys(0x00101000), 0x00101000u);
  EXPECT_EQ(KestRTSL_MmuVirtToPhys(0xEF000010), 0xDFFE0010u);
  EXPECT_EQ(KestRTSL_MmuVirtToPhys(0xEF100000), 0x10100000u);
  // With a count of zero, or further down with a null row pointer and a count of 2, the user map
  // is ignored and the address is returned as it came.
  KestMmuUserCtrl.MemMapNumRegion = 0;
  EXPECT_EQ(KestRTSL_MmuVirtToPhys(0x00100010), 0x00100010u);
  KestMmuUserCtrl.pMemMapInfo = nullptr;
  KestMmuUserCtrl.MemMapNumRegion = 2;
  EXPECT_EQ(KestRTSL_MmuVirtToPhys(0x00100010), 0x00100010u);
}

// A region that reaches the top of the address space covers its last bytes.
TEST_F(Cache, UserRegionUpToTheTopOfTheAddressSpace) {
  // Start plus size is 0 in 32 bits here, so comparing an address with that sum would exclude the
  // entire region. The last byte is 0xFFFFF into it and maps to 0x002FFFFF.
  user_[0] = {0xFFF00000, 0x00200000, 0x00100000, {0}};
  KestMmuUserCtrl.pMemMapInfo = user_;
  KestMmuUserCtrl.MemMapNumRegion = 1;
  EXPECT_EQ(KestRTSL_MmuVirtToPhys(0xFFFFFFFF), 0x002FFFFFu);
}

struct AttrCase {
  std::uint32_t attr;
  int result;
};

TEST_F(Cache, OuterCacheableAttributes) {
  // With bit 14 set, bits 12 and 13 decide: 0x5000 and 0x7000 pass, while 0x4008 fails although
  // bit 3 is set. With bit 14 clear, bit 3 decides: 0x8 passes and 0x4 fails. A result of 0 means
  // cacheable, -1 not.
  const AttrCase cases[] = {
      {0x0000100E, 0}, {0x00005000, 0}, {0x00000008, 0}, {0x00007000, 0},
      {0x00004008, -1}, {0x00004000, -1}, {0x00000004, -1}, {0x00000611, -1}, {0x00000613, -1},
  };
  fake_arch::sctlr = kMmuAndCache;
  KestMmuUserCtrl.pMemMapInfo = user_;
  KestMmuUserCtrl.MemMapNumRegion = 1;
  for (const AttrCase& c : cases) {
    user_[0] = {0x00100000, 0x00100000, 0x1000, {c.attr}};
    EXPECT_EQ(KestRTSL_MmuIsL2Cacheable(0x00100800), c.result) << std::hex << c.attr;
    // The first address behind the region fails whatever the attribute says.
    EXPECT_EQ(KestRTSL_MmuIsL2Cacheable(0x00101000), -1) << std::hex << c.attr;
  }
}

TEST_F(Cache, CacheableOnlyWithMmuAndDataCacheOn) {
  // The attribute itself would pass, so a -1 in the loop can come only from the missing SCTLR
  // bits.
  user_[0] = {0x00100000, 0x00100000, 0x1000, {0x0000100E}};
  KestMmuUserCtrl.pMemMapInfo = user_;
  KestMmuUserCtrl.MemMapNumRegion = 1;
  for (const std::uint32_t sctlr : {0u, KEST_CP15_SCTLR_M, KEST_CP15_SCTLR_C}) {
    fake_arch::sctlr = sctlr;
    EXPECT_EQ(KestRTSL_MmuIsL2Cacheable(0x00100000), -1) << sctlr;
  }
  fake_arch::sctlr = kMmuAndCache;
  EXPECT_EQ(KestRTSL_MmuIsL2Cacheable(0x00100000), 0);
}

// The device rows are not outer cacheable, and a covering region that fails the test does not
// end the search.
TEST_F(Cache, SearchGoesOnPastARegionThatIsNotCacheable) {
  fake_arch::sctlr = kMmuAndCache;
  for (const std::uint32_t addr : {0xE0000000u, 0xEF000010u, 0xF0002000u, 0x00400000u}) {
    EXPECT_EQ(KestRTSL_MmuIsL2Cacheable(addr), -1) << std::hex << addr;
  }
  // Translation stops at the first row that covers an address, but this search continues until a
  // covering row also passes the attribute test. The user row here is therefore found even where a
  // device row covers the same address.
  user_[0] = {0xF0000000, 0xF0000000, 0x1000, {0x0000100E}};
  user_[1] = {0x00100000, 0x00100000, 0x2000, {0x00004008}};
  KestMmuUserCtrl.pMemMapInfo = user_;
  KestMmuUserCtrl.MemMapNumRegion = 2;
  EXPECT_EQ(KestRTSL_MmuIsL2Cacheable(0xF0000800), 0);
  EXPECT_EQ(KestRTSL_MmuIsL2Cacheable(0x00100800), -1);
}

}  // namespace
