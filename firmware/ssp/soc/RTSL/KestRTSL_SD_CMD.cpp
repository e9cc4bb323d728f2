// Command layer: fills the host's request in flight for one eMMC command and starts it, and
// decodes a completed command's response.
#include "KestRTSL_SD_CMD.h"

#include <cstdint>

namespace {

// Response kinds.
constexpr std::uint32_t kNone = 0u;
// Each kind indexes the host driver's kRespFlags table and so picks the command-register flags:
// kind 1 gives 0x1A, kind 2 gives 0x1B. An index above 9 halts the driver.
constexpr std::uint32_t kR1 = 1u;
constexpr std::uint32_t kR1b = 2u;
// Must stay equal to the host driver's kRespR2: for this kind KestRTSL_SDCmdDone keeps all four
// response words, for the others just the 32-bit payload.
constexpr std::uint32_t kR2 = 3u;
constexpr std::uint32_t kR3 = 4u;
constexpr std::uint32_t kR6 = 8u;

// Data record flags.
constexpr std::uint32_t kFlagWrite = 2u;
constexpr std::uint32_t kFlagBus4 = 8u;
constexpr std::uint32_t kFlagBus8 = 16u;
constexpr std::uint32_t kFlagHighSpeed = 32u;

constexpr std::uint32_t kBlock = 512u;

// Does not return on null: it ends in the endless loop of KestRTSL_SDHalt, so the code after it
// may dereference the pointer.
void Require(const void* p) {
  if (p == nullptr) {
    KestRTSL_SDHalt();
  }
}

// The request in flight's command record, filled with index, argument and response kind.
KEST_SD_COMMAND* FillCmd(KEST_SD_HOST* pHost, std::uint32_t OpCode, std::uint32_t Arg, std::uint32_t Expect) {
  // The caller must have attached a request to the host. A refused start clears pMrq, so it has to
  // be attached again before the next builder runs. Error and Resp are left as they were; a stale
  // non-zero Error would make KestRTSL_SDCmdDone skip the response table.
  KEST_SD_COMMAND* const pCmd = pHost->pMrq->pCmd;
  pCmd->Arg = Arg;
  pCmd->OpCode = OpCode;
  pCmd->Expect = Expect;
  return pCmd;
}

// The cast comes before the shift because a 16-bit value would otherwise be promoted to signed
// int, and an Rca of 0x8000 or more would overflow it. Rca 1 gives 0x00010000.
std::uint32_t RcaArg(const KEST_SD_CARD* pCard) { return static_cast<std::uint32_t>(pCard->Rca) << 16; }

// A data command: command record, data record and, for the multi-block commands, the CMD12
// stop record (which the controller's Auto-CMD12 makes unnecessary to send); then the start.
void StartData(KEST_SD_HOST* pHost, KEST_SD_CARD* pCard, std::uint32_t OpCode, std::uint32_t Arg,
               const std::uint8_t* pBuf, std::uint32_t BlkSize, std::uint32_t Blocks, bool Write, bool Multi) {
  KEST_SD_REQUEST* const pMrq = pHost->pMrq;
  FillCmd(pHost, OpCode, Arg, kR1);
  if (Multi) {
    KEST_SD_COMMAND* const pStop = pMrq->pStop;
    pStop->Expect = kR1;
    pStop->Retries = 1;
    pStop->OpCode = 12;
    pStop->Arg = 0;
  } else {
    // Detaches the stop record from the request, so pStop must point to a record again before the
    // next multi-block command, which writes through it.
    pMrq->pStop = nullptr;
  }
  KEST_SD_DATA* const pData = pMrq->pData;
  // The data record has one pointer for both directions. Dropping const is sound because a write
  // start only cleans the cache over the buffer and lets the controller read it.
  pData->pBuf = const_cast<std::uint8_t*>(pBuf);
  pData->TimeoutNS = pCard->TaacNS;
  pData->TimeoutClks = pCard->TaacClks;
  pData->Blocks = Blocks;
  pData->BlkSize = BlkSize;
  // KestRTSL_SDDataDone tests the write bit: when set, it skips the cache invalidation and the
  // bounce copy. The word is rebuilt for each command, so a read never inherits the bit. A
  // high-speed write on 8 lines gives 2 + 16 + 32 = 50.
  std::uint32_t Flags = Write ? kFlagWrite : 0u;
  if (pCard->BusWidth == 4) {
    Flags |= kFlagBus4;
  } else if (pCard->BusWidth == 8) {
    Flags |= kFlagBus8;
  }
  if (pCard->HighSpeed != 0) {
    Flags |= kFlagHighSpeed;
  }
  pData->Flags = Flags;
  // Neither start returns a result. A refusal shows in the command's or data record's Error and in
  // the host's cleared pMrq.
  if (Write) {
    KestRTSL_SDWriteData(pHost, pCard, pMrq);
  } else {
    KestRTSL_SDReadData(pHost, pCard, pMrq);
  }
}

// The 32-bit payload of a 48-bit response: bits 39-8.
std::uint32_t Payload(const KEST_SD_HOST* pHost) { return UNSTUFF_BITS(pHost->pMrq->pCmd->Resp, 8, 32); }

// The R1 card status, shared by the status parsers.
void SDR1CmdDone(KEST_SD_HOST* pHost, KEST_SD_CARD* pCard) { pCard->Status = Payload(pHost); }

}  // namespace

