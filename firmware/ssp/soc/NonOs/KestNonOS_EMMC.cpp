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

#if !defined(KEST_HOST_BUILD)
#include "KestCSL_RCT.h"
#include "KestCSL_SD.h"
#include "KestRTSL_PLL.h"
#include "KestRTSL_SD_CMD.h"
#endif

// =============================================================================================
// Partition layout, verified block write, partition table and meta record
// =============================================================================================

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
// The host build links the programming run's tests against a fake of the operations below.
#if !defined(KEST_HOST_BUILD)

namespace {

constexpr std::uint32_t kPauseTicks = 2400;        // 100 us at the 24 MHz reference
constexpr std::uint32_t kBootConfigTicks = 24000;  // 1 ms
constexpr int kPollLimit = 10000;                  // about 1 s of pauses

// Normal and error interrupt status bits.
constexpr std::uint16_t kCmdDone = 0x0001;
constexpr std::uint16_t kXfrDone = 0x0002;
constexpr std::uint16_t kDmaInterrupt = 0x0008;
constexpr std::uint16_t kCmdTimeoutErr = 0x0001;
constexpr std::uint16_t kCmdCrcErr = 0x0002;
constexpr std::uint16_t kCmdEndBitErr = 0x0004;
constexpr std::uint16_t kDataTimeoutErr = 0x0010;
constexpr std::uint16_t kDataCrcErr = 0x0020;
constexpr std::uint16_t kDataEndBitErr = 0x0040;
constexpr std::uint16_t kAutoCmd12Err = 0x0100;

// Card status.
constexpr std::uint32_t kStatusErrorBits = 0xFFFFE000u;
constexpr std::uint32_t kAddressOutOfRange = 0x80000000u;
constexpr std::uint32_t kSwitchError = 0x00000080u;

// OCR: sector access mode and the voltage window; power-up done; sector mode granted.
constexpr std::uint32_t kOcrRequest = 0x40FF0000u;
constexpr std::uint32_t kOcrReady = 0x80000000u;
constexpr std::uint32_t kOcrSectorMode = 0x40000000u;

// EXT_CSD bytes the driver switches.
constexpr std::uint8_t kExtCsdBootBus = 177;
constexpr std::uint8_t kExtCsdPartConfig = 179;
constexpr std::uint8_t kExtCsdBusWidth = 183;
constexpr std::uint8_t kExtCsdHsTiming = 185;
constexpr std::uint8_t kSwitchWriteByte = 3;
constexpr std::uint8_t kCardType52 = 0x02;
constexpr std::uint8_t kPartitionAccess = 0x07;

constexpr std::uint16_t kSupplyCode = 23;
constexpr std::uint8_t kPowerOn = 2;

// The next relative card address; every CMD3 of the run takes a fresh one.
std::int32_t g_MmcRca = 1;

// The self-check reads land here, and the EXT_CSD on its way to the card record (whose field
// order puts it off a cache line). Whole cache lines, so maintenance around the DMA touches
// nothing else.
union {
  alignas(32) std::uint8_t Bytes[1024];
  KEST_SD_EXT_CSD ExtCsd;
} g_SdChk;
std::uint8_t* const g_SdChkBuf = g_SdChk.Bytes;

// The last PARTITION_CONFIG the boot configuration wrote. CMD0 clears its access bits, so a
// re-initialisation writes it again.
std::uint8_t g_PartitionConfig;

[[noreturn]] void Halt(const char* pFunction, int Line) {
  KestNonOS_UartPrintf("K_ASSERT at %s %d", pFunction, Line);
  for (;;) {
  }
}

// Waits TimeOut ticks of the clock/reset block's timer, which rests in reset between waits.
void RctTimerWait(std::uint32_t TimeOut) {
  KEST_RCT_REG_s* const pTimer = pKestRCT_Reg;
  pTimer->RctTimerCtrl = KEST_RCT_TIMER_RESET;
  pTimer->RctTimerCtrl = KEST_RCT_TIMER_ENABLE;
  while (pTimer->RctTimerCounter < TimeOut) {
  }
  pTimer->RctTimerCtrl = KEST_RCT_TIMER_RESET;
}

int CmdErrorCode(std::uint16_t Eis) {
  return (Eis & kCmdEndBitErr) ? -3 : (Eis & kCmdCrcErr) ? -2 : (Eis & kCmdTimeoutErr) ? -1 : -4;
}

int DataErrorCode(std::uint16_t Eis) {
  return (Eis & kDataEndBitErr) ? -3 : (Eis & kDataCrcErr) ? -2 : (Eis & kDataTimeoutErr) ? -1 : -4;
}

// Polls host Id until its request in flight has completed (bit 0 command, bit 1 transfer),
// has failed (0, errors recorded, controller reset) or has run out of polls (the phases seen;
// the transfer is aborted so that no DMA goes on into a buffer its caller gives up).
int SdWaitCommand(int Id) {
  KEST_SD_HOST* const pHost = KestRTSL_SdGetHost(Id);
  KEST_SD_REQUEST* const pMrq = pHost->pMrq;
  if (pMrq == nullptr) {
    return 0;
  }
  KEST_SD_REG_s* const pReg = pHost->pKest_SDReg;
  KEST_SD_COMMAND* const pCmd = pMrq->pCmd;
  KEST_SD_DATA* const pData = pMrq->pData;
  const std::uint16_t Want = (pData != nullptr) ? (kCmdDone | kXfrDone) : kCmdDone;

  std::uint16_t Nis = 0;
  bool Done = false;
  for (int Poll = 0; Poll < kPollLimit; Poll++) {
    Nis = pReg->NorIntSta.Data;
    if (pReg->ErrIntSta.Data != 0u) {
      break;
    }
    if ((Nis & kDmaInterrupt) != 0u) {
      // The DMA stopped at a buffer boundary: acknowledge it, then restart it where it stands.
      KestCSL_SDClearIrqStatus(pReg, kDmaInterrupt, 0);
      KestCSL_SDSetDmaAddr(pReg, reinterpret_cast<std::uint8_t*>(static_cast<std::uintptr_t>(pReg->DmaAddr)));
      Nis = static_cast<std::uint16_t>(Nis & ~kDmaInterrupt);
    }
    if ((Nis & Want) == Want) {
      Done = true;
      break;
    }
    RctTimerWait(kPauseTicks);
  }

  const std::uint16_t Eis = pReg->ErrIntSta.Data;
  if ((Eis & kAutoCmd12Err) != 0u) {
    const std::uint32_t Acmd12 = pReg->Acmd12Status.Data;  // read once; the error bits tell enough
    (void)Acmd12;
  }
  KestCSL_SDClearIrqStatus(pReg, Nis, Eis);

  if (Eis != 0u) {
    pCmd->Error = CmdErrorCode(Eis);
    if (pData != nullptr) {
      pData->Error = DataErrorCode(Eis);
    }
    KestRTSL_SDResetAll(pHost);
    return 0;
  }
  int Result = 0;
  if ((Nis & kCmdDone) != 0u) {
    pCmd->Error = 0;
    KestCSL_SDGetResponse(pReg, pCmd->Resp);
    Result |= 1;
  }
  if ((Nis & kXfrDone) != 0u && pData != nullptr) {
    pData->Error = 0;
    Result |= 2;
  }
  if (!Done) {
    KestRTSL_SDAbort(pHost);
  }
  return Result;
}

// ---- Command wrappers ------------------------------------------------------------------------

// One command of a wrapper: its records, its parameters and the way it is judged.
struct SdCommand {
  KEST_SD_HOST* pHost;
  KEST_SD_CARD* pCard;
  std::uint32_t OpCode;
  std::uint32_t Arg;    // argument, address, block length, or CMD6's four bytes
  std::int32_t Blocks;  // block count or bus-test length
  void* pOut;           // buffer or the record the response is parsed into
  std::uint32_t Word;   // CMD13's status word
  KEST_SD_COMMAND Cmd;
  KEST_SD_COMMAND Stop;
  KEST_SD_DATA Data;
  KEST_SD_REQUEST Req;
};

constexpr bool IsMulti(std::uint32_t Op) { return Op == 18 || Op == 25; }
// Commands with a data phase of their own.
constexpr bool HasTransfer(std::uint32_t Op) {
  return Op == 8 || Op == 14 || Op == 17 || Op == 18 || Op == 19 || Op == 24 || Op == 25;
}
// R1b commands: an empty data record makes the poll wait for the end of the busy as well.
constexpr bool HasBusy(std::uint32_t Op) { return Op == 6 || Op == 7; }
constexpr bool ThreeAttempts(std::uint32_t Op) { return Op == 8 || Op == 17 || Op == 18 || Op == 24 || Op == 25; }
// Commands whose error bits are repeated rather than reported at once.
constexpr bool RetryOnStatus(std::uint32_t Op) { return Op == 17 || Op == 18 || Op == 24 || Op == 25; }

void Build(SdCommand& C) {
  KEST_SD_HOST* const h = C.pHost;
  KEST_SD_CARD* const c = C.pCard;
  std::uint8_t* const pBuf = static_cast<std::uint8_t*>(C.pOut);
  switch (C.OpCode) {
    case 0: KestRTSL_SDGoIdleState(h, c); break;
    case 1: KestRTSL_SDSendOpCondCmd1(h, c, C.Arg, static_cast<std::uint32_t*>(C.pOut)); break;
    case 2: KestRTSL_SDAllSendCid(h, c, static_cast<KEST_SD_CID*>(C.pOut)); break;
    case 3: KestRTSL_SDSendRelativeAddr(h, c, static_cast<std::uint16_t*>(C.pOut)); break;
    case 6:
      KestRTSL_SDSwitch(h, c, static_cast<std::uint8_t>(C.Arg >> 24), static_cast<std::uint8_t>(C.Arg >> 16),
                        static_cast<std::uint8_t>(C.Arg >> 8), static_cast<std::uint8_t>(C.Arg));
      break;
    case 7: KestRTSL_SDSelectCard(h, c); break;
    // The EXT_CSD arrives in the aligned scratch buffer and is copied by the parse step.
    case 8: KestRTSL_SDSendExtCsd(h, c, &g_SdChk.ExtCsd); break;
    case 9: KestRTSL_SDSendCsd(h, c, static_cast<KEST_SD_CSD*>(C.pOut)); break;
    case 13: KestRTSL_SDSendStatus(h, c, &C.Word); break;
    case 14: KestRTSL_SDBusTestR(h, c, pBuf, C.Blocks); break;
    case 16: KestRTSL_SDSetBlockLength(h, c, static_cast<std::int32_t>(C.Arg)); break;
    case 17: KestRTSL_SDReadSingleBlock(h, c, C.Arg, pBuf); break;
    case 18: KestRTSL_SDReadMultipleBlock(h, c, C.Arg, C.Blocks, pBuf); break;
    case 19: KestRTSL_SDBusTestW(h, c, pBuf, C.Blocks); break;
    case 24: KestRTSL_SDWriteBlock(h, c, C.Arg, pBuf); break;
    default: KestRTSL_SDWriteMultipleBlock(h, c, C.Arg, C.Blocks, pBuf); break;
  }
}

void Parse(SdCommand& C) {
  KEST_SD_HOST* const h = C.pHost;
  KEST_SD_CARD* const c = C.pCard;
  std::uint8_t* const pBuf = static_cast<std::uint8_t*>(C.pOut);
  switch (C.OpCode) {
    case 0: break;
    case 1: KestRTSL_SDSendOpCondCmd1Done(C.Cmd.Resp, static_cast<std::uint32_t*>(C.pOut)); break;
    case 2: KestRTSL_SDAllSendCidDone(h, c, static_cast<KEST_SD_CID*>(C.pOut)); break;
    case 3: KestRTSL_SDSendRelativeAddrDone(h, c, static_cast<std::uint16_t*>(C.pOut)); break;
    case 6:
      KestRTSL_SDSwitchDone(h, c, static_cast<std::uint8_t>(C.Arg >> 24), static_cast<std::uint8_t>(C.Arg >> 16),
                            static_cast<std::uint8_t>(C.Arg >> 8), static_cast<std::uint8_t>(C.Arg));
      break;
    case 7: KestRTSL_SDSelectCardDone(h, c); break;
    case 8:
      KestRTSL_SDSendExtCsdDone(h, c, &g_SdChk.ExtCsd);
      std::memcpy(C.pOut, g_SdChkBuf, sizeof(KEST_SD_EXT_CSD));
      break;
    case 9: KestRTSL_SDSendCsdDone(h, c, static_cast<KEST_SD_CSD*>(C.pOut)); break;
    case 13: KestRTSL_SDSendStatusDone(h, c, &C.Word); break;
    case 14: KestRTSL_SDBusTestRDone(h, c, pBuf, C.Blocks); break;
    case 16: KestRTSL_SDSetBlockLengthDone(h, c, static_cast<std::int32_t>(C.Arg)); break;
    case 17: KestRTSL_SDReadSingleBlockDone(h, c, C.Arg, pBuf); break;
    case 18: KestRTSL_SDReadMultipleBlockDone(h, c, C.Arg, C.Blocks, pBuf); break;
    case 19: KestRTSL_SDBusTestWDone(h, c, pBuf, C.Blocks); break;
    default: KestRTSL_SDWriteBlockDone(h, c, C.Arg, pBuf); break;
  }
}

// True when a run of Blocks from card address Addr ends at the device's last sector.
bool EndsAtLastSector(const KEST_SD_CARD* pCard, std::uint32_t Addr, std::int32_t Blocks) {
  const std::uint64_t First = (pCard->AddrMode != 0u) ? Addr : Addr / KEST_EMMC_SECTOR_SIZE;
  return First + static_cast<std::uint32_t>(Blocks) == pCard->Capacity / KEST_EMMC_SECTOR_SIZE;
}

int HostError(const SdCommand& C) {
  return (C.Req.pData != nullptr && C.Data.Error != 0) ? C.Data.Error : C.Cmd.Error;
}

int QueryStatus(KEST_SD_HOST* pHost, KEST_SD_CARD* pCard);

// Sends one command by the rules of its wrapper and gives the wrapper's result. pPollError, when
// given, receives the command record's error code of an attempt that did not complete.
int Run(KEST_SD_HOST* pHost, KEST_SD_CARD* pCard, std::uint32_t OpCode, std::uint32_t Arg,
        std::int32_t Blocks, void* pOut, std::int32_t* pPollError = nullptr) {
  SdCommand C;
  std::memset(&C, 0, sizeof(C));
  C.pHost = pHost;
  C.pCard = pCard;
  C.OpCode = OpCode;
  C.Arg = Arg;
  C.Blocks = Blocks;
  C.pOut = pOut;
  C.Req.pCmd = &C.Cmd;
  C.Req.pStop = IsMulti(OpCode) ? &C.Stop : nullptr;
  C.Req.pData = (HasTransfer(OpCode) || HasBusy(OpCode)) ? &C.Data : nullptr;
  const int Accept = (C.Req.pData != nullptr) ? 3 : 1;
  const int Attempts = ThreeAttempts(OpCode) ? 3 : 1;
  KEST_SD_REG_s* const pReg = pHost->pKest_SDReg;

  if (OpCode == 0) {
    pCard->Status = 0;
  }
  if (OpCode == 7) {
    KestCSL_SDResetCmdLine(pReg);
    KestCSL_SDResetDatLine(pReg);
  }

  int Error = 0;
  for (int Attempt = 1; Attempt <= Attempts; Attempt++) {
    pHost->pMrq = &C.Req;
    Build(C);
    if (SdWaitCommand(pHost->ID) != Accept) {
      if (pPollError != nullptr) {
        *pPollError = C.Cmd.Error;
      }
      pHost->pMrq = nullptr;
      return -1;
    }
    // Auto-CMD12's response, which the controller keeps in its last response word.
    const std::uint32_t StopStatus = (OpCode == 25) ? pReg->Response[3] : 0u;

    if (OpCode == 6 && (KestRTSL_SDGetBusStatus(pHost, pCard) & 1) == 0) {
      // DAT0 still low: wait a little longer for the end of the busy.
      std::int32_t Levels = KestRTSL_SDGetBusStatus(pHost, pCard);
      for (std::uint32_t Pauses = 1;; Pauses++) {
        RctTimerWait(kPauseTicks);
        if ((Levels & 1) != 0) {
          break;
        }
        Levels = KestRTSL_SDGetBusStatus(pHost, pCard);
        if (Pauses > C.Cmd.Timeout) {
          break;
        }
      }
    }

    KestRTSL_SDCmdDone(pHost);
    if (HasTransfer(OpCode)) {
      KestRTSL_SDDataDone(pHost, pCard, &C.Req);
    }
    Error = HostError(C);
    if (!HasTransfer(OpCode)) {
      Parse(C);
      pHost->pMrq = nullptr;
      return (Error < 0) ? Error : KestNonOS_SdStatusCode(pCard->Status);
    }
    if (Error != 0) {
      continue;
    }
    Parse(C);
    if (!RetryOnStatus(OpCode)) {
      pHost->pMrq = nullptr;
      return KestNonOS_SdStatusCode(pCard->Status);
    }
    if (OpCode == 18 && EndsAtLastSector(pCard, Arg, Blocks)) {
      // A run that read the device's last sector may see OUT_OF_RANGE from the stop.
      (void)SDUpdateStatus(pHost, pCard);
      pCard->Status &= ~kAddressOutOfRange;
    }
    if (OpCode == 25) {
      // A write's errors can show only in the stop's status: they are the write's.
      std::uint32_t Errors = StopStatus & kStatusErrorBits;
      if (EndsAtLastSector(pCard, Arg, Blocks)) {
        Errors &= ~kAddressOutOfRange;
      }
      pCard->Status |= Errors;
    }
    if ((OpCode == 24 || OpCode == 25) && (pCard->Status & kStatusErrorBits) == 0u) {
      // An error the card meets while programming shows only in the status after the busy.
      if (QueryStatus(pHost, pCard) == -1) {
        pHost->pMrq = nullptr;
        return -1;  // the write's outcome is unknown: not completed
      }
      if (OpCode == 25 && EndsAtLastSector(pCard, Arg, Blocks)) {
        pCard->Status &= ~kAddressOutOfRange;
      }
    }
    if ((pCard->Status & kStatusErrorBits) == 0u || Attempt == Attempts) {
      pHost->pMrq = nullptr;
      return KestNonOS_SdStatusCode(pCard->Status);
    }
  }
  // The last attempt completed with a host error.
  const int Query = SDUpdateStatus(pHost, pCard);
  pHost->pMrq = nullptr;
  return (Query != 0) ? -300 : Error;
}

constexpr int kStatusQueries = 3;

// The card's status (CMD13), asked again while the card gives no response, up to three queries
// in all: the query changes nothing on the card. A response that arrived damaged is not asked
// for again, since in sending it the card has cleared its clear-on-read bits (SWITCH_ERROR).
int QueryStatus(KEST_SD_HOST* pHost, KEST_SD_CARD* pCard) {
  int Rval = -1;
  for (int Query = 0; Query < kStatusQueries; Query++) {
    std::int32_t PollError = 0;
    Rval = Run(pHost, pCard, 13, 0, 0, nullptr, &PollError);
    if (Rval != -1 || PollError != -1) {
      break;
    }
  }
  return Rval;
}

}  // namespace

