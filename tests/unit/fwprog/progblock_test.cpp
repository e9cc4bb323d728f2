// The verified block write: pieces, progress, failures.
#include <gtest/gtest.h>

#include <ostream>

#include <cstdio>
#include <string>
#include <vector>

#include "KestNonOS_EMMC.h"
#include "fake_platform.h"
#include "kest_console_capture.h"
#include "test_support.h"

namespace {

using fake::Area;
using fake::OpKind;

// Percentages in the order the callback received them. They sit in a global because the callback's
// argument arrives as null and cannot carry a recorder, so a test that checks them has to clear
// them first.
std::vector<int> g_progress;
// Number of callback calls that received a non-null argument. Only the piece test resets and
// checks it.
int g_bad_arg = 0;

int Progress(int percentage, void* arg) {
  g_progress.push_back(percentage);
  g_bad_arg += arg != nullptr;
  return 0;
}

// One expected transfer: first sector, and length in bytes after any rounding.
struct Piece {
  std::int64_t sector, len;
};

// Expected console text for one failed step, with the sector in decimal and the length in hex.
// There is no line end, so messages of consecutive failures join directly and a case can add them
// up with +.
std::string Msg(std::int64_t sector, std::int64_t len, const char* what) {
  char buf[96];
  std::snprintf(buf, sizeof(buf), "write sector %lld len 0x%llx failed in %s", static_cast<long long>(sector),
                static_cast<unsigned long long>(len), what);
  return buf;
}

// raw_size is in bytes before rounding, start and count are in sectors. pieces serves for both the
// writes and the read-backs, which must match it one for one.
struct PieceCase {
  const char* name;
  std::uint32_t raw_size;
  std::uint32_t start, count;
  std::vector<Piece> pieces;
  std::vector<int> progress;
  std::string console;
};

// gtest prints a failing parameter through this overload; without it the struct would appear as a
// dump of raw bytes.
void PrintTo(const PieceCase& c, std::ostream* os) { *os << c.name; }

class ProgBlockPieces : public ::testing::TestWithParam<PieceCase> {};

TEST_P(ProgBlockPieces, WritesReadsBackAndReports) {
  const PieceCase& c = GetParam();
  fake::reset(0x00);
  g_progress.clear();
  g_bad_arg = 0;
  // Data plus the up to 7 bytes the last piece is rounded by.
  std::vector<std::uint8_t> data = kest::fwimage::pseudo_random(c.raw_size + 8, 5);
  // A real address goes in as the callback argument, so the null check below proves that it is not
  // passed on.
  int marker = 0;
  const int rv = KestNonOS_EmmcProgBlock(data.data(), c.raw_size, c.start, c.count, Progress, &marker);
  EXPECT_EQ(rv, 0);
  EXPECT_EQ(console_capture(), c.console);
  EXPECT_EQ(g_progress, c.progress);
  EXPECT_EQ(g_bad_arg, 0) << "the callback always receives null";

  const auto writes = fake::device().ops(OpKind::Write);
  const auto reads = fake::device().ops(OpKind::Read);
  // These have to be ASSERTs: the loop indexes both logs by piece, and a shorter log would be read
  // past its end.
  ASSERT_EQ(writes.size(), c.pieces.size());
  ASSERT_EQ(reads.size(), c.pieces.size());
  std::size_t offset = 0;
  for (std::size_t i = 0; i < c.pieces.size(); i++) {
    EXPECT_EQ(writes[i].sector, c.pieces[i].sector) << "piece " << i;
    EXPECT_EQ(writes[i].len, c.pieces[i].len) << "piece " << i;
    EXPECT_EQ(reads[i].sector, c.pieces[i].sector) << "piece " << i;
    EXPECT_EQ(reads[i].len, c.pieces[i].len) << "piece " << i;
    // A zero-length piece stores nothing, so there is nothing to compare.
    if (c.pieces[i].len > 0) {
      const auto stored = fake::device().sectors(Area::User, static_cast<std::uint64_t>(c.pieces[i].sector),
                                                 static_cast<std::size_t>(c.pieces[i].len));
      EXPECT_TRUE(std::equal(stored.begin(), stored.end(), data.begin() + static_cast<std::ptrdiff_t>(offset)))
          << "piece " << i;
    }
    // Only a last piece is rounded, so adding transferred lengths keeps offset at the source
    // position of the next piece: 0, 16384, 32768 for 40000 bytes.
    offset += static_cast<std::size_t>(c.pieces[i].len);
  }
}

// A full piece is 16384 bytes, or 32 sectors. For 40000 bytes, 40.96 and 81.92 percent are
// reported as 40 and 81. JustOverOnePiece expects 100 already after 16384 of 16385 bytes, and its
// one remaining byte goes out as 8. WrappingRange ends at 0x10 modulo 2^32, below its start, so
// nothing is transferred and the result is still 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, ProgBlockPieces,
    ::testing::Values(
        PieceCase{"ThreePieces", 40000, 1000, 100, {{1000, 16384}, {1032, 16384}, {1064, 7232}}, {40, 81, 100}, ""},
        PieceCase{"ExactlyOnePiece", 16384, 7, 32, {{7, 16384}}, {100}, ""},
        PieceCase{"JustOverOnePiece", 16385, 7, 64, {{7, 16384}, {39, 8}}, {100, 100}, ""},
        PieceCase{"EmptyRange", 40000, 1000, 0, {}, {}, ""},
        PieceCase{"WrappingRange", 40000, 0xFFFFFFF0u, 0x20, {}, {}, ""},
        // An empty buffer still makes one pass: the zero-length transfers fail, the empty
        // compare is equal.
        PieceCase{"ZeroBytes", 0, 50, 10, {{50, 0}}, {100},
                  Msg(50, 0, "program") + Msg(50, 0, "read back")},
        PieceCase{"RoundedToEight", 1001, 3, 8, {{3, 1008}}, {100}, ""},
        PieceCase{"BelowOnePercent", 99, 3, 8, {{3, 104}}, {100}, ""},
        // The range bounds where pieces start, not the length of a piece.
        PieceCase{"RangeOfOnePiece", 40000, 200, 32, {{200, 16384}}, {40}, ""},
        PieceCase{"RangeOfThirtyThree", 40000, 200, 33, {{200, 16384}, {232, 16384}}, {40, 81}, ""}),
    [](const ::testing::TestParamInfo<PieceCase>& param_info) { return param_info.param.name; });

