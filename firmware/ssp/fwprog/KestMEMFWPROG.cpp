// The programming run: bring-up, the embedded images one after another, the report and the
// result record for the host tool.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "KestFWPROG.h"
#include "KestMEMFWPROG.h"
#include "KestNAND_PartitionTable.h"
#include "KestNonOS_EMMC.h"
#include "KestNonOS_UART.h"
#include "KestPartition_Def.h"
#include "KestRTSL_Cache.h"
#include "KestRTSL_FIO.h"
#include "KestRTSL_GPIO.h"
#include "KestRTSL_I2S.h"
#include "KestRTSL_MMU.h"
#include "KestRTSL_PLL.h"

#if defined(KEST_HOST_BUILD)
#define KEST_FWPROG_MAIN KestFWPROG_Main
#else
#define KEST_FWPROG_MAIN main
#endif

std::uint32_t BstImageBegin, BldImageBegin, PbaImageBegin, SysImageBegin, DspImageBegin,
    RomImageBegin, LnxImageBegin, DtbImageBegin, RfsImageBegin;
std::uint32_t BstImageEnd, BldImageEnd, PbaImageEnd, SysImageEnd, DspImageEnd, RomImageEnd,
    LnxImageEnd, DtbImageEnd, RfsImageEnd;
std::uint32_t FirmwareStart;
KEST_MMU_USER_CTRL_s KestMmuUserCtrl;

namespace {

constexpr unsigned kPrintBufSize = 64;
constexpr unsigned kNumImageIds = 10;  // partition ids 0 to 9
constexpr std::uint32_t kSpanMask = 0x00FFFFFFu;
constexpr std::uint32_t kResultMask = 0xFF000000u;

// Boot configuration around the bootstrap: boot partition 2 enabled for booting, accesses to
// boot partition 2 and then back to the user area; 8-bit boot bus that stays in force.
constexpr std::uint8_t kBootPartition2 = 16;
constexpr std::uint8_t kAccessBootPartition2 = 2;
constexpr std::uint8_t kAccessUserArea = 0;
constexpr std::uint8_t kBootBusConditions = 10;

constexpr std::uint32_t kPllRefFreq = 24000000u;
constexpr std::uint32_t kCoreClkFreq = 216000000u;
constexpr std::uint32_t kIdspClkFreq = 264000000u;
constexpr std::uint32_t kCortexClkFreq = 504000000u;

const char MEMFWPROG_LOGO[] =
    "\r\n"
    "----------------------------------------------------------------"
    "\r\n"
    " NAND Flash Programming Utility"
    "\r\n"
    "----------------------------------------------------------------"
    "\r\n";

KEST_IMG_HEADER* ImageAt(std::uint32_t Address) {
  return reinterpret_cast<KEST_IMG_HEADER*>(static_cast<std::uintptr_t>(Address));
}

void OutputHeader(const KEST_IMG_HEADER* pHeader) {
  char PrintBuf[kPrintBufSize];
  const std::uint32_t VerNum = pHeader->VerNum;
  const std::uint32_t VerDate = pHeader->VerDate;

  std::snprintf(PrintBuf, sizeof(PrintBuf), "\r\tCrc32  :\t0x%x\n", static_cast<unsigned>(pHeader->Crc32));
  KestNonOS_UartPrintf(PrintBuf);
  std::snprintf(PrintBuf, sizeof(PrintBuf), "\r\tVersion:\t%d.%d.%d\n", static_cast<int>(VerNum >> 24),
                static_cast<int>((VerNum >> 16) & 0xFFu), static_cast<int>(VerNum & 0xFFFFu));
  KestNonOS_UartPrintf(PrintBuf);
  std::snprintf(PrintBuf, sizeof(PrintBuf), "\r\tVerDate:\t%d/%d/%d\n", static_cast<int>(VerDate >> 16),
                static_cast<int>((VerDate >> 8) & 0xFFu), static_cast<int>(VerDate & 0xFFu));
  KestNonOS_UartPrintf(PrintBuf);
  std::snprintf(PrintBuf, sizeof(PrintBuf), "\r\tImgLen :\t%d\n", static_cast<int>(pHeader->ImgLen));
  KestNonOS_UartPrintf(PrintBuf);
  std::snprintf(PrintBuf, sizeof(PrintBuf), "\r\tMemAddr:\t0x%x\n", static_cast<unsigned>(pHeader->MemAddr));
  KestNonOS_UartPrintf(PrintBuf);
  std::snprintf(PrintBuf, sizeof(PrintBuf), "\r\tFlag   :\t0x%x\n", static_cast<unsigned>(pHeader->Flag & 0xFu));
  KestNonOS_UartPrintf(PrintBuf);
  std::snprintf(PrintBuf, sizeof(PrintBuf), "\r\tMagic  :\t0x%x\n", static_cast<unsigned>(pHeader->Magic));
  KestNonOS_UartPrintf(PrintBuf);
}

// The lines ahead of an image's programming: the code-found line (pFormat, with the
// partition's name) and the dump of its header.
void OutputImageFound(const char* pFormat, int PartID, const KEST_IMG_HEADER* pImage) {
  char PrintBuf[kPrintBufSize];
  std::snprintf(PrintBuf, sizeof(PrintBuf), pFormat, KestNAND_PartitionName[PartID]);
  KestNonOS_UartPrintf(PrintBuf);
  OutputHeader(pImage);
}

// Boot partition 2 stays enabled for booting; accesses go to AccessPartition. False, after the
// failure line, when the switch failed.
bool SwitchBootConfig(std::uint8_t AccessPartition) {
  if (KestNonOS_EmmcSetBootConfig(kBootPartition2, AccessPartition, kBootBusConditions) == 0) {
    return true;
  }
  KestNonOS_UartPrintf("\r\n Set EMMC_BOOT_CONFIG failed \r\n");
  return false;
}

// Flag word of a programmed partition: the low 24 bits of its span under |Rval| (8 bits).
std::uint32_t FlagWord(std::uint32_t Span, int Rval) {
  const std::uint32_t Magnitude = (Rval < 0) ? 0u - static_cast<std::uint32_t>(Rval) : static_cast<std::uint32_t>(Rval);
  return (Span & kSpanMask) | ((Magnitude & 0xFFu) << 24);
}

// Programs one partition and records its outcome in the result record.
void ProgramOne(KEST_FWPROG_RESULT_s* pResult, int PartID, KEST_IMG_HEADER* pImage, std::uint32_t Span) {
  const int Rval = KestFWPROG_ProgPart(PartID, pImage, Span);
  pResult->Flag[PartID] = FlagWord(Span, Rval);
  if (Rval == -6) {
    pResult->BadBlockInfo |= 1u << PartID;
  }
  OutputFailure(Rval);
}

}  // namespace

