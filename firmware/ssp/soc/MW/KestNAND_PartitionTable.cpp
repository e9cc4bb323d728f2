// Display names of the partitions under their NAND ids, for the programming run's console lines.
#include "KestNAND_PartitionTable.h"
#include "KestPartition_NameList.h"

const char* const KestNAND_PartitionName[KEST_NUM_NAND_PARTITION + 1] = {KEST_PARTITION_NAME_LIST};