int SDUpdateStatus(KEST_SD_HOST* pHost, KEST_SD_CARD* pCard) { return Run(pHost, pCard, 13, 0, 0, nullptr); }

int KestNonOS_SdGoIdleState(KEST_SD_HOST* pHost, KEST_SD_CARD* pCard) { return Run(pHost, pCard, 0, 0, 0, nullptr); }

int KestNonOS_SdSendOpCondCmd1(KEST_SD_HOST* pHost, KEST_SD_CARD* pCard, std::uint32_t WV, std::uint32_t* pOcr) {
  return Run(pHost, pCard, 1, WV, 0, pOcr);
}

int KestNonOS_SdAllSendCid(KEST_SD_HOST* pHost, KEST_SD_CARD* pCard, KEST_SD_CID* pCid) {
  return Run(pHost, pCard, 2, 0, 0, pCid);
}

int KestNonOS_SdSendRelativeAddr(KEST_SD_HOST* pHost, KEST_SD_CARD* pCard, std::uint16_t* pRca) {
  return Run(pHost, pCard, 3, 0, 0, pRca);
}

int KestNonOS_SdSwitch(KEST_SD_HOST* pHost, KEST_SD_CARD* pCard, std::uint8_t Access, std::uint8_t Index,
                       std::uint8_t Value, std::uint8_t CmdSet) {
  const std::uint32_t Packed = (std::uint32_t{Access} << 24) | (std::uint32_t{Index} << 16) |
                               (std::uint32_t{Value} << 8) | CmdSet;
  return Run(pHost, pCard, 6, Packed, 0, nullptr);
}

