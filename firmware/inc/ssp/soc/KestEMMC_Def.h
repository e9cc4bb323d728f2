// The computed eMMC layout: first sector and sector count of every partition.
#pragma once

#include <cstdint>

#include "KestPartition_Def.h"

// Firmware partitions are ids 0 to 9; the media partitions follow from id 10.
#define KEST_EMMC_NUM_FW_PART    10u
#define KEST_EMMC_NUM_MEDIA_PART 5u

#define KEST_EMMC_SECTOR_SIZE 512u

typedef struct _KEST_EMMC_FW_PART_s_ {
  std::uint32_t StartBlk[KEST_EMMC_NUM_FW_PART];  // indexed by partition id 0 to 9
  std::uint32_t NumBlks[KEST_EMMC_NUM_FW_PART];
} KEST_EMMC_FW_PART_s;

typedef struct _KEST_EMMC_MEDIA_PART_s_ {
  std::uint32_t StartBlk[KEST_EMMC_NUM_MEDIA_PART];  // indexed by media index (id minus 10)
  std::uint32_t NumBlks[KEST_EMMC_NUM_MEDIA_PART];
} KEST_EMMC_MEDIA_PART_s;

// Filled once by KestNonOS_EmmcCalFWPartInfo at boot-device initialisation, read afterwards.
extern KEST_EMMC_FW_PART_s KestEMMC_FwPartInfo;
extern KEST_EMMC_MEDIA_PART_s KestEMMC_MediaPartInfo;

// Display names by partition id; index 15 is "ALL" and names no partition.
extern const char* const KestEMMC_PartitionName[KEST_NUM_FW_PARTITION + 1];
