// eMMC operations of the polled (no operating system) layer: the card's sector operations and
// boot configuration, the verified block write, the partition layout computation, the
// partition table and meta record, and the partition programmer.
#pragma once

#include <cstdint>

#include "KestFWPROG.h"
#include "KestNAND_PartitionTable.h"
#include "KestRTSL_SD.h"

// ---- Card layer ------------------------------------------------------------------------------
// Sector numbers address whichever area the card's partition-access setting selects.

// Brings up host 0 and the eMMC, then computes the partition layout.
void KestNonOS_BootDeviceInit(void);

// Writes EXT_CSD PARTITION_CONFIG (BootPartition | AccessPartition) and BOOT_BUS_CONDITIONS
// (BusWidth), each write judged by its own R1 and the status after its busy. 0; -1 when a write
// did not complete or the card refused it (SWITCH_ERROR); -200 to -218 from the card status.
int KestNonOS_EmmcSetBootConfig(std::uint8_t BootPartition, std::uint8_t AccessPartition,
                                std::uint8_t BusWidth);
int KestNonOS_SdSetExtCsd(KEST_SD_HOST* pHost, KEST_SD_CARD* pCard, std::uint8_t BootPartition,
                          std::uint8_t AccessPartition, std::uint8_t BusWidth);

// Whole sectors through the bounce buffer of slot Id (0 to 2). 0 (also for a count of 0) or -1
// (card absent, a command failed for good, a count of 2^31 or more, a slot outside 0 to 2).
int KestNonOS_SdReadSector(int Id, std::uint8_t* pBuf, std::uint32_t Sector, std::uint32_t Sectors);
int KestNonOS_SdWriteSector(int Id, std::uint8_t* pBuf, std::uint32_t Sector, std::uint32_t Sectors);

// Byte-length transfers from a first sector: whole sectors in steps of at most 1024, then a
// partial last sector (sent zero-filled). 0 or -1; a length of 0 or below fails.
int EmmcWriteSector(int sector, std::uint8_t* image, int len);
int EmmcReadSector(int sector, std::uint8_t* target, int len);
int EmmcWriteSectorLoop(int Sector, int Sectors, std::uint8_t* image);
int EmmcReadSectorLoop(int Sector, int Sectors, std::uint8_t* target);

// Host set-up: clears and fills the records of hosts 0 to min(HostNumber, 2) - 1. Always 0.
int KestNonOS_SdInit(std::uint32_t HostNumber, std::uint32_t MaxFreq);

// Card initialisation with Repeat further attempts (not negative) at Fclock kHz (0: default).
// 0 when the card is ready, else the failed step's result of the last attempt.
int KestNonOS_SdInitCard(KEST_SD_HOST* pHost, KEST_SD_CARD* pCard, int Repeat, std::uint32_t Fclock);
int Mmc4DetermineBusWidth(KEST_SD_HOST* pHost, KEST_SD_CARD* pCard);

// Command wrappers: 0; -1 when the command did not complete; -200 to -218 from the card status;
// -300 or a host error when a completed command carried one. The writes (CMD24, CMD25) also
// take the card's status (CMD13) after their busy: error bits there fail the attempt, and a
// status that cannot be had counts as a write that did not complete.
int KestNonOS_SdGoIdleState(KEST_SD_HOST* pHost, KEST_SD_CARD* pCard);
int KestNonOS_SdSendOpCondCmd1(KEST_SD_HOST* pHost, KEST_SD_CARD* pCard, std::uint32_t WV, std::uint32_t* pOcr);
int KestNonOS_SdAllSendCid(KEST_SD_HOST* pHost, KEST_SD_CARD* pCard, KEST_SD_CID* pCid);
int KestNonOS_SdSendRelativeAddr(KEST_SD_HOST* pHost, KEST_SD_CARD* pCard, std::uint16_t* pRca);
int KestNonOS_SdSwitch(KEST_SD_HOST* pHost, KEST_SD_CARD* pCard, std::uint8_t Access, std::uint8_t Index,
                       std::uint8_t Value, std::uint8_t CmdSet);
int KestNonOS_SdSelectCard(KEST_SD_HOST* pHost, KEST_SD_CARD* pCard);
int KestNonOS_SdSendExtCsd(KEST_SD_HOST* pHost, KEST_SD_CARD* pCard, KEST_SD_EXT_CSD* pExtCsd);
int KestNonOS_SdSendCsd(KEST_SD_HOST* pHost, KEST_SD_CARD* pCard, KEST_SD_CSD* pCsd);
int SDUpdateStatus(KEST_SD_HOST* pHost, KEST_SD_CARD* pCard);
int KestNonOS_SdBusTestR(KEST_SD_HOST* pHost, KEST_SD_CARD* pCard, std::uint8_t* pBuf, std::int32_t BufLen);
int KestNonOS_SdSetBlockLength(KEST_SD_HOST* pHost, KEST_SD_CARD* pCard, std::int32_t Blklen);
int KestNonOS_SdReadSingleBlock(KEST_SD_HOST* pHost, KEST_SD_CARD* pCard, std::uint32_t Addr, std::uint8_t* pBuf);
int KestNonOS_SdReadMultipleBlock(KEST_SD_HOST* pHost, KEST_SD_CARD* pCard, std::uint32_t Addr,
                                  std::int32_t Blocks, std::uint8_t* pBuf);