int KestNonOS_SdSelectCard(KEST_SD_HOST* pHost, KEST_SD_CARD* pCard) { return Run(pHost, pCard, 7, 0, 0, nullptr); }

int KestNonOS_SdSendExtCsd(KEST_SD_HOST* pHost, KEST_SD_CARD* pCard, KEST_SD_EXT_CSD* pExtCsd) {
  return Run(pHost, pCard, 8, 0, 0, pExtCsd);
}

int KestNonOS_SdSendCsd(KEST_SD_HOST* pHost, KEST_SD_CARD* pCard, KEST_SD_CSD* pCsd) {
  return Run(pHost, pCard, 9, 0, 0, pCsd);
}

int KestNonOS_SdBusTestR(KEST_SD_HOST* pHost, KEST_SD_CARD* pCard, std::uint8_t* pBuf, std::int32_t BufLen) {
  return Run(pHost, pCard, 14, 0, BufLen, pBuf);
}

int KestNonOS_SdSetBlockLength(KEST_SD_HOST* pHost, KEST_SD_CARD* pCard, std::int32_t Blklen) {
  return Run(pHost, pCard, 16, static_cast<std::uint32_t>(Blklen), 0, nullptr);
}

int KestNonOS_SdReadSingleBlock(KEST_SD_HOST* pHost, KEST_SD_CARD* pCard, std::uint32_t Addr, std::uint8_t* pBuf) {
  return Run(pHost, pCard, 17, Addr, 1, pBuf);
}

