// Register layer of the SD host controllers: the 256-byte register block and the small
// operations the host driver, the completion poll and the card set-up compose.
//
// Every register is accessed at its own width through volatile access. Named registers are
// unions of the raw value and its bit fields; a field is changed by a read-modify-write of its
// own register only. The interrupt status registers are write-one-to-clear: they are
// acknowledged with a plain write of the bits seen, never a read-modify-write.
#pragma once

#include <cstdint>

// ---- Register fields ---------------------------------------------------------------------------

typedef union _KEST_SD_BLOCK_SZ_REG_u_ {
  std::uint16_t Data;
  struct {
    std::uint16_t XfrBlockSize : 12;
    std::uint16_t DmaBufSize : 3;  // SDMA buffer boundary, 4 KiB << value; 7 = 512 KiB
    std::uint16_t XfrBlockSize12th : 1;
  } Bits;
} KEST_SD_BLOCK_SZ_REG_u;

typedef union _KEST_SD_BLOCK_CNT_REG_u_ {
  std::uint16_t Data;
  struct {
    std::uint16_t BlockCount : 16;
  } Bits;
} KEST_SD_BLOCK_CNT_REG_u;

typedef union _KEST_SD_XFR_MODE_REG_u_ {
  std::uint16_t Data;
  struct {
    std::uint16_t DmaEnable : 1;
    std::uint16_t BlockCntEnable : 1;
    std::uint16_t ACmd12Enable : 1;
    std::uint16_t Reserved : 1;
    std::uint16_t DataXfrDirSel : 1;  // 1: read from the card
    std::uint16_t MultiBlockSel : 1;
    std::uint16_t CmdIntEnable : 1;
    std::uint16_t Reserved2 : 9;
  } Bits;
} KEST_SD_XFR_MODE_REG_u;

typedef union _KEST_SD_CMD_REG_u_ {
  std::uint16_t Data;
  struct {
    std::uint16_t RspTypeSel : 2;  // 0 none, 1 136 bits, 2 48 bits, 3 48 bits with busy
    std::uint16_t Reserved3 : 1;
    std::uint16_t CmdCrcCheck : 1;
    std::uint16_t CmdIndexCheck : 1;
    std::uint16_t DataPresentSel : 1;
    std::uint16_t CmdType : 2;
    std::uint16_t CmdIndex : 6;
    std::uint16_t Reserved4 : 2;
  } Bits;
} KEST_SD_CMD_REG_u;

typedef union _KEST_SD_STATE_REG_u_ {
  std::uint32_t Data;
  struct {
    std::uint32_t CmdInhibitCmd : 1;
    std::uint32_t CmdInhibitDat : 1;
    std::uint32_t DatLineAct : 1;
    std::uint32_t Reserved : 5;
    std::uint32_t WriteXfrAct : 1;
    std::uint32_t ReadXfrAct : 1;
    std::uint32_t BufWriteEnable : 1;
    std::uint32_t BufReadEnable : 1;
    std::uint32_t Reserved2 : 4;
    std::uint32_t CardInserted : 1;
    std::uint32_t CardStateStable : 1;
    std::uint32_t CDPinLv : 1;       // card-detect pin level
    std::uint32_t WPSWPinLv : 1;
    std::uint32_t DatLineLvLo4 : 4;  // DAT3-DAT0 levels
    std::uint32_t CmdLineLv : 1;
    std::uint32_t DatLineLvHi4 : 4;  // DAT7-DAT4 levels
    std::uint32_t Reserved3 : 3;
  } Bits;
} KEST_SD_STATE_REG_u;

typedef union _KEST_SD_HOST_CTRL_REG_u_ {
  std::uint8_t Data;
  struct {
    std::uint8_t LedCtrl : 1;
    std::uint8_t BitMode4 : 1;  // 4-bit bus
    std::uint8_t HiSpeedEnable : 1;
    std::uint8_t BitMode8 : 1;   // 8-bit bus
    std::uint8_t DmaSelect : 1;  // 0: single-address DMA
    std::uint8_t Reserved : 3;
  } Bits;
} KEST_SD_HOST_CTRL_REG_u;

