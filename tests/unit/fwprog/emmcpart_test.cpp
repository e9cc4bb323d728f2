// The partition programmer: every result code, the kernel and device-tree placement, the table
// update that follows a good write.
#include <gtest/gtest.h>

#include <ostream>
#include <sys/mman.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "KestEMMC_Def.h"
#include "KestMEMFWPROG.h"
#include "KestNonOS_EMMC.h"
#include "fake_platform.h"
#include "kest_console_capture.h"
#include "test_support.h"

namespace {

namespace fw = kest::fwimage;
using fake::Area;
using fake::OpKind;
using fwtest::le32;
using fwtest::kPtbMagic;
using fwtest::put_le32;

// Bodies: the ones of the default set that the programmer's checks care about.
constexpr std::uint32_t kBldLen = 0x13F44;
constexpr std::uint32_t kLnxLen = 5125168;
constexpr std::uint32_t kDtbLen = 11744;

KEST_IMG_HEADER* HeaderAt(std::uint32_t addr) {
  return reinterpret_cast<KEST_IMG_HEADER*>(static_cast<std::uintptr_t>(addr));
}

std::string Crc8(std::uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof(buf), "0x%08x", v);
  return buf;
}

class EmmcPartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake::reset(0xFF);
    KestNonOS_EmmcCalFWPartInfo();
    DtbImageBegin = 0;
    DtbImageEnd = 0;
  }

  // Images placed like the program image's payload; slots left empty are absent.
  void Place(std::array<std::vector<std::uint8_t>, 9> packed) {
    payload_ = std::make_unique<fwtest::Payload>(packed);
    DtbImageBegin = payload_->begin(fw::kDtb);
    DtbImageEnd = DtbImageBegin + payload_->span(fw::kDtb);
  }
  int Program(int id, std::size_t slot) {
    return KestFWPROG_EmmcPart(id, HeaderAt(payload_->begin(slot)), payload_->span(slot));
  }
  std::vector<std::uint8_t> Body(std::size_t slot, std::uint32_t len) {
    const std::uint8_t* p = payload_->mem.data() + payload_->placed[slot].begin + 256;
    return std::vector<std::uint8_t>(p, p + len);
  }
  std::vector<std::uint8_t> Table(Area area = Area::User) { return fake::device().sectors(area, 4, 4096); }

  std::unique_ptr<fwtest::Payload> payload_;
};

// On a device too small for the layout every id is refused with -2 right after its programming
// line, before its image is looked at: nothing is read or written, not even the hibernation
// erase after the system software.
TEST_F(EmmcPartTest, DeviceTooSmallForTheLayoutIsRefusedBeforeAnyTransfer) {
  std::array<std::vector<std::uint8_t>, 9> packed{};
  packed[fw::kBld] = fwtest::packed_image(kBldLen, 2);
  packed[fw::kBld][256] ^= 1;  // a CRC mismatch that is never reached
  Place(packed);
  fake::device().capacity = 262144ull * 512;  // 128 MiB
  KestNonOS_EmmcCalFWPartInfo();
  for (int id : {0, 2, 4, 7, 8}) {
    SCOPED_TRACE(id);
    console_capture_clear();
    EXPECT_EQ(Program(id, fw::kBld), -2);
    EXPECT_EQ(console_capture(), std::string("\r\nProgram ") + KestEMMC_PartitionName[id] + " to EMMC ...");
  }
  EXPECT_TRUE(fake::device().log.empty());
}

TEST_F(EmmcPartTest, IdsWithoutAnImageAreRefusedSilently) {
  std::array<std::vector<std::uint8_t>, 9> packed{};
  packed[fw::kBld] = fwtest::packed_image(kBldLen, 1);
  Place(packed);
  for (int id : {1, 10, 14, 15, -1, 1000}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(Program(id, fw::kBld), -1);
    EXPECT_EQ(console_capture(), "");
    EXPECT_TRUE(fake::device().log.empty());
  }
}