int KestNonOS_SdReadMultipleBlock(KEST_SD_HOST* pHost, KEST_SD_CARD* pCard, std::uint32_t Addr,
                                  std::int32_t Blocks, std::uint8_t* pBuf) {
  return Run(pHost, pCard, 18, Addr, Blocks, pBuf);
}

int KestNonOS_SdBusTestW(KEST_SD_HOST* pHost, KEST_SD_CARD* pCard, const std::uint8_t* pBuf, std::int32_t BufLen) {
  return Run(pHost, pCard, 19, 0, BufLen, const_cast<std::uint8_t*>(pBuf));
}

int KestNonOS_SdWriteSingleBlock(KEST_SD_HOST* pHost, KEST_SD_CARD* pCard, std::uint32_t Addr, std::uint8_t* pBuf) {
  return Run(pHost, pCard, 24, Addr, 1, pBuf);
}

int KestNonOS_SdWriteMultipleBlock(KEST_SD_HOST* pHost, KEST_SD_CARD* pCard, std::uint32_t Addr,
                                   std::int32_t Blocks, std::uint8_t* pBuf) {
  return Run(pHost, pCard, 25, Addr, Blocks, pBuf);
}

// ---- Card initialisation ---------------------------------------------------------------------

namespace {

// Writes one EXT_CSD byte: the switch's own R1, then, after its busy, the status (CMD13) whose
// SWITCH_ERROR bit tells whether the card took the value. 0 with the status in the card record;
// -1 when a command did not complete; -200 to -218 from the card status.
int SwitchAndQuery(KEST_SD_HOST* pHost, KEST_SD_CARD* pCard, std::uint8_t Index, std::uint8_t Value) {
  const int Rval = KestNonOS_SdSwitch(pHost, pCard, kSwitchWriteByte, Index, Value, 0);
  return (Rval == 0) ? QueryStatus(pHost, pCard) : Rval;
}

bool SwitchRefused(const KEST_SD_CARD* pCard) { return (pCard->Status & kSwitchError) != 0u; }

// As SwitchAndQuery, and a refused value is a failure too (-1).
int WriteExtCsdByte(KEST_SD_HOST* pHost, KEST_SD_CARD* pCard, std::uint8_t Index, std::uint8_t Value) {
  const int Rval = SwitchAndQuery(pHost, pCard, Index, Value);
  return (Rval == 0 && SwitchRefused(pCard)) ? -1 : Rval;
}

void ApplyClock(KEST_SD_HOST* pHost, KEST_SD_CARD* pCard, std::int32_t Khz) {
  KEST_SD_IOS Ios;
  std::memset(&Ios, 0, sizeof(Ios));
  Ios.DesiredClock = static_cast<std::uint32_t>(Khz);
  Ios.Vdd = kSupplyCode;
  Ios.PowerMode = kPowerOn;
  KestRTSL_SDSetIos(pHost, &Ios, pCard);
}

// After a failed set-up: a slower clock for the next attempt.
void BackOff(KEST_SD_HOST* pHost, KEST_SD_CARD* pCard) {
  const std::uint16_t Post = KestRTSL_SDGetPostscaler(pHost->ID);
  const bool AtLimit = Post == 255u;
  std::uint32_t SourceHz = 0;
  if (!AtLimit) {
    KestRTSL_SDSetPostscaler(pHost->ID, static_cast<std::uint16_t>(Post + 1u));
    SourceHz = pHost->GetPll();
  }
  pCard->DesiredClock = KestNonOS_SdBackOffClock(pCard->DesiredClock, AtLimit, SourceHz);
}

// The reads of the self-check; their data are not looked at.
int SDSelfCheck(KEST_SD_HOST* pHost, KEST_SD_CARD* pCard) {
  int Rval = KestNonOS_SdReadSingleBlock(pHost, pCard, 0, g_SdChkBuf);
  for (int Read = 0; Read < 3 && Rval == 0; Read++) {
    Rval = KestNonOS_SdReadMultipleBlock(pHost, pCard, 0x4000, 2, g_SdChkBuf);
  }
  return Rval;
}

// From stand-by to transfer state at the chosen clock and the widest bus that passes its test.
// Target is the clock (kHz) a later attempt carries over; the first attempt chooses its own.
int NonOS_SDSetupMmc4Card(KEST_SD_HOST* pHost, KEST_SD_CARD* pCard, std::int32_t Target) {
  pCard->BusWidth = 1;
  int Rval = KestNonOS_SdSelectCard(pHost, pCard);
  if (Rval == 0) {
    Rval = KestNonOS_SdSetBlockLength(pHost, pCard, KEST_EMMC_SECTOR_SIZE);
  }
  if (Rval == 0) {
    Rval = KestNonOS_SdSendExtCsd(pHost, pCard, &pCard->ExtCsd);
  }
  if (Rval != 0) {
    return Rval;
  }
  const bool HighSpeed = (pCard->ExtCsd.Properties.CardType & kCardType52) != 0u;
  if (pCard->InitLoop == 0u) {
    Target = HighSpeed ? 52000 : 24000;
  }
  if (HighSpeed) {
    Rval = SwitchAndQuery(pHost, pCard, kExtCsdHsTiming, 1);
    if (Rval != 0) {
      return Rval;
    }
    // A card that refuses high-speed timing stays in legacy timing: it runs at the legacy clock.
    pCard->HighSpeed = SwitchRefused(pCard) ? 0 : 1;
  }
  // The card's clock from here on, also where the host applies it again after a controller
  // reset: it never exceeds what the card's timing allows.
  pCard->DesiredClock = (pCard->HighSpeed != 0) ? Target : KestNonOS_SdLegacyClock(Target);
  ApplyClock(pHost, pCard, pCard->DesiredClock);
  Rval = Mmc4DetermineBusWidth(pHost, pCard);
  if (Rval == 0) {
    Rval = SDSelfCheck(pHost, pCard);
  }
  if (Rval == 0 && (g_PartitionConfig & kPartitionAccess) != 0u) {
    // CMD0 returned access to the user area: select the area the boot configuration chose.
    Rval = WriteExtCsdByte(pHost, pCard, kExtCsdPartConfig, g_PartitionConfig);
  }
  if (Rval != 0) {
    return Rval;
  }
  if (pCard->MoviNand != 0u) {
    pCard->Capacity = std::uint64_t{pCard->ExtCsd.Properties.SecCnt} * KEST_EMMC_SECTOR_SIZE;
  }
  pCard->IsInit = 1;
  return 0;
}

// One attempt from CMD0. *pNext receives the clock (kHz) the next attempt starts from once this
// one got as far as choosing the card's clock; it is left alone before that.
int InitAttempt(KEST_SD_HOST* pHost, KEST_SD_CARD* pCard, std::uint32_t Fclock, std::uint32_t* pNext) {
  pCard->DesiredClock = KEST_SD_IDENT_CLOCK;
  int Rval = KestNonOS_SdGoIdleState(pHost, pCard);
  if (Rval != 0) {
    return Rval;
  }
  pCard->Ocr = kOcrRequest;
  std::uint32_t Ocr = 0;
  for (int Poll = 0;; Poll++) {
    if (Poll == 1000) {
      return -1;
    }
    Rval = KestNonOS_SdSendOpCondCmd1(pHost, pCard, kOcrRequest, &Ocr);
    if (Rval != 0) {
      return Rval;
    }
    RctTimerWait(kPauseTicks);
    if ((Ocr & kOcrReady) != 0u) {
      break;
    }
  }
  pCard->Ocr = Ocr;
  if ((Ocr & kOcrSectorMode) != 0u) {
    pCard->AddrMode = 1;
    pCard->MoviNand = 1;
  }
  Rval = KestNonOS_SdAllSendCid(pHost, pCard, &pCard->Cid);
  if (Rval != 0) {
    return Rval;
  }
  pCard->Rca = static_cast<std::uint16_t>(g_MmcRca);
  g_MmcRca++;
  Rval = KestNonOS_SdSendRelativeAddr(pHost, pCard, &pCard->Rca);
  if (Rval != 0) {
    return Rval;
  }
  pCard->IsMmc = 1;

  // Until the high-speed switch the card runs in legacy timing, at its clock limit at most.
  const std::int32_t Target = (Fclock != 0u) ? static_cast<std::int32_t>(Fclock) : 24000;
  *pNext = static_cast<std::uint32_t>(Target);
  pCard->DesiredClock = KestNonOS_SdLegacyClock(Target);
  ApplyClock(pHost, pCard, pCard->DesiredClock);
  Rval = KestNonOS_SdSendCsd(pHost, pCard, &pCard->Csd);
  if (Rval != 0) {
    return Rval;
  }
  const KEST_SD_CSD& Csd = pCard->Csd;
  if (pCard->Ccs != 0u) {
    pCard->Capacity = (std::uint64_t{Csd.CSize} + 1u) << 19;
    pCard->AddrMode = 1;
  } else {
    pCard->Capacity = ((std::uint64_t{Csd.CSize} + 1u) << (Csd.CSizeMult + 2u)) << Csd.ReadBLLen;
  }
  if (Csd.SpecVers <= 3u) {
    pCard->IsInit = 1;  // no EXT_CSD: the card stays in stand-by
    return 0;
  }
  Rval = NonOS_SDSetupMmc4Card(pHost, pCard, Target);
  if (Rval != 0) {
    BackOff(pHost, pCard);
    *pNext = static_cast<std::uint32_t>(pCard->DesiredClock);
  }
  return Rval;
}

}  // namespace

