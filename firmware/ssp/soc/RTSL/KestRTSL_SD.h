// Records of the SD host driver: the host record with its card record, the clock and power
// settings, the request in flight with its command and data records, and the parsed card
// registers. The host records themselves are private to the SD host driver; every other source
// reaches them through KestRTSL_SdGetHost.
#pragma once

#include <cstdint>

// The controller's register block; laid out by the SD host register layer.
typedef struct _KEST_SD_REG_s_ KEST_SD_REG_s;

typedef struct _KEST_SD_IOS_ {
  std::uint32_t DesiredClock;  // kHz; 0 stops the SD clock
  std::uint32_t ActualClock;   // Hz
  std::uint16_t Vdd;           // supply and signalling code
  std::uint8_t BusMode;
  std::uint8_t PowerMode;      // 0 off, otherwise on
} KEST_SD_IOS;

typedef struct _KEST_SD_CID_ {
  std::uint8_t Mid;
  std::uint16_t Oid;
  char Pnm[5];  // not terminated
  std::uint8_t Prv;
  std::uint32_t Psn;
  std::uint8_t MDateYear;
  std::uint8_t MDateMth;
} KEST_SD_CID;

typedef struct _KEST_SD_CSD_ {
  std::uint8_t CsdStructure;
  std::uint8_t SpecVers;
  std::uint8_t TAAC;
  std::uint8_t NSAC;
  std::uint8_t TranSpeed;
  std::uint16_t CCC;
  std::uint8_t ReadBLLen;
  std::uint8_t ReadBLPartial;
  std::uint8_t WriteBlkMisalign;
  std::uint8_t ReadBlkMisalign;
  std::uint8_t DsrImp;
  std::uint32_t CSize;
  std::uint8_t VddReadCurrMin;
  std::uint8_t VddReadCurrMax;
  std::uint8_t VddWriteCurrMin;
  std::uint8_t VddWriteCurrMax;
  std::uint8_t CSizeMult;
  union {
    struct {
      std::uint8_t EraseGrpSize;
      std::uint8_t EraseGrpMult;
    } MmcV31;
    struct {
      std::uint8_t SectorSize;
      std::uint8_t EraseGrpSize;
    } MmcV22;
    struct {
      std::uint8_t EraseBlkEN;
      std::uint8_t SectorSize;
    } SDMem;
  } Erase;
  std::uint8_t WpGrpSize;
  std::uint8_t WpGrpEnable;
  std::uint8_t DefaultEcc;
  std::uint8_t R2WFactor;
  std::uint8_t WriteBLLen;
  std::uint8_t WriteBLPartial;
  std::uint8_t FileFormatGrp;
  std::uint8_t Copy;
  std::uint8_t PermWriteProtect;
  std::uint8_t TmpWriteProtect;
  std::uint8_t FileFormat;
} KEST_SD_CSD;

// The device's 512-byte EXT_CSD exactly as CMD8 returns it; byte indexes as in the eMMC standard.
typedef struct _KEST_SD_EXT_CSD_ {
  struct {
    std::uint8_t Rsv0[177];
    std::uint8_t BootBusWidth;         // 177 BOOT_BUS_CONDITIONS
    std::uint8_t Rsv7;
    std::uint8_t BootConfig;           // 179 PARTITION_CONFIG
    std::uint8_t Rsv6;
    std::uint8_t ErasedMemoryContent;  // 181
    std::uint8_t Rsv1;
    std::uint8_t BusWidth;             // 183
    std::uint8_t Rsv2;
    std::uint8_t HSTiming;             // 185
    std::uint8_t Rsv3;
    std::uint8_t PowerClass;           // 187
    std::uint8_t Rsv4;
    std::uint8_t CmdSetRev;            // 189
    std::uint8_t Rsv5;
    std::uint8_t CmdSet;               // 191
  } Modes;
  struct {
    std::uint8_t ExtCsdRev;            // 192
    std::uint8_t Rsv0;
    std::uint8_t CsdStructure;         // 194
    std::uint8_t Rsv1;
    std::uint8_t CardType;             // 196
    std::uint8_t Rsv2[3];
    std::uint8_t PwrCL52195;           // 200
    std::uint8_t PwrCL26195;
    std::uint8_t PwrCL52360;
    std::uint8_t PwrCL26360;
    std::uint8_t Rsv3;
    std::uint8_t MinPerfRD4_26;        // 205
    std::uint8_t MinPerfWR4_26;
    std::uint8_t MinPerfRD8_26_4_52;
    std::uint8_t MinPerfWR8_26_4_52;
    std::uint8_t MinPerfRD8_52;
    std::uint8_t MinPerfWR8_52;
    std::uint8_t Rsv4;
    std::uint32_t SecCnt;              // 212-215 SEC_COUNT
    std::uint8_t Rsv5[288];
    std::uint8_t SCmdSet;              // 504
    std::uint8_t Rsv6[7];
  } Properties;
} KEST_SD_EXT_CSD;