// Every check that refuses an image before anything is written.
TEST_F(EmmcPartTest, FailedChecksTouchNothing) {
  struct Case {
    const char* name;
    int id;
    std::size_t slot;
    std::uint32_t len;
    std::function<void(std::vector<std::uint8_t>&)> modify;
    int result;
    std::function<std::string(const std::vector<std::uint8_t>&)> console;
    std::uint32_t kernel_sectors = 0;  // the kernel partition's sector count; 0: as computed
  };
  const std::string kBldHead = "\r\nProgram Bootloader to EMMC ...";
  const std::string kCrcOk = "\r\nverifying image crc ... Done\n";
  const Case cases[] = {
      {"WrongMagic", 2, fw::kBld, kBldLen, [](auto& p) { put_le32(p, 24, 0xA324EB91u); }, -1,
       [&](const auto&) { return kBldHead + "\r\nwrong magic!"; }},
      {"ImageMagicIsNotTableMagic", 2, fw::kBld, kBldLen, [](auto& p) { put_le32(p, 24, kPtbMagic); }, -1,
       [&](const auto&) { return kBldHead + "\r\nwrong magic!"; }},
      {"NoVersion", 2, fw::kBld, kBldLen, [](auto& p) { put_le32(p, 4, 0); }, -4,
       [&](const auto&) { return kBldHead + "\r\ninvalid version!"; }},
      {"NoDate", 2, fw::kBld, kBldLen, [](auto& p) { put_le32(p, 8, 0); }, -5,
       [&](const auto&) { return kBldHead + "\r\ninvalid date!"; }},
      {"WrongCrc", 2, fw::kBld, kBldLen, [](auto& p) { p[256 + 1000] ^= 0x40; }, -3,
       [&](const auto& p) {
         return kBldHead + "\r\nverifying image crc ..." + Crc8(fwtest::crc32_bitwise(p.data() + 256, kBldLen)) +
                " != " + Crc8(le32(p, 0)) + " failed!";
       }},
      {"BootstrapOverTwoKiB", 0, fw::kBst, 2049, nullptr, -2,
       [&](const auto&) { return "\r\nProgram Bootstrap to EMMC ..." + kCrcOk + "BST length is bigger than 2KB"; }},
      {"LongerThanPartition", 2, fw::kBld, 262145, nullptr, -2,
       [&](const auto&) { return kBldHead + kCrcOk + "Bootloader length is bigger than partition size"; }},
      // 10139 of the kernel partition's 20480 sectors are the most a kernel may need.
      {"KernelLeavesNoRoomForDtb", 7, fw::kLnx, 20352 * 512 + 1, nullptr, -2,
       [&](const auto&) {
         return "\r\nProgram Linux Kernel to EMMC ..." + kCrcOk + "Please reserve 128 sectors for Linux DTB! Linux Kernel";
       }},
      // A kernel partition of 40960 sectors for its 10 MiB has 256-byte sectors: a kernel as
      // long as the partition needs all of them, with none left for the device tree.
      {"KernelSectorsFromThePartitionSize", 7, fw::kLnx, 10485760, nullptr, -2,
       [&](const auto&) {
         return "\r\nProgram Linux Kernel to EMMC ..." + kCrcOk + "Please reserve 128 sectors for Linux DTB! Linux Kernel";
       },
       40960},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    std::array<std::vector<std::uint8_t>, 9> packed{};
    packed[c.slot] = fwtest::packed_image(c.len, 11);
    if (c.modify) {
      c.modify(packed[c.slot]);
    }
    Place(packed);
    if (c.kernel_sectors != 0) {
      // The partitions behind the kernel move up, so that the layout stays one the device holds.
      const std::uint32_t grown = c.kernel_sectors - KestEMMC_FwPartInfo.NumBlks[7];
      KestEMMC_FwPartInfo.NumBlks[7] = c.kernel_sectors;
      KestEMMC_FwPartInfo.StartBlk[8] += grown;
      KestEMMC_FwPartInfo.StartBlk[9] += grown;
      KestEMMC_MediaPartInfo.StartBlk[MP_Storage0] += grown;
      KestEMMC_MediaPartInfo.NumBlks[MP_Storage0] -= grown;
    }
    EXPECT_EQ(Program(c.id, c.slot), c.result);
    EXPECT_EQ(console_capture(), c.console(packed[c.slot]));
    EXPECT_TRUE(fake::device().log.empty());
  }
}

