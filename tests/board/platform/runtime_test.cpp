// The runtime stubs and the I2S DMA-select bits on the board.
#include <gtest/gtest.h>

#include "board_image.h"
#include "vboard/soc_i2s.h"

namespace kest::board {
namespace {

using vboard::I2s;

class RuntimeOnBoard : public PlatformAtMain {};

TEST_F(RuntimeOnBoard, I2sEnableFdmaClearsFdmaBurstAndDmaBootSel) {
  const struct {
    // The expected value is the start value with bits 1 and 3 cleared, so 0xF gives 0x5 and
    // 0xFFFFFFFF gives 0xFFFFFFF5; 0x0 and 0x5 have both bits clear already and must come back
    // unchanged.
    std::uint32_t before, after;
  } cases[] = {{0xF, 0x5}, {0x0, 0x0}, {0xFFFFFFFF, 0xFFFFFFF5}, {0xA, 0x0}, {0x5, 0x5}};
  I2s& i2s = *board_->i2s();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.before);
    i2s.set_stored(I2s::kBitmuxMode24, c.before);
    // The write log keeps growing across the cases, which share one board, so the count is taken
    // after the preset and just before the call.
    const std::size_t seen = i2s.writes().size();
    const auto r = m().call("KestRTSL_I2sEnableFdma", {});
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(i2s.stored(I2s::kBitmuxMode24), c.after);
    // Two read-modify-writes: FdmaBurst first, then DmaBootSel.
    const auto& w = i2s.writes();
    ASSERT_EQ(w.size() - seen, 2u);
    // The second mask includes the first, since the second step starts from the first one's
    // result: 0xF is written as 0xD, then 0x5. Even a start value of 0x0 must produce both writes.
    EXPECT_EQ(w[seen].value, c.before & ~0x2u);
    EXPECT_EQ(w[seen + 1].value, c.before & ~0xAu);
  }
}

TEST_F(RuntimeOnBoard, SemaphoresSucceedAtOnceAndTouchNothing) {
  const std::uint32_t sem = m().alloc(16, 8);
  // Sixteen different non-zero bytes, so that clearing or counting in the object would show.
  const std::uint8_t pattern[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  m().write(sem, pattern, sizeof pattern);
  for (std::uint32_t timeout : {0u, 1u, 0xFFFFFFFFu}) {
    const auto r = m().call("KestKAL_SemTake", {sem, timeout});
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.r0, 0u);
  }
  const auto g = m().call("KestKAL_SemGive", {sem});
  ASSERT_TRUE(g.ok) << g.error;
  EXPECT_EQ(g.r0, 0u);
  EXPECT_EQ(m().read_bytes(sem, 16), std::vector<std::uint8_t>(pattern, pattern + 16));

  // The allocator's hooks return at once and leave their semaphore as it was.
  const std::uint32_t lock = sym(m(), "_KestNewlibSemaphore");
  const auto before = m().read_bytes(lock, 16);
  // Equal counts afterwards mean that neither hook reached a device register.
  const std::uint64_t accesses = m().mmio_accesses();
  EXPECT_TRUE(m().call("__malloc_lock", {0u}).ok);
  EXPECT_TRUE(m().call("__malloc_unlock", {0u}).ok);
  EXPECT_EQ(m().read_bytes(lock, 16), before);
  EXPECT_EQ(m().mmio_accesses(), accesses);
}

}  // namespace
}  // namespace kest::board
