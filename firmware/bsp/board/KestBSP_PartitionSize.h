// Board configuration: the size of every eMMC partition.
#pragma once

#include <cstdint>

#include "KestPartition_Def.h"

// Sizes in bytes by partition id; 0 leaves a partition empty. Each a whole number of sectors.
extern const std::int32_t KestFW_PartitionSize[KEST_NUM_FW_PARTITION];