// Reads Size bits (1 to 32) from bit Start of the response seen as one 128-bit number, with
// pResp[0] holding bits 127-96. Start + Size must not exceed 128. The words are stored shifted
// left by 8, so bit numbers match the card registers' own and the lowest useful one is 8.
std::uint32_t UNSTUFF_BITS(const std::uint32_t* pResp, std::int32_t Start, std::int32_t Size) {
  const std::int32_t Index = 3 - Start / 32;
  const std::int32_t Shift = Start % 32;
  // Shifting a 32-bit value by 32 is undefined, so the full width has its own mask.
  const std::uint32_t Mask = (Size == 32) ? 0xFFFFFFFFu : ((1u << Size) - 1u);
  std::uint32_t Result = pResp[Index] >> Shift;
  // The field runs into the next higher word. Start 8, Size 32 joins pResp[3] >> 8 with pResp[2]
  // << 24. Shift is at least 1 here, so the left shift stays below 32.
  if (Size + Shift > 32) {
    Result |= pResp[Index - 1] << (32 - Shift);
  }
  return Result & Mask;
}

// ---- Builders -----------------------------------------------------------------------------------

void KestRTSL_SDGoIdleState(KEST_SD_HOST* pHost, KEST_SD_CARD* pCard) {
  Require(pHost);
  Require(pCard);
  FillCmd(pHost, 0, 0, kNone);
  KestRTSL_SDSendCmd(pHost, pCard, pHost->pMrq);
}

// pOcr is only checked here. The value is extracted after completion by
// KestRTSL_SDSendOpCondCmd1Done.
void KestRTSL_SDSendOpCondCmd1(KEST_SD_HOST* pHost, KEST_SD_CARD* pCard, std::uint32_t WV, std::uint32_t* pOcr) {
  Require(pHost);
  Require(pCard);
  Require(pOcr);
  FillCmd(pHost, 1, WV, kR3);
  KestRTSL_SDSendCmd(pHost, pCard, pHost->pMrq);
}

void KestRTSL_SDAllSendCid(KEST_SD_HOST* pHost, KEST_SD_CARD* pCard, KEST_SD_CID* pCid) {
  Require(pHost);
  Require(pCard);
  Require(pCid);
  FillCmd(pHost, 2, 0, kR2)->Retries = 1;
  KestRTSL_SDSendCmd(pHost, pCard, pHost->pMrq);
}

// A non-zero *Rca is the address proposed to the card, and the matching Done call keeps it. With
// zero, Done takes the address from the response, so both calls need the same variable.
void KestRTSL_SDSendRelativeAddr(KEST_SD_HOST* pHost, KEST_SD_CARD* pCard, std::uint16_t* Rca) {
  Require(pHost);
  Require(pCard);
  Require(Rca);
  FillCmd(pHost, 3, static_cast<std::uint32_t>(*Rca) << 16, kR6);
  KestRTSL_SDSendCmd(pHost, pCard, pHost->pMrq);
}

void KestRTSL_SDSwitch(KEST_SD_HOST* pHost, KEST_SD_CARD* pCard, std::uint8_t Access, std::uint8_t Index,
                       std::uint8_t Value, std::uint8_t CmdSet) {
  Require(pHost);
  Require(pCard);
  // Access lands in bits 25-24, Index in 23-16, Value in 15-8 and CmdSet in 2-0. Access 3, Index
  // 183, Value 2, CmdSet 0 gives 0x03B70200.
  const std::uint32_t Arg = ((Access & 3u) << 24) | (static_cast<std::uint32_t>(Index) << 16) |
                            (static_cast<std::uint32_t>(Value) << 8) | (CmdSet & 7u);
  FillCmd(pHost, 6, Arg, kR1b);
  KestRTSL_SDSendCmd(pHost, pCard, pHost->pMrq);
}