int Mmc4DetermineBusWidth(KEST_SD_HOST* pHost, KEST_SD_CARD* pCard) {
  if (pHost == nullptr) {
    Halt("Mmc4DetermineBusWidth", 379);
  }
  if (pCard == nullptr) {
    Halt("Mmc4DetermineBusWidth", 380);
  }
  std::int32_t Failed;  // the test's bit in MMC4BusTest
  if ((pCard->MMC4BusTest & 2) == 0) {
    pCard->BusWidth = 8;
    Failed = 2;
  } else if ((pCard->MMC4BusTest & 1) != 0) {
    pCard->BusWidth = 1;
    return 0;
  } else {
    pCard->BusWidth = 4;
    Failed = 1;
  }
  const bool Wide = pCard->BusWidth == 8;
  alignas(32) std::uint8_t BusPattern[KEST_EMMC_SECTOR_SIZE];
  std::memset(BusPattern, 0, sizeof(BusPattern));
  BusPattern[0] = 0x5A;
  BusPattern[1] = Wide ? 0x5A : 0x00;
  int Rval = KestNonOS_SdBusTestW(pHost, pCard, BusPattern, sizeof(BusPattern));
  if (Rval == 0) {
    std::memset(BusPattern, 0, sizeof(BusPattern));
    Rval = KestNonOS_SdBusTestR(pHost, pCard, BusPattern, sizeof(BusPattern));
  }
  if (Rval == 0 && (BusPattern[0] != 0xA5 || (Wide && BusPattern[1] != 0xA5))) {
    Rval = -1;
  }
  if (Rval != 0) {
    pCard->MMC4BusTest |= Failed;
    return Rval;
  }
  // The card takes the width only when the status after the switch shows no SWITCH_ERROR; a
  // width it refuses counts as failed, so that the next attempt tries the next narrower one.
  Rval = SwitchAndQuery(pHost, pCard, kExtCsdBusWidth, Wide ? 2 : 1);
  if (Rval == 0 && SwitchRefused(pCard)) {
    pCard->MMC4BusTest |= Failed;
    Rval = -1;
  }
  return Rval;
}