void OutputFailure(int ErrCode) {
  if (ErrCode >= 0) {
    KestNonOS_UartPrintf("\r\nprogram ok\n\n");
  } else {
    KestNonOS_UartPrintf("\r\nfailed\n");
  }
}

void OutputReport(const char* pName, std::uint32_t Flag) {
  KestNonOS_UartPrintf("\r%-26s:\t", pName);
  KestNonOS_UartPrintf((Flag & kResultMask) == 0u ? "success\n" : "FAILED!\n");
}

int KestFWPROG_ProgPart(int PartID, KEST_IMG_HEADER* pImage, std::uint32_t Len) {
  return KestFWPROG_EmmcPart(PartID, pImage, Len);
}

int KEST_FWPROG_MAIN(void) {
  std::uint32_t ImageStart[kNumImageIds];
  std::uint32_t PartLen[kNumImageIds];
  KEST_FWPROG_RESULT_s Result;

  KestRTSL_CacheInvalidateEntireDataCache();
  std::memset(ImageStart, 0, sizeof(ImageStart));
  std::memset(PartLen, 0, sizeof(PartLen));

  (void)KestRTSL_PllInit(kPllRefFreq, nullptr);
  (void)KestRTSL_PllSetCoreClk(kCoreClkFreq);
  (void)KestRTSL_PllSetIdspClk(kIdspClkFreq);
  (void)KestRTSL_PllSetCortexClk(kCortexClkFreq);
  KestRTSL_GpioInit(&GpioPinGrpConfig);
  KestRTSL_I2sEnableFdma();
  KestRTSL_FioResetAll();
  KestRTSL_FioExitRandomMode();
  KestNonOS_UartInit();

  // ESC "[4l": insert mode off, so progress lines overwrite in place.
  KestNonOS_UartPrintf("\x1b[4l");
  KestNonOS_UartPrintf("\r\n");
  KestNonOS_UartPrintf(MEMFWPROG_LOGO);

  // The run goes on whatever became of the card; its failures show per partition.
  KestNonOS_BootDeviceInit();
  // On a device too small for the layout every image fails and nothing is written, so the boot
  // configuration is left as it is too.
  const bool LayoutFits = KestFWPROG_EmmcCheckLayout() == 0;

  std::memset(&Result, 0, sizeof(Result));
  Result.Magic = KEST_FWPROG_RESULT_MAGIC;

  BstImageBegin = begin_bst_image;
  BldImageBegin = begin_bld_image;
  PbaImageBegin = begin_pba_image;
  SysImageBegin = begin_sys_image;
  DspImageBegin = begin_dsp_image;
  RomImageBegin = begin_rom_image;
  LnxImageBegin = begin_lnx_image;
  DtbImageBegin = begin_dtb_image;
  RfsImageBegin = begin_rfs_image;
  BstImageEnd = end_bst_image;
  BldImageEnd = end_bld_image;
  PbaImageEnd = end_pba_image;
  SysImageEnd = end_sys_image;
  DspImageEnd = end_dsp_image;
  RomImageEnd = end_rom_image;
  LnxImageEnd = end_lnx_image;
  DtbImageEnd = end_dtb_image;
  RfsImageEnd = end_rfs_image;

  // The image table by partition id; ids 1 and 9 carry no image and stay 0.
  const struct {
    int PartID;
    std::uint32_t Begin;
    std::uint32_t End;
  } Images[] = {
      {KEST_PARTITION_BOOTSTRAP, BstImageBegin, BstImageEnd},
      {KEST_PARTITION_BOOTLOADER, BldImageBegin, BldImageEnd},
      {KEST_PARTITION_SD_FIRMWARE_UPDATE, PbaImageBegin, PbaImageEnd},
      {KEST_PARTITION_SYS_SOFTWARE, SysImageBegin, SysImageEnd},
      {KEST_PARTITION_DSP_uCODE, DspImageBegin, DspImageEnd},
      {KEST_PARTITION_SYS_ROM_DATA, RomImageBegin, RomImageEnd},
      {KEST_PARTITION_LINUX_KERNEL, LnxImageBegin, LnxImageEnd},
      {KEST_PARTITION_LINUX_ROOT_FS, RfsImageBegin, RfsImageEnd},
  };
  for (const auto& Image : Images) {
    ImageStart[Image.PartID] = Image.Begin;
    PartLen[Image.PartID] = Image.End - Image.Begin;
  }

  // The bootstrap goes to boot partition 2, with the boot configuration switched around it;
  // its table and meta updates land in boot partition 2 as well.
  if (PartLen[KEST_PARTITION_BOOTSTRAP] != 0u) {
    KEST_IMG_HEADER* const pImage = ImageAt(FirmwareStart + ImageStart[KEST_PARTITION_BOOTSTRAP]);
    OutputImageFound("\r\n %s code found in firmware!\n", KEST_PARTITION_BOOTSTRAP, pImage);
    if (LayoutFits && !SwitchBootConfig(kAccessBootPartition2)) {
      return -6;
    }
    ProgramOne(&Result, KEST_PARTITION_BOOTSTRAP, pImage, PartLen[KEST_PARTITION_BOOTSTRAP]);
    if (LayoutFits && !SwitchBootConfig(kAccessUserArea)) {
      return -6;
    }
  }

  for (int PartID = KEST_PARTITION_BOOTLOADER; PartID <= KEST_PARTITION_LINUX_HIBERNATION_IMAGE; PartID++) {
    if (PartLen[PartID] == 0u) {
      continue;
    }
    KEST_IMG_HEADER* const pImage = ImageAt(FirmwareStart + ImageStart[PartID]);
    OutputImageFound("\r %s code found in firmware!\n", PartID, pImage);
    ProgramOne(&Result, PartID, pImage, PartLen[PartID]);
  }

  KestNonOS_UartPrintf("\r\n------ Report ------\r\n");
  bool Failed = false;
  for (int PartID = KEST_PARTITION_BOOTSTRAP; PartID <= KEST_PARTITION_LINUX_ROOT_FS; PartID++) {
    if (PartID == KEST_PARTITION_TABLE || PartLen[PartID] == 0u) {
      continue;
    }
    OutputReport(KestNAND_PartitionName[PartID], Result.Flag[PartID]);
    Failed = Failed || (Result.Flag[PartID] & kResultMask) != 0u;
  }
  KestNonOS_UartPrintf(Failed ? "\r\n\t- Program Terminated: FAIL -\r\n" : "\r\n\t- Program Terminated: SUCCESS -\r\n");

  std::memcpy(__memfwprog_result, &Result, sizeof(Result));
  KestNonOS_UartPrintf("\r\n\t- Re-enter USB Download Mode to Verify (addr 0x0) -\r\n");
  KestFWPROG_BranchToZero();
}