typedef union _KEST_SD_PWR_CTRL_REG_u_ {
  std::uint8_t Data;
  struct {
    std::uint8_t BusPower : 1;
    std::uint8_t BusVoltagSel : 3;  // 7 = 3.3 V, 6 = 3.0 V, 5 = 1.8 V
    std::uint8_t Reserved2 : 4;
  } Bits;
} KEST_SD_PWR_CTRL_REG_u;

typedef union _KEST_SD_GAP_CTRL_REG_u_ {
  std::uint8_t Data;
  struct {
    std::uint8_t StopAtGap : 1;
    std::uint8_t ContinueReq : 1;
    std::uint8_t ReadWaitCtrl : 1;
    std::uint8_t IntAtGap : 1;
    std::uint8_t Reserved3 : 4;
  } Bits;
} KEST_SD_GAP_CTRL_REG_u;

typedef union _KEST_SD_WAKEUP_CTRL_REG_u_ {
  std::uint8_t Data;
  struct {
    std::uint8_t WakeupOnCardInt : 1;
    std::uint8_t WakeupOnCardIst : 1;
    std::uint8_t WakeupOnCardRmv : 1;
    std::uint8_t Reserved4 : 5;
  } Bits;
} KEST_SD_WAKEUP_CTRL_REG_u;

typedef union _KEST_SD_CLK_CTRL_REG_u_ {
  std::uint16_t Data;
  struct {
    std::uint16_t InternalClkEn : 1;
    std::uint16_t InternalClkStable : 1;
    std::uint16_t SDClkEnable : 1;
    std::uint16_t Reserved : 5;
    std::uint16_t SDClkFreqSel : 8;  // SD clock = base / (2 x value); 0 = base
  } Bits;
} KEST_SD_CLK_CTRL_REG_u;

typedef union _KEST_SD_TMO_REG_u_ {
  std::uint8_t Data;
  struct {
    std::uint8_t DataTimeoutCounter : 4;  // time-out clock periods x 2^(13 + value)
    std::uint8_t Reserved2 : 4;
  } Bits;
} KEST_SD_TMO_REG_u;

typedef union _KEST_SD_RST_REG_u_ {
  std::uint8_t Data;
  struct {
    std::uint8_t SoftwareResetAll : 1;
    std::uint8_t SoftwareResetCmd : 1;
    std::uint8_t SoftwareResetDat : 1;
    std::uint8_t Reserved3 : 5;
  } Bits;
} KEST_SD_RST_REG_u;

typedef union _KEST_SD_NORMAL_INT_STA_REG_u_ {
  std::uint16_t Data;
  struct {
    std::uint16_t CmdDone : 1;
    std::uint16_t XfrDone : 1;
    std::uint16_t BlockGapEvent : 1;
    std::uint16_t DmaInterrupt : 1;
    std::uint16_t BufWriteReady : 1;
    std::uint16_t BufReadReady : 1;
    std::uint16_t CardInsertion : 1;
    std::uint16_t CardRemoval : 1;
    std::uint16_t CardInterrupt : 1;
    std::uint16_t Reserved : 6;
    std::uint16_t ErrInterrupt : 1;
  } Bits;
} KEST_SD_NORMAL_INT_STA_REG_u;

// The status enable and the signal enable have the same layout.
typedef union _KEST_SD_NORMAL_INT_STA_EN_REG_u_ {
  std::uint16_t Data;
  struct {
    std::uint16_t CmdDone : 1;
    std::uint16_t XfrDone : 1;
    std::uint16_t BlockGapEvent : 1;
    std::uint16_t DmaInterrupt : 1;
    std::uint16_t BufWriteReady : 1;
    std::uint16_t BufReadReady : 1;
    std::uint16_t CardInsertion : 1;
    std::uint16_t CardRemoval : 1;
    std::uint16_t CardInterrupt : 1;
    std::uint16_t Reserved : 6;
    std::uint16_t FixedZero : 1;
  } Bits;
} KEST_SD_NORMAL_INT_STA_EN_REG_u;
typedef KEST_SD_NORMAL_INT_STA_EN_REG_u KEST_SD_NORMAL_INT_SIG_EN_REG_u;