// A header whose length runs past the end of its image: nothing may read the body. The image
// lies in one page, and the page behind it cannot be read.
TEST_F(EmmcPartTest, BodyBeyondTheImageIsNeverRead) {
  fwtest::LowMem mem(2 * 4096);
  ASSERT_EQ(mprotect(mem.data() + 4096, 4096, PROT_NONE), 0);
  struct Case {
    std::uint32_t img_len, span;
    int result;
  };
  const Case cases[] = {
      {0x100000, 4096, -2},  // ImgLen 1 MiB behind a 4 KiB span
      {0x100000, 255, -2},   // a span shorter than a header
      {0x100000, 0, -2},
      {3841, 4096, -2},      // one byte past the span
      {3840, 4096, 0},       // header and body fill the span exactly
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "ImgLen " << c.img_len << " span " << c.span);
    SetUp();
    std::vector<std::uint8_t> packed = fwtest::packed_image(3840, 4);
    put_le32(packed, 12, c.img_len);
    std::memcpy(mem.data(), packed.data(), 4096);
    EXPECT_EQ(KestFWPROG_EmmcPart(3, reinterpret_cast<KEST_IMG_HEADER*>(mem.data()), c.span), c.result);
    if (c.result == -2) {
      EXPECT_EQ(console_capture(),
                "\r\nProgram SD Firmware Update Code to EMMC ...SD Firmware Update Code length is bigger than image size");
      EXPECT_TRUE(fake::device().log.empty());
    } else {
      EXPECT_EQ(fake::device().sectors(Area::User, 1028, 3840), fw::body_of(packed));
    }
  }
  ASSERT_EQ(mprotect(mem.data() + 4096, 4096, PROT_READ | PROT_WRITE), 0);
}

TEST_F(EmmcPartTest, LimitsAreInclusive) {
  struct Case {
    int id;
    std::size_t slot;
    std::uint32_t len;
  };
  // Id 9 has no image in a run, but the programmer takes one like any other partition's.
  for (const Case& c : {Case{0, fw::kBst, 2048}, Case{2, fw::kBld, 262144}, Case{9, fw::kRfs, 31457280}}) {
    SCOPED_TRACE(c.id);
    SetUp();
    std::array<std::vector<std::uint8_t>, 9> packed{};
    packed[c.slot] = fwtest::packed_image(c.len, 12);
    Place(packed);
    EXPECT_EQ(Program(c.id, c.slot), 0);
    const std::uint32_t start = KestEMMC_FwPartInfo.StartBlk[c.id];
    EXPECT_EQ(fake::device().sectors(Area::User, start, c.len), Body(c.slot, c.len));
  }
}

