// The partition layout computed from the board's sizes and the card's capacity.
#include <gtest/gtest.h>

#include <ostream>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "KestEMMC_Def.h"
#include "KestNonOS_EMMC.h"
#include "fake_platform.h"
#include "kest_console_capture.h"
#include "test_support.h"

namespace {

struct Range {
  std::uint32_t start, count;
};

std::vector<Range> Layout() {
  std::vector<Range> out;
  for (unsigned i = 0; i < 10; i++) {
    out.push_back({KestEMMC_FwPartInfo.StartBlk[i], KestEMMC_FwPartInfo.NumBlks[i]});
  }
  for (unsigned m = 0; m < 5; m++) {
    out.push_back({KestEMMC_MediaPartInfo.StartBlk[m], KestEMMC_MediaPartInfo.NumBlks[m]});
  }
  return out;
}

struct CapacityCase {
  const char* name;
  std::uint64_t capacity;
  Range media[5];
};

void PrintTo(const CapacityCase& c, std::ostream* os) { *os << c.name; }

class LayoutTest : public ::testing::TestWithParam<CapacityCase> {};

TEST_P(LayoutTest, FirmwarePackedFromZeroMediaFromTheEnd) {
  const CapacityCase& c = GetParam();
  fake::reset();
  fake::device().capacity = c.capacity;
  KestNonOS_EmmcCalFWPartInfo();
  const std::vector<Range> got = Layout();
  for (unsigned i = 0; i < 10; i++) {
    // The firmware partitions do not depend on the device.
    EXPECT_EQ(got[i].start, fwtest::kLayout4GiB[i].start) << "id " << i;
    EXPECT_EQ(got[i].count, fwtest::kLayout4GiB[i].count) << "id " << i;
  }
  for (unsigned m = 0; m < 5; m++) {
    EXPECT_EQ(got[10 + m].start, c.media[m].start) << "id " << 10 + m;
    EXPECT_EQ(got[10 + m].count, c.media[m].count) << "id " << 10 + m;
  }
}

constexpr std::uint64_t k4G = 4294967296ull;
// Firmware total plus media ids 11 to 14: the smallest device on which id 10 does not wrap.
constexpr std::uint64_t kFitSectors = 314372ull + 24576 + 512 + 2048;

INSTANTIATE_TEST_SUITE_P(
    Capacities, LayoutTest,
    ::testing::Values(
        CapacityCase{"FourGiB", k4G,
                     {{314372, 8047100}, {8361472, 0}, {8361472, 24576}, {8386048, 512}, {8386560, 2048}}},
        // A partial last sector is not part of the device.
        CapacityCase{"FourGiBPlus511Bytes", k4G + 511,
                     {{314372, 8047100}, {8361472, 0}, {8361472, 24576}, {8386048, 512}, {8386560, 2048}}},
        CapacityCase{"ExactlyFits", kFitSectors * 512,
                     {{314372, 0}, {314372, 0}, {314372, 24576}, {338948, 512}, {339460, 2048}}},
        // One sector short: the count of id 10 wraps, as the layout is computed modulo 2^32.
        CapacityCase{"OneSectorShort", (kFitSectors - 1) * 512,
                     {{314372, 0xFFFFFFFFu}, {314371, 0}, {314371, 24576}, {338947, 512}, {339459, 2048}}},
        // No capacity known (the card never reported one): the last sector is taken as 2^32 - 1.
        CapacityCase{"Zero", 0,
                     {{314372, 0xFFFFFFFFu - 341508u + 1u},
                      {0xFFFFFFFFu - 27136u + 1u, 0},
                      {0xFFFFFFFFu - 27136u + 1u, 24576},
                      {0xFFFFFFFFu - 2560u + 1u, 512},
                      {0xFFFFFFFFu - 2048u + 1u, 2048}}}),
    [](const ::testing::TestParamInfo<CapacityCase>& param_info) { return param_info.param.name; });

// The check of the computed layout against the device: every partition with sectors inside the
// device, no two sharing a sector; one line with both counts when it does not hold.
struct FitCase {
  const char* name;
  std::uint64_t capacity;
  bool fits;
  std::uint32_t device_sectors;  // as the line names them
  std::function<void()> change = {};  // applied to the computed layout before the check
};

void PrintTo(const FitCase& c, std::ostream* os) { *os << c.name; }

class LayoutCheck : public ::testing::TestWithParam<FitCase> {};

TEST_P(LayoutCheck, RefusesALayoutTheDeviceCannotHold) {
  const FitCase& c = GetParam();
  fake::reset();
  fake::device().capacity = c.capacity;
  KestNonOS_EmmcCalFWPartInfo();
  if (c.change) {
    c.change();
  }
  EXPECT_EQ(KestFWPROG_EmmcCheckLayout(), c.fits ? 0 : -2);
  EXPECT_EQ(console_capture(), c.fits ? std::string()
                                      : "\r\nEMMC too small: " + std::to_string(c.device_sectors) +
                                            " sectors, the partition layout needs 341508\r\n");
  EXPECT_TRUE(fake::device().log.empty()) << "the check reads and writes nothing";
}

INSTANTIATE_TEST_SUITE_P(
    Capacities, LayoutCheck,
    ::testing::Values(
        FitCase{"FourGiB", k4G, true, 0},
        FitCase{"ExactlyFits", kFitSectors * 512, true, 0},
        FitCase{"ExactlyFitsPlus511Bytes", kFitSectors * 512 + 511, true, 0},
        FitCase{"OneSectorShort", (kFitSectors - 1) * 512, false, 341507},
        FitCase{"OneSectorShortPlus511Bytes", (kFitSectors - 1) * 512 + 511, false, 341507},
        // Root FS and hibernation past the end, the media partitions inside the root FS.
        FitCase{"OneHundredTwentyEightMiB", 128ull << 20, false, 262144},
        FitCase{"SixteenMiB", 16ull << 20, false, 32768},
        // A card that never reported its size is not judged here.
        FitCase{"CapacityUnknown", 0, true, 0},
        // The records themselves are checked, not the arithmetic that made them: a partition
        // moved onto another one inside the device, or past its end without a wrap.
        FitCase{"MediaPartitionOverAFirmwareOne", k4G, false, 8388608,
                [] { KestEMMC_MediaPartInfo.StartBlk[MP_UserSetting] = 130052 + 100; }},
        FitCase{"FirmwarePartitionsOverlapping", k4G, false, 8388608,
                [] { KestEMMC_FwPartInfo.StartBlk[5] -= 1; }},
        FitCase{"LastPartitionOneSectorPastTheEnd", k4G, false, 8388608,
                [] { KestEMMC_MediaPartInfo.StartBlk[MP_CalibrationData] += 1; }},
        FitCase{"EmptyPartitionAnywhere", k4G, true, 0,
                [] { KestEMMC_MediaPartInfo.StartBlk[MP_Storage1] = 0xFFFFFFF0u; }}),
    [](const ::testing::TestParamInfo<FitCase>& param_info) { return param_info.param.name; });

}  // namespace
