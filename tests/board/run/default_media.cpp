#include "default_media.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>

#include "run_expectation.h"

namespace boardrun {

namespace fw = kest::fwimage;
using vboard::Area;

namespace {

std::uint64_t SectorsFor(std::uint64_t bytes) { return (bytes + 511) / 512; }

// Where the reserved bytes of a partition table begin: behind the fifteen entries and the
// parameter block.
constexpr std::size_t kTableReserved = 15 * 28 + 1108;

// A partition table as read from the media, its reserved bytes taken as the expected ones
// wherever they read erased and the deviations allow it.
std::vector<std::uint8_t> TableAsCompared(std::vector<std::uint8_t> got, const std::vector<std::uint8_t>& want,
                                          const MediaDeviations& dev) {
  if (dev.table_reserved_may_be_erased) {
    for (std::size_t i = kTableReserved; i < got.size() && i < want.size(); i++) {
      if (got[i] == 0xFF) {
        got[i] = want[i];
      }
    }
  }
  return got;
}

}  // namespace

ImageSet default_images() {
  ImageSet s;
  for (std::size_t i = 0; i < 9; i++) {
    s.packed[i] = fw::read_file(std::string(KEST_FWIMAGE_DIR) + "/" + fw::kImageNames[i] + ".fw");
    s.header[i] = fw::parse_header(s.packed[i]);
  }
  return s;
}

// The records at 4 to 15 of both areas, each body rounded up to 8 bytes from its partition's
// first sector, the device tree in the kernel partition's last 128 sectors, and the whole
// hibernation partition.
std::map<std::uint64_t, std::uint64_t> default_writes(const ImageSet& set, Area area) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges = {{4, 16}};
  auto body = [&](std::uint64_t start, std::uint32_t len) {
    ranges.emplace_back(start, start + SectorsFor((len + 7u) & ~7u));
  };
  if (area == Area::Boot2) {
    body(0, set.header[fw::kBst].img_len);
  } else if (area == Area::User) {
    for (const fwtest::Programmed& p : fwtest::kDefaultRunOrder) {
      if (p.id != 0) {
        body(fwtest::kLayout4GiB[p.id].start, set.header[p.slot].img_len);
      }
    }
    body(fwtest::kDtbSector4GiB, set.header[fw::kDtb].img_len);
    ranges.emplace_back(252932, 252932 + 61440);
  } else {
    ranges.clear();
  }
  return merge(ranges);
}

void expect_default_media(const Media& media, const ImageSet& set, const MediaDeviations& dev) {
  // Every body at its partition's first sector, the zero fill behind it as far as the last
  // piece was rounded, and the rest of a partial last sector zero.
  for (const fwtest::Programmed& p : fwtest::kDefaultRunOrder) {
    if (!dev.bodies_written && dev.failed_ids.count(p.id) != 0) {
      continue;
    }
    SCOPED_TRACE(fwtest::kLayout4GiB[p.id].name);
    const Area area = p.id == 0 ? Area::Boot2 : Area::User;
    const std::uint32_t len = set.header[p.slot].img_len;
    const std::vector<std::uint8_t> stored = media.bytes(area, fwtest::kLayout4GiB[p.id].start, SectorsFor(len) * 512);
    EXPECT_TRUE(std::equal(stored.begin(), stored.begin() + len, set.packed[p.slot].begin() + 256));
    EXPECT_EQ(std::vector<std::uint8_t>(stored.begin() + len, stored.end()),
              std::vector<std::uint8_t>(stored.size() - len, 0));
  }
  if (dev.bodies_written || dev.failed_ids.count(7) == 0) {
    const std::uint32_t dtb_len = set.header[fw::kDtb].img_len;
    const std::vector<std::uint8_t> dtb = media.bytes(Area::User, fwtest::kDtbSector4GiB, dtb_len);
    EXPECT_TRUE(std::equal(dtb.begin(), dtb.end(), set.packed[fw::kDtb].begin() + 256)) << "device tree";
  }

  // Both tables (the bootstrap's entry only in boot partition 2's) and the meta record in both.
  std::vector<std::pair<unsigned, fw::Header>> user_entries;
  for (const fwtest::Programmed& p : fwtest::kDefaultRunOrder) {
    if (p.id != 0 && dev.failed_ids.count(p.id) == 0) {
      user_entries.emplace_back(p.id, set.header[p.slot]);
    }
  }
  const std::vector<std::uint8_t> user_table = fwtest::expected_table(user_entries);
  EXPECT_EQ(TableAsCompared(media.bytes(Area::User, 4, 4096), user_table, dev), user_table) << "user-area table";
  if (dev.failed_ids.count(0) == 0) {
    const std::vector<std::uint8_t> boot_table = fwtest::expected_table({{0, set.header[fw::kBst]}});
    EXPECT_EQ(TableAsCompared(media.bytes(Area::Boot2, 4, 4096), boot_table, dev), boot_table)
        << "boot partition 2 table";
    EXPECT_EQ(media.bytes(Area::Boot2, 12, 2048), fwtest::expected_meta(dev.device_sectors)) << "boot partition 2 meta";
  }
  EXPECT_EQ(media.bytes(Area::User, 12, 2048), fwtest::expected_meta(dev.device_sectors)) << "user-area meta";

  // The hibernation partition zeroed; Storage1 behind it never written.
  if (dev.hibernation_erased) {
    EXPECT_TRUE(media.bytes(Area::User, 252932, 61440 * 512) == std::vector<std::uint8_t>(61440 * 512, 0));
  }
  EXPECT_EQ(media.bytes(Area::User, 314372, 512), std::vector<std::uint8_t>(512, 0xFF));

  // No sector written but those (a failed partition may have left some of its own unwritten).
  for (Area a : {Area::User, Area::Boot1, Area::Boot2}) {
    auto ranges = default_writes(set, a);
    std::vector<std::pair<std::uint64_t, std::uint64_t>> all(ranges.begin(), ranges.end());
    if (a == Area::User) {
      all.insert(all.end(), dev.extra_writes.begin(), dev.extra_writes.end());
    }
    const auto want = merge(all);
    if (dev.failed_ids.empty()) {
      EXPECT_EQ(media.extents(a), want) << "written sectors of area " << static_cast<int>(a);
      continue;
    }
    for (const auto& [first, end] : media.extents(a)) {
      auto it = want.upper_bound(first);
      const bool inside = it != want.begin() && std::prev(it)->second >= end;
      EXPECT_TRUE(inside) << "area " << static_cast<int>(a) << " sectors " << first << " to " << end - 1
                          << " written outside the partitions";
    }
  }
}