// A good write: body in place, the table entry from the header, then the meta record.
TEST_F(EmmcPartTest, GoodWriteRecordsTheImage) {
  std::array<std::vector<std::uint8_t>, 9> packed{};
  packed[fw::kBld] = fwtest::packed_image(kBldLen, 13, 0x01020003u, 0x07E3041Eu, 0x00020000u, 0x01027400u);
  Place(packed);
  ASSERT_EQ(Program(2, fw::kBld), 0);
  EXPECT_EQ(console_capture(), "\r\nProgram Bootloader to EMMC ...\r\nverifying image crc ... Done\n" +
                                   fwtest::progress_lines(kBldLen) + "\r\nPTB on EMMC is outdated, sanitizing ...");
  EXPECT_EQ(fake::device().sectors(Area::User, 516, kBldLen), Body(fw::kBld, kBldLen));

  const std::vector<std::uint8_t> t = Table();
  const std::uint32_t entry[7] = {le32(packed[fw::kBld], 0), 0x01020003u, 0x07E3041Eu, kBldLen, 0x00020000u,
                                  0x01027400u, kPtbMagic};
  for (unsigned w = 0; w < 7; w++) {
    EXPECT_EQ(le32(t, 56 + 4 * w), entry[w]) << "word " << w;
  }
  for (unsigned i : {0u, 1u, 3u, 9u}) {
    EXPECT_EQ(le32(t, 28 * i), 0u);
    EXPECT_EQ(le32(t, 28 * i + 24), kPtbMagic);
  }
  EXPECT_EQ(le32(t, 1524), kPtbMagic);
  EXPECT_EQ(le32(fake::device().sectors(Area::User, 12, 2048), 600), 0x33219FBDu);
  // The meta record follows the table.
  const auto writes = fake::device().ops(OpKind::Write);
  ASSERT_GE(writes.size(), 2u);
  EXPECT_EQ(writes[writes.size() - 2].sector, 4);
  EXPECT_EQ(writes.back().sector, 12);
}

