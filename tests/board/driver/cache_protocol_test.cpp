// The data cache around the storage driver's DMA, through the board's cache-protocol check:
// every transfer shape the sector layer makes (caller's buffer, bounce buffer, the byte-length
// transfers' stack array) with data the CPU itself wrote, in both directions, keeps the
// protocol: cleaned to the point of coherency before a device-bound DMA, invalidated after a
// memory-bound one.
#include "driver_rig.h"
#include "vboard/cache_protocol.h"

namespace kest_board {
namespace {

std::vector<std::string> cache_violations(Rig& r) {
  std::vector<std::string> out;
  for (const auto& v : r.m().violations().list())
    if (v.block == "cache") out.push_back(v.rule);
  return out;
}

struct Shape {
  const char* name;
  std::uint32_t bytes;
  std::int64_t from_boundary;  // buffer start relative to a 512 KiB window boundary
  bool byte_length;            // EmmcWriteSector/EmmcReadSector, else the sector operations
};
void PrintTo(const Shape& s, std::ostream* os) { *os << s.name; }

const Shape kShapes[] = {
    {"RunFromTheCallersBuffer", 16384, 0, false},
    {"OddStartInsideAWindow", 4096, 4100, false},
    {"StraddlingSectorBounced", 8192, -1027, false},
    {"SingleSectorBounced", 512, -256, false},
    {"PartialLastSectorThroughTheStack", 700, 64, true},
    {"ByteLengthPiece", 16384, 96, true},
};

class CacheAroundDma : public testing::TestWithParam<Shape> {};

TEST_P(CacheAroundDma, CpuWrittenDataKeepsTheProtocol) {
  const Shape& s = GetParam();
  Rig r;
  KEST_START(r);
  r.boot_init();
  const std::uint32_t sectors = (s.bytes + 511) / 512;
  const auto data = Rig::pattern(s.bytes, s.bytes);
  const std::uint32_t staging = r.buffer(s.bytes, 0);
  const std::uint32_t src = r.buffer(sectors * 512, s.from_boundary);
  const std::uint32_t dst = r.buffer(sectors * 512, s.from_boundary);
  ASSERT_NE(staging, 0u);
  ASSERT_NE(src, 0u);
  ASSERT_NE(dst, 0u);
  r.put(staging, data);
  // The CPU writes the source and dirties the destination: only maintenance makes them agree
  // with memory.
  r.call("memcpy", {src, staging, s.bytes});
  r.call("memset", {dst, 0x5A, sectors * 512});

  const auto& counts = r.m().cache_protocol().counts();
  const auto before = counts;
  const std::int32_t first = 50000;
  if (s.byte_length) {
    EXPECT_EQ(r.write_bytes(first, src, static_cast<std::int32_t>(s.bytes)), 0);
    EXPECT_EQ(r.read_bytes(first, dst, static_cast<std::int32_t>(s.bytes)), 0);
  } else {
    EXPECT_EQ(r.write(src, first, sectors), 0);
    EXPECT_EQ(r.read(dst, first, sectors), 0);
  }
  EXPECT_EQ(r.get(dst, s.bytes), data);
  EXPECT_EQ(cache_violations(r), std::vector<std::string>{});
  // The check saw the transfers and the maintenance around them.
  EXPECT_GE(counts.dma_lines_read - before.dma_lines_read, s.bytes / 32);
  EXPECT_GE(counts.dma_lines_written - before.dma_lines_written, s.bytes / 32);
  EXPECT_GE(counts.l1_ops - before.l1_ops, 3 * (s.bytes / 32));
  EXPECT_GE(counts.dsbs - before.dsbs, 3u);
}

INSTANTIATE_TEST_SUITE_P(Shapes, CacheAroundDma, testing::ValuesIn(kShapes),
                         [](const testing::TestParamInfo<Shape>& p) { return std::string(p.param.name); });

// The partition table and meta record: built by the CPU, written and read back by DMA.
TEST(CacheAroundDmaRecords, PartitionTableAndMetaKeepTheProtocol) {
  Rig r;
  KEST_START(r);
  r.boot_init();
  const std::uint32_t table = r.m().alloc(4096, 64);
  ASSERT_NE(table, 0u);
  r.call("KestNonOS_EmmcGetPartTable", {table});
  EXPECT_EQ(r.call("KestNonOS_EmmcSetPartTable", {table}), 0);
  EXPECT_EQ(r.call("KestNonOS_EmmcSetMeta", {}), 0);
  EXPECT_EQ(cache_violations(r), std::vector<std::string>{});
}

}  // namespace
}  // namespace kest_board