void KestRTSL_SDSelectCard(KEST_SD_HOST* pHost, KEST_SD_CARD* pCard) {
  Require(pHost);
  FillCmd(pHost, 7, (pCard != nullptr) ? RcaArg(pCard) : 0u, kR1b);
  KestRTSL_SDSendCmd(pHost, pCard, pHost->pMrq);
}

// The block is transferred straight into the structure, which works because its layout is exactly
// 512 bytes. It must stay allocated, and its contents are not usable, until KestRTSL_SDDataDone
// has run.
void KestRTSL_SDSendExtCsd(KEST_SD_HOST* pHost, KEST_SD_CARD* pCard, KEST_SD_EXT_CSD* pExtCsd) {
  Require(pHost);
  Require(pCard);
  Require(pExtCsd);
  StartData(pHost, pCard, 8, 0, reinterpret_cast<const std::uint8_t*>(pExtCsd), kBlock, 1, false, false);
}

void KestRTSL_SDSendCsd(KEST_SD_HOST* pHost, KEST_SD_CARD* pCard, KEST_SD_CSD* pCsd) {
  Require(pHost);
  Require(pCard);
  Require(pCsd);
  FillCmd(pHost, 9, RcaArg(pCard), kR2);
  KestRTSL_SDSendCmd(pHost, pCard, pHost->pMrq);
}

void KestRTSL_SDSendStatus(KEST_SD_HOST* pHost, KEST_SD_CARD* pCard, std::uint32_t* Status) {
  Require(pHost);
  Require(pCard);
  Require(Status);
  FillCmd(pHost, 13, RcaArg(pCard), kR1);
  KestRTSL_SDSendCmd(pHost, pCard, pHost->pMrq);
}

// BufLen becomes the size of a single block and must be positive. The host driver recognises
// commands 14 and 19 and gives them a shorter data timeout.
void KestRTSL_SDBusTestR(KEST_SD_HOST* pHost, KEST_SD_CARD* pCard, std::uint8_t* pBuf, std::int32_t BufLen) {
  Require(pHost);
  Require(pCard);
  Require(pBuf);
  StartData(pHost, pCard, 14, 0, pBuf, static_cast<std::uint32_t>(BufLen), 1, false, false);
}

void KestRTSL_SDSetBlockLength(KEST_SD_HOST* pHost, KEST_SD_CARD* pCard, std::int32_t Blklen) {
  Require(pHost);
  Require(pCard);
  FillCmd(pHost, 16, static_cast<std::uint32_t>(Blklen), kR1);
  KestRTSL_SDSendCmd(pHost, pCard, pHost->pMrq);
}

// Addr goes into the argument unchanged, so the caller supplies it in the unit the card's AddrMode
// calls for.
void KestRTSL_SDReadSingleBlock(KEST_SD_HOST* pHost, KEST_SD_CARD* pCard, std::uint32_t Addr, std::uint8_t* pBuf) {
  Require(pHost);
  Require(pCard);
  StartData(pHost, pCard, 17, Addr, pBuf, kBlock, 1, false, false);
}

// The driver programs a 16-bit block count, so Blocks must lie between 1 and 65535. A buffer that
// crosses a 512 KiB window must also fit the bounce buffer, or the driver halts.
void KestRTSL_SDReadMultipleBlock(KEST_SD_HOST* pHost, KEST_SD_CARD* pCard, std::uint32_t Addr, std::int32_t Blocks,
                                  std::uint8_t* pBuf) {
  Require(pHost);
  Require(pCard);
  Require(pBuf);
  StartData(pHost, pCard, 18, Addr, pBuf, kBlock, static_cast<std::uint32_t>(Blocks), false, true);
}

void KestRTSL_SDBusTestW(KEST_SD_HOST* pHost, KEST_SD_CARD* pCard, const std::uint8_t* pBuf, std::int32_t BufLen) {
  Require(pHost);
  Require(pCard);
  Require(pBuf);
  StartData(pHost, pCard, 19, 0, pBuf, static_cast<std::uint32_t>(BufLen), 1, true, false);
}

void KestRTSL_SDWriteBlock(KEST_SD_HOST* pHost, KEST_SD_CARD* pCard, std::uint32_t Addr, const std::uint8_t* pBuf) {
  Require(pHost);
  Require(pCard);
  Require(pBuf);
  StartData(pHost, pCard, 24, Addr, pBuf, kBlock, 1, true, false);
}