typedef union _KEST_SD_ERROR_INT_STA_REG_u_ {
  std::uint16_t Data;
  struct {
    std::uint16_t CmdTimeoutErr : 1;
    std::uint16_t CmdCrcErr : 1;
    std::uint16_t CmdEndBitErr : 1;
    std::uint16_t CmdIndexErr : 1;
    std::uint16_t DataTimeoutErr : 1;
    std::uint16_t DataCrcErr : 1;
    std::uint16_t DataEndBitErr : 1;
    std::uint16_t CurrentLimitErr : 1;
    std::uint16_t AutoCmd12Err : 1;
    std::uint16_t ADmaErr : 1;
    std::uint16_t Reserved : 2;
    std::uint16_t VendorErrStatus : 4;
  } Bits;
} KEST_SD_ERROR_INT_STA_REG_u;
typedef KEST_SD_ERROR_INT_STA_REG_u KEST_SD_ERROR_INT_STA_EN_REG_u;

typedef union _KEST_SD_ERROR_INT_SIG_EN_REG_u_ {
  std::uint16_t Data;
  struct {
    std::uint16_t CmdTimeoutErr : 1;
    std::uint16_t CmdCrcErr : 1;
    std::uint16_t CmdEndBitErr : 1;
    std::uint16_t CmdIndexErr : 1;
    std::uint16_t DataTimeoutErr : 1;
    std::uint16_t DataCrcErr : 1;
    std::uint16_t DataEndBitErr : 1;
    std::uint16_t CurrentLimitErr : 1;
    std::uint16_t AutoCmd12Err : 1;
    std::uint16_t ADmaErr : 1;
    std::uint16_t Reserved2 : 2;
    std::uint16_t VendorErrStatus : 4;
  } Bits;
} KEST_SD_ERROR_INT_SIG_EN_REG_u;

// Auto CMD12 error status (bits 15:0) and host control 2 (bits 31:16).
typedef union _KEST_SD_ACMD12_STATUS_REG_u_ {
  std::uint32_t Data;
  struct {
    std::uint32_t ACmd12NotExe : 1;
    std::uint32_t ACmd12TimeoutErr : 1;
    std::uint32_t ACmd12CrcErr : 1;
    std::uint32_t ACmd12EndBitErr : 1;
    std::uint32_t ACmd12IndexErr : 1;
    std::uint32_t Reserved : 2;
    std::uint32_t CmdNotIssuedErr : 1;
    std::uint32_t Reserved2 : 10;
    std::uint32_t DdrMode : 1;
    std::uint32_t Enable18VoltSignaling : 1;
    std::uint32_t Reserved3 : 9;
    std::uint32_t Cmd23Disable : 1;
    std::uint32_t AsyncIntrEnable : 1;
    std::uint32_t Reserved4 : 1;
  } Bits;
} KEST_SD_ACMD12_STATUS_REG_u;

typedef union _KEST_SD_CAPABILITY_REG_u_ {
  std::uint32_t Data[2];
  struct {
    std::uint32_t TimeoutClkFreq : 6;
    std::uint32_t Reserved : 1;
    std::uint32_t TimeoutClkUnit : 1;
    std::uint32_t BaseClkFreq : 6;
    std::uint32_t Reserved1 : 2;
    std::uint32_t MaxBlkLength : 2;
    std::uint32_t Reserved2 : 1;
    std::uint32_t AdmaSupport : 1;
    std::uint32_t Reserved3 : 1;
    std::uint32_t HiSpeed : 1;
    std::uint32_t DmaSupport : 1;
    std::uint32_t SuspendResume : 1;
    std::uint32_t Voltage33V : 1;
    std::uint32_t Voltage30V : 1;
    std::uint32_t Voltage18V : 1;
    std::uint32_t InterruptMode : 1;
    std::uint32_t Reserved4 : 1;
    std::uint32_t AsyncMode : 1;
    std::uint32_t SlotType : 2;
    std::uint32_t Reserved5;  // word 1
  } Bits;
} KEST_SD_CAPABILITY_REG_u;

