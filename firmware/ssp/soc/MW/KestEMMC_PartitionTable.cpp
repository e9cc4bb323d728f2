// Display names of the eMMC partitions, by partition id.
#include "KestEMMC_Def.h"
#include "KestPartition_NameList.h"

const char* const KestEMMC_PartitionName[KEST_NUM_FW_PARTITION + 1] = {KEST_PARTITION_NAME_LIST};