static_assert(sizeof(KEST_SD_EXT_CSD) == 512, "EXT_CSD is 512 bytes");

typedef struct _KEST_SD_SCR_ {
  std::uint8_t ScrStructure;
  std::uint8_t SdSpec;
  std::uint8_t DataStatAfterErase;
  std::uint8_t SdSecurity;
  std::uint8_t SdBusWidth;
  std::uint8_t SdSpec3;
  std::uint8_t CmdSupport;
} KEST_SD_SCR;

typedef struct _KEST_SD_SD_STATUS_ {
  std::uint16_t DatBusWidthSecureMode;
  std::uint16_t SdCardType;
  std::uint32_t SizeOFProtectedArea;
  std::uint8_t SpeedClass;
  std::uint8_t PerformanceMove;
  std::uint8_t AuSize;
  std::uint16_t EraseSize;
  std::uint8_t EraseTimeoutOffset;
  std::uint8_t Rsv[50];
} KEST_SD_SD_STATUS;

typedef struct _KEST_SD_IO_INFO_CAP_REG_s_ {
  std::uint8_t SpportDirectCmd : 1;
  std::uint8_t SupportMultiBlk : 1;
  std::uint8_t SupportReadWait : 1;
  std::uint8_t SupportBusSuspend : 1;
  std::uint8_t Support4bitMultiBlkInt : 1;
  std::uint8_t Enable4bitMultiBlkInt : 1;
  std::uint8_t LowSpeedCard : 1;
  std::uint8_t LowSpeedSupport4Bit : 1;
} KEST_SD_IO_INFO_CAP_REG_s;

typedef struct __KEST_SD_SWITCH_CMD__ {
  std::uint32_t Mode;
  std::uint32_t DrvStg;
  std::uint32_t CurLimit;
} KEST_SD_SWITCH_CMD;

typedef struct _CmdResp_s_ {
  std::uint32_t OpCode;
  std::uint32_t Resp[4];
} CmdResp_s;

typedef struct _KEST_SD_CARD_ {
  std::uint8_t ID;
  std::uint32_t Ocr;
  KEST_SD_CID Cid;
  KEST_SD_CSD Csd;
  KEST_SD_EXT_CSD ExtCsd;
  KEST_SD_IO_INFO_CAP_REG_s IoCardCapability;
  std::uint8_t Rsv[16];
  std::uint16_t Rca;
  std::uint32_t Dsr;
  KEST_SD_SCR Scr;
  std::uint8_t Nio;
  std::uint8_t MemoryPresent;
  std::uint16_t FNBlkSZ[8];
  std::uint32_t CisPtr[8];
  std::uint32_t TaacNS;
  std::uint32_t TaacClks;
  std::uint32_t MaxDtr;
  std::uint64_t Capacity;  // device size in bytes
  std::int32_t MMC4BusTest;
  std::int32_t DesiredClock;  // kHz
  std::int32_t ActualClock;   // Hz
  std::int32_t FClock;        // kHz
  std::int32_t BusWidth;      // 1, 4 or 8
  std::int32_t HighSpeed;
  std::uint32_t Phase;
  std::uint16_t Vdd;
  std::int32_t Format[2];
  std::uint32_t Hcs;
  std::uint32_t Ccs;
  std::uint32_t Uhs;
  std::uint32_t Mode;
  KEST_SD_SWITCH_CMD SwitchCmd;
  std::uint32_t DrvStg;
  std::uint32_t CurLimit;
  std::uint32_t AddrMode;  // 1: command addresses are sector numbers
  std::uint32_t MoviNand;
  std::uint32_t InitLoop;
  std::uint8_t PseudoEject;
  std::uint8_t Present;
  std::uint8_t WP;
  std::uint8_t Suspend;
  std::uint8_t IsInit;
  std::uint8_t IsMmc;
  std::uint8_t IsSdmem;
  std::uint8_t IsSdio;
  std::uint32_t Status;  // last R1 card status
  std::uint8_t IsBusy;
  std::uint8_t SccCtrl;
  std::uint32_t RawScr[2];
  std::uint32_t HiddenSpaOffset[2];
  KEST_SD_SD_STATUS Ssr;
  CmdResp_s CmdResp[5];
} KEST_SD_CARD;

