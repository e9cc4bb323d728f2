// The storage driver's entry points that the board tests call by name. Nothing in the image
// calls some of them directly (the layers above reach them inlined), so this table, kept by the
// link, keeps their own copies in the test image.
#include "KestNonOS_EMMC.h"
#include "KestRTSL_SD.h"

extern "C" {
extern const void* const kest_board_test_entries[];
const void* const kest_board_test_entries[] = {
    reinterpret_cast<const void*>(&KestRTSL_SdGetHost),
    reinterpret_cast<const void*>(&KestNonOS_BootDeviceInit),
    reinterpret_cast<const void*>(&KestNonOS_SdInitCard),
    reinterpret_cast<const void*>(&KestNonOS_EmmcSetBootConfig),
    reinterpret_cast<const void*>(&KestNonOS_SdReadSector),
    reinterpret_cast<const void*>(&KestNonOS_SdWriteSector),
    reinterpret_cast<const void*>(&EmmcReadSector),
    reinterpret_cast<const void*>(&EmmcWriteSector),
    reinterpret_cast<const void*>(&KestNonOS_SdWriteSingleBlock),
    reinterpret_cast<const void*>(&KestNonOS_SdWriteMultipleBlock),
    reinterpret_cast<const void*>(&KestNonOS_SdSwitch),
};
}
