// The sector layer's split of a request into DMA pieces, each inside one 512 KiB window, with
// the sector that straddles a boundary bounced alone; the byte-length transfers on top of it.
#include <algorithm>
#include <limits>

#include "driver_rig.h"

namespace kest_board {
namespace {

using vboard::Area;

struct Piece {
  unsigned cmd;  // the write's command index; the read uses 17/18 for 24/25
  std::uint32_t first, count;
  bool operator==(const Piece&) const = default;
};
std::ostream& operator<<(std::ostream& o, const Piece& p) {
  return o << "CMD" << p.cmd << "(" << p.first << "+" << p.count << ")";
}

// Data commands since a mark (Auto-CMD12 left out), as pieces relative to `base`.
std::vector<Piece> pieces(Rig& r, const Rig::Mark& k, std::uint32_t base) {
  std::vector<Piece> out;
  for (const auto& c : r.commands_since(k)) {
    if (c.index == 17 || c.index == 18 || c.index == 24 || c.index == 25)
      out.push_back({c.index, static_cast<std::uint32_t>(c.sector - base), static_cast<std::uint32_t>(c.count)});
  }
  return out;
}
std::vector<Piece> as_read(std::vector<Piece> v) {
  for (auto& p : v) p.cmd -= 7;
  return v;
}

struct SplitRow {
  const char* name;
  std::uint32_t sectors;
  std::int64_t from_boundary;  // buffer start relative to a window boundary
  std::vector<Piece> write;
};
void PrintTo(const SplitRow& row, std::ostream* os) { *os << row.name; }

const SplitRow kSplit[] = {
    // 255,512 bytes below a boundary: 499 whole sectors fit, the 500th straddles.
    {"Example512FromBelowABoundary", 512, -255512, {{25, 0, 499}, {24, 499, 1}, {25, 500, 12}}},
    {"WholeWindow", 1024, 0, {{25, 0, 1024}}},
    {"WholeWindowAndOne", 1025, 0, {{25, 0, 1024}, {25, 1024, 1}}},
    {"SectorMultipleFromBoundaryNeverBounces", 300, -512 * 100, {{25, 0, 100}, {25, 100, 200}}},
    {"FirstSectorStraddlesThenARunOfOne", 2, -100, {{24, 0, 1}, {25, 1, 1}}},
    {"SingleSectorStraddling", 1, -256, {{24, 0, 1}}},
    {"SingleSectorAligned", 1, 0, {{24, 0, 1}}},
    {"OddAddressInsideAWindow", 3, 3, {{25, 0, 3}}},
    {"OddAddressStraddling", 4, -1027, {{25, 0, 2}, {24, 2, 1}, {25, 3, 1}}},
};

class Split : public testing::TestWithParam<SplitRow> {};

void run_split(const SplitRow& row, const RigOptions& o) {
  Rig r(o);
  KEST_START(r);
  r.boot_init();
  const std::uint32_t first = 40000;
  const std::uint32_t bytes = row.sectors * 512;
  const auto data = Rig::pattern(bytes, row.sectors);
  const std::uint32_t src = r.buffer(bytes, row.from_boundary);
  const std::uint32_t dst = r.buffer(bytes, row.from_boundary);
  ASSERT_NE(src, 0u);
  ASSERT_NE(dst, 0u);
  r.put(src, data);
  r.put(dst, std::vector<std::uint8_t>(bytes, 0xEE));
  const bool sector_mode = r.card_u32(L::kCardAddrMode) != 0;

  auto k = r.mark();
  EXPECT_EQ(r.write(src, first, row.sectors), 0);
  EXPECT_EQ(pieces(r, k, first), row.write);
  // Each write piece is followed by the status query that judges its programming.
  const auto wcmds = r.commands_since(k);
  for (std::size_t i = 0; i < wcmds.size(); ++i) {
    const auto& c = wcmds[i];
    if (c.index == 24 || c.index == 25) {
      const std::size_t next = i + (c.index == 25 ? 2 : 1);
      ASSERT_LT(next, wcmds.size()) << trace_text(wcmds);
      EXPECT_EQ(wcmds[next].index, 13u) << trace_text(wcmds);
      EXPECT_EQ(c.arg, sector_mode ? c.sector : c.sector * 512) << "CMD" << c.index;
    }
  }
  EXPECT_EQ(count_index(wcmds, 13), row.write.size());
  EXPECT_EQ(r.media(Area::User, first, row.sectors), data);
  EXPECT_EQ(r.console_since(k), "");
  // The DMA runs from the caller's buffer, or from a bounce buffer that starts on a cache line.
  const auto& w = r.board().sd_host(0)->writes();
  for (std::size_t i = k.host_writes; i < w.size(); ++i) {
    if (w[i].offset == 0x00 && (w[i].value < src || w[i].value >= src + bytes)) {
      EXPECT_EQ(w[i].value % 32, 0u) << "bounce DMA at 0x" << std::hex << w[i].value;
    }
  }

  k = r.mark();
  EXPECT_EQ(r.read(dst, first, row.sectors), 0);
  EXPECT_EQ(pieces(r, k, first), as_read(row.write));
  EXPECT_EQ(r.get(dst, bytes), data);
  EXPECT_EQ(r.console_since(k), "");
  EXPECT_EQ(r.unexpected_violations(), std::vector<std::string>{});
}

TEST_P(Split, SectorAddressed) { run_split(GetParam(), {}); }

INSTANTIATE_TEST_SUITE_P(Table, Split, testing::ValuesIn(kSplit),
                         [](const testing::TestParamInfo<SplitRow>& p) { return std::string(p.param.name); });

TEST(SplitByteAddressed, ExampleGoesOutAsByteAddresses) {
  RigOptions o;
  o.capacity = 64ull << 20;
  run_split(kSplit[0], o);
}

// A count of 0 does nothing; a count of 2^31 or more (negative as a signed number) is refused
// before anything moves; a card that counts as absent refuses every count.
TEST(SectorEntry, EmptyAndNegativeCountsAndAbsentCard) {
  Rig r;
  KEST_START(r);
  r.boot_init();
  const std::uint32_t buf = r.buffer(1024, 0);
  for (std::uint32_t n : {0u, 0x80000000u, 0xFFFFFFFFu}) {
    auto k = r.mark();
    const int want = n == 0 ? 0 : -1;
    EXPECT_EQ(r.write(buf, 100, n), want) << n;
    EXPECT_EQ(r.read(buf, 100, n), want) << n;
    EXPECT_TRUE(r.commands_since(k).empty()) << n;
    EXPECT_EQ(r.console_since(k), "");
  }
  std::uint8_t absent = 0;
  r.m().write(r.card() + L::kCardPresent, &absent, 1);
  for (std::uint32_t n : {0u, 1u, 8u}) {
    auto k = r.mark();
    EXPECT_EQ(r.write(buf, 100, n), -1);
    EXPECT_EQ(r.read(buf, 100, n), -1);
    EXPECT_TRUE(r.commands_since(k).empty());
    EXPECT_EQ(r.console_since(k),
              "KestNonOS_SdWriteSector() called when card is absent"
              "KestNonOS_SdReadSector() called when card is absent");
  }
}

// Byte-length transfers: whole sectors in steps of at most 1024, a partial last sector through
// a sector-sized buffer.
TEST(ByteLength, WritesInStepsAndAPartialLastSector) {
  Rig r;
  KEST_START(r);
  r.boot_init();
  const std::uint32_t len = 1024 * 512 + 3 * 512 + 100;
  const auto data = Rig::pattern(len, 7);
  const std::uint32_t src = r.buffer(len, 0);
  r.put(src, data);
  auto k = r.mark();
  EXPECT_EQ(r.write_bytes(5000, src, len), 0);
  EXPECT_EQ(pieces(r, k, 5000), (std::vector<Piece>{{25, 0, 1024}, {25, 1024, 3}, {24, 1027, 1}}));
  auto media = r.media(Area::User, 5000, 1028);
  EXPECT_TRUE(std::equal(data.begin(), data.end(), media.begin()));
  // The partial sector's tail goes out zero-filled.
  EXPECT_EQ(std::vector<std::uint8_t>(media.begin() + len, media.end()), std::vector<std::uint8_t>(412, 0));

  for (std::int32_t n : {16384, 2048}) {
    k = r.mark();
    EXPECT_EQ(r.write_bytes(9000, src, n), 0);
    EXPECT_EQ(pieces(r, k, 9000), (std::vector<Piece>{{25, 0, static_cast<std::uint32_t>(n / 512)}}));
  }
}

// The partial sector's buffer holds whatever an earlier transfer left there unless the write
// clears it: after a read has filled it, a 100-byte write still sends zeros after its bytes.
TEST(ByteLength, PartialSectorTailIsZeroAfterAReadUsedTheSameBuffer) {
  Rig r;
  KEST_START(r);
  r.boot_init();
  const auto noise = Rig::pattern(1024, 3);
  const std::uint32_t buf = r.buffer(1024, 0);
  r.put(buf, noise);
  ASSERT_EQ(r.write(buf, 7000, 2), 0);
  const std::uint32_t into = r.buffer(1024, 0);
  ASSERT_EQ(r.read_bytes(7000, into, 700), 0);
  const auto head = Rig::pattern(100, 9);
  const std::uint32_t src = r.buffer(100, 0);
  r.put(src, head);
  auto k = r.mark();
  EXPECT_EQ(r.write_bytes(7100, src, 100), 0);
  EXPECT_EQ(pieces(r, k, 7100), (std::vector<Piece>{{24, 0, 1}}));
  auto media = r.media(Area::User, 7100, 1);
  EXPECT_TRUE(std::equal(head.begin(), head.end(), media.begin()));
  EXPECT_EQ(std::vector<std::uint8_t>(media.begin() + 100, media.end()), std::vector<std::uint8_t>(412, 0));
}

TEST(ByteLength, ReadOfAWholeAndAPartialSectorCopiesOnlyTheLength) {
  Rig r;
  KEST_START(r);
  r.boot_init();
  const auto data = Rig::pattern(1024, 11);
  const std::uint32_t src = r.buffer(1024, 0);
  r.put(src, data);
  ASSERT_EQ(r.write(src, 6000, 2), 0);
  const std::uint32_t dst = r.buffer(1024, 0);
  r.put(dst, std::vector<std::uint8_t>(1024, 0xEE));
  auto k = r.mark();
  EXPECT_EQ(r.read_bytes(6000, dst, 700), 0);
  EXPECT_EQ(pieces(r, k, 6000), (std::vector<Piece>{{17, 0, 1}, {17, 1, 1}}));
  auto got = r.get(dst, 1024);
  EXPECT_TRUE(std::equal(data.begin(), data.begin() + 700, got.begin()));
  EXPECT_EQ(std::vector<std::uint8_t>(got.begin() + 700, got.end()), std::vector<std::uint8_t>(324, 0xEE));
}

// A length of 0 and a negative length are refused before anything moves.
TEST(ByteLength, ZeroAndNegativeLengthsAreRefused) {
  Rig r;
  KEST_START(r);
  r.boot_init();
  const std::uint32_t buf = r.buffer(4096, 0);
  const auto fill = std::vector<std::uint8_t>(4096, 0xEE);
  for (std::int32_t len : {0, -1, -512, -700, std::numeric_limits<std::int32_t>::min()}) {
    SCOPED_TRACE(len);
    r.put(buf, fill);
    auto k = r.mark();
    EXPECT_EQ(r.write_bytes(8000, buf, len), -1);
    EXPECT_EQ(r.read_bytes(8000, buf, len), -1);
    EXPECT_TRUE(r.commands_since(k).empty());
    EXPECT_EQ(r.get(buf, 4096), fill);
    EXPECT_EQ(r.console_since(k), "");
  }
}

}  // namespace
}  // namespace kest_board
