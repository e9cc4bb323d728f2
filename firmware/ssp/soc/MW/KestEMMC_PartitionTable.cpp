// Display names of the eMMC partitions, by partition id.
#include "KestEMMC_Def.h"

const char* const KestEMMC_PartitionName[KEST_NUM_FW_PARTITION + 1] = {
    "Bootstrap",
    "Partition Table",
    "Bootloader",
    "SD Firmware Update Code",
    "System Software",
    "DSP uCode",
    "System ROM Data",
    "Linux Kernel",
    "Linux Root FS",
    "Linux Hibernation Image",
    "Storage1",
    "Storage2",
    "Index for Video Recording",
    "User Settings",
    "Calibration Data",
    "ALL",
};
