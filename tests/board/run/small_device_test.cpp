// The programmer image on devices around the size its layout needs: 341508 sectors (the
// firmware partitions, 314372 sectors, and media partitions 11 to 14, 27136 sectors, with none
// left for Storage1). A device that cannot hold the layout gets one line with both counts and a
// failed run within seconds, and keeps every byte it had: no body, table, meta record or erase
// in the user area, no bootstrap, and the boot configuration as it was. A device that holds it
// is programmed as any other.
//
// Up to 2 GiB the card addresses bytes and states its size in the CSD, in steps that at this size
// are 128 sectors: the smallest such device with room for the layout has 341632 sectors. The
// rows of a sector-addressed card put the limit at its exact sector.
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>

#include "board_run.h"
#include "default_media.h"
#include "run_expectation.h"

namespace {

using vboard::Area;
using vboard::EmmcAddressing;

constexpr std::uint32_t kLayoutSectors = 341508;

struct SmallRow {
  const char* name;
  std::uint64_t sectors;  // the device's own size
  std::optional<EmmcAddressing> addressing;
  std::uint32_t stated;  // the sectors the card states: its CSD's steps below 2 GiB
};

void PrintTo(const SmallRow& r, std::ostream* os) { *os << r.name; }

const std::string kBannerEnd = "\r\n NAND Flash Programming Utility\r\n" + std::string(64, '-') + "\r\n";

class SmallDevice : public boardrun::RunFixture, public ::testing::WithParamInterface<SmallRow> {
 protected:
  boardrun::Outcome Run(const SmallRow& row) {
    boardrun::RunOptions opt;
    opt.capacity = row.sectors * 512;
    opt.addressing = row.addressing;
    return boardrun::run(device("emmc"), opt);
  }
};

using TooSmall = SmallDevice;

TEST_P(TooSmall, FailsEveryImageAndWritesNothing) {
  const SmallRow& row = GetParam();
  const boardrun::Outcome r = Run(row);
  ASSERT_EQ(r.error, "");
  ASSERT_EQ(r.stop.reason, vboard::StopReason::End) << r.stop.text();
  // About 0.2 s, nearly all of it console output.
  EXPECT_LT(r.stop.time, vboard::kTicksPerSecond) << "modelled ticks";
  boardrun::expect_no_unexpected_violation(r);

  // The console of a run whose every image is refused right after its programming line, with
  // the one line naming both counts behind the banner.
  fwtest::RunShape shape;
  for (const fwtest::Programmed& p : fwtest::kDefaultRunOrder) {
    shape.refused.emplace_back(p.id, "");
  }
  std::string want = fwtest::run_console(set_.header, shape);
  const std::size_t banner_end = want.find(kBannerEnd);
  ASSERT_NE(banner_end, std::string::npos);
  want.insert(banner_end + kBannerEnd.size(), "\r\nEMMC too small: " + std::to_string(row.stated) +
                                                  " sectors, the partition layout needs " +
                                                  std::to_string(kLayoutSectors) + "\r\n");
  EXPECT_TRUE(r.console == want) << "console " << testing::PrintToString(r.console);

  // Each image fails with -2 above its span; the record reaches the host tool.
  ASSERT_TRUE(r.result.valid());
  EXPECT_TRUE(r.result.failed());
  EXPECT_EQ(r.result.bad_blocks, 0u);
  for (unsigned id = 0; id < 15; id++) {
    std::uint32_t flag = 0;
    for (const fwtest::Programmed& p : fwtest::kDefaultRunOrder) {
      flag = p.id == id ? (p.flag | 0x02000000u) : flag;
    }
    EXPECT_EQ(r.result.flags[id], flag) << "id " << id;
  }

  // The boot configuration untouched, and not a sector written in any area.
  EXPECT_EQ(r.ext_csd[vboard::ext_csd::kPartitionConfig], 0);
  EXPECT_EQ(r.ext_csd[vboard::ext_csd::kBootBusConditions], 0);
  boardrun::Media media(device("emmc"));
  ASSERT_TRUE(media.ok()) << media.error();
  for (Area a : {Area::User, Area::Boot1, Area::Boot2}) {
    for (const auto& [first, end] : media.extents(a)) {
      ADD_FAILURE() << "area " << static_cast<int>(a) << ": sectors " << first << " to " << end - 1 << " written";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, TooSmall,
    ::testing::Values(
        // Every write past the device's end used to fail after its retries, and the run never ended.
        SmallRow{"SixteenMiB", 32768, std::nullopt, 32768},
        SmallRow{"HundredMiB", 204800, std::nullopt, 204800},
        // Used to succeed with the video index inside the root file system and the hibernation
        // partition past the end in the meta record.
        SmallRow{"HundredTwentyEightMiB", 262144, std::nullopt, 262144},
        // One sector below the smallest byte-addressed device that fits: its CSD states 341504.
        SmallRow{"ByteAddressedOneSectorShort", 341631, std::nullopt, 341504},
        SmallRow{"SectorAddressedOneSectorShort", kLayoutSectors - 1, EmmcAddressing::Sector, kLayoutSectors - 1}),
    [](const ::testing::TestParamInfo<SmallRow>& param_info) { return std::string(param_info.param.name); });

using Fits = SmallDevice;

// The smallest devices that hold the layout are programmed as a 4 GiB one is: the same console
// and record, and the same media but for the media partitions in the meta record.
TEST_P(Fits, IsProgrammedAsAnyOther) {
  const SmallRow& row = GetParam();
  const boardrun::Outcome r = Run(row);
  boardrun::expect_clean_end(r, set_, true);
  if (HasFatalFailure()) {
    return;
  }
  boardrun::Media media(device("emmc"));
  ASSERT_TRUE(media.ok()) << media.error();
  boardrun::MediaDeviations d;
  d.device_sectors = row.stated;
  boardrun::expect_default_media(media, set_, d);
  // Storage1 empty at the end of the hibernation partition, the video index right behind it.
  const std::vector<std::uint8_t> meta = media.bytes(Area::User, 12, 2048);
  EXPECT_EQ(fwtest::le32(meta, 40 * 10), 314372u);
  EXPECT_EQ(fwtest::le32(meta, 40 * 10 + 4), row.stated - kLayoutSectors);
  EXPECT_EQ(fwtest::le32(meta, 40 * 12), 314372u + (row.stated - kLayoutSectors));
}

INSTANTIATE_TEST_SUITE_P(
    Rows, Fits,
    ::testing::Values(SmallRow{"ByteAddressedSmallest", 341632, std::nullopt, 341632},
                      SmallRow{"SectorAddressedSmallest", kLayoutSectors, EmmcAddressing::Sector, kLayoutSectors}),
    [](const ::testing::TestParamInfo<SmallRow>& param_info) { return std::string(param_info.param.name); });

}  // namespace