typedef struct _KEST_SD_COMMAND_ {
  std::uint32_t OpCode;
  std::uint32_t Arg;
  std::uint32_t Resp[4];  // most significant word first, shifted left by 8
  std::uint32_t Expect;   // response kind
  std::uint32_t Retries;
  std::uint32_t Timeout;
  std::int32_t Error;
} KEST_SD_COMMAND;

typedef struct _KEST_SD_DATA_ {
  std::uint8_t* pBuf;
  std::uint8_t* pAlignBuf;
  std::uint8_t Misalign;
  std::uint32_t TimeoutNS;
  std::uint32_t TimeoutClks;
  std::uint32_t BlkSize;
  std::uint32_t Blocks;
  std::int32_t Error;
  std::uint32_t Flags;
  std::uint32_t BytesXfered;
} KEST_SD_DATA;

typedef struct _KEST_SD_REQUEST_ {
  KEST_SD_COMMAND* pCmd;
  KEST_SD_COMMAND* pStop;
  KEST_SD_DATA* pData;
} KEST_SD_REQUEST;

typedef struct _KEST_SD_HOST_ {
  KEST_SD_REG_s* pKest_SDReg;
  std::uint32_t FreqMin;     // Hz
  std::uint32_t FreqMax;     // Hz
  std::uint32_t FreqMaxUhs;  // Hz
  std::uint32_t OcrAvail;
  std::uint32_t SupportPllScaler;
  std::uint32_t SupportSdxc;
  std::int32_t FixCd;
  std::int32_t ID;
  std::uint32_t MaxSegSize;
  std::uint16_t MaxHwSegs;
  std::uint16_t MaxPhysSegs;
  std::uint16_t MaxSectors;
  std::uint16_t Unused;
  KEST_SD_IOS Ios;
  KEST_SD_CARD Card;
  std::int32_t Cards;
  std::uint16_t Rca;
  KEST_SD_REQUEST* pMrq;
  std::int32_t FlgID;
  std::uint32_t RegBase;
  std::uint32_t IrqNumber;
  void (*SetPwr33V)(void);
  void (*SetPwr18V)(void);
  std::int32_t (*SetPll)(std::uint32_t Frequency);  // Hz
  std::uint32_t (*GetPll)(void);                    // Hz
} KEST_SD_HOST;

typedef struct _KEST_SD_QEB_ {
  KEST_SD_HOST host;
} KEST_SD_QEB;

// ---- Host driver ------------------------------------------------------------------------------
// A start returns once the command register is written; the completion poll watches the
// controller. A start that cannot run records its reason in the request and clears the host's
// pMrq: command Error -5 (card suspended), -12 (command line busy), -13 (no card in the slot),
// data Error -11 (data line busy).

// Host 0 (the eMMC) for Id 0 and 2, host 1 for Id 1.
KEST_SD_HOST* KestRTSL_SdGetHost(int Id);