// Writes have no bounce path, so the caller must keep the buffer within one 512 KiB window. From
// address 0x7FC00, KestRTSL_SDDmaWindowRoom gives 1024 bytes, room for two blocks.
void KestRTSL_SDWriteMultipleBlock(KEST_SD_HOST* pHost, KEST_SD_CARD* pCard, std::uint32_t Addr, std::int32_t Blocks,
                                   const std::uint8_t* pBuf) {
  Require(pHost);
  Require(pCard);
  Require(pBuf);
  StartData(pHost, pCard, 25, Addr, pBuf, kBlock, static_cast<std::uint32_t>(Blocks), true, true);
}

// ---- Parsers ------------------------------------------------------------------------------------

void KestRTSL_SDSendOpCondCmd1Done(const std::uint32_t* pResp, std::uint32_t* pOcr) {
  *pOcr = UNSTUFF_BITS(pResp, 8, 32);
}

// Reads the response through the host's pMrq, which must still be the request of this command.
// IsMmc must already be set, as it selects where revision, serial number and date lie.
void KestRTSL_SDAllSendCidDone(KEST_SD_HOST* pHost, KEST_SD_CARD* pCard, KEST_SD_CID* pCid) {
  const std::uint32_t* const pResp = pHost->pMrq->pCmd->Resp;
  const bool Mmc = pCard->IsMmc == 1u;
  pCid->Mid = static_cast<std::uint8_t>(UNSTUFF_BITS(pResp, 120, 8));
  pCid->Oid = static_cast<std::uint16_t>(UNSTUFF_BITS(pResp, 104, 8));
  for (int i = 0; i < 5; i++) {
    // The first character sits highest: i = 0 reads bits 103-96, i = 4 reads bits 71-64.
    pCid->Pnm[i] = static_cast<char>(UNSTUFF_BITS(pResp, 96 - 8 * i, 8));
  }
  pCid->Prv = static_cast<std::uint8_t>(UNSTUFF_BITS(pResp, Mmc ? 48 : 56, 8));
  pCid->Psn = UNSTUFF_BITS(pResp, Mmc ? 16 : 24, 32);
  pCid->MDateYear = static_cast<std::uint8_t>(UNSTUFF_BITS(pResp, Mmc ? 8 : 12, 8));
  pCid->MDateMth = static_cast<std::uint8_t>(UNSTUFF_BITS(pResp, 8, 4));
}

void KestRTSL_SDSendRelativeAddrDone(KEST_SD_HOST* pHost, KEST_SD_CARD* pCard, std::uint16_t* Rca) {
  (void)pCard;
  if (*Rca == 0u) {
    *Rca = static_cast<std::uint16_t>(UNSTUFF_BITS(pHost->pMrq->pCmd->Resp, 24, 16));
  }
}

void KestRTSL_SDSendCsdDone(KEST_SD_HOST* pHost, KEST_SD_CARD* pCard, KEST_SD_CSD* pCsd) {
  const std::uint32_t* const pResp = pHost->pMrq->pCmd->Resp;
  // Narrows to 8 bits, so it suits fields up to that width; CCC and CSize call UNSTUFF_BITS
  // directly.
  const auto Field = [pResp](std::int32_t Start, std::int32_t Size) {
    return static_cast<std::uint8_t>(UNSTUFF_BITS(pResp, Start, Size));
  };
  pCsd->CsdStructure = Field(126, 2);
  pCsd->SpecVers = Field(122, 4);
  pCsd->TAAC = Field(112, 8);
  pCsd->NSAC = Field(104, 8);
  pCsd->TranSpeed = Field(96, 8);
  pCsd->CCC = static_cast<std::uint16_t>(UNSTUFF_BITS(pResp, 84, 12));
  pCsd->ReadBLLen = Field(80, 4);
  pCsd->ReadBLPartial = Field(79, 1);
  pCsd->WriteBlkMisalign = Field(78, 1);
  pCsd->ReadBlkMisalign = Field(77, 1);
  pCsd->DsrImp = Field(76, 1);
  // Ccs must be settled before this call. In the high-capacity layout the current limits and
  // CSizeMult are not written and keep their earlier contents.
  if (pCard->Ccs != 0u) {
    pCsd->CSize = UNSTUFF_BITS(pResp, 48, 22);
  } else {
    // Crosses a word boundary: bit 62 is bit 30 of pResp[2], so two bits come from there and the
    // upper ten from pResp[1].
    pCsd->CSize = UNSTUFF_BITS(pResp, 62, 12);
    pCsd->VddReadCurrMin = Field(59, 3);
    pCsd->VddReadCurrMax = Field(56, 3);
    pCsd->VddWriteCurrMin = Field(53, 3);
    pCsd->VddWriteCurrMax = Field(50, 3);
    pCsd->CSizeMult = Field(47, 3);
  }
  if (pCard->IsSdmem != 0u || pCard->IsMmc != 0u) {
    pCsd->Erase.SDMem.EraseBlkEN = Field(46, 1);
    pCsd->Erase.SDMem.SectorSize = Field(39, 7);
  }
  pCsd->WpGrpSize = Field(32, 7);
  pCsd->WpGrpEnable = Field(31, 1);
  pCsd->R2WFactor = Field(26, 3);
  pCsd->WriteBLLen = Field(22, 4);
  pCsd->WriteBLPartial = Field(21, 1);
  pCsd->FileFormatGrp = Field(15, 1);
  pCsd->Copy = Field(14, 1);
  pCsd->PermWriteProtect = Field(13, 1);
  pCsd->TmpWriteProtect = Field(12, 1);
  pCsd->FileFormat = Field(10, 2);
}

