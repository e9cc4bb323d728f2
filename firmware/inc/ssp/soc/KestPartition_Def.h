// Partition ids of the eMMC layout and the indices of the media layout record.
#pragma once

#include <cstdint>

// Ids 0 to 9 are the firmware partitions, ids 10 to 14 the media partitions.
enum _KEST_FW_PARTITION_ID_e_ : std::uint8_t {
  KEST_PARTITION_BOOTSTRAP = 0,
  KEST_PARTITION_TABLE,
  KEST_PARTITION_BOOTLOADER,
  KEST_PARTITION_SD_FIRMWARE_UPDATE,
  KEST_PARTITION_SYS_SOFTWARE,
  KEST_PARTITION_DSP_uCODE,
  KEST_PARTITION_SYS_ROM_DATA,
  KEST_PARTITION_LINUX_KERNEL,
  KEST_PARTITION_LINUX_ROOT_FS,
  KEST_PARTITION_LINUX_HIBERNATION_IMAGE,
  KEST_PARTITION_STORAGE0,
  KEST_PARTITION_STORAGE1,
  KEST_PARTITION_VIDEO_REC_INDEX,
  KEST_PARTITION_USER_SETTING,
  KEST_PARTITION_CALIBRATION_DATA,

  KEST_NUM_FW_PARTITION = 15,
  KEST_NUM_FW_MEDIA_PARTITION = 5
};

// Index of a media partition (id minus 10) in the media layout record.
enum _KEST_MEDIA_PARTITION_LAYOUT_e_ : std::uint8_t {
  MP_Storage0 = 0,
  MP_Storage1,
  MP_IndexForVideoRecording,
  MP_UserSetting,
  MP_CalibrationData,

  MP_MAX = 5,
  MP_RESERVED5 = 5,
  MP_MAX_WITH_RSV = 6
};