int KestNonOS_SdInitCard(KEST_SD_HOST* pHost, KEST_SD_CARD* pCard, int Repeat, std::uint32_t Fclock) {
  if (Repeat < 0) {
    Halt("KestNonOS_SdInitCard", 650);
  }
  if (pHost == nullptr) {
    Halt("KestNonOS_SdInitCard", 651);
  }
  if (pCard == nullptr) {
    Halt("KestNonOS_SdInitCard", 652);
  }
  KestRTSL_SDResume(pHost, pCard);
  pCard->Status = 0;
  pCard->HighSpeed = 0;
  pCard->InitLoop = 0;
  pCard->Rca = 0;
  pCard->BusWidth = 1;
  for (;;) {
    std::uint32_t Next = Fclock;
    const int Rval = InitAttempt(pHost, pCard, Fclock, &Next);
    if (Rval == 0) {
      return 0;
    }
    pHost->Rca = 0;  // the next command applies the card's clock again
    KestRTSL_SDAbort(pHost);
    if (Repeat == 0 || KestRTSL_SDCardINSlot(pHost, pCard) == 0) {
      return Rval;
    }
    if (Repeat < 0) {
      KestNonOS_UartPrintf("EMMC init fail!!(%d)\r\n", Rval);
      return Rval;
    }
    pCard->InitLoop++;
    Repeat = (Repeat == 1) ? -1 : Repeat - 1;
    // The identification clock is never carried into the next attempt.
    Fclock = Next;
  }
}

