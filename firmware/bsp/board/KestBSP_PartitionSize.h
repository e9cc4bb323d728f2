// Board configuration: the size of every eMMC partition.
#pragma once

#include <cstdint>

#include "KestNAND_PartitionTable.h"
#include "KestPartition_Def.h"

// Sizes in bytes by partition id; 0 leaves a partition empty. Each a whole number of sectors.
extern const std::int32_t KestFW_PartitionSize[KEST_NUM_FW_PARTITION];

// The partition table is read at sector 4 but written at the first sector of the partition
// table's partition, and the meta record lies at sector 12. A size table therefore has to give
// the bootstrap partition exactly the 4 sectors in front of the table, and the table's
// partition at least the sectors of both records (4 to 15), so that neither record reaches
// into the next partition. The board's source checks its table with this at build time.
constexpr bool KestBSP_RecordsFitTheirSectors(const std::int32_t (&Size)[KEST_NUM_FW_PARTITION]) {
  constexpr std::uint32_t kSector = 512;
  const auto SectorsOf = [](std::int32_t Bytes) {
    const std::uint32_t B = static_cast<std::uint32_t>(Bytes);
    return B / kSector + ((B % kSector) != 0u ? 1u : 0u);
  };
  const std::uint32_t TableStart = SectorsOf(Size[KEST_PARTITION_BOOTSTRAP]);
  const std::uint32_t RecordsEnd = KEST_NAND_META_SECTOR + KEST_NAND_META_SIZE / kSector;
  return TableStart == KEST_NAND_PTB_SECTOR && TableStart + SectorsOf(Size[KEST_PARTITION_TABLE]) >= RecordsEnd;
}
