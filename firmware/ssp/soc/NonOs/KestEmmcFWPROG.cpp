// The partition programmer: image checks, kernel and device-tree placement, the body write,
// the partition-table update, the erase of a partition, and the meta-record writer.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "KestBSP_PartitionSize.h"
#include "KestEMMC_Def.h"
#include "KestFWPROG.h"
#include "KestFwLoader_RegionInfo.h"
#include "KestMEMFWPROG.h"
#include "KestNonOS_EMMC.h"
#include "KestNonOS_UART.h"
#include "KestRTSL_SD.h"
#include "KestUtility.h"

namespace {

constexpr std::uint32_t kBstMaxLen = 2048;        // the bootstrap's fixed limit
constexpr std::uint32_t kDtbSectors = 128;        // reserved at the end of the kernel partition
constexpr std::uint32_t kFdtMagic = 0xD00DFEEDu;  // flattened device tree, stored big-endian
constexpr std::uint32_t kFdtMinVersion = 17;      // a version above 16
constexpr std::uint32_t kFdtVersionOffset = 20;
constexpr std::uint32_t kEraseSectors = 512;      // sectors per zero-fill write
constexpr unsigned kPrintBufSize = 64;

// Zeros for the erase, written from repeatedly.
alignas(32) std::uint8_t EraseFwBuf[kEraseSectors * KEST_EMMC_SECTOR_SIZE];

std::uint8_t* BodyOf(KEST_IMG_HEADER* pHeader) {
  return reinterpret_cast<std::uint8_t*>(pHeader) + KEST_IMG_HEADER_SIZE;
}

KEST_IMG_HEADER* HeaderAt(std::uint32_t Address) {
  return reinterpret_cast<KEST_IMG_HEADER*>(static_cast<std::uintptr_t>(Address));
}

std::uint32_t BigEndianWord(const std::uint8_t* p) {
  return (static_cast<std::uint32_t>(p[0]) << 24) | (static_cast<std::uint32_t>(p[1]) << 16) |
         (static_cast<std::uint32_t>(p[2]) << 8) | static_cast<std::uint32_t>(p[3]);
}

std::uint32_t CeilDiv(std::uint32_t Value, std::uint32_t Divisor) {
  return Value / Divisor + ((Value % Divisor) != 0u ? 1u : 0u);
}

// The header and ImgLen bytes of body must lie inside the image's span.
bool FitsSpan(std::uint32_t ImgLen, std::uint32_t Span) {
  return Span >= KEST_IMG_HEADER_SIZE && ImgLen <= Span - KEST_IMG_HEADER_SIZE;
}

void PrintName(const char* pFormat, const char* pName) {
  char PrintBuf[kPrintBufSize];
  std::snprintf(PrintBuf, sizeof(PrintBuf), pFormat, pName);
  KestNonOS_UartPrintf(PrintBuf);
}

// The embedded device tree, when there is one: a non-empty image whose body starts with the
// flattened-device-tree magic and carries a version above 16.
KEST_IMG_HEADER* FindDtb(void) {
  const std::uint32_t Span = DtbImageEnd - DtbImageBegin;
  if (DtbImageBegin == 0u || Span < KEST_IMG_HEADER_SIZE + kFdtVersionOffset + 4u) {
    return nullptr;
  }
  KEST_IMG_HEADER* pDtb = HeaderAt(DtbImageBegin);
  const std::uint8_t* pBody = BodyOf(pDtb);
  if (BigEndianWord(pBody) != kFdtMagic || BigEndianWord(pBody + kFdtVersionOffset) < kFdtMinVersion) {
    return nullptr;
  }
  return pDtb;
}

// The user area's sectors as the card reported them.
std::uint64_t DeviceSectors(void) { return KestRTSL_SdGetHost(0)->Card.Capacity / KEST_EMMC_SECTOR_SIZE; }

// First sector and count of partition Id (0 to 14) in the computed layout.
void LayoutRange(unsigned Id, std::uint32_t* pStart, std::uint32_t* pCount) {
  if (Id < KEST_EMMC_NUM_FW_PART) {
    *pStart = KestEMMC_FwPartInfo.StartBlk[Id];
    *pCount = KestEMMC_FwPartInfo.NumBlks[Id];
  } else {
    *pStart = KestEMMC_MediaPartInfo.StartBlk[Id - KEST_PARTITION_STORAGE0];
    *pCount = KestEMMC_MediaPartInfo.NumBlks[Id - KEST_PARTITION_STORAGE0];
  }
}

// The sectors the layout needs: the firmware partitions packed from sector 0 and the media
// partitions stacked below the device's end, with nothing left for Storage1 (whose count is
// whatever gap the device leaves).
std::uint64_t LayoutSectors(void) {
  std::uint64_t Needed = 0;
  for (unsigned Id = 0; Id < KEST_NUM_FW_PARTITION; Id++) {
    std::uint32_t Start = 0;
    std::uint32_t Count = 0;
    LayoutRange(Id, &Start, &Count);
    Needed += (Id == KEST_PARTITION_STORAGE0) ? 0u : Count;
  }
  return Needed;
}

// True when every partition of the computed layout that has sectors lies inside the device and
// no two of them share a sector. The layout is computed modulo 2^32, so on a device too small
// for it a count wraps or a media partition lands inside a firmware one; the ends are therefore
// taken in 64 bits. A card that never reported its size (capacity 0) is not judged: it did not
// come up, and its transfers fail on their own.
bool LayoutFits(void) {
  const std::uint64_t Device = DeviceSectors();
  if (Device == 0u) {
    return true;
  }
  for (unsigned Id = 0; Id < KEST_NUM_FW_PARTITION; Id++) {
    std::uint32_t Start = 0;
    std::uint32_t Count = 0;
    LayoutRange(Id, &Start, &Count);
    const std::uint64_t End = std::uint64_t{Start} + Count;
    if (Count == 0u) {
      continue;
    }
    if (End > Device) {
      return false;
    }
    for (unsigned Other = Id + 1u; Other < KEST_NUM_FW_PARTITION; Other++) {
      std::uint32_t OtherStart = 0;
      std::uint32_t OtherCount = 0;
      LayoutRange(Other, &OtherStart, &OtherCount);
      if (OtherCount != 0u && Start < std::uint64_t{OtherStart} + OtherCount && OtherStart < End) {
        return false;
      }
    }
  }
  return true;
}

// The range the erase zero-fills: the device's meta record is trusted only when it is one of
// ours (magic and CRC-32) and its range lies inside the device; otherwise the computed layout.
void EraseRange(int PartID, KEST_NAND_PART_META_s* pMeta, std::uint32_t* pStart, std::uint32_t* pCount) {
  const std::uint32_t StoredCrc = pMeta->Crc32;
  pMeta->Crc32 = 0;
  const std::uint32_t Crc = KestUtility_Crc32(pMeta, KEST_NAND_META_CRC_LEN);
  pMeta->Crc32 = StoredCrc;

  const KEST_NAND_PART_INFO_s& Info = pMeta->PartInfo[PartID];
  if (pMeta->Magic == KEST_NAND_META_MAGIC && Crc == StoredCrc &&
      static_cast<std::uint64_t>(Info.StartBlk) + Info.NumBlks <= DeviceSectors()) {
    *pStart = Info.StartBlk;
    *pCount = Info.NumBlks;
  } else {
    LayoutRange(static_cast<unsigned>(PartID), pStart, pCount);
  }
}

// The image check: header magic, version and date, a body that lies inside the image's span
// (checked before anything reads the body), and the body's CRC-32. 0 or the code of the first
// failed check.
int EmmcValidateImage(KEST_IMG_HEADER* pImage, std::uint32_t Span, const char* pName) {
  if (pImage->Magic != KEST_IMG_HEADER_MAGIC) {
    KestNonOS_UartPrintf("\r\nwrong magic!");
    return -1;
  }
  if (pImage->VerNum == 0u) {
    KestNonOS_UartPrintf("\r\ninvalid version!");
    return -4;
  }
  if (pImage->VerDate == 0u) {
    KestNonOS_UartPrintf("\r\ninvalid date!");
    return -5;
  }
  if (!FitsSpan(pImage->ImgLen, Span)) {
    PrintName("%s length is bigger than image size", pName);
    return -2;
  }
  KestNonOS_UartPrintf("\r\nverifying image crc ...");
  const std::uint32_t Crc = KestUtility_Crc32(BodyOf(pImage), pImage->ImgLen);
  if (Crc != pImage->Crc32) {
    KestNonOS_UartPrintf("0x%08x != 0x%08x failed!", static_cast<unsigned>(Crc),
                         static_cast<unsigned>(pImage->Crc32));
    return -3;
  }
  KestNonOS_UartPrintf(" Done\n");
  return 0;
}

// Records the image in the partition table, sanitising an outdated table first; writing the
// table also writes a fresh meta record.
int EmmcRecordImage(int PartID, const KEST_IMG_HEADER* pImage) {
  alignas(32) KEST_NAND_PART_TABLE_s Table;
  if (KestNonOS_EmmcGetPartTable(&Table) < 0) {
    KestNonOS_UartPrintf("\r\nCan't get ptb, erase it");
  }
  for (unsigned Id = 0; Id < KEST_EMMC_NUM_FW_PART; Id++) {
    if (Table.Part[Id].Magic == KEST_NAND_PTB_MAGIC) {
      continue;
    }
    KestNonOS_UartPrintf("\r\nPTB on EMMC is outdated, sanitizing ...");
    if (Table.Param.Magic == KEST_NAND_PTB_MAGIC) {
      KestNonOS_UartPrintf("\r\nKeep net device info ...");
      std::memset(Table.Part, 0, sizeof(Table.Part));
    } else {
      std::memset(&Table, 0, sizeof(Table));
    }
    for (unsigned Fw = 0; Fw < KEST_EMMC_NUM_FW_PART; Fw++) {
      Table.Part[Fw].Magic = KEST_NAND_PTB_MAGIC;
    }
    break;
  }

  KEST_NAND_PART_s& Entry = Table.Part[PartID];
  Entry.Crc32 = pImage->Crc32;
  Entry.VerNum = pImage->VerNum;
  Entry.VerDate = pImage->VerDate;
  Entry.ImgLen = pImage->ImgLen;
  Entry.MemAddr = pImage->MemAddr;
  Entry.Flag = pImage->Flag;
  Entry.Magic = KEST_NAND_PTB_MAGIC;
  return KestNonOS_EmmcSetPartTable(&Table);
}

// The meta record as built from the computed layout, the names and the loader region words.
inline void EmmcUpdateMeta(KEST_NAND_PART_META_s* pMeta) {
  std::memset(pMeta, 0, sizeof(*pMeta));
  for (unsigned Id = 0; Id < KEST_NUM_FW_PARTITION; Id++) {
    const char* pName = KestEMMC_PartitionName[Id];
    const std::size_t Len = std::strlen(pName);
    // The name field always keeps a terminating zero.
    const std::size_t Copy = Len < sizeof(pMeta->PartInfo[Id].Name) ? Len : sizeof(pMeta->PartInfo[Id].Name) - 1u;
    std::memcpy(pMeta->PartInfo[Id].Name, pName, Copy);
    pMeta->PartDev[Id] = 1;
  }
  pMeta->Magic = KEST_NAND_META_MAGIC;
  for (unsigned Id = 0; Id < KEST_NUM_FW_PARTITION; Id++) {
    if (Id < KEST_EMMC_NUM_FW_PART) {
      pMeta->PartInfo[Id].StartBlk = KestEMMC_FwPartInfo.StartBlk[Id];
      pMeta->PartInfo[Id].NumBlks = KestEMMC_FwPartInfo.NumBlks[Id];
    } else {
      pMeta->PartInfo[Id].StartBlk = KestEMMC_MediaPartInfo.StartBlk[Id - KEST_PARTITION_STORAGE0];
      pMeta->PartInfo[Id].NumBlks = KestEMMC_MediaPartInfo.NumBlks[Id - KEST_PARTITION_STORAGE0];
    }
  }
  KEST_PLOAD_PARTITION_s& Pload = pMeta->PloadInfo;
  Pload.RegionRoStart[0] = Region0RoBase;
  Pload.RegionRoSize[0] = Region0RoLength;
  Pload.RegionRwStart[0] = Region0RwBase;
  Pload.RegionRwSize[0] = Region0RwLength;
  Pload.RegionRoStart[5] = Region5RoBase;
  Pload.RegionRoSize[5] = Region5RoLength;
  Pload.RegionRwStart[5] = Region5RwBase;
  Pload.RegionRwSize[5] = Region5RwLength;
  Pload.LinkerStubStart = LinkerStubBase;
  Pload.LinkerStubSize = LinkerStubLength;
  Pload.DspBufStart = DspBufBase;
  Pload.DspBufSize = DspBufLength;
  pMeta->Crc32 = KestUtility_Crc32(pMeta, KEST_NAND_META_CRC_LEN);
}

}  // namespace