namespace {

void SDInit(int Id, std::uint32_t MaxFreq) {
  KEST_SD_HOST* const pHost = KestRTSL_SdGetHost(Id);
  std::memset(pHost, 0, sizeof(*pHost));
  pHost->pKest_SDReg = pKestSd_Reg[Id];
  pHost->FreqMin = 400000;
  pHost->FreqMax = 48000000;
  pHost->FreqMaxUhs = (MaxFreq < 100000000u) ? MaxFreq : 100000000u;
  pHost->FixCd = -1;
  pHost->SupportSdxc = 1;
  pHost->ID = Id;
  pHost->Card.Format[0] = -1;
  KestRTSL_SDResetAll(pHost);
  KEST_SD_IOS Ios;
  std::memset(&Ios, 0, sizeof(Ios));
  KestRTSL_SDSetIos(pHost, &Ios, &pHost->Card);
  KestCSL_SDDisableIrqStatus(pHost->pKest_SDReg);
  KestCSL_SDEnableIrq(pHost->pKest_SDReg);
  if (Id == 0) {
    pHost->SetPll = KestRTSL_PllSetSd48Clk;
    pHost->GetPll = KestRTSL_PllGetSd48Clk;
  } else {
    pHost->SetPll = KestRTSL_PllSetSdioClk;
    pHost->GetPll = KestRTSL_PllGetSdioClk;
  }
}

}  // namespace

int KestNonOS_SdInit(std::uint32_t HostNumber, std::uint32_t MaxFreq) {
  const std::uint32_t Hosts = (HostNumber < 2u) ? HostNumber : 2u;
  for (std::uint32_t Id = 0; Id < Hosts; Id++) {
    SDInit(static_cast<int>(Id), MaxFreq);
  }
  return 0;
}

void KestNonOS_BootDeviceInit(void) {
  KEST_SD_HOST* const pHost = KestRTSL_SdGetHost(0);
  std::memset(&pHost->Card, 0, sizeof(pHost->Card));
  KestNonOS_SdInit(1, 50000000);
  pHost->Card.Present = 1;
  (void)KestNonOS_SdInitCard(pHost, &pHost->Card, 10, 0);
  KestNonOS_EmmcCalFWPartInfo();
}

// ---- Boot-partition configuration ------------------------------------------------------------

int KestNonOS_SdSetExtCsd(KEST_SD_HOST* pHost, KEST_SD_CARD* pCard, std::uint8_t BootPartition,
                          std::uint8_t AccessPartition, std::uint8_t BusWidth) {
  const std::uint8_t Config = static_cast<std::uint8_t>(BootPartition | AccessPartition);
  int Rval = WriteExtCsdByte(pHost, pCard, kExtCsdPartConfig, Config);
  if (Rval == 0) {
    g_PartitionConfig = Config;
    Rval = WriteExtCsdByte(pHost, pCard, kExtCsdBootBus, BusWidth);
  }
  return Rval;
}

int KestNonOS_EmmcSetBootConfig(std::uint8_t BootPartition, std::uint8_t AccessPartition, std::uint8_t BusWidth) {
  KEST_SD_HOST* const pHost = KestRTSL_SdGetHost(0);
  const int Rval = KestNonOS_SdSetExtCsd(pHost, &pHost->Card, BootPartition, AccessPartition, BusWidth);
  RctTimerWait(kBootConfigTicks);
  KestCSL_SDClearIrqStatus(pHost->pKest_SDReg, 0xFFFF, 0xFFFF);
  return Rval;
}

// ---- Sector read and write -------------------------------------------------------------------

namespace {

// Sector bounce buffers, one per slot, each inside one DMA window and on whole cache lines.
alignas(1024) std::uint8_t g_Sd1Buf[1024] __attribute__((section(".bss.noinit")));
alignas(1024) std::uint8_t g_Sd2Buf[1024] __attribute__((section(".bss.noinit")));
alignas(1024) std::uint8_t g_SdioBuf[1024] __attribute__((section(".bss.noinit")));
std::uint8_t* const g_pSdAlignBuf[3] = {g_Sd1Buf, g_Sd2Buf, g_SdioBuf};

constexpr std::uint32_t kStepSectors = 1024;  // 512 KiB per sector operation of a byte transfer

// Which recovery line a failed try prints.
enum class Piece { Single, Straddling, Run };

struct SectorJob {
  bool Write;
  const char* pName;
  KEST_SD_HOST* pHost;
  KEST_SD_CARD* pCard;
  std::uint8_t* pBuf;  // the request's buffer, first sector and count (for the messages)
  std::uint32_t Sector;
  std::uint32_t Sectors;
  std::uint8_t* pBounce;
};

// One command for Blocks sectors (0: the single-block command) from sector Index of the job,
// through the bounce buffer when Bounce is set, with up to three tries and a re-initialisation
// before each further try. 0, or -1 after the failure message.
int TransferPiece(const SectorJob& J, std::uint32_t Index, std::int32_t Blocks, bool Bounce, Piece Kind) {
  KEST_SD_HOST* const h = J.pHost;
  KEST_SD_CARD* const c = J.pCard;
  std::uint8_t* const pUser = J.pBuf + std::size_t{KEST_EMMC_SECTOR_SIZE} * Index;
  std::uint8_t* const pDma = Bounce ? J.pBounce : pUser;
  if (Bounce && J.Write) {
    std::memcpy(J.pBounce, pUser, KEST_EMMC_SECTOR_SIZE);
  }
  for (int Try = 1;; Try++) {
    const std::uint32_t Sector = J.Sector + Index;
    const std::uint32_t Addr = (c->AddrMode != 0u) ? Sector : Sector * KEST_EMMC_SECTOR_SIZE;
    int Rval;
    if (Blocks == 0) {
      Rval = J.Write ? KestNonOS_SdWriteSingleBlock(h, c, Addr, pDma) : KestNonOS_SdReadSingleBlock(h, c, Addr, pDma);
    } else {
      Rval = J.Write ? KestNonOS_SdWriteMultipleBlock(h, c, Addr, Blocks, pDma)
                     : KestNonOS_SdReadMultipleBlock(h, c, Addr, Blocks, pDma);
    }
    if (Rval == 0) {
      if (Bounce && !J.Write) {
        std::memcpy(pUser, J.pBounce, KEST_EMMC_SECTOR_SIZE);
      }
      return 0;
    }
    if (Try == 3 || KestRTSL_SDCardINSlot(h, c) == 0 || KestNonOS_SdInitCard(h, c, 1, 0) != 0) {
      KestNonOS_UartPrintf("%s() failed (%d)", J.pName, Rval);
      return -1;
    }
    if (J.Write) {
      if (Kind == Piece::Single) {
        KestNonOS_UartPrintf("KestNonOS_SdWriteSector() recovery");
      } else {
        KestNonOS_UartPrintf("KestNonOS_SdWriteSector(..., 0x%x, %d, %d) recovery",
                             static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(J.pBuf)),
                             static_cast<int>(J.Sector), static_cast<int>(J.Sectors));
      }
    } else if (Kind == Piece::Single) {
      KestNonOS_UartPrintf("%s recovery %d %d", J.pName, 1912, Rval);
    } else if (Kind == Piece::Straddling) {
      KestNonOS_UartPrintf("%s() recovery %d rval = %d", J.pName, 1943, Rval);
    } else {
      KestNonOS_UartPrintf("%s recovery %d rval = %d", J.pName, 1977, Rval);
    }
  }
}

