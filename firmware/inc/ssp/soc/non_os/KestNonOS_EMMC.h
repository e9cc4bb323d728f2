// eMMC operations of the polled (no operating system) layer: the card's sector operations and
// boot configuration, the verified block write, the partition layout computation, the
// partition table and meta record, and the partition programmer.
#pragma once

#include <cstdint>

#include "KestFWPROG.h"
#include "KestNAND_PartitionTable.h"

// ---- Card layer ------------------------------------------------------------------------------
// Sector numbers address whichever area the card's partition-access setting selects.

// Brings up host 0 and the eMMC, then computes the partition layout.
void KestNonOS_BootDeviceInit(void);

// Writes EXT_CSD PARTITION_CONFIG (BootPartition | AccessPartition) and BOOT_BUS_CONDITIONS
// (BusWidth). 0 on success, negative otherwise.
int KestNonOS_EmmcSetBootConfig(std::uint8_t BootPartition, std::uint8_t AccessPartition,
                                std::uint8_t BusWidth);

// Whole sectors through the bounce buffer of slot Id (0 to 2). 0 or -1.
int KestNonOS_SdReadSector(int Id, std::uint8_t* pBuf, std::uint32_t Sector, std::uint32_t Sectors);
int KestNonOS_SdWriteSector(int Id, std::uint8_t* pBuf, std::uint32_t Sector, std::uint32_t Sectors);

// Byte-length transfers from a first sector: whole sectors, then a partial last sector.
// 0 or -1; a length of 0 fails.
int EmmcWriteSector(int sector, std::uint8_t* image, int len);
int EmmcReadSector(int sector, std::uint8_t* target, int len);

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

// Programs one embedded image (its header at pImage, its span Len) into partition PartID.
// 0, or -1 (bad id, bad magic, body not verified), -2 (too long), -3 (CRC, table write),
// -4 (version, meta write), -5 (date).
int KestFWPROG_EmmcPart(int PartID, KEST_IMG_HEADER* pImage, std::uint32_t Len);

// Zero-fills a partition and marks its table entry empty.
int KestFWPROG_EraseEmmcPart(int PartID);

// Prints "\rprogress: <Percentage>"; 0.
int NandOutputProgress(int Percentage, void* pArg);
