// The partition layout computed from another board's sizes: empty firmware partitions, sizes
// that are not whole sectors, an empty media partition between two others. This program
// supplies its own size table in place of the board's.
#include <gtest/gtest.h>

#include <cstdint>

#include "KestBSP_PartitionSize.h"
#include "KestEMMC_Def.h"
#include "KestNonOS_EMMC.h"
#include "fake_platform.h"
#include "kest_console_capture.h"

const std::int32_t KestFW_PartitionSize[KEST_NUM_FW_PARTITION] = {
    2048,      // Bootstrap: 4 sectors
    262144,    // Partition Table: 512
    0,         // Bootloader: empty
    1000,      // SD Firmware Update Code: 1000 bytes take 2 sectors
    512,       // System Software: 1
    0,         // DSP uCode: empty
    0,         // System ROM Data: empty
    10485760,  // Linux Kernel: 20480
    513,       // Linux Root FS: 2
    0,         // Linux Hibernation Image: empty
    0,         // Storage1: the rest
    1,         // Storage2: 1
    0,         // Index for Video Recording: empty
    511,       // User Settings: 1
    1048576,   // Calibration Data: 2048
};

namespace {

struct Range {
  std::uint32_t start, count;
};

TEST(LayoutOfOtherSizes, EmptyPartitionsTakeNoSpaceAndPartialSectorsRoundUp) {
  fake::reset();
  fake::device().capacity = 4294967296ull;  // 8388608 sectors
  KestNonOS_EmmcCalFWPartInfo();

  // An empty firmware partition starts at 0 and the next one where it would have started.
  const Range firmware[10] = {
      {0, 4}, {4, 512}, {0, 0}, {516, 2}, {518, 1}, {0, 0}, {0, 0}, {519, 20480}, {20999, 2}, {0, 0},
  };
  for (unsigned i = 0; i < 10; i++) {
    EXPECT_EQ(KestEMMC_FwPartInfo.StartBlk[i], firmware[i].start) << "id " << i;
    EXPECT_EQ(KestEMMC_FwPartInfo.NumBlks[i], firmware[i].count) << "id " << i;
  }
  // From the last sector down; the empty id 12 starts where id 13 starts; id 10 fills the gap
  // behind the firmware total of 21001 sectors.
  const Range media[5] = {
      {21001, 8386558 - 21001}, {8386558, 1}, {8386559, 0}, {8386559, 1}, {8386560, 2048},
  };
  for (unsigned m = 0; m < 5; m++) {
    EXPECT_EQ(KestEMMC_MediaPartInfo.StartBlk[m], media[m].start) << "id " << 10 + m;
    EXPECT_EQ(KestEMMC_MediaPartInfo.NumBlks[m], media[m].count) << "id " << 10 + m;
  }
}

// The count the check names follows the table: 21001 firmware sectors and 2050 of media
// partitions 11 to 14.
TEST(LayoutOfOtherSizes, DeviceTooSmallByOneSectorIsRefused) {
  fake::reset();
  fake::device().capacity = 23051ull * 512;
  KestNonOS_EmmcCalFWPartInfo();
  EXPECT_EQ(KestFWPROG_EmmcCheckLayout(), 0);
  EXPECT_EQ(console_capture(), "");

  fake::reset();
  fake::device().capacity = 23050ull * 512;
  KestNonOS_EmmcCalFWPartInfo();
  EXPECT_EQ(KestFWPROG_EmmcCheckLayout(), -2);
  EXPECT_EQ(console_capture(), "\r\nEMMC too small: 23050 sectors, the partition layout needs 23051\r\n");
}

}  // namespace
