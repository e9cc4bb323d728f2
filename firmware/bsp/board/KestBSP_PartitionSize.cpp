// Board configuration: the size of every eMMC partition.
#include "KestBSP_PartitionSize.h"

constexpr std::int32_t KestFW_PartitionSize[KEST_NUM_FW_PARTITION] = {
    2048,      // Bootstrap (boot partition 2)
    262144,    // Partition Table
    262144,    // Bootloader
    2097152,   // SD Firmware Update Code
    33554432,  // System Software
    5242880,   // DSP uCode
    14680064,  // System ROM Data
    10485760,  // Linux Kernel (the device tree takes its last 128 sectors)
    62914560,  // Linux Root FS
    31457280,  // Linux Hibernation Image
    0,         // Storage1 (takes the rest of the device)
    0,         // Storage2
    12582912,  // Index for Video Recording
    262144,    // User Settings
    1048576,   // Calibration Data
};

static_assert(KestBSP_RecordsFitTheirSectors(KestFW_PartitionSize),
              "partition sizes: the bootstrap partition must be 4 sectors, so that the partition table starts "
              "at sector 4, and the partition table's partition must hold sectors 4 to 15 (the table and the "
              "meta record)");