// What the table update keeps of the table it reads back.
TEST_F(EmmcPartTest, TableUpdateSanitisesAnOutdatedTable) {
  struct Case {
    const char* name;
    bool read_fails;
    bool param_valid;
    int entry_without_magic;  // -1: every entry carries the table magic
    std::string console_tail;
    bool other_entries_kept;
    bool param_kept;
  };
  const Case cases[] = {
      {"Valid", false, true, -1, "", true, true},
      {"OutdatedKeepsNetDevices", false, true, 8,
       "\r\nPTB on EMMC is outdated, sanitizing ...\r\nKeep net device info ...", false, true},
      {"OutdatedWithoutParam", false, false, 8, "\r\nPTB on EMMC is outdated, sanitizing ...", false, false},
      {"OutdatedLastFirmwareEntry", false, true, 9,
       "\r\nPTB on EMMC is outdated, sanitizing ...\r\nKeep net device info ...", false, true},
      // Only the firmware entries 0 to 9 are examined.
      {"MediaEntryWithoutMagicIsNotOutdated", false, true, 10, "", true, true},
      {"ReadFails", true, true, -1, "Get ptb failed\r\nCan't get ptb, erase it\r\nPTB on EMMC is outdated, sanitizing ...",
       false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    KEST_NAND_PART_TABLE_s old;
    std::memset(&old, 0x00, sizeof(old));
    for (unsigned i = 0; i < 15; i++) {
      old.Part[i].Crc32 = 0xC0DE0000u + i;
      old.Part[i].Magic = kPtbMagic;
    }
    if (c.entry_without_magic >= 0) {
      old.Part[c.entry_without_magic].Magic = 0;
    }
    std::memset(old.Param.CmdLine, 'c', 100);
    old.Param.Magic = c.param_valid ? kPtbMagic : 0;
    old.Rsv[0] = 0x77;
    const std::uint8_t* raw = reinterpret_cast<const std::uint8_t*>(&old);
    fake::device().write_bytes(Area::User, 4, std::vector<std::uint8_t>(raw, raw + 4096));
    if (c.read_fails) {
      fake::device().fail = fake::first_only([](const fake::Op& op) { return op.kind == OpKind::Read && op.sector == 4; });
    }
    std::array<std::vector<std::uint8_t>, 9> packed{};
    packed[fw::kPba] = fwtest::packed_image(5000, 14);
    Place(packed);
    ASSERT_EQ(Program(3, fw::kPba), 0);
    const std::string& text = console_capture();
    const std::string expected_tail = fwtest::progress_lines(5000) + c.console_tail;
    ASSERT_GE(text.size(), expected_tail.size());
    EXPECT_EQ(text.substr(text.size() - expected_tail.size()), expected_tail);

    const std::vector<std::uint8_t> t = Table();
    EXPECT_EQ(le32(t, 28 * 3), le32(packed[fw::kPba], 0)) << "this partition's entry";
    for (unsigned i : {0u, 2u, 9u}) {
      EXPECT_EQ(le32(t, 28 * i), c.other_entries_kept ? 0xC0DE0000u + i : 0u) << "entry " << i;
      EXPECT_EQ(le32(t, 28 * i + 24), kPtbMagic) << "entry " << i;
    }
    EXPECT_EQ(le32(t, 28 * 12), c.other_entries_kept ? 0xC0DE000Cu : 0u) << "media entries are not repaired";
    EXPECT_EQ(t[420 + 36], c.param_kept ? 'c' : 0);
    EXPECT_EQ(le32(t, 1524), kPtbMagic);
    EXPECT_EQ(t[1528], c.param_kept ? 0x77 : 0) << "reserved bytes go with the parameter block";
  }
}

TEST_F(EmmcPartTest, FailuresAfterTheBodyWrite) {
  struct Case {
    const char* name;
    std::function<bool(const fake::Op&)> fail;
    std::function<bool(const fake::Op&)> corrupt;
    int result;
    std::string console_tail;
    bool table_written;
  };
  const Case cases[] = {
      {"BodyNotVerified", nullptr, [](const fake::Op& op) { return op.kind == OpKind::Write && op.sector == 1028; }, -1,
       "write sector 1028 len 0x1388 failed in verify\rprogress: 100", false},
      {"TableWriteFails", [](const fake::Op& op) { return op.kind == OpKind::Write && op.sector == 4; }, nullptr, -3,
       "write sector 4 len 0x1000 failed in programwrite sector 4 len 0x1000 failed in verifySet ptb failed", true},
      {"MetaWriteFails", [](const fake::Op& op) { return op.kind == OpKind::Write && op.sector == 12; }, nullptr, -4,
       "set meta failed", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    std::array<std::vector<std::uint8_t>, 9> packed{};
    packed[fw::kPba] = fwtest::packed_image(5000, 15);
    Place(packed);
    fake::device().fail = c.fail;
    fake::device().corrupt = c.corrupt;
    EXPECT_EQ(Program(3, fw::kPba), c.result);
    const std::string& text = console_capture();
    ASSERT_GE(text.size(), c.console_tail.size());
    EXPECT_EQ(text.substr(text.size() - c.console_tail.size()), c.console_tail);
    bool table = false;
    for (const auto& op : fake::device().ops(OpKind::Write)) {
      table = table || op.sector == 4;
    }
    EXPECT_EQ(table, c.table_written);
  }
}

// After the system software and the kernel the hibernation partition is erased, whatever the
// outcome; after the system software the meta record is written once more.
TEST_F(EmmcPartTest, HibernationEraseFollowsSystemSoftwareAndKernel) {
  struct Case {
    const char* name;
    int id;
    std::size_t slot;
    std::uint32_t len;
    bool body_fails;
    int result;
    std::size_t meta_writes;
  };
  const Case cases[] = {
      {"SystemSoftware", 4, fw::kSys, 100000, false, 0, 3},
      {"SystemSoftwareFailed", 4, fw::kSys, 100000, true, -1, 2},
      {"Kernel", 7, fw::kLnx, 100000, false, 0, 2},
      {"KernelFailed", 7, fw::kLnx, 100000, true, -1, 1},
      {"Bootloader", 2, fw::kBld, 100000, false, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    // The hibernation partition holds old data; a meta record of ours gives its range.
    ASSERT_EQ(KestNonOS_EmmcSetMeta(), 0);
    fake::device().write_bytes(Area::User, 252932, std::vector<std::uint8_t>(512, 0x99));
    fake::device().write_bytes(Area::User, 252932 + 61439, std::vector<std::uint8_t>(512, 0x99));
    fake::device().log.clear();
    std::array<std::vector<std::uint8_t>, 9> packed{};
    packed[c.slot] = fwtest::packed_image(c.len, 16);
    Place(packed);
    const std::uint32_t start = KestEMMC_FwPartInfo.StartBlk[c.id];
    if (c.body_fails) {
      fake::device().corrupt = [start](const fake::Op& op) { return op.kind == OpKind::Write && op.sector == start; };
    }
    EXPECT_EQ(Program(c.id, c.slot), c.result);
    const bool erases = c.id != 2;
    const auto zero_fill = fake::device().ops(OpKind::SdWrite);
    EXPECT_EQ(zero_fill.size(), erases ? 120u : 0u);
    const std::uint8_t expect = erases ? 0x00 : 0x99;
    EXPECT_EQ(fake::device().sectors(Area::User, 252932, 512), std::vector<std::uint8_t>(512, expect));
    EXPECT_EQ(fake::device().sectors(Area::User, 252932 + 61439, 512), std::vector<std::uint8_t>(512, expect));
    std::size_t meta = 0;
    for (const auto& op : fake::device().ops(OpKind::Write)) {
      meta += op.sector == 12;
    }
    EXPECT_EQ(meta, c.meta_writes);
  }
}

// The order of the device writes for one image: the device tree before the kernel, the body,
// then the table and the meta record; for ids 4 and 7 the zero fill and its table and meta
// record after that; for id 4 the meta record once more.
TEST_F(EmmcPartTest, DeviceWritesInOrder) {
  struct Case {
    int id;
    std::size_t slot;
    std::vector<std::string> writes;  // runs of writes to one place, in order
  };
  const Case cases[] = {
      {2, fw::kBld, {"body", "table", "meta"}},
      {4, fw::kSys, {"body", "table", "meta", "zero fill", "table", "meta", "meta"}},
      {7, fw::kLnx, {"device tree", "body", "table", "meta", "zero fill", "table", "meta"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    SetUp();
    std::array<std::vector<std::uint8_t>, 9> packed{};
    packed[c.slot] = fwtest::packed_image(40000, 28);
    fw::Fields f;
    f.ver_num = 1;
    f.ver_date = 1;
    packed[fw::kDtb] = fw::pack(fwtest::fdt_body(kDtbLen, 17), f);
    Place(packed);
    ASSERT_EQ(Program(c.id, c.slot), 0);

    const std::uint32_t start = KestEMMC_FwPartInfo.StartBlk[c.id];
    const std::uint32_t end = start + KestEMMC_FwPartInfo.NumBlks[c.id];
    std::vector<std::string> writes;
    for (const fake::Op& op : fake::device().log) {
      std::string what;
      if (op.kind == OpKind::SdWrite) {
        what = "zero fill";
      } else if (op.kind != OpKind::Write) {
        continue;
      } else if (op.sector == 4) {
        what = "table";
      } else if (op.sector == 12) {
        what = "meta";
      } else if (c.id == 7 && op.sector >= end - 128 && op.sector < end) {
        what = "device tree";
      } else if (op.sector >= start && op.sector < end) {
        what = "body";
      } else {
        what = "elsewhere " + std::to_string(op.sector);
      }
      if (writes.empty() || writes.back() != what || what == "table" || what == "meta") {
        writes.push_back(what);
      }
    }
    EXPECT_EQ(writes, c.writes);
  }
}

struct DtbCase {
  const char* name;
  std::uint32_t dtb_len;   // 0: no device-tree image at all
  std::uint32_t version;
  bool zero_span;          // device tree bytes in place, but its begin word equals its end word
  bool dtb_write_fails;
  int result;
  std::string console_mid;  // between the CRC line and the kernel's progress
  bool dtb_written;
  bool kernel_written;
  std::uint32_t header_len = 0;  // ImgLen written into the device tree's header; 0: as packed
  std::uint32_t short_span = 0;  // end word this far past the begin word; 0: as placed
  bool wrong_magic = false;      // the body's first byte is not 0xD0
};

void PrintTo(const DtbCase& c, std::ostream* os) { *os << c.name; }

class KernelDtbTest : public EmmcPartTest, public ::testing::WithParamInterface<DtbCase> {};

TEST_P(KernelDtbTest, DeviceTreeGoesToTheLast128Sectors) {
  const DtbCase& c = GetParam();
  std::array<std::vector<std::uint8_t>, 9> packed{};
  packed[fw::kLnx] = fwtest::packed_image(kLnxLen, 17);
  if (c.dtb_len != 0) {
    fw::Fields f;
    f.ver_num = 0x01000000u;
    f.ver_date = 0x07E3041Eu;
    packed[fw::kDtb] = fw::pack(fwtest::fdt_body(c.dtb_len, c.version), f);
    if (c.header_len != 0) {
      put_le32(packed[fw::kDtb], 12, c.header_len);
    }
    if (c.wrong_magic) {
      packed[fw::kDtb][256] = 0xD1;
    }
  }
  Place(packed);
  if (c.zero_span) {
    DtbImageEnd = DtbImageBegin;
  }
  if (c.short_span != 0) {
    DtbImageEnd = DtbImageBegin + c.short_span;
  }
  constexpr std::uint32_t kDtbSector = 109572 + 20480 - 128;
  if (c.dtb_write_fails) {
    fake::device().fail = [](const fake::Op& op) { return op.kind == OpKind::Write && op.sector == kDtbSector; };
  }
  EXPECT_EQ(Program(7, fw::kLnx), c.result);

  const std::string head = "\r\nProgram Linux Kernel to EMMC ...\r\nverifying image crc ... Done\n";
  const std::string& text = console_capture();
  ASSERT_GE(text.size(), head.size() + c.console_mid.size());
  EXPECT_EQ(text.substr(0, head.size() + c.console_mid.size()), head + c.console_mid);

  std::vector<fake::Op> dtb_writes, kernel_writes;
  for (const auto& op : fake::device().ops(OpKind::Write)) {
    if (op.sector >= kDtbSector && op.sector < 130052) {
      dtb_writes.push_back(op);
    } else if (op.sector >= 109572 && op.sector < kDtbSector) {
      kernel_writes.push_back(op);
    }
  }
  EXPECT_EQ(!dtb_writes.empty(), c.dtb_written);
  if (c.dtb_written && !c.dtb_write_fails) {
    std::int64_t bytes = 0;
    for (const auto& op : dtb_writes) {
      bytes += op.len;
    }
    EXPECT_EQ(bytes, static_cast<std::int64_t>((c.dtb_len + 7) & ~7u));
    EXPECT_EQ(fake::device().sectors(Area::User, kDtbSector, c.dtb_len), Body(fw::kDtb, c.dtb_len));
  }
  EXPECT_EQ(!kernel_writes.empty(), c.kernel_written);
  if (c.kernel_written) {
    EXPECT_EQ(fake::device().sectors(Area::User, 109572, kLnxLen), Body(fw::kLnx, kLnxLen));
  }
  // Only a good kernel is recorded in the partition table (entry 7, ImgLen at entry offset 12).
  {
    const auto table = fake::device().sectors(Area::User, 4, 4096);
    std::uint32_t recorded_len = 0;
    std::memcpy(&recorded_len, table.data() + 7 * 28 + 12, 4);
    EXPECT_EQ(recorded_len == kLnxLen, c.result == 0);
  }
  // Whatever happened to the kernel, the hibernation partition was erased.
  EXPECT_EQ(fake::device().ops(OpKind::SdWrite).size(), c.result == -2 ? 0u : 120u);
}

const std::string kFound = "\r\nDTB found in firmware!";
const std::string kProgramDtb = "\r\nProgram DTB to the last block of Linux partition!\r\n";
const std::string kNotFound = "\r\nDTB is not found in firmware!\r\nLinux can't be booted!\r\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, KernelDtbTest,
    ::testing::Values(
        DtbCase{"Configured", kDtbLen, 17, false, false, 0, kFound + kProgramDtb + "\rprogress: 100", true, true},
        DtbCase{"Exactly128Sectors", 65536, 17, false, false, 0, kFound + kProgramDtb + fwtest::progress_lines(65536),
                true, true},
        DtbCase{"VersionSixteen", kDtbLen, 16, false, false, 0, kNotFound, false, true},
        DtbCase{"WrongMagic", kDtbLen, 17, false, false, 0, kNotFound, false, true, 0, 0, true},
        DtbCase{"NoDtbImage", 0, 0, false, false, 0, kNotFound, false, true},
        DtbCase{"ZeroSpan", kDtbLen, 17, true, false, 0, kNotFound, false, true},
        // Too short to hold the version word: not looked into.
        DtbCase{"SpanShorterThanTheVersionWord", kDtbLen, 17, false, false, 0, kNotFound, false, true, 0, 279},
        DtbCase{"Over128Sectors", 65537, 17, false, false, -2, kFound + "DTB length is bigger than 128 sectors", false,
                false},
        // Within the 128 sectors, but past the end of the device tree's own image.
        DtbCase{"LongerThanItsImage", kDtbLen, 17, false, false, -2, kFound + "DTB length is bigger than image size",
                false, false, 20000},
        DtbCase{"DtbWriteFails", kDtbLen, 17, false, true, -1,
                kFound + kProgramDtb + "write sector 129924 len 0x2de0 failed in program", true, true}),
    [](const ::testing::TestParamInfo<DtbCase>& param_info) { return param_info.param.name; });

// The kernel takes the partition less the 128 reserved sectors when a device tree is written.
TEST_F(EmmcPartTest, KernelRangeShrinksByTheDeviceTree) {
  std::array<std::vector<std::uint8_t>, 9> packed{};
  // A kernel that needs exactly the sectors left when 128 are reserved.
  packed[fw::kLnx] = fwtest::packed_image(20352 * 512, 18);
  fw::Fields f;
  f.ver_num = 1;
  f.ver_date = 1;
  packed[fw::kDtb] = fw::pack(fwtest::fdt_body(kDtbLen, 17), f);
  Place(packed);
  ASSERT_EQ(Program(7, fw::kLnx), 0);
  // The kernel's last piece ends where the device tree begins; the device tree is intact.
  EXPECT_EQ(fake::device().sectors(Area::User, 109572, 20352 * 512), Body(fw::kLnx, 20352 * 512));
  EXPECT_EQ(fake::device().sectors(Area::User, 129924, kDtbLen), Body(fw::kDtb, kDtbLen));
}

TEST_F(EmmcPartTest, SmallKernelPartitionFailsWithoutDividing) {
  std::array<std::vector<std::uint8_t>, 9> packed{};
  packed[fw::kLnx] = fwtest::packed_image(1000, 19);
  Place(packed);
  for (std::uint32_t sectors : {0u, 1u, 127u}) {
    SCOPED_TRACE(sectors);
    console_capture_clear();
    KestEMMC_FwPartInfo.NumBlks[7] = sectors;
    EXPECT_EQ(Program(7, fw::kLnx), -2);
    const std::string tail = "Please reserve 128 sectors for Linux DTB! Linux Kernel";
    ASSERT_GE(console_capture().size(), tail.size());
    EXPECT_EQ(console_capture().substr(console_capture().size() - tail.size()), tail);
    EXPECT_TRUE(fake::device().log.empty());
  }
}

}  // namespace
