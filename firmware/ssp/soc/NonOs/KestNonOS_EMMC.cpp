// The eMMC layer of the polled (no operating system) services.
//
// This file holds the parts the programming run needs on top of the card's sector operations:
// the partition layout computation, the verified block write and the readers and writers of
// the partition table and the meta record's reader. The card layer itself (command wrappers,
// initialisation, boot configuration, sector operations) joins it in its own section below.
#include <cstring>

#include "KestBSP_PartitionSize.h"
#include "KestEMMC_Def.h"
#include "KestNonOS_EMMC.h"
#include "KestNonOS_UART.h"
#include "KestRTSL_SD.h"

// =============================================================================================
// Partition layout, verified block write, partition table and meta record
// =============================================================================================

#if defined(KEST_HOST_BUILD)
// The layout records live with the SD host driver's globals, which the host build lacks.
KEST_EMMC_FW_PART_s KestEMMC_FwPartInfo;
KEST_EMMC_MEDIA_PART_s KestEMMC_MediaPartInfo;
#endif

namespace {

constexpr std::uint32_t kPieceBytes = 16384;  // 32 sectors per verified piece
constexpr std::uint32_t kPieceSectors = kPieceBytes / KEST_EMMC_SECTOR_SIZE;

// Read-back of one piece. Line-aligned, so cache maintenance around its DMA touches nothing else.
alignas(32) std::uint8_t CheckBuf[kPieceBytes];

std::uint32_t SectorsOf(std::int32_t Size) {
  const std::uint32_t Bytes = static_cast<std::uint32_t>(Size);
  return Bytes / KEST_EMMC_SECTOR_SIZE + ((Bytes % KEST_EMMC_SECTOR_SIZE) != 0u ? 1u : 0u);
}

// Reads a record of Size bytes from Sector as stored. A failed read prints pFailure, leaves the
// record all 0xFF and gives FailCode.
int ReadRecord(std::uint32_t Sector, void* pRecord, std::uint32_t Size, const char* pFailure, int FailCode) {
  const int Rval = EmmcReadSector(static_cast<int>(Sector), static_cast<std::uint8_t*>(pRecord), static_cast<int>(Size));
  if (Rval < 0) {
    KestNonOS_UartPrintf(pFailure);
    std::memset(pRecord, 0xFF, Size);
    return FailCode;
  }
  return Rval;
}

}  // namespace

void KestNonOS_EmmcCalFWPartInfo(void) {
  std::uint32_t Count[KEST_NUM_FW_PARTITION];
  for (unsigned Id = 0; Id < KEST_NUM_FW_PARTITION; Id++) {
    Count[Id] = SectorsOf(KestFW_PartitionSize[Id]);
  }

  // Firmware partitions packed in id order from sector 0; an empty one takes no space.
  std::uint32_t Total = 0;
  for (unsigned Id = 0; Id < KEST_EMMC_NUM_FW_PART; Id++) {
    KestEMMC_FwPartInfo.NumBlks[Id] = Count[Id];
    KestEMMC_FwPartInfo.StartBlk[Id] = (Count[Id] != 0u) ? Total : 0u;
    Total += Count[Id];
  }
  for (unsigned Media = 0; Media < KEST_EMMC_NUM_MEDIA_PART; Media++) {
    KestEMMC_MediaPartInfo.NumBlks[Media] = Count[KEST_PARTITION_STORAGE0 + Media];
  }

  // Media partitions 1 to 4 end on the device's last sector, each directly below the next
  // higher one; media partition 0 fills the gap behind the firmware partitions.
  const KEST_SD_HOST* pHost = KestRTSL_SdGetHost(0);
  std::uint32_t Last = static_cast<std::uint32_t>(pHost->Card.Capacity >> 9) - 1u;
  for (unsigned Media = MP_CalibrationData; Media >= MP_Storage1; Media--) {
    Last -= KestEMMC_MediaPartInfo.NumBlks[Media];
    KestEMMC_MediaPartInfo.StartBlk[Media] = Last + 1u;
  }
  KestEMMC_MediaPartInfo.StartBlk[MP_Storage0] = Total;
  KestEMMC_MediaPartInfo.NumBlks[MP_Storage0] = (Last + 1u) - Total;
}