// Starts the request's command without data.
void KestRTSL_SDSendCmd(KEST_SD_HOST* pHost, KEST_SD_CARD* pCard, KEST_SD_REQUEST* pMrq);
// Start a single-address DMA read (write) of pMrq->pData. A read whose buffer leaves the 512 KiB
// window of its first byte goes through the flash I/O buffer and is copied on completion.
void KestRTSL_SDReadData(KEST_SD_HOST* pHost, KEST_SD_CARD* pCard, KEST_SD_REQUEST* pMrq);
void KestRTSL_SDWriteData(KEST_SD_HOST* pHost, KEST_SD_CARD* pCard, KEST_SD_REQUEST* pMrq);
// Complete the command (data) phase of the host's request in flight: response table, busy flag,
// SD clock off; after a read the cache work and the bounce copy. No Error field changes.
void KestRTSL_SDCmdDone(KEST_SD_HOST* pHost);
void KestRTSL_SDDataDone(KEST_SD_HOST* pHost, KEST_SD_CARD* pCard, KEST_SD_REQUEST* pMrq);

// Applies clock and bus power and stores the settings in the host (and the card's Rca in the
// host's Rca). A clock above the host's ceiling is clamped, lowering the card's DesiredClock.
void KestRTSL_SDSetIos(KEST_SD_HOST* pHost, KEST_SD_IOS* pIos, KEST_SD_CARD* pCard);

// Resets the command and data lines and clears all interrupt status.
void KestRTSL_SDAbort(KEST_SD_HOST* pHost);
// Full controller reset. The reset drops bus power and the clock, so the host's recorded power
// mode and Rca are cleared: the next settings or command apply both again. Use this in place of
// KestCSL_SDResetAll wherever a host record exists.
void KestRTSL_SDResetAll(KEST_SD_HOST* pHost);
// Full reset, DDR and high-speed modes off, the host's settings applied again with power on. 0.
int KestRTSL_SDResume(KEST_SD_HOST* pHost, KEST_SD_CARD* pCard);
void KestRTSL_SDSetEnableDDR(KEST_SD_HOST* pHost, std::uint32_t Enable);
void KestRTSL_SDSetHiSpdEnable(KEST_SD_HOST* pHost, std::uint32_t Enable);

// 1 while the card counts as in its slot, 0 when not (or the host's fixed answer FixCd).
int KestRTSL_SDCardINSlot(KEST_SD_HOST* pHost, KEST_SD_CARD* pCard);
// Levels of DAT3-DAT0, bit 0 = DAT0.
int KestRTSL_SDGetBusStatus(KEST_SD_HOST* pHost, KEST_SD_CARD* pCard);

// The SD clock post-divider of a host: host 0's SD48 divider, any other host's SDIO divider.
std::uint16_t KestRTSL_SDGetPostscaler(int Id);
void KestRTSL_SDSetPostscaler(int Id, std::uint16_t Value);

// A broken precondition of the storage driver (a missing record or buffer, an unknown response
// kind): stops here for good, printing nothing.
[[noreturn]] inline void KestRTSL_SDHalt(void) {
  for (;;) {
    asm volatile("");
  }
}

// ---- DMA window and clock divider arithmetic ---------------------------------------------------

// No DMA command's buffer leaves the aligned 512 KiB window of its first byte.
constexpr std::uint32_t KEST_SD_DMA_WINDOW = 524288u;

// True when the bytes Addr to Addr + Length - 1 lie in one 512 KiB window.
constexpr bool KestRTSL_SDInOneDmaWindow(std::uint32_t Addr, std::uint32_t Length) {
  return ((Addr ^ (Addr + Length - 1u)) & ~(KEST_SD_DMA_WINDOW - 1u)) == 0u;
}

// Bytes from Addr to the end of its window (1 to 524288).
constexpr std::uint32_t KestRTSL_SDDmaWindowRoom(std::uint32_t Addr) {
  return KEST_SD_DMA_WINDOW - (Addr & (KEST_SD_DMA_WINDOW - 1u));
}

// The controller's divider step for a target clock from a source clock (both Hz): 0 passes the
// source through; otherwise the first of 1, 2, 4 ... 128 with Source / (2 x step) <= Target,
// and 128 when none is low enough.
constexpr std::uint32_t KestRTSL_SDClkStep(std::uint32_t Source, std::uint32_t Target) {
  if (Source <= Target) {
    return 0u;
  }
  std::uint32_t Step = 1u;
  while (Step < 128u && Source / (2u * Step) > Target) {
    Step <<= 1;
  }
  return Step;
}