// A range that ends at the top of the sector numbers: no piece may start at a wrapped sector.
TEST(ProgBlock, StopsBeforeSectorNumbersWrap) {
  // The range ends at 0xFFFFFFFF without wrapping, and 100000 bytes would fill seven pieces, so
  // the data does not run out first. After 0xFFFFFFE0 the next start would be 0x100000000, which
  // is 0 in 32 bits and below the end again; a plain comparison with the end would carry on at
  // sector 0.
  fake::reset(0x00);
  fake::device().capacity = ~0ull;
  std::vector<std::uint8_t> data(100000, 0x11);
  KestNonOS_EmmcProgBlock(data.data(), 100000, 0xFFFFFFC0u, 0x3F, nullptr, nullptr);
  const auto writes = fake::device().ops(OpKind::Write);
  ASSERT_EQ(writes.size(), 2u);
  // The log keeps sectors as signed 64-bit values; the cast compares just the low 32 bits, however
  // the upper half was extended.
  EXPECT_EQ(static_cast<std::uint32_t>(writes[0].sector), 0xFFFFFFC0u);
  EXPECT_EQ(static_cast<std::uint32_t>(writes[1].sector), 0xFFFFFFE0u);
}

struct FailCase {
  const char* name;
  // Which operation fails (or is stored corrupted), by its index among writes or reads.
  std::function<bool(const fake::Op&)> fail;
  // The write reports success but its first byte is stored inverted, so only the compare can
  // notice.
  std::function<bool(const fake::Op&)> corrupt;
  bool zero_data;  // all pieces equal, so a stale read-back buffer would match
  int result;
  std::string console;
};

void PrintTo(const FailCase& c, std::ostream* os) { *os << c.name; }

class ProgBlockFailures : public ::testing::TestWithParam<FailCase> {};

