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
  const std::string expect = fwtest::default_run_console(header, true);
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
  for (const fwtest::Programmed& p : fwtest::kDefaultRunOrder) {
    SCOPED_TRACE(kLayout4GiB[p.id].name);
    const Area area = p.id == 0 ? Area::Boot2 : Area::User;
    const std::uint32_t len = header[p.slot].img_len;
    EXPECT_TRUE(stored(area, kLayout4GiB[p.id].start, len) == body(p.slot));
    const std::uint32_t rounded = (len + 7u) & ~7u;
    const auto tail = d.area(area).bytes(std::uint64_t{kLayout4GiB[p.id].start} * 512 + len, rounded - len);
    EXPECT_EQ(tail, std::vector<std::uint8_t>(rounded - len, 0));
  }
  EXPECT_TRUE(stored(Area::User, fwtest::kDtbSector4GiB, header[fw::kDtb].img_len) == body(fw::kDtb));

  // Both tables: the bootstrap's entry only in boot partition 2's, the hibernation entry empty.
  std::vector<std::pair<unsigned, fw::Header>> user_entries;
  for (const fwtest::Programmed& p : fwtest::kDefaultRunOrder) {
    if (p.id != 0) {
      user_entries.emplace_back(p.id, header[p.slot]);
    }
  }
  EXPECT_EQ(stored(Area::User, 4, 4096), fwtest::expected_table(user_entries));
  EXPECT_EQ(stored(Area::Boot2, 4, 4096), fwtest::expected_table({{0, header[fw::kBst]}}));

  // The meta record, in the user area for the bootstrap on the device and in boot partition 2.
  const std::vector<std::uint8_t> meta = fwtest::expected_meta_4gib();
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
  const std::vector<std::uint8_t> result = fwtest::default_run_result();
  EXPECT_EQ(std::vector<std::uint8_t>(fake::result_area(), fake::result_area() + 68), result);
  EXPECT_EQ(fake::result_area()[68], 0xA5);
#endif
}

}  // namespace