namespace {

// The violation the board's documentation lists for a clean run of the programmer: recorded
// once in a clean run, and again (at whatever clock above 25 MHz the card then runs) after each
// re-initialisation.
const std::string kCleanRunViolation = "SD clock of 48000000 Hz with HiSpeedEnable 0";
const std::string kAnyClockViolation = " Hz with HiSpeedEnable 0";

std::string Diff(const std::string& got, const std::string& want) {
  std::size_t at = 0;
  while (at < got.size() && at < want.size() && got[at] == want[at]) {
    at++;
  }
  const std::size_t from = at > 80 ? at - 80 : 0;
  return "differs at byte " + std::to_string(at) + "\n got: " + testing::PrintToString(got.substr(from, 160)) +
         "\nwant: " + testing::PrintToString(want.substr(from, 160));
}

}  // namespace

void expect_no_unexpected_violation(const Outcome& r, const std::vector<std::string>& also) {
  for (const vboard::Violation& v : r.violations) {
    bool expected = v.rule.find(kAnyClockViolation) != std::string::npos;
    for (const std::string& e : also) {
      expected = expected || v.rule.find(e) != std::string::npos;
    }
    EXPECT_TRUE(expected) << v.block << " +0x" << std::hex << v.offset << ": " << v.rule;
  }
}

void expect_clean_end(const Outcome& r, const ImageSet& set, bool fresh_device, bool check_console) {
  ASSERT_EQ(r.error, "");
  ASSERT_EQ(r.stop.reason, vboard::StopReason::End) << r.stop.text();
  if (check_console) {
    const std::string want = fwtest::default_run_console(set.header, fresh_device);
    EXPECT_TRUE(r.console == want) << Diff(r.console, want);
  }
  ASSERT_TRUE(r.result.valid());
  EXPECT_EQ(std::vector<std::uint8_t>(r.result.raw.begin(), r.result.raw.end()), fwtest::default_run_result());
  ASSERT_EQ(r.violations.size(), 1u) << "a clean run records one violation";
  EXPECT_EQ(r.violations[0].rule, kCleanRunViolation);
  // Boot partition 2 enabled for booting, access back in the user area, the boot bus conditions
  // written; the card left in high speed on eight data lines.
  EXPECT_EQ(r.ext_csd[vboard::ext_csd::kPartitionConfig], 0x10);
  EXPECT_EQ(r.ext_csd[vboard::ext_csd::kBootBusConditions], 0x0A);
  EXPECT_EQ(r.ext_csd[vboard::ext_csd::kHsTiming], 1);
  EXPECT_EQ(r.bus_width, 8u);
}

void RunFixture::SetUp() {
  if (image_path().empty()) {
    GTEST_SKIP() << "the target build has not linked the programmer image " << KEST_FWPROG_ELF;
  }
  set_ = default_images();
  char tmpl[] = "/tmp/kest-run-XXXXXX";
  root_ = mkdtemp(tmpl);
}

void RunFixture::TearDown() {
  if (!root_.empty()) {
    std::filesystem::remove_all(root_);
  }
}

}  // namespace boardrun
