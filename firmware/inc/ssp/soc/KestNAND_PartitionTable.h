// The two records kept on the eMMC: the partition table (sector 4) and the meta record
// (sector 12). Both are on-media formats: little-endian, no gaps.
#pragma once

#include <cstddef>
#include <cstdint>

#include "KestNAND_Def.h"

#define KEST_NAND_PTB_MAGIC  0x8732DFE6u  // every well-formed table entry and a valid parameter block
#define KEST_NAND_META_MAGIC 0x33219FBDu

#define KEST_NAND_PTB_SECTOR   4u
#define KEST_NAND_META_SECTOR  12u
#define KEST_NAND_PTB_SIZE     4096u
#define KEST_NAND_META_SIZE    2048u
#define KEST_NAND_META_CRC_LEN 948u  // bytes 0 to 947, the Crc32 field counted as 0

// One table entry: the header words of the image programmed into the partition.
typedef struct _KEST_NAND_PART_s_ {
  std::uint32_t Crc32;
  std::uint32_t VerNum;
  std::uint32_t VerDate;
  std::uint32_t ImgLen;
  std::uint32_t MemAddr;
  std::uint32_t Flag;
  std::uint32_t Magic;  // KEST_NAND_PTB_MAGIC in a well-formed entry
} KEST_NAND_PART_s;

typedef struct _KEST_NET_DEV_s_ {
  std::uint8_t Mac[6];
  std::uint8_t Rsv[2];
  std::uint32_t IP;
  std::uint32_t Mask;
  std::uint32_t Gateway;
} KEST_NET_DEV_s;

// Kept as read while its magic is valid; never interpreted by the programmer.
typedef struct _KEST_NAND_PARAM_s_ {
  char SN[32];
  std::uint8_t UsbDlMode;
  std::uint8_t AutoBoot;
  std::uint8_t Rsv[2];
  char CmdLine[1024];
  std::uint32_t SplashID;
  KEST_NET_DEV_s Wifi[2];
  std::uint32_t Magic;  // KEST_NAND_PTB_MAGIC when valid
} KEST_NAND_PARAM_s;

typedef struct _KEST_NAND_PART_TABLE_s_ {
  KEST_NAND_PART_s Part[KEST_NUM_NAND_PARTITION];
  KEST_NAND_PARAM_s Param;
  std::uint8_t Rsv[2568];
} KEST_NAND_PART_TABLE_s;

// Memory regions of the system-software image, as its loader sees them.
typedef struct _KEST_PLOAD_PARTITION_s_ {
  std::uint32_t RegionRoStart[6];
  std::uint32_t RegionRwStart[6];
  std::uint32_t RegionRoSize[6];
  std::uint32_t RegionRwSize[6];
  std::uint32_t LinkerStubStart;
  std::uint32_t LinkerStubSize;
  std::uint32_t DspBufStart;
  std::uint32_t DspBufSize;
} KEST_PLOAD_PARTITION_s;

typedef struct _KEST_NAND_PART_INFO_s_ {
  std::uint32_t StartBlk;
  std::uint32_t NumBlks;
  char Name[32];
} KEST_NAND_PART_INFO_s;

// The bootstrap on the device reads this record: magic at offset 600, 40-byte PartInfo entries.
typedef struct _KEST_NAND_PART_META_s_ {
  KEST_NAND_PART_INFO_s PartInfo[KEST_NUM_NAND_PARTITION];
  std::uint32_t Magic;  // KEST_NAND_META_MAGIC
  std::uint32_t PartDev[KEST_NUM_NAND_PARTITION];
  std::uint8_t ModelName[128];
  KEST_PLOAD_PARTITION_s PloadInfo;
  std::uint32_t Crc32;  // over bytes 0 to 947 with this field 0
  std::int32_t FwProgStatus[10];
  std::uint8_t FwProgMagic[4];
  std::uint8_t Rsv[1096];
} KEST_NAND_PART_META_s;

static_assert(sizeof(KEST_NAND_PART_s) == 28);
static_assert(sizeof(KEST_NET_DEV_s) == 20);
static_assert(sizeof(KEST_NAND_PARAM_s) == 1108);
static_assert(offsetof(KEST_NAND_PARAM_s, CmdLine) == 36);
static_assert(offsetof(KEST_NAND_PARAM_s, SplashID) == 1060);
static_assert(offsetof(KEST_NAND_PARAM_s, Magic) == 1104);
static_assert(offsetof(KEST_NAND_PART_TABLE_s, Param) == 420);
static_assert(offsetof(KEST_NAND_PART_TABLE_s, Rsv) == 1528);
static_assert(sizeof(KEST_NAND_PART_TABLE_s) == KEST_NAND_PTB_SIZE);
static_assert(sizeof(KEST_PLOAD_PARTITION_s) == 112);
static_assert(sizeof(KEST_NAND_PART_INFO_s) == 40);
static_assert(offsetof(KEST_NAND_PART_META_s, Magic) == 600);
static_assert(offsetof(KEST_NAND_PART_META_s, PartDev) == 604);
static_assert(offsetof(KEST_NAND_PART_META_s, ModelName) == 664);
static_assert(offsetof(KEST_NAND_PART_META_s, PloadInfo) == 792);
static_assert(offsetof(KEST_NAND_PART_META_s, Crc32) == 904);
static_assert(offsetof(KEST_NAND_PART_META_s, FwProgStatus) == 908);
static_assert(offsetof(KEST_NAND_PART_META_s, FwProgMagic) == KEST_NAND_META_CRC_LEN);
static_assert(offsetof(KEST_NAND_PART_META_s, Rsv) == 952);
static_assert(sizeof(KEST_NAND_PART_META_s) == KEST_NAND_META_SIZE);

// Display names by partition id, for the programming run's console lines; index 15 is "ALL".
extern const char* const KestNAND_PartitionName[KEST_NUM_NAND_PARTITION + 1];