int NandOutputProgress(int Percentage, void* pArg) {
  (void)pArg;
  char PrintBuf[kPrintBufSize];
  std::snprintf(PrintBuf, sizeof(PrintBuf), "\rprogress: %d", Percentage);
  KestNonOS_UartPrintf(PrintBuf);
  return 0;
}

int KestFWPROG_EmmcCheckLayout(void) {
  if (LayoutFits()) {
    return 0;
  }
  KestNonOS_UartPrintf("\r\nEMMC too small: %u sectors, the partition layout needs %u\r\n",
                       static_cast<unsigned>(DeviceSectors()), static_cast<unsigned>(LayoutSectors()));
  return -2;
}

int KestFWPROG_EmmcPart(int PartID, KEST_IMG_HEADER* pImage, std::uint32_t Len) {
  if (PartID < 0 || PartID == KEST_PARTITION_TABLE || PartID >= static_cast<int>(KEST_EMMC_NUM_FW_PART)) {
    return -1;
  }
  const char* const pName = KestEMMC_PartitionName[PartID];
  PrintName("\r\nProgram %s to EMMC ...", pName);
  // On a device that cannot hold the layout nothing is written: no body, table, meta record or
  // erase; nor the bootstrap, whose boot loader and meta record would not be there to load.
  if (!LayoutFits()) {
    return -2;
  }

  const std::uint32_t Start = KestEMMC_FwPartInfo.StartBlk[PartID];
  std::uint32_t Count = KestEMMC_FwPartInfo.NumBlks[PartID];

  int Rval = EmmcValidateImage(pImage, Len, pName);
  if (Rval != 0) {
    return Rval;
  }
  const std::uint32_t ImgLen = pImage->ImgLen;

  if (PartID == KEST_PARTITION_BOOTSTRAP) {
    if (ImgLen > kBstMaxLen) {
      KestNonOS_UartPrintf("BST length is bigger than 2KB");
      return -2;
    }
  } else if (ImgLen > static_cast<std::uint32_t>(KestFW_PartitionSize[PartID])) {
    PrintName("%s length is bigger than partition size", pName);
    return -2;
  }

  bool DtbFailed = false;
  if (PartID == KEST_PARTITION_LINUX_KERNEL) {
    // Bytes per sector of the kernel partition; the checks keep the division defined.
    const std::uint32_t SectorBytes =
        (Count >= kDtbSectors) ? static_cast<std::uint32_t>(KestFW_PartitionSize[PartID]) / Count : 0u;
    if (SectorBytes == 0u || Count - kDtbSectors < CeilDiv(ImgLen, SectorBytes)) {
      PrintName("Please reserve 128 sectors for Linux DTB! %s", KestEMMC_PartitionName[KEST_PARTITION_LINUX_KERNEL]);
      return -2;
    }

    KEST_IMG_HEADER* const pDtb = FindDtb();
    if (pDtb != nullptr) {
      KestNonOS_UartPrintf("\r\nDTB found in firmware!");
      const std::uint32_t DtbLen = pDtb->ImgLen;
      if (!FitsSpan(DtbLen, DtbImageEnd - DtbImageBegin)) {
        KestNonOS_UartPrintf("DTB length is bigger than image size");
        return -2;
      }
      const std::uint32_t DtbRange = CeilDiv(DtbLen, SectorBytes);
      if (DtbRange > kDtbSectors) {
        KestNonOS_UartPrintf("DTB length is bigger than 128 sectors");
        return -2;
      }
      KestNonOS_UartPrintf("\r\nProgram DTB to the last block of Linux partition!\r\n");
      DtbFailed = KestNonOS_EmmcProgBlock(BodyOf(pDtb), DtbLen, Start + Count - kDtbSectors, DtbRange,
                                          NandOutputProgress, nullptr) < 0;
      Count -= kDtbSectors;
    } else {
      KestNonOS_UartPrintf("\r\nDTB is not found in firmware!");
      KestNonOS_UartPrintf("\r\nLinux can't be booted!\r\n");
    }
  }

  Rval = KestNonOS_EmmcProgBlock(BodyOf(pImage), ImgLen, Start, Count, NandOutputProgress, nullptr);
  // A kernel whose device tree did not verify cannot boot: the partition fails and keeps no
  // table entry, though the kernel itself was written.
  if (DtbFailed) {
    Rval = -1;
  }
  if (Rval >= 0) {
    Rval = EmmcRecordImage(PartID, pImage);
  }

  if (PartID == KEST_PARTITION_SYS_SOFTWARE || PartID == KEST_PARTITION_LINUX_KERNEL) {
    (void)KestFWPROG_EraseEmmcPart(KEST_PARTITION_LINUX_HIBERNATION_IMAGE);
    if (PartID == KEST_PARTITION_SYS_SOFTWARE) {
      (void)KestNonOS_EmmcSetMeta();
    }
  }
  return Rval;
}