typedef union _KEST_SD_MAX_CURRENT_REG_u_ {
  std::uint32_t Data[2];
  struct {
    std::uint32_t MaxCur33V : 8;
    std::uint32_t MaxCur30V : 8;
    std::uint32_t MaxCur18V : 8;
    std::uint32_t Reserved : 8;
    std::uint32_t Reserved1;  // word 1
  } Bits;
} KEST_SD_MAX_CURRENT_REG_u;

typedef union _KEST_SD_ADMA_STATUS_REG_u_ {
  std::uint32_t Data;
  struct {
    std::uint32_t AdmaErrState : 2;
    std::uint32_t AdmaLenErr : 1;
    std::uint32_t InvalidAdmaDes : 1;
    std::uint32_t AdmaBlockErr : 1;
    std::uint32_t AdmaByteErr : 1;
    std::uint32_t Reserved : 26;
  } Bits;
} KEST_SD_ADMA_STATUS_REG_u;

typedef union _KEST_SD_BOOT_CTRL_REG_u_ {
  std::uint32_t Data;
  struct {
    std::uint32_t BootSize : 12;
    std::uint32_t Reserved : 4;
    std::uint32_t ResetFioBootEn : 1;
    std::uint32_t Reserved2 : 15;
  } Bits;
} KEST_SD_BOOT_CTRL_REG_u;

typedef union _KEST_SD_BOOT_STATUS_REG_u_ {
  std::uint32_t Data;
  struct {
    std::uint32_t ReadyToBoot : 1;
    std::uint32_t Reserved : 15;
    std::uint32_t BootEnd : 1;
    std::uint32_t Reserved2 : 7;
    std::uint32_t BootEndAlt : 1;
    std::uint32_t Reserved3 : 7;
  } Bits;
} KEST_SD_BOOT_STATUS_REG_u;

typedef union _KEST_SD_VOLTAGE_SWITCH_REG_u_ {
  std::uint32_t Data;
  struct {
    std::uint32_t DatStatus : 4;
    std::uint32_t Reserved : 12;
    std::uint32_t CmdStatus : 1;
    std::uint32_t Reserved2 : 15;
  } Bits;
} KEST_SD_VOLTAGE_SWITCH_REG_u;

typedef union _KEST_SD_READ_LATENCY_CTRL_REG_u_ {
  std::uint32_t Data;
  struct {
    std::uint32_t NcrReg : 4;
    std::uint32_t TrnCrcStatus : 4;
    std::uint32_t DsmCmdConflictChkTap : 3;
    std::uint32_t DsmCmdConflictChkDisable : 1;
    std::uint32_t HsmCmdConflictChkTap : 3;
    std::uint32_t HsmCmdConflictChkDisable : 1;
    std::uint32_t Reserved : 16;
  } Bits;
} KEST_SD_READ_LATENCY_CTRL_REG_u;

typedef union _KEST_SD_SLOT_INT_VER_REG_u_ {
  std::uint32_t Data;
  struct {
    std::uint32_t IntForEachSlot : 8;
    std::uint32_t Reserved : 8;
    std::uint32_t SpecVer : 8;
    std::uint32_t VendorVer : 8;
  } Bits;
} KEST_SD_SLOT_INT_VER_REG_u;