int KestNonOS_EmmcProgBlock(std::uint8_t* pRaw, std::uint32_t RawSize, std::uint32_t StartBlk,
                            std::uint32_t NumBlks, KEST_EMMC_PROGRESS_f OutputProgress, void* pArg) {
  (void)pArg;  // the callback always receives null
  const std::uint32_t End = StartBlk + NumBlks;
  if (StartBlk >= End) {
    return 0;
  }

  const std::uint32_t Step = RawSize / 100u;
  std::uint32_t Offset = 0;
  std::uint32_t Sector = StartBlk;
  int Result = 0;
  for (;;) {
    const std::uint32_t Remaining = RawSize - Offset;
    const bool LastPiece = Remaining <= kPieceBytes;
    // The last piece is rounded up to whole 8-byte units; the caller's buffer covers them.
    const std::uint32_t Length = LastPiece ? ((Remaining + 7u) & ~7u) : kPieceBytes;
    std::uint8_t* const pPiece = pRaw + Offset;
    const int SectorArg = static_cast<int>(Sector);
    const int LengthArg = static_cast<int>(Length);

    if (EmmcWriteSector(SectorArg, pPiece, LengthArg) < 0) {
      KestNonOS_UartPrintf("write sector %d len 0x%x failed in program", SectorArg, static_cast<unsigned>(Length));
    }
    const bool ReadBack = EmmcReadSector(SectorArg, CheckBuf, LengthArg) >= 0;
    if (!ReadBack) {
      KestNonOS_UartPrintf("write sector %d len 0x%x failed in read back", SectorArg, static_cast<unsigned>(Length));
    }
    // A piece whose read-back failed is not verified: CheckBuf would still hold an older piece.
    if ((!ReadBack && Length != 0u) || std::memcmp(pPiece, CheckBuf, Length) != 0) {
      KestNonOS_UartPrintf("write sector %d len 0x%x failed in verify", SectorArg, static_cast<unsigned>(Length));
      Result = -1;
    }

    if (!LastPiece) {
      Offset += Length;
    }
    if (OutputProgress != nullptr) {
      const int Percentage = (LastPiece || Step == 0u) ? 100 : static_cast<int>(Offset / Step);
      OutputProgress(Percentage, nullptr);
    }
    // Stop after the data, and before a piece would start at or beyond the range end
    // (also where Sector + 32 would wrap).
    if (LastPiece || End - Sector <= kPieceSectors) {
      break;
    }
    Sector += kPieceSectors;
  }
  return Result;
}

int KestNonOS_EmmcGetPartTable(KEST_NAND_PART_TABLE_s* pTable) {
  return ReadRecord(KEST_NAND_PTB_SECTOR, pTable, sizeof(*pTable), "Get ptb failed", -2);
}

int KestNonOS_EmmcSetPartTable(KEST_NAND_PART_TABLE_s* pTable) {
  if (pTable->Param.Magic != KEST_NAND_PTB_MAGIC) {
    std::memset(&pTable->Param, 0, sizeof(pTable->Param));
    pTable->Param.Magic = KEST_NAND_PTB_MAGIC;
  }
  // Firmware entries always go out well-formed; media entries and the reserved bytes as they are.
  for (unsigned Id = 0; Id < KEST_EMMC_NUM_FW_PART; Id++) {
    if (pTable->Part[Id].Magic != KEST_NAND_PTB_MAGIC) {
      std::memset(&pTable->Part[Id], 0, sizeof(pTable->Part[Id]));
      pTable->Part[Id].Magic = KEST_NAND_PTB_MAGIC;
    }
  }

  if (KestNonOS_EmmcProgBlock(reinterpret_cast<std::uint8_t*>(pTable), sizeof(*pTable),
                              KestEMMC_FwPartInfo.StartBlk[KEST_PARTITION_TABLE],
                              KestEMMC_FwPartInfo.NumBlks[KEST_PARTITION_TABLE], nullptr,
                              nullptr) < 0) {
    KestNonOS_UartPrintf("Set ptb failed");
    return -3;
  }
  return KestNonOS_EmmcSetMeta();
}

int KestNonOS_EmmcGetMeta(KEST_NAND_PART_META_s* pMeta) {
  return ReadRecord(KEST_NAND_META_SECTOR, pMeta, sizeof(*pMeta), "Get meta failed", -5);
}

// =============================================================================================
// Card layer
// =============================================================================================
