// The whole programming run with the default sample set on a fresh 4 GiB device: the console
// byte for byte, the device's contents and the result record.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "KestMEMFWPROG.h"
#include "fake_platform.h"
#include "kest_console_capture.h"
#include "test_support.h"

namespace {

namespace fw = kest::fwimage;
using fake::Area;
using fake::OpKind;
using fwtest::le32;
using fwtest::kLayout4GiB;
using fwtest::kPtbMagic;
using fwtest::put_le32;

// Partition id and payload slot of every image with a partition of its own, in run order.
struct Programmed {
  unsigned id;
  std::size_t slot;
  std::uint32_t flag;  // flag word after a success: the low 24 bits of the span
};
const Programmed kProgrammed[] = {
    {0, fw::kBst, 0x00001100u}, {2, fw::kBld, 0x00014900u}, {3, fw::kPba, 0x00103100u},
    {4, fw::kSys, 0x0056D900u}, {5, fw::kDsp, 0x004D7900u}, {6, fw::kRom, 0x00363900u},
    {7, fw::kLnx, 0x004E3900u}, {8, fw::kRfs, 0x00800900u},
};

std::vector<std::uint8_t> ExpectedMeta() {
  std::vector<std::uint8_t> m(2048, 0);
  for (unsigned i = 0; i < 15; i++) {
    put_le32(m, 40 * i, kLayout4GiB[i].start);
    put_le32(m, 40 * i + 4, kLayout4GiB[i].count);
    std::memcpy(m.data() + 40 * i + 8, kLayout4GiB[i].name, std::strlen(kLayout4GiB[i].name));
    put_le32(m, 604 + 4 * i, 1);
  }
  put_le32(m, 600, 0x33219FBDu);
  const std::pair<unsigned, std::uint32_t> pload[] = {
      {0, 0xA0001000u},  {5, 0xA04DD340u},  {6, 0xA0503000u},  {11, 0xA056E000u}, {12, 0x4DC340u},
      {18, 0x6AFE8u},    {24, 0xA03D9920u}, {25, 0x70u},       {26, 0xA04DE000u}, {27, 0x24A78u},
  };
  for (const auto& [word, value] : pload) {
    put_le32(m, 792 + 4 * word, value);
  }
  put_le32(m, 904, fwtest::crc32_bitwise(m.data(), 948));
  return m;
}

// A table in which entries 0 to 9 are well-formed and the given ones hold their image's header.
std::vector<std::uint8_t> ExpectedTable(const std::vector<std::pair<unsigned, fw::Header>>& entries) {
  std::vector<std::uint8_t> t(4096, 0);
  for (unsigned i = 0; i < 10; i++) {
    put_le32(t, 28 * i + 24, kPtbMagic);
  }
  for (const auto& [id, h] : entries) {
    const std::uint32_t words[6] = {h.crc32, h.ver_num, h.ver_date, h.img_len, h.mem_addr, h.flag};
    for (unsigned w = 0; w < 6; w++) {
      put_le32(t, 28 * id + 4 * w, words[w]);
    }
  }
  put_le32(t, 1524, kPtbMagic);
  return t;
}

std::string ReportLine(const char* name) {
  char buf[64];
  std::snprintf(buf, sizeof(buf), "\r%-26s:\t", name);
  return std::string(buf) + "success\n";
}

TEST(FullRun, DefaultSampleSetOnFourGiB) {
#ifndef KEST_FWIMAGE_DIR
  FAIL() << "the build gives no sample set";
#else
  std::array<std::vector<std::uint8_t>, 9> packed;
  std::array<fw::Header, 9> header;
  for (std::size_t i = 0; i < 9; i++) {
    packed[i] = fw::read_file(std::string(KEST_FWIMAGE_DIR) + "/" + fw::kImageNames[i] + ".fw");
    header[i] = fw::parse_header(packed[i]);
  }
  auto payload = std::make_unique<fwtest::Payload>(packed);
  fake::reset(0xFF);

  bool branched = false;
  try {
    KestFWPROG_Main();
  } catch (const fake::BranchedToZero&) {
    branched = true;
  }
  ASSERT_TRUE(branched);

  // ---- Console, from the rules of each line ------------------------------------------------
  std::string expect = "\x1b[4l\r\n\r\n" + std::string(64, '-') + "\r\n NAND Flash Programming Utility\r\n" +
                       std::string(64, '-') + "\r\n";
  for (const Programmed& p : kProgrammed) {
    const fw::Header& h = header[p.slot];
    const std::string name = kLayout4GiB[p.id].name;
    expect += (p.id == 0 ? "\r\n " : "\r ") + name + " code found in firmware!\n" + fwtest::header_dump(h);
    expect += "\r\nProgram " + name + " to EMMC ...\r\nverifying image crc ... Done\n";
    if (p.id == 7) {
      expect += "\r\nDTB found in firmware!\r\nProgram DTB to the last block of Linux partition!\r\n" +
                fwtest::progress_lines(header[fw::kDtb].img_len);
    }
    expect += fwtest::progress_lines(h.img_len);
    if (p.id == 0 || p.id == 2) {
      // The first table update in boot partition 2 and in the user area finds no table.
      expect += "\r\nPTB on EMMC is outdated, sanitizing ...";
    }
    if (p.id == 4 || p.id == 7) {
      expect += "\r\nerase Linux Hibernation Image ...Done";
    }
    expect += "\r\nprogram ok\n\n";
  }
  expect += "\r\n------ Report ------\r\n";
  for (const Programmed& p : kProgrammed) {
    expect += ReportLine(kLayout4GiB[p.id].name);
  }
  expect += "\r\n\t- Program Terminated: SUCCESS -\r\n";
  expect += "\r\n\t- Re-enter USB Download Mode to Verify (addr 0x0) -\r\n";
  const std::string& text = console_capture();
  if (text != expect) {
    std::size_t at = 0;
    while (at < text.size() && at < expect.size() && text[at] == expect[at]) {
      at++;
    }
    const std::size_t from = at > 80 ? at - 80 : 0;
    ADD_FAILURE() << "console differs at byte " << at << "\n got: " << testing::PrintToString(text.substr(from, 160))
                  << "\nwant: " << testing::PrintToString(expect.substr(from, 160));
  }

  // ---- Device ----------------------------------------------------------------------------------
  fake::Device& d = fake::device();
  auto body = [&](std::size_t slot) { return fw::body_of(packed[slot]); };
  auto stored = [&](Area area, std::uint32_t sector, std::size_t len) { return d.sectors(area, sector, len); };

  // Every body at its partition's first sector; the bytes by which the last piece was rounded
  // up come from the zero fill behind the body.
  for (const Programmed& p : kProgrammed) {
    SCOPED_TRACE(kLayout4GiB[p.id].name);
    const Area area = p.id == 0 ? Area::Boot2 : Area::User;
    const std::uint32_t len = header[p.slot].img_len;
    EXPECT_TRUE(stored(area, kLayout4GiB[p.id].start, len) == body(p.slot));
    const std::uint32_t rounded = (len + 7u) & ~7u;
    const auto tail = d.area(area).bytes(std::uint64_t{kLayout4GiB[p.id].start} * 512 + len, rounded - len);
    EXPECT_EQ(tail, std::vector<std::uint8_t>(rounded - len, 0));
  }
  const std::uint32_t dtb_sector = 109572 + 20480 - 128;
  EXPECT_TRUE(stored(Area::User, dtb_sector, header[fw::kDtb].img_len) == body(fw::kDtb));

  // Both tables: the bootstrap's entry only in boot partition 2's, the hibernation entry empty.
  std::vector<std::pair<unsigned, fw::Header>> user_entries;
  for (const Programmed& p : kProgrammed) {
    if (p.id != 0) {
      user_entries.emplace_back(p.id, header[p.slot]);
    }
  }
  EXPECT_EQ(stored(Area::User, 4, 4096), ExpectedTable(user_entries));
  EXPECT_EQ(stored(Area::Boot2, 4, 4096), ExpectedTable({{0, header[fw::kBst]}}));

  // The meta record, in the user area for the bootstrap on the device and in boot partition 2.
  const std::vector<std::uint8_t> meta = ExpectedMeta();
  EXPECT_EQ(stored(Area::User, 12, 2048), meta);
  EXPECT_EQ(stored(Area::Boot2, 12, 2048), meta);

  // The hibernation partition zeroed, and not a sector around it.
  EXPECT_TRUE(stored(Area::User, 252932, 61440 * 512) == std::vector<std::uint8_t>(61440 * 512, 0));
  EXPECT_EQ(stored(Area::User, 314372, 512), std::vector<std::uint8_t>(512, 0xFF));
  EXPECT_EQ(stored(Area::User, 16, 512), std::vector<std::uint8_t>(512, 0xFF));
  EXPECT_EQ(stored(Area::Boot2, 16, 512), std::vector<std::uint8_t>(512, 0xFF));

  // The boot configuration: switched to boot partition 2 for the bootstrap only.
  const auto& log = d.log;
  std::vector<std::size_t> switches;
  for (std::size_t i = 0; i < log.size(); i++) {
    if (log[i].kind == OpKind::BootConfig) {
      switches.push_back(i);
    }
  }
  ASSERT_EQ(switches.size(), 2u);
  EXPECT_EQ(switches[0], 0u);
  EXPECT_EQ(log[switches[0]].len, 2);
  EXPECT_EQ(log[switches[1]].len, 0);
  for (std::size_t i = 1; i < log.size(); i++) {
    if (i != switches[1]) {
      EXPECT_EQ(log[i].area, i < switches[1] ? Area::Boot2 : Area::User) << "operation " << i;
    }
  }

  // ---- Result record ---------------------------------------------------------------------------
  std::vector<std::uint8_t> result(68, 0);
  put_le32(result, 0, 0xB0329AC3u);
  for (const Programmed& p : kProgrammed) {
    put_le32(result, 8 + 4 * p.id, p.flag);
  }
  EXPECT_EQ(std::vector<std::uint8_t>(fake::result_area(), fake::result_area() + 68), result);
  EXPECT_EQ(fake::result_area()[68], 0xA5);
#endif
}

}  // namespace