void KestRTSL_SDSendStatusDone(KEST_SD_HOST* pHost, KEST_SD_CARD* pCard, std::uint32_t* Status) {
  SDR1CmdDone(pHost, pCard);
  *Status = pCard->Status;
}

// Updates the card's Status alone. The ExtCsd copy, BusWidth and HighSpeed still hold their old
// values after a successful switch.
void KestRTSL_SDSwitchDone(KEST_SD_HOST* pHost, KEST_SD_CARD* pCard, std::uint8_t Access, std::uint8_t Index,
                           std::uint8_t Value, std::uint8_t CmdSet) {
  (void)Access;
  (void)Index;
  (void)Value;
  (void)CmdSet;
  SDR1CmdDone(pHost, pCard);
}

void KestRTSL_SDSelectCardDone(KEST_SD_HOST* pHost, KEST_SD_CARD* pCard) { SDR1CmdDone(pHost, pCard); }

void KestRTSL_SDSendExtCsdDone(KEST_SD_HOST* pHost, KEST_SD_CARD* pCard, KEST_SD_EXT_CSD* pExtCsd) {
  (void)pExtCsd;  // the bytes arrived by DMA
  SDR1CmdDone(pHost, pCard);
}

// Does not compare the test pattern; the caller examines pBuf once the data phase is complete.
void KestRTSL_SDBusTestRDone(KEST_SD_HOST* pHost, KEST_SD_CARD* pCard, std::uint8_t* pBuf, std::int32_t BufLen) {
  (void)pBuf;
  (void)BufLen;
  SDR1CmdDone(pHost, pCard);
}

void KestRTSL_SDSetBlockLengthDone(KEST_SD_HOST* pHost, KEST_SD_CARD* pCard, std::int32_t Blklen) {
  (void)Blklen;
  SDR1CmdDone(pHost, pCard);
}

void KestRTSL_SDReadSingleBlockDone(KEST_SD_HOST* pHost, KEST_SD_CARD* pCard, std::uint32_t Addr, std::uint8_t* pBuf) {
  (void)Addr;
  (void)pBuf;
  SDR1CmdDone(pHost, pCard);
}

// Status comes from the read command's own response; the stop record is not consulted.
void KestRTSL_SDReadMultipleBlockDone(KEST_SD_HOST* pHost, KEST_SD_CARD* pCard, std::uint32_t Addr, std::int32_t Blocks,
                                      std::uint8_t* pBuf) {
  (void)Addr;
  (void)Blocks;
  (void)pBuf;
  SDR1CmdDone(pHost, pCard);
}

void KestRTSL_SDBusTestWDone(KEST_SD_HOST* pHost, KEST_SD_CARD* pCard, const std::uint8_t* pBuf, std::int32_t BufLen) {
  (void)pBuf;
  (void)BufLen;
  SDR1CmdDone(pHost, pCard);
}

// The card answers before it receives the block, so this Status cannot report a programming
// failure. A later KestRTSL_SDSendStatus is needed for that.
void KestRTSL_SDWriteBlockDone(KEST_SD_HOST* pHost, KEST_SD_CARD* pCard, std::uint32_t Addr, const std::uint8_t* pBuf) {
  (void)Addr;
  (void)pBuf;
  SDR1CmdDone(pHost, pCard);
}