int KestNonOS_SdBusTestW(KEST_SD_HOST* pHost, KEST_SD_CARD* pCard, const std::uint8_t* pBuf, std::int32_t BufLen);
int KestNonOS_SdWriteSingleBlock(KEST_SD_HOST* pHost, KEST_SD_CARD* pCard, std::uint32_t Addr, std::uint8_t* pBuf);
int KestNonOS_SdWriteMultipleBlock(KEST_SD_HOST* pHost, KEST_SD_CARD* pCard, std::uint32_t Addr,
                                   std::int32_t Blocks, std::uint8_t* pBuf);

// ---- Card-layer arithmetic -------------------------------------------------------------------

// Card status to result: 0 when bits 31 to 13 are clear, else -200 for bit 31 down to -218 for
// bit 13, chosen by the highest set bit.
constexpr int KestNonOS_SdStatusCode(std::uint32_t Status) {
  for (int Bit = 31; Bit >= 13; Bit--) {
    if ((Status >> Bit) & 1u) {
      return Bit - 231;
    }
  }
  return 0;
}

// Sectors (of at most Sectors) that go as one command from Addr without leaving the DMA window
// of Addr; 0 when the sector at Addr straddles a window boundary and goes alone through a
// bounce buffer.
constexpr std::uint32_t KestNonOS_SdRunSectors(std::uintptr_t Addr, std::uint32_t Sectors) {
  const std::uint32_t Fit = KestRTSL_SDDmaWindowRoom(static_cast<std::uint32_t>(Addr)) / 512u;
  return Fit < Sectors ? Fit : Sectors;
}

// Clock limits of the card (kHz): identification, the most without HS_TIMING, the lowest any
// back-off goes to.
inline constexpr std::int32_t KEST_SD_IDENT_CLOCK = 400;
inline constexpr std::int32_t KEST_SD_LEGACY_CLOCK_MAX = 26000;
inline constexpr std::int32_t KEST_SD_CLOCK_FLOOR = 400;

// The clock a failed set-up leaves for the next attempt: 4 MHz lower once the source's
// post-divider is at its limit, otherwise the source's new frequency (SourceHz, after the
// post-divider went up by one); never below the floor.
constexpr std::int32_t KestNonOS_SdBackOffClock(std::int32_t DesiredClock, bool DividerAtLimit, std::uint32_t SourceHz) {
  const std::int32_t Next = DividerAtLimit ? DesiredClock - 4000 : static_cast<std::int32_t>(SourceHz / 1000u);
  return Next < KEST_SD_CLOCK_FLOOR ? KEST_SD_CLOCK_FLOOR : Next;
}

// The clock applied while the card runs without HS_TIMING.
constexpr std::int32_t KestNonOS_SdLegacyClock(std::int32_t DesiredClock) {
  return DesiredClock > KEST_SD_LEGACY_CLOCK_MAX ? KEST_SD_LEGACY_CLOCK_MAX : DesiredClock;
}

// ---- Programming support ---------------------------------------------------------------------

// Progress callback of the verified block write; pArg is always null.
typedef int (*KEST_EMMC_PROGRESS_f)(int Percentage, void* pArg);

// Computes KestEMMC_FwPartInfo and KestEMMC_MediaPartInfo from KestFW_PartitionSize and the
// capacity of host 0's card.
void KestNonOS_EmmcCalFWPartInfo(void);

// Writes RawSize bytes from StartBlk in pieces of 16 KiB (32 sectors), each read back and
// compared; no piece starts at or beyond StartBlk + NumBlks. The bytes up to RawSize rounded up
// to a multiple of 8 must be readable. 0, or -1 when a piece was not verified.
int KestNonOS_EmmcProgBlock(std::uint8_t* pRaw, std::uint32_t RawSize, std::uint32_t StartBlk,
                            std::uint32_t NumBlks, KEST_EMMC_PROGRESS_f OutputProgress, void* pArg);

// Partition table at sector 4: read (a failed read leaves all 0xFF and returns -2); write,
// which repairs the magics in place and then writes a fresh meta record (-3 table write
// failed, -4 meta write failed).
int KestNonOS_EmmcGetPartTable(KEST_NAND_PART_TABLE_s* pTable);
int KestNonOS_EmmcSetPartTable(KEST_NAND_PART_TABLE_s* pTable);

// Meta record at sector 12: read as stored (a failed read leaves all 0xFF and returns -5);
// write, built from the computed layout (-4 when the write failed).
int KestNonOS_EmmcGetMeta(KEST_NAND_PART_META_s* pMeta);
int KestNonOS_EmmcSetMeta(void);

// ---- Partition programmer --------------------------------------------------------------------

// 0 when every partition of the computed layout lies inside the device and no two overlap;
// otherwise prints the device's sector count and the count the layout needs and returns -2.
int KestFWPROG_EmmcCheckLayout(void);

// Programs one embedded image (its header at pImage, its span Len) into partition PartID.
// 0, or -1 (bad id, bad magic, body not verified), -2 (too long, or a layout the device cannot
// hold: nothing is written), -3 (CRC, table write), -4 (version, meta write), -5 (date).
int KestFWPROG_EmmcPart(int PartID, KEST_IMG_HEADER* pImage, std::uint32_t Len);

// Zero-fills a partition and marks its table entry empty; -1, with nothing written, for a bad
// id or a layout the device cannot hold.
int KestFWPROG_EraseEmmcPart(int PartID);

// Prints "\rprogress: <Percentage>"; 0.
int NandOutputProgress(int Percentage, void* pArg);
