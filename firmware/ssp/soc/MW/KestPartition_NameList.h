// The display names of the partitions by id, the same texts in the eMMC and the NAND name
// tables: the fifteen partitions, then "ALL" at index 15, which names none.
#pragma once

#define KEST_PARTITION_NAME_LIST \
  "Bootstrap",                   \
  "Partition Table",             \
  "Bootloader",                  \
  "SD Firmware Update Code",     \
  "System Software",             \
  "DSP uCode",                   \
  "System ROM Data",             \
  "Linux Kernel",                \
  "Linux Root FS",               \
  "Linux Hibernation Image",     \
  "Storage1",                    \
  "Storage2",                    \
  "Index for Video Recording",   \
  "User Settings",               \
  "Calibration Data",            \
  "ALL"