int KestFWPROG_EraseEmmcPart(int PartID) {
  if (PartID < 0 || PartID > KEST_NUM_FW_PARTITION || !LayoutFits()) {
    return -1;
  }
  KestNonOS_UartPrintf("\r\nerase %s ...", KestEMMC_PartitionName[PartID]);

  alignas(32) KEST_NAND_PART_META_s Meta;
  int Rval = KestNonOS_EmmcGetMeta(&Meta);
  if (Rval < 0) {
    return Rval;
  }
  std::memset(EraseFwBuf, 0, sizeof(EraseFwBuf));
  if (PartID == KEST_NUM_FW_PARTITION) {  // "ALL" names no partition: nothing to write
    if (Rval >= 0 && KestEMMC_FwPartInfo.NumBlks[KEST_PARTITION_BOOTSTRAP] != 0u) {
      KestNonOS_UartPrintf("Done");
    }
    return Rval;
  }

  std::uint32_t Start = 0;
  std::uint32_t Count = 0;
  EraseRange(PartID, &Meta, &Start, &Count);
  for (std::uint32_t Done = 0; Done < Count;) {
    const std::uint32_t Sectors = (Count - Done < kEraseSectors) ? Count - Done : kEraseSectors;
    Rval = KestNonOS_SdWriteSector(0, EraseFwBuf, Start + Done, Sectors);
    if (Rval < 0) {
      KestNonOS_UartPrintf("\r\nErase failed!! (%d)", static_cast<int>(Start));
    }
    Done += Sectors;
  }

  if (Rval == 0 && PartID != KEST_PARTITION_TABLE) {
    alignas(32) KEST_NAND_PART_TABLE_s Table;
    if (KestNonOS_EmmcGetPartTable(&Table) < 0) {
      KestNonOS_UartPrintf("Can't get ptb, erase it");
    }
    // An entry of all 0xFF goes out as an empty well-formed entry for the firmware ids.
    std::memset(&Table.Part[PartID], 0xFF, sizeof(Table.Part[PartID]));
    const int Update = KestNonOS_EmmcSetPartTable(&Table);
    if (Update < 0) {
      KestNonOS_UartPrintf("Unable to update PTB!");
      return Update;
    }
    Rval = Update;
  }

  if (Rval >= 0 && KestEMMC_FwPartInfo.NumBlks[KEST_PARTITION_BOOTSTRAP] != 0u) {
    KestNonOS_UartPrintf("Done");
  }
  return Rval;
}

int KestNonOS_EmmcSetMeta(void) {
  alignas(32) KEST_NAND_PART_META_s Meta;
  EmmcUpdateMeta(&Meta);
  const int Rval = EmmcWriteSector(static_cast<int>(KEST_NAND_META_SECTOR),
                                   reinterpret_cast<std::uint8_t*>(&Meta), static_cast<int>(sizeof(Meta)));
  if (Rval < 0) {
    KestNonOS_UartPrintf("set meta failed");
    return -4;
  }
  return Rval;
}
