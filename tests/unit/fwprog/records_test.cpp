// The partition table and the meta record: reads, the writer's repairs, the meta bytes.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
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

// Each test starts on a device filled with 0xFF and with the partition layout computed once. A
// test that resets the fake in a loop and then writes the table has the layout computed again, so
// that its rounds start alike.
class RecordsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake::reset(0xFF);
    KestNonOS_EmmcCalFWPartInfo();
  }
  // Looks straight at the stored bytes of the user area, 4096 of them from sector 4. The look
  // leaves no entry in the device log: the writer test calls it first and still counts exactly
  // three operations.
  std::vector<std::uint8_t> Table() { return fake::device().sectors(Area::User, 4, 4096); }
};

// The table takes 4096 bytes from sector 4, which is eight sectors, so the 2048 bytes of the meta
// record follow directly at sector 12. Both readers run through the same steps, once with a
// working device and once with failing reads.
TEST_F(RecordsTest, ReadsHandBackTheStoredBytesOrAllOnesWithTheirCode) {
  struct Case {
    bool table;
    bool fail;
    int result;
    const char* message;
  };
  const Case cases[] = {
      {true, false, 0, ""}, {true, true, -2, "Get ptb failed"},
      {false, false, 0, ""}, {false, true, -5, "Get meta failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.table ? "table" : "meta") + (c.fail ? " failing" : ""));
    fake::reset(0x00);
    std::vector<std::uint8_t> stored(c.table ? 4096 : 2048);
    // The pattern repeats only after 256 bytes, since 7 is odd: index 0 gives 1, index 36 gives
    // 253 and index 37 wraps to 4. Data shifted by less than that would not compare equal.
    for (std::size_t i = 0; i < stored.size(); i++) {
      stored[i] = static_cast<std::uint8_t>(i * 7 + 1);
    }
    fake::device().write_bytes(Area::User, c.table ? 4 : 12, stored);
    if (c.fail) {
      fake::device().fail = [](const fake::Op& op) { return op.kind == OpKind::Read; };
    }
    // The filler 0x5A differs from the 0xFF expected after a failure, so a reader that left the
    // buffer alone when the read failed would be noticed.
    std::vector<std::uint8_t> got(stored.size(), 0x5A);
    const int rv = c.table ? KestNonOS_EmmcGetPartTable(reinterpret_cast<KEST_NAND_PART_TABLE_s*>(got.data()))
                           : KestNonOS_EmmcGetMeta(reinterpret_cast<KEST_NAND_PART_META_s*>(got.data()));
    EXPECT_EQ(rv, c.result);
    EXPECT_EQ(console_capture(), c.message);
    EXPECT_EQ(got, c.fail ? std::vector<std::uint8_t>(stored.size(), 0xFF) : stored);
    const auto reads = fake::device().ops(OpKind::Read);
    ASSERT_EQ(reads.size(), 1u);
    EXPECT_EQ(reads[0].sector, c.table ? 4 : 12);
    EXPECT_EQ(reads[0].len, c.table ? 4096 : 2048);
  }
}

// What the writer sends for a table given to it: firmware entries always well-formed, media
// entries and reserved bytes as given, the parameter block kept only with its magic.
TEST_F(RecordsTest, TableWriterRepairsMagicsInPlaceAndWritesTheRest) {
  struct Case {
    const char* name;
    std::function<void(KEST_NAND_PART_TABLE_s&)> prepare;
    std::function<void(const KEST_NAND_PART_TABLE_s& in, const std::vector<std::uint8_t>& out)> check;
  };
  // Gives each of the 15 entries its own Crc32 and ImgLen, so a swapped or shifted entry shows. An
  // entry has 28 bytes: Crc32 at offset 0, ImgLen at 12, Magic at 24. The remaining entry fields
  // stay zero.
  auto wellformed = [](KEST_NAND_PART_TABLE_s& t) {
    std::memset(&t, 0, sizeof(t));
    for (unsigned i = 0; i < 15; i++) {
      t.Part[i].Crc32 = 0x100 + i;
      t.Part[i].ImgLen = 0x200 + i;
      t.Part[i].Magic = kPtbMagic;
    }
    // These values are nonzero so that clearing the parameter block leaves a visible difference.
    std::memset(t.Param.SN, 'S', sizeof(t.Param.SN));
    t.Param.Wifi[1].IP = 0x0A000001u;
    t.Param.Magic = kPtbMagic;
    std::memset(t.Rsv, 0x3C, sizeof(t.Rsv));
  };
  // The offsets used below: 15 entries of 28 bytes end at 420, the parameter block runs to 1528
  // with its magic in the last word at 1524, and 2568 reserved bytes fill up the 4096.
  const Case cases[] = {
      {"ParamMagicWrong",
       [&](KEST_NAND_PART_TABLE_s& t) {
         wellformed(t);
         // A wrong magic costs the whole block: the 1104 bytes before it go out as zeros and the
         // right magic is put in, while the entries and the reserved bytes stay as given.
         t.Param.Magic = 0x12345678u;
       },
       [](const KEST_NAND_PART_TABLE_s&, const std::vector<std::uint8_t>& out) {
         for (unsigned i = 0; i < 15; i++) {
           EXPECT_EQ(le32(out, 28 * i), 0x100 + i);
           EXPECT_EQ(le32(out, 28 * i + 12), 0x200 + i);
           EXPECT_EQ(le32(out, 28 * i + 24), kPtbMagic);
         }
         EXPECT_EQ(std::vector<std::uint8_t>(out.begin() + 420, out.begin() + 1524), std::vector<std::uint8_t>(1104, 0));
         EXPECT_EQ(le32(out, 1524), kPtbMagic);
         EXPECT_EQ(std::vector<std::uint8_t>(out.begin() + 1528, out.end()), std::vector<std::uint8_t>(2568, 0x3C));
       }},
      {"AllOnes",
       [](KEST_NAND_PART_TABLE_s& t) { std::memset(&t, 0xFF, sizeof(t)); },
       [](const KEST_NAND_PART_TABLE_s&, const std::vector<std::uint8_t>& out) {
         // Entries 0 to 9 are repaired from all ones to zeros with a magic. Entries 10 to 14, the
         // 140 bytes from 280 to 420, keep their 0xFF.
         for (unsigned i = 0; i < 10; i++) {
           EXPECT_EQ(std::vector<std::uint8_t>(out.begin() + 28 * i, out.begin() + 28 * i + 24),
                     std::vector<std::uint8_t>(24, 0))
               << "entry " << i;
           EXPECT_EQ(le32(out, 28 * i + 24), kPtbMagic);
         }
         EXPECT_EQ(std::vector<std::uint8_t>(out.begin() + 280, out.begin() + 420), std::vector<std::uint8_t>(140, 0xFF));
         EXPECT_EQ(std::vector<std::uint8_t>(out.begin() + 420, out.begin() + 1524), std::vector<std::uint8_t>(1104, 0));
         EXPECT_EQ(le32(out, 1524), kPtbMagic);
         EXPECT_EQ(std::vector<std::uint8_t>(out.begin() + 1528, out.end()), std::vector<std::uint8_t>(2568, 0xFF));
       }},
      {"ErasedEntries",
       [&](KEST_NAND_PART_TABLE_s& t) {
         wellformed(t);
         // One erased entry on each side of the boundary: entry 3 at 3 * 28 = 84 is cleared and
         // given its magic, entry 12 at 12 * 28 = 336 goes out untouched.
         std::memset(&t.Part[3], 0xFF, sizeof(t.Part[3]));
         std::memset(&t.Part[12], 0xFF, sizeof(t.Part[12]));
       },
       [](const KEST_NAND_PART_TABLE_s& in, const std::vector<std::uint8_t>& out) {
         EXPECT_EQ(std::vector<std::uint8_t>(out.begin() + 84, out.begin() + 108), std::vector<std::uint8_t>(24, 0));
         EXPECT_EQ(le32(out, 84 + 24), kPtbMagic);
         EXPECT_EQ(std::vector<std::uint8_t>(out.begin() + 336, out.begin() + 364), std::vector<std::uint8_t>(28, 0xFF));
         // The param block with its magic goes out as given, and so does the caller's record.
         EXPECT_EQ(std::memcmp(out.data(), &in, 4096), 0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake::reset(0xFF);
    KestNonOS_EmmcCalFWPartInfo();
    // The record starts uninitialised, so a prepare function has to set all of it; the comparisons
    // below cover the full 4096 bytes.
    KEST_NAND_PART_TABLE_s table;
    c.prepare(table);
    EXPECT_EQ(KestNonOS_EmmcSetPartTable(&table), 0);
    const std::vector<std::uint8_t> out = Table();
    c.check(table, out);
    EXPECT_EQ(std::memcmp(out.data(), &table, 4096), 0) << "the record is repaired in place";
    // The table goes out verified at the partition-table partition's first sector, then the meta.
    const auto& log = fake::device().log;
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0].kind, OpKind::Write);
    EXPECT_EQ(log[0].sector, 4);
    EXPECT_EQ(log[0].len, 4096);
    EXPECT_EQ(log[1].kind, OpKind::Read);
    EXPECT_EQ(log[2].kind, OpKind::Write);
    EXPECT_EQ(log[2].sector, 12);
    EXPECT_EQ(log[2].len, 2048);
    EXPECT_EQ(console_capture(), "");
  }
}

// A failure on the table, either in the write or in the read-back, gives -3 and stops before the
// meta record. A failure on the meta record gives -4, after the table has already been written.
TEST_F(RecordsTest, TableWriterFailures) {
  struct Case {
    const char* name;
    std::function<bool(const fake::Op&)> fail;
    int result;
    bool meta_attempted;
    const char* tail;
  };
  const Case cases[] = {
      {"TableWriteNotVerified", [](const fake::Op& op) { return op.kind == OpKind::Write && op.sector == 4; }, -3,
       false, "Set ptb failed"},
      {"TableReadBackFails", [](const fake::Op& op) { return op.kind == OpKind::Read && op.sector == 4; }, -3, false,
       "Set ptb failed"},
      {"MetaWriteFails", [](const fake::Op& op) { return op.kind == OpKind::Write && op.sector == 12; }, -4, true,
       "set meta failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake::reset(0x00);
    KestNonOS_EmmcCalFWPartInfo();
    fake::device().fail = c.fail;
    KEST_NAND_PART_TABLE_s table;
    std::memset(&table, 0, sizeof(table));
    EXPECT_EQ(KestNonOS_EmmcSetPartTable(&table), c.result);
    // Refused writes are logged too: MetaWriteFails expects to find its failing write at sector 12
    // here.
    bool meta = false;
    for (const auto& op : fake::device().ops(OpKind::Write)) {
      meta = meta || op.sector == 12;
    }
    EXPECT_EQ(meta, c.meta_attempted);
    const std::string& text = console_capture();
    const std::string tail = c.tail;
    // Only the end of the console text is compared, so earlier output is left open. The size check
    // must stop the test first, because the unsigned subtraction below would wrap on a shorter
    // text.
    ASSERT_GE(text.size(), tail.size());
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
  }
}

// The meta record as the bootstrap and other software on the device read it.
TEST_F(RecordsTest, MetaRecordBytes) {
  // Layout checked here: 15 rows of 40 bytes (start, count, 32-byte name) up to 600, the magic, 15
  // words from 604, 128 zero bytes from 664, 28 words from 792, and the CRC at 904.
  ASSERT_EQ(KestNonOS_EmmcSetMeta(), 0);
  const std::vector<std::uint8_t> m = fake::device().sectors(Area::User, 12, 2048);

  const fwtest::PartRange* const rows = fwtest::kLayout4GiB;
  for (unsigned i = 0; i < 15; i++) {
    SCOPED_TRACE(rows[i].name);
    EXPECT_EQ(le32(m, 40 * i), rows[i].start);
    EXPECT_EQ(le32(m, 40 * i + 4), rows[i].count);
    // The name field is compared in full, so the bytes behind the text must be zero and not
    // leftovers.
    std::vector<std::uint8_t> name(32, 0);
    std::memcpy(name.data(), rows[i].name, std::strlen(rows[i].name));
    EXPECT_EQ(std::vector<std::uint8_t>(m.begin() + 40 * i + 8, m.begin() + 40 * i + 40), name);
    EXPECT_EQ(le32(m, 604 + 4 * i), 1u);
  }
  EXPECT_EQ(le32(m, 600), 0x33219FBDu);
  EXPECT_EQ(std::vector<std::uint8_t>(m.begin() + 664, m.begin() + 792), std::vector<std::uint8_t>(128, 0));

  // Loader regions: indices 1 to 4 of the four arrays stay 0.
  const std::uint32_t pload[28] = {
      0xA0001000u, 0, 0, 0, 0, 0xA04DD340u,  // RegionRoStart
      0xA0503000u, 0, 0, 0, 0, 0xA056E000u,  // RegionRwStart
      0x4DC340u,   0, 0, 0, 0, 0,            // RegionRoSize
      0x6AFE8u,    0, 0, 0, 0, 0,            // RegionRwSize
      0xA03D9920u, 0x70u, 0xA04DE000u, 0x24A78u,
  };
  // Each of the four arrays has six words, so word 5, the last RegionRoStart, sits at 792 + 20 =
  // 812. Its value is where region 0 ends: 0xA0001000 + 0x4DC340 = 0xA04DD340.
  for (unsigned w = 0; w < 28; w++) {
    EXPECT_EQ(le32(m, 792 + 4 * w), pload[w]) << "PloadInfo word " << w;
  }

  // CRC-32 over bytes 0 to 947 with its own field counted as zero; everything behind it zero.
  std::vector<std::uint8_t> covered(m.begin(), m.begin() + 948);
  // The CRC also runs over the 40 zero bytes from 908 to 947. Zeros still change a CRC, so the
  // covered length must stay 948 even though nothing is stored there.
  std::memset(covered.data() + 904, 0, 4);
  EXPECT_EQ(le32(m, 904), fwtest::crc32_bitwise(covered.data(), covered.size()));
  EXPECT_EQ(std::vector<std::uint8_t>(m.begin() + 908, m.end()), std::vector<std::uint8_t>(2048 - 908, 0));

  // Written once, without a read-back.
  const auto& log = fake::device().log;
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].kind, OpKind::Write);
  EXPECT_EQ(log[0].sector, 12);
  EXPECT_EQ(log[0].len, 2048);
}

}  // namespace