// Raw values of the status bits the driver names.
enum : std::uint16_t {
  KEST_SD_NIS_CMD_DONE = 0x0001,
  KEST_SD_NIS_XFR_DONE = 0x0002,
  KEST_SD_NIS_DMA_INTERRUPT = 0x0008,
  KEST_SD_NIS_ERR_INTERRUPT = 0x8000,
  KEST_SD_EIS_CMD_TIMEOUT = 0x0001,
  KEST_SD_EIS_CMD_CRC = 0x0002,
  KEST_SD_EIS_CMD_END_BIT = 0x0004,
  KEST_SD_EIS_DATA_TIMEOUT = 0x0010,
  KEST_SD_EIS_DATA_CRC = 0x0020,
  KEST_SD_EIS_DATA_END_BIT = 0x0040,
  KEST_SD_EIS_AUTO_CMD12 = 0x0100,
};

// ---- Register block ----------------------------------------------------------------------------

struct _KEST_SD_REG_s_ {
  volatile std::uint32_t DmaAddr;                              // 0x00
  volatile KEST_SD_BLOCK_SZ_REG_u BlockSz;                     // 0x04
  volatile KEST_SD_BLOCK_CNT_REG_u BlockCnt;                   // 0x06
  volatile std::uint32_t Argument;                             // 0x08
  volatile KEST_SD_XFR_MODE_REG_u XfrMode;                     // 0x0C
  volatile KEST_SD_CMD_REG_u Cmd;                              // 0x0E
  volatile std::uint32_t Response[4];                          // 0x10
  volatile std::uint32_t Buffer;                               // 0x20
  volatile KEST_SD_STATE_REG_u State;                          // 0x24
  volatile KEST_SD_HOST_CTRL_REG_u Host;                       // 0x28
  volatile KEST_SD_PWR_CTRL_REG_u Power;                       // 0x29
  volatile KEST_SD_GAP_CTRL_REG_u Gap;                         // 0x2A
  volatile KEST_SD_WAKEUP_CTRL_REG_u Wakeup;                   // 0x2B
  volatile KEST_SD_CLK_CTRL_REG_u ClkCtrl;                     // 0x2C
  volatile KEST_SD_TMO_REG_u Tmo;                              // 0x2E
  volatile KEST_SD_RST_REG_u Reset;                            // 0x2F
  volatile KEST_SD_NORMAL_INT_STA_REG_u NorIntSta;             // 0x30
  volatile KEST_SD_ERROR_INT_STA_REG_u ErrIntSta;              // 0x32
  volatile KEST_SD_NORMAL_INT_STA_EN_REG_u NorIntStaEn;        // 0x34
  volatile KEST_SD_ERROR_INT_STA_EN_REG_u ErrIntStaEn;         // 0x36
  volatile KEST_SD_NORMAL_INT_SIG_EN_REG_u NorIntSigEn;        // 0x38
  volatile KEST_SD_ERROR_INT_SIG_EN_REG_u ErrIntSigEn;         // 0x3A
  volatile KEST_SD_ACMD12_STATUS_REG_u Acmd12Status;           // 0x3C
  volatile KEST_SD_CAPABILITY_REG_u Capability;                // 0x40
  volatile KEST_SD_MAX_CURRENT_REG_u MaxCurrent;               // 0x48
  volatile std::uint32_t Reserved;                             // 0x50
  volatile KEST_SD_ADMA_STATUS_REG_u AdmaStatus;               // 0x54
  volatile std::uint32_t AdmaAddr;                             // 0x58
  volatile std::uint32_t Reserved2[5];                         // 0x5C
  volatile KEST_SD_BOOT_CTRL_REG_u BootCtrl;                   // 0x70
  volatile KEST_SD_BOOT_STATUS_REG_u BootStatus;               // 0x74
  volatile std::uint32_t BlkCntCmd23;                          // 0x78
  volatile KEST_SD_VOLTAGE_SWITCH_REG_u VoltSwitch;            // 0x7C
  volatile std::uint32_t Reserved3[30];                        // 0x80
  volatile KEST_SD_READ_LATENCY_CTRL_REG_u RdLatencyCtrl;      // 0xF8
  volatile KEST_SD_SLOT_INT_VER_REG_u SlotIntVer;              // 0xFC
};
typedef struct _KEST_SD_REG_s_ KEST_SD_REG_s;

