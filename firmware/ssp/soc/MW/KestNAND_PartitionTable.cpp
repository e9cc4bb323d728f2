// Display names of the partitions under their NAND ids, for the programming run's console lines.
#include "KestNAND_PartitionTable.h"

const char* const KestNAND_PartitionName[KEST_NUM_NAND_PARTITION + 1] = {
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