// One bad piece does not end the run: all three pieces are still written and read back, and
// progress reaches 100 as in a good run. The failure shows only in the console text and the
// result.
TEST_P(ProgBlockFailures, EveryPieceIsStillWrittenAndTheCompareDecides) {
  const FailCase& c = GetParam();
  fake::reset(0x00);
  g_progress.clear();
  std::vector<std::uint8_t> data = c.zero_data ? std::vector<std::uint8_t>(40008, 0x00)
                                               : kest::fwimage::pseudo_random(40008, 9);
  if (c.zero_data) {
    // The device holds something else, so only a real write makes a piece match.
    fake::device().user.fill = 0xEE;
  }
  // The rules belong to the device, so they are set after reset() has supplied a fresh one.
  fake::device().fail = c.fail;
  fake::device().corrupt = c.corrupt;
  EXPECT_EQ(KestNonOS_EmmcProgBlock(data.data(), 40000, 1000, 100, Progress, nullptr), c.result);
  EXPECT_EQ(console_capture(), c.console);
  EXPECT_EQ(fake::device().ops(OpKind::Write).size(), 3u);
  EXPECT_EQ(fake::device().ops(OpKind::Read).size(), 3u);
  EXPECT_EQ(g_progress, (std::vector<int>{40, 81, 100}));
}

// Matches a piece by its first sector; the 40000 bytes from sector 1000 start pieces at 1000, 1032
// and 1064.
bool IsWrite(const fake::Op& op, std::int64_t sector) { return op.kind == OpKind::Write && op.sector == sector; }
bool IsRead(const fake::Op& op, std::int64_t sector) { return op.kind == OpKind::Read && op.sector == sector; }

// The last length, 0x1c40, is 7232 bytes: 40000 less two full pieces. In
// UnwrittenPieceWithFailedReadBack the zeros read back for sector 1000 would equal the data for
// 1032 if they were still in the buffer, hence the expected verify message.
INSTANTIATE_TEST_SUITE_P(
    Cases, ProgBlockFailures,
    ::testing::Values(
        FailCase{"FirstPieceDiffers", nullptr, [](const fake::Op& op) { return IsWrite(op, 1000); }, false, -1,
                 Msg(1000, 0x4000, "verify")},
        FailCase{"LastPieceDiffers", nullptr, [](const fake::Op& op) { return IsWrite(op, 1064); }, false, -1,
                 Msg(1064, 0x1c40, "verify")},
        // A failed write shows in the compare of its read-back.
        FailCase{"FailedWriteIsCaughtByTheCompare",
                 [](const fake::Op& op) { return IsWrite(op, 1032); }, nullptr, true, -1,
                 Msg(1032, 0x4000, "program") + Msg(1032, 0x4000, "verify")},
        // A piece that was never written and whose read-back failed must not pass against the
        // previous piece's read-back.
        FailCase{"UnwrittenPieceWithFailedReadBack",
                 [](const fake::Op& op) { return IsWrite(op, 1032) || IsRead(op, 1032); }, nullptr, true, -1,
                 Msg(1032, 0x4000, "program") + Msg(1032, 0x4000, "read back") + Msg(1032, 0x4000, "verify")},
        FailCase{"ReadBackFailsAfterGoodWrite", [](const fake::Op& op) { return IsRead(op, 1064); }, nullptr, false,
                 -1, Msg(1064, 0x1c40, "read back") + Msg(1064, 0x1c40, "verify")}),
    [](const ::testing::TestParamInfo<FailCase>& param_info) { return param_info.param.name; });

// The compare alone sets the result: the failed write is reported on the console, but the sectors
// already hold the same bytes, so the call returns 0.
TEST(ProgBlock, WriteFailureWithMatchingReadBackIsNotAFailure) {
  fake::reset(0x00);
  std::vector<std::uint8_t> data = kest::fwimage::pseudo_random(16384, 3);
  fake::device().write_bytes(Area::User, 500, data);  // already on the device
  fake::device().fail = [](const fake::Op& op) { return op.kind == OpKind::Write; };
  EXPECT_EQ(KestNonOS_EmmcProgBlock(data.data(), 16384, 500, 32, nullptr, nullptr), 0);
  EXPECT_EQ(console_capture(), Msg(500, 0x4000, "program"));
}

}  // namespace