static_assert(sizeof(KEST_SD_REG_s) == 0x100, "the register block is 256 bytes");

// The two controllers: host 0 (the eMMC) at 0xE0002000, host 1 at 0xE000C000.
extern KEST_SD_REG_s* const pKestSd_Reg[2];

// ---- Operations --------------------------------------------------------------------------------

// Non-zero: set BlockCntEnable, MultiBlockSel, ACmd12Enable; zero: clear them.
void KestCSL_SDXferMultiBlkEN(KEST_SD_REG_s* pSdReg, std::uint8_t Enable);
// 8: 8-bit bus; 4: 4-bit bus; anything else: 1-bit bus.
void KestCSL_SDSetHostBusWidth(KEST_SD_REG_s* pSdReg, std::uint32_t Width);
// DmaAddr = pBuf (a physical address); also restarts an SDMA transfer paused at a boundary.
void KestCSL_SDSetDmaAddr(KEST_SD_REG_s* pSdReg, std::uint8_t* pBuf);
// Block size (low 12 bits), the 512 KiB SDMA boundary, then the block count.
void KestCSL_SDSetBlkSZReg(KEST_SD_REG_s* pSdReg, std::uint32_t BlkSize, std::uint16_t BlkCnt);
// Argument, then the command register, whose write issues the command.
void KestCSL_SDSendCmd(KEST_SD_REG_s* pSdReg, std::int32_t Arg, std::int16_t Cmd);
// Wait for the command (data) inhibit to clear: 1000 reads, then TimeOut more. 0 or -1.
int KestCSL_SDWaitCmdLine(KEST_SD_REG_s* pSdReg, std::int32_t TimeOut);
int KestCSL_SDWaitDatLine(KEST_SD_REG_s* pSdReg, std::int32_t TimeOut);
// Internal clock on with the divider unchanged, then, once it is stable, the SD clock.
void KestCSL_SDClkON(KEST_SD_REG_s* pSdReg);
// Divider Clk with the clocks on (Enable non-zero) or off; the SD clock is stopped first, so
// the divider never changes under a running card clock, and started last, after the internal
// clock is stable.
void KestCSL_SDSetClk(KEST_SD_REG_s* pSdReg, std::uint16_t Clk, std::uint32_t Enable);
void KestCSL_SDResetCmdLine(KEST_SD_REG_s* pSdReg);
void KestCSL_SDResetDatLine(KEST_SD_REG_s* pSdReg);
// Status and signal enables of the command, transfer, DMA, gap, card-change and error bits.
void KestCSL_SDEnableIrq(KEST_SD_REG_s* pSdReg);
// Acknowledges the normal (Nis) and error (Eis) status bits given.
void KestCSL_SDClearIrqStatus(KEST_SD_REG_s* pSdReg, std::uint16_t Nis, std::uint16_t Eis);
// Full controller reset keeping the read latency, high-speed and DDR settings and the card
// interrupt enable; status cleared and enables set again. Bus power and the clock are not
// restored: the host driver's KestRTSL_SDResetAll marks them for re-application.
void KestCSL_SDResetAll(KEST_SD_REG_s* pSdReg);
void KestCSL_SDDisableIrqStatus(KEST_SD_REG_s* pSdReg);
// The response as four words, most significant first, shifted left by 8.
void KestCSL_SDGetResponse(KEST_SD_REG_s* pSdReg, std::uint32_t* Resp);
std::uint32_t KestCSL_SDGetRdLatencyCtrl(KEST_SD_REG_s* pSdReg);
void KestCSL_SDSetRdLatencyCtrl(KEST_SD_REG_s* pSdReg, std::uint32_t DelayCycle);
void KestCSL_SDEnableSdioIrq(KEST_SD_REG_s* pSdReg, std::uint32_t Enable);