bool Straddles(const std::uint8_t* p) { return KestNonOS_SdRunSectors(reinterpret_cast<std::uintptr_t>(p), 1) == 0u; }

int SectorTransfer(bool Write, int Id, std::uint8_t* pBuf, std::uint32_t Sector, std::uint32_t Sectors) {
  SectorJob J;
  J.Write = Write;
  J.pName = Write ? "KestNonOS_SdWriteSector" : "KestNonOS_SdReadSector";
  J.pHost = KestRTSL_SdGetHost(0);
  J.pCard = &J.pHost->Card;
  J.pBuf = pBuf;
  J.Sector = Sector;
  J.Sectors = Sectors;
  if (J.pCard->Present == 0u) {
    KestNonOS_UartPrintf("%s() called when card is absent", J.pName);
    return -1;
  }
  if (Id < 0 || Id > 2) {
    return -1;
  }
  J.pBounce = g_pSdAlignBuf[Id];
  if (Sectors == 1u) {
    return TransferPiece(J, 0, 0, Straddles(pBuf), Piece::Single);
  }
  if (static_cast<std::int32_t>(Sectors) <= 0) {
    return (Sectors == 0u) ? 0 : -1;
  }
  for (std::uint32_t Index = 0; Index < Sectors;) {
    const std::uint8_t* const p = pBuf + std::size_t{KEST_EMMC_SECTOR_SIZE} * Index;
    const std::uint32_t Run = KestNonOS_SdRunSectors(reinterpret_cast<std::uintptr_t>(p), Sectors - Index);
    const int Rval = (Run == 0u) ? TransferPiece(J, Index, 0, true, Piece::Straddling)
                                 : TransferPiece(J, Index, static_cast<std::int32_t>(Run), false, Piece::Run);
    if (Rval != 0) {
      return -1;
    }
    Index += (Run == 0u) ? 1u : Run;
  }
  return 0;
}

int SectorLoop(bool Write, int Sector, int Sectors, std::uint8_t* pBuf) {
  while (Sectors > static_cast<int>(kStepSectors)) {
    const int Rval = SectorTransfer(Write, 0, pBuf, static_cast<std::uint32_t>(Sector), kStepSectors);
    if (Rval < 0) {
      return Rval;
    }
    Sector += static_cast<int>(kStepSectors);
    Sectors -= static_cast<int>(kStepSectors);
    pBuf += kStepSectors * KEST_EMMC_SECTOR_SIZE;
  }
  return SectorTransfer(Write, 0, pBuf, static_cast<std::uint32_t>(Sector), static_cast<std::uint32_t>(Sectors));
}

int ByteTransfer(bool Write, int Sector, std::uint8_t* pBuf, int Len) {
  if (Len < 0) {
    return -1;
  }
  const int Sectors = Len / static_cast<int>(KEST_EMMC_SECTOR_SIZE);
  const std::size_t Remain = static_cast<std::size_t>(Len) % KEST_EMMC_SECTOR_SIZE;
  int Rval = -1;
  if (Sectors > 0) {
    Rval = SectorLoop(Write, Sector, Sectors, pBuf);
    if (Rval < 0) {
      return Rval;
    }
  }
  if (Remain != 0u) {
    std::uint8_t* const pTail = pBuf + std::size_t{KEST_EMMC_SECTOR_SIZE} * static_cast<std::size_t>(Sectors);
    alignas(32) std::uint8_t Partial[KEST_EMMC_SECTOR_SIZE];
    if (Write) {
      std::memset(Partial, 0, sizeof(Partial));
      std::memcpy(Partial, pTail, Remain);
    }
    Rval = SectorLoop(Write, Sector + Sectors, 1, Partial);
    if (!Write && Rval == 0) {
      std::memcpy(pTail, Partial, Remain);
    }
  }
  return Rval;
}

}  // namespace

int KestNonOS_SdReadSector(int Id, std::uint8_t* pBuf, std::uint32_t Sector, std::uint32_t Sectors) {
  return SectorTransfer(false, Id, pBuf, Sector, Sectors);
}

int KestNonOS_SdWriteSector(int Id, std::uint8_t* pBuf, std::uint32_t Sector, std::uint32_t Sectors) {
  return SectorTransfer(true, Id, pBuf, Sector, Sectors);
}

int EmmcWriteSectorLoop(int Sector, int Sectors, std::uint8_t* image) { return SectorLoop(true, Sector, Sectors, image); }

int EmmcReadSectorLoop(int Sector, int Sectors, std::uint8_t* target) { return SectorLoop(false, Sector, Sectors, target); }

int EmmcWriteSector(int sector, std::uint8_t* image, int len) { return ByteTransfer(true, sector, image, len); }

int EmmcReadSector(int sector, std::uint8_t* target, int len) { return ByteTransfer(false, sector, target, len); }

#endif  // !KEST_HOST_BUILD
