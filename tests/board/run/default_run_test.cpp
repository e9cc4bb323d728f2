// The programmer image with the default sample set on a fresh 4 GiB device, checked byte for
// byte against what the run must leave: the console whole, every image in its partition, the
// bootstrap in boot partition 2, both partition tables, the meta record, the zeroed hibernation
// partition, the result record, the card's boot configuration and bus mode, and no write
// outside those sectors. A second run on the programmed device leaves the same media.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "board_run.h"
#include "run_expectation.h"

namespace {

namespace fs = std::filesystem;
namespace fw = kest::fwimage;
using vboard::Area;

// Violations the board records for the driver's own sequence that the board's documentation
// names as expected; none today.
const std::vector<std::string> kExpectedViolations = {};

std::string Diff(const std::string& got, const std::string& want) {
  std::size_t at = 0;
  while (at < got.size() && at < want.size() && got[at] == want[at]) {
    at++;
  }
  const std::size_t from = at > 80 ? at - 80 : 0;
  return "differs at byte " + std::to_string(at) + "\n got: " + testing::PrintToString(got.substr(from, 160)) +
         "\nwant: " + testing::PrintToString(want.substr(from, 160));
}

std::uint64_t SectorsFor(std::uint64_t bytes) { return (bytes + 511) / 512; }

int Shell(const std::string& cmd) {
  const int st = std::system(cmd.c_str());
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

void WriteFile(const fs::path& p, const std::vector<std::uint8_t>& bytes) {
  std::ofstream(p, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

class DefaultRun : public ::testing::Test {
 protected:
  void SetUp() override {
    if (boardrun::image_path().empty()) {
      GTEST_SKIP() << "the target build has not linked the programmer image " << KEST_FWPROG_ELF;
    }
    for (std::size_t i = 0; i < 9; i++) {
      packed_[i] = fw::read_file(std::string(KEST_FWIMAGE_DIR) + "/" + fw::kImageNames[i] + ".fw");
      header_[i] = fw::parse_header(packed_[i]);
    }
    char tmpl[] = "/tmp/kest-run-XXXXXX";
    root_ = mkdtemp(tmpl);
  }
  void TearDown() override {
    if (!root_.empty()) {
      fs::remove_all(root_);
    }
  }

  // The sectors the run writes, from the rules: the records at 4 to 15 of both areas, each body
  // rounded up to 8 bytes from its partition's first sector, the device tree in the kernel
  // partition's last 128 sectors, and the whole hibernation partition.
  std::map<std::uint64_t, std::uint64_t> ExpectedWrites(Area area) const {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges = {{4, 16}};
    auto body = [&](std::uint64_t start, std::uint32_t len) {
      ranges.emplace_back(start, start + SectorsFor((len + 7u) & ~7u));
    };
    if (area == Area::Boot2) {
      body(0, header_[fw::kBst].img_len);
    } else {
      for (const fwtest::Programmed& p : fwtest::kDefaultRunOrder) {
        if (p.id != 0) {
          body(fwtest::kLayout4GiB[p.id].start, header_[p.slot].img_len);
        }
      }
      body(fwtest::kDtbSector4GiB, header_[fw::kDtb].img_len);
      ranges.emplace_back(252932, 252932 + 61440);
    }
    return boardrun::merge(ranges);
  }

  void ExpectCleanEnd(const boardrun::Outcome& r, bool fresh) {
    ASSERT_EQ(r.error, "");
    ASSERT_EQ(r.stop.reason, vboard::StopReason::End) << r.stop.text();
    const std::string want = fwtest::default_run_console(header_, fresh);
    EXPECT_TRUE(r.console == want) << Diff(r.console, want);
    ASSERT_TRUE(r.result.valid());
    EXPECT_EQ(std::vector<std::uint8_t>(r.result.raw.begin(), r.result.raw.end()), fwtest::default_run_result());
    for (const vboard::Violation& v : r.violations) {
      bool expected = false;
      for (const std::string& e : kExpectedViolations) {
        expected = expected || v.rule.find(e) != std::string::npos;
      }
      EXPECT_TRUE(expected) << v.block << " +0x" << std::hex << v.offset << ": " << v.rule;
    }
    // Boot partition 2 enabled for booting, access back in the user area, the boot bus
    // conditions written; the card left in high speed on eight data lines.
    EXPECT_EQ(r.ext_csd[vboard::ext_csd::kPartitionConfig], 0x10);
    EXPECT_EQ(r.ext_csd[vboard::ext_csd::kBootBusConditions], 0x0A);
    EXPECT_EQ(r.ext_csd[vboard::ext_csd::kHsTiming], 1);
    EXPECT_EQ(r.bus_width, 8u);
  }

  std::array<std::vector<std::uint8_t>, 9> packed_;
  std::array<fw::Header, 9> header_;
  fs::path root_;
};

TEST_F(DefaultRun, ProgramsAFreshDeviceAndAgainTheProgrammedOne) {
  const std::string dev = (root_ / "emmc").string();
  const boardrun::Outcome first = boardrun::run(dev);
  ExpectCleanEnd(first, true);
  if (HasFatalFailure()) {
    return;
  }

  std::vector<std::uint8_t> after_first;
  std::map<std::uint64_t, std::uint64_t> user_first, boot2_first;
  {
    boardrun::Media media(dev);
    ASSERT_TRUE(media.ok()) << media.error();

    // Every body at its partition's first sector, the zero fill behind it as far as the last
    // piece was rounded, and the rest of a partial last sector zero.
    for (const fwtest::Programmed& p : fwtest::kDefaultRunOrder) {
      SCOPED_TRACE(fwtest::kLayout4GiB[p.id].name);
      const Area area = p.id == 0 ? Area::Boot2 : Area::User;
      const std::uint32_t len = header_[p.slot].img_len;
      const std::vector<std::uint8_t> stored =
          media.bytes(area, fwtest::kLayout4GiB[p.id].start, SectorsFor(len) * 512);
      EXPECT_TRUE(std::equal(stored.begin(), stored.begin() + len, packed_[p.slot].begin() + 256));
      EXPECT_EQ(std::vector<std::uint8_t>(stored.begin() + len, stored.end()),
                std::vector<std::uint8_t>(stored.size() - len, 0));
    }
    const std::uint32_t dtb_len = header_[fw::kDtb].img_len;
    const std::vector<std::uint8_t> dtb_sectors = media.bytes(Area::User, fwtest::kDtbSector4GiB, 128 * 512);
    EXPECT_TRUE(std::equal(dtb_sectors.begin(), dtb_sectors.begin() + dtb_len, packed_[fw::kDtb].begin() + 256));

    // Both tables (the bootstrap's entry only in boot partition 2's) and the meta record in both.
    std::vector<std::pair<unsigned, fw::Header>> user_entries;
    for (const fwtest::Programmed& p : fwtest::kDefaultRunOrder) {
      if (p.id != 0) {
        user_entries.emplace_back(p.id, header_[p.slot]);
      }
    }
    EXPECT_EQ(media.bytes(Area::User, 4, 4096), fwtest::expected_table(user_entries));
    EXPECT_EQ(media.bytes(Area::Boot2, 4, 4096), fwtest::expected_table({{0, header_[fw::kBst]}}));
    const std::vector<std::uint8_t> meta = fwtest::expected_meta_4gib();
    EXPECT_EQ(media.bytes(Area::User, 12, 2048), meta);
    EXPECT_EQ(media.bytes(Area::Boot2, 12, 2048), meta);

    // The hibernation partition zeroed; its neighbours: the root file system's last sector and
    // the first sector of Storage1, never written.
    EXPECT_TRUE(media.bytes(Area::User, 252932, 61440 * 512) == std::vector<std::uint8_t>(61440 * 512, 0));
    EXPECT_EQ(media.bytes(Area::User, 314372, 512), std::vector<std::uint8_t>(512, 0xFF));

    // No sector written but those.
    EXPECT_EQ(media.extents(Area::User), ExpectedWrites(Area::User));
    EXPECT_EQ(media.extents(Area::Boot2), ExpectedWrites(Area::Boot2));
    EXPECT_TRUE(media.extents(Area::Boot1).empty());

    // The device tree and the root file system as the tools read them.
    const fs::path dtb = root_ / "dtb.bin";
    WriteFile(dtb, dtb_sectors);
    EXPECT_EQ(Shell(std::string(KEST_DTC) + " -q -I dtb -O dts -o /dev/null " + dtb.string()), 0);
    const fs::path rfs = root_ / "rfs.img";
    WriteFile(rfs, media.bytes(Area::User, 130052, std::size_t{122880} * 512));
    EXPECT_EQ(Shell(std::string(KEST_E2FSCK) + " -fn " + rfs.string() + " >/dev/null 2>&1"), 0);
    fs::remove(rfs);

    after_first = media.written_contents();
    user_first = media.extents(Area::User);
    boot2_first = media.extents(Area::Boot2);
  }

  // A second run on the programmed device: success, and the media as the first run left it.
  const boardrun::Outcome second = boardrun::run(dev);
  ExpectCleanEnd(second, false);
  boardrun::Media again(dev);
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(again.extents(Area::User), user_first);
  EXPECT_EQ(again.extents(Area::Boot2), boot2_first);
  EXPECT_TRUE(again.written_contents() == after_first);
}

}  // namespace
