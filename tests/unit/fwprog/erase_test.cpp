// The erase of a partition: where its range comes from, the zero fill and the table entry.
#include <gtest/gtest.h>

#include <ostream>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "KestEMMC_Def.h"
#include "KestNonOS_EMMC.h"
#include "fake_platform.h"
#include "kest_console_capture.h"
#include "test_support.h"

namespace {

using fake::Area;
using fake::OpKind;
using fwtest::le32;
using fwtest::kPtbMagic;

enum class Meta { Ours, AllOnes, BadCrc, WrongMagic };

struct RangeCase {
  const char* name;
  Meta meta;
  std::uint32_t start, count;  // hibernation range recorded in the meta record (Ours/BadCrc/WrongMagic)
  std::vector<std::pair<std::uint32_t, std::uint32_t>> writes;
  int id = 9;  // the partition erased
};

void PrintTo(const RangeCase& c, std::ostream* os) { *os << c.name; }

// A meta record at sector 12 whose entry for partition id says start/count.
void StoreMeta(Meta kind, std::uint32_t start, std::uint32_t count, int id = 9) {
  if (kind == Meta::AllOnes) {
    return;  // the device reads 0xFF
  }
  ASSERT_EQ(KestNonOS_EmmcSetMeta(), 0);
  std::vector<std::uint8_t> m = fake::device().sectors(Area::User, 12, 2048);
  fwtest::put_le32(m, 40 * id, start);
  fwtest::put_le32(m, 40 * id + 4, count);
  if (kind == Meta::WrongMagic) {
    fwtest::put_le32(m, 600, 0x33219FBCu);
  }
  fwtest::put_le32(m, 904, 0);
  std::uint32_t crc = fwtest::crc32_bitwise(m.data(), 948);
  if (kind == Meta::BadCrc) {
    crc ^= 1;
  }
  fwtest::put_le32(m, 904, crc);
  fake::device().write_bytes(Area::User, 12, m);
}

class EraseRanges : public ::testing::TestWithParam<RangeCase> {};

TEST_P(EraseRanges, ZeroFillsTheTrustedRangeAndMarksTheEntryEmpty) {
  const RangeCase& c = GetParam();
  fake::reset(0xFF);
  KestNonOS_EmmcCalFWPartInfo();
  StoreMeta(c.meta, c.start, c.count, c.id);
  fake::device().log.clear();

  EXPECT_EQ(KestFWPROG_EraseEmmcPart(c.id), 0);
  EXPECT_EQ(console_capture(), std::string("\r\nerase ") + KestEMMC_PartitionName[c.id] + " ...Done");
  const auto writes = fake::device().ops(OpKind::SdWrite);
  ASSERT_EQ(writes.size(), c.writes.size());
  for (std::size_t i = 0; i < writes.size(); i++) {
    EXPECT_EQ(writes[i].sector, c.writes[i].first) << "write " << i;
    EXPECT_EQ(writes[i].len, c.writes[i].second) << "write " << i;
  }
  for (const auto& [sector, n] : c.writes) {
    EXPECT_EQ(fake::device().sectors(Area::User, sector, 512 * n), std::vector<std::uint8_t>(512 * n, 0));
  }
  // Nothing outside the range was zeroed: the neighbours still read as the fill.
  if (!c.writes.empty()) {
    const std::uint32_t first = c.writes.front().first;
    const std::uint32_t end = c.writes.back().first + c.writes.back().second;
    EXPECT_EQ(fake::device().sectors(Area::User, first - 1, 512), std::vector<std::uint8_t>(512, 0xFF));
    EXPECT_EQ(fake::device().sectors(Area::User, end, 512), std::vector<std::uint8_t>(512, 0xFF));
  }
  // The entry goes out empty and well-formed for a firmware id, as the 0xFF bytes handed over
  // for a media id.
  const std::vector<std::uint8_t> t = fake::device().sectors(Area::User, 4, 4096);
  const std::vector<std::uint8_t> entry(t.begin() + 28 * c.id, t.begin() + 28 * c.id + 28);
  std::vector<std::uint8_t> expected(28, 0xFF);
  if (c.id < 10) {
    expected.assign(28, 0);
    fwtest::put_le32(expected, 24, kPtbMagic);
  }
  EXPECT_EQ(entry, expected);
}

const std::vector<std::pair<std::uint32_t, std::uint32_t>> kLayoutWrites = [] {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> w;
  for (std::uint32_t i = 0; i < 61440; i += 512) {
    w.emplace_back(252932 + i, 512);
  }
  return w;
}();

INSTANTIATE_TEST_SUITE_P(
    Cases, EraseRanges,
    ::testing::Values(
        RangeCase{"OurRecord", Meta::Ours, 252932, 61440, kLayoutWrites},
        RangeCase{"OurRecordOtherRange", Meta::Ours, 300000, 1000, {{300000, 512}, {300512, 488}}},
        RangeCase{"OurRecordEmptyRange", Meta::Ours, 300000, 0, {}},
        RangeCase{"RangeEndsAtDeviceEnd", Meta::Ours, 8388608 - 600, 600, {{8388008, 512}, {8388520, 88}}},
        // Records that must not be trusted: the computed layout gives the range.
        RangeCase{"AllOnes", Meta::AllOnes, 0, 0, kLayoutWrites},
        RangeCase{"BadCrc", Meta::BadCrc, 0, 0x10000, kLayoutWrites},
        RangeCase{"WrongMagic", Meta::WrongMagic, 0, 0x10000, kLayoutWrites},
        RangeCase{"PastDeviceEnd", Meta::Ours, 8388608 - 600, 601, kLayoutWrites},
        RangeCase{"WrappingRange", Meta::Ours, 0xFFFFFF00u, 0x200, kLayoutWrites},
        // A media partition takes its own entry of the computed media layout (User Settings).
        RangeCase{"MediaPartitionFromLayout", Meta::AllOnes, 0, 0, {{8386048, 512}}, 13},
        RangeCase{"LastMediaPartitionFromLayout", Meta::BadCrc, 0, 0x10000,
                  {{8386560, 512}, {8387072, 512}, {8387584, 512}, {8388096, 512}}, 14}),
    [](const ::testing::TestParamInfo<RangeCase>& param_info) { return param_info.param.name; });

// On a device too small for the layout the erase touches nothing: not the part of the range
// that lies on the device, nor a range that the device's own meta record gives inside it, nor
// the table.
TEST(EraseOnATooSmallDevice, WritesNothing) {
  struct Case {
    const char* name;
    std::uint64_t capacity;
    Meta meta;
  };
  for (const Case& c : {Case{"RangeCutByTheEnd", (252932ull + 1000) * 512, Meta::AllOnes},
                        Case{"RangeWhollyPastTheEnd", 200000ull * 512, Meta::AllOnes},
                        Case{"OurRecordInsideTheDevice", 200000ull * 512, Meta::Ours}}) {
    SCOPED_TRACE(c.name);
    fake::reset(0xFF);
    KestNonOS_EmmcCalFWPartInfo();
    StoreMeta(c.meta, 1000, 1000);
    fake::device().capacity = c.capacity;
    KestNonOS_EmmcCalFWPartInfo();
    fake::device().log.clear();
    console_capture_clear();
    for (int id : {9, 13}) {
      EXPECT_EQ(KestFWPROG_EraseEmmcPart(id), -1);
    }
    EXPECT_TRUE(fake::device().log.empty());
    EXPECT_EQ(console_capture(), "");
  }
}

struct FailCase {
  const char* name;
  int id;
  std::function<bool(const fake::Op&)> fail;
  int result;
  std::string console;
  std::size_t zero_writes;
  bool table_written;
  bool no_bootstrap_partition = false;  // the layout gives id 0 no sectors
};

void PrintTo(const FailCase& c, std::ostream* os) { *os << c.name; }

class EraseFailures : public ::testing::TestWithParam<FailCase> {};

TEST_P(EraseFailures, ReportAndResult) {
  const FailCase& c = GetParam();
  fake::reset(0xFF);
  KestNonOS_EmmcCalFWPartInfo();
  StoreMeta(Meta::Ours, 300000, 1500);  // three zero-fill writes: 512, 512, 476
  fake::device().log.clear();
  fake::device().fail = c.fail;
  if (c.no_bootstrap_partition) {
    KestEMMC_FwPartInfo.NumBlks[0] = 0;
  }
  EXPECT_EQ(KestFWPROG_EraseEmmcPart(c.id), c.result);
  EXPECT_EQ(console_capture(), c.console);
  EXPECT_EQ(fake::device().ops(OpKind::SdWrite).size(), c.zero_writes);
  bool table = false;
  for (const auto& op : fake::device().ops(OpKind::Write)) {
    table = table || op.sector == 4;
  }
  EXPECT_EQ(table, c.table_written);
}

bool SdWriteAt(const fake::Op& op, std::int64_t sector) { return op.kind == OpKind::SdWrite && op.sector == sector; }

INSTANTIATE_TEST_SUITE_P(
    Cases, EraseFailures,
    ::testing::Values(
        FailCase{"MetaReadFails", 9, [](const fake::Op& op) { return op.kind == OpKind::Read && op.sector == 12; }, -5,
                 "\r\nerase Linux Hibernation Image ...Get meta failed", 0, false},
        FailCase{"MiddleWriteFails", 9, [](const fake::Op& op) { return SdWriteAt(op, 300512); }, 0,
                 "\r\nerase Linux Hibernation Image ...\r\nErase failed!! (300000)Done", 3, true},
        FailCase{"LastWriteFails", 9, [](const fake::Op& op) { return SdWriteAt(op, 301024); }, -1,
                 "\r\nerase Linux Hibernation Image ...\r\nErase failed!! (300000)", 3, false},
        FailCase{"TableReadFails", 9, fake::first_only([](const fake::Op& op) { return op.kind == OpKind::Read && op.sector == 4; }), 0,
                 "\r\nerase Linux Hibernation Image ...Get ptb failedCan't get ptb, erase itDone", 3, true},
        FailCase{"TableWriteFails", 9, [](const fake::Op& op) { return op.kind == OpKind::Write && op.sector == 4; }, -3,
                 "\r\nerase Linux Hibernation Image ...write sector 4 len 0x1000 failed in program"
                 "write sector 4 len 0x1000 failed in verifySet ptb failedUnable to update PTB!",
                 3, true},
        // The partition holding the table is zero-filled, but no table is written into it.
        FailCase{"PartitionTable", 1, nullptr, 0, "\r\nerase Partition Table ...Done", 1, false},
        FailCase{"NoDoneWithoutBootstrapPartition", 9, nullptr, 0, "\r\nerase Linux Hibernation Image ...", 3, true,
                 true},
        // "ALL" names no partition: the record is read, nothing is written.
        FailCase{"All", 15, nullptr, 0, "\r\nerase ALL ...Done", 0, false},
        FailCase{"OutOfRange", 16, nullptr, -1, "", 0, false}),
    [](const ::testing::TestParamInfo<FailCase>& param_info) { return param_info.param.name; });

// The erased partition's entry is handed to the table writer as 0xFF bytes: a firmware entry
// goes out empty and well-formed, a media entry as it was handed over.
TEST(Erase, EntryOfTheErasedPartition) {
  struct Case {
    int id;
    std::vector<std::uint8_t> entry;
  };
  std::vector<std::uint8_t> empty(28, 0);
  fwtest::put_le32(empty, 24, kPtbMagic);
  for (const Case& c : {Case{9, empty}, Case{13, std::vector<std::uint8_t>(28, 0xFF)}}) {
    SCOPED_TRACE(c.id);
    fake::reset(0x00);
    KestNonOS_EmmcCalFWPartInfo();
    ASSERT_EQ(KestNonOS_EmmcSetMeta(), 0);
    EXPECT_EQ(KestFWPROG_EraseEmmcPart(c.id), 0);
    const std::vector<std::uint8_t> t = fake::device().sectors(Area::User, 4, 4096);
    EXPECT_EQ(std::vector<std::uint8_t>(t.begin() + 28 * c.id, t.begin() + 28 * c.id + 28), c.entry);
  }
}

}  // namespace
