// SD host driver: starts commands and single-address DMA transfers, completes them, and keeps
// each host's clock and bus power. Nothing here waits for a command: the card layer's
// completion poll watches the controller and then calls the two Done operations.
#include "KestRTSL_SD.h"

#include <cstdint>
#include <cstring>

#include "KestCSL_RCT.h"
#include "KestCSL_SD.h"
#include "KestEMMC_Def.h"
#include "KestRTSL_Cache.h"
#include "KestRTSL_FIO.h"
#include "KestRTSL_MMU.h"

// The two host records, private to this driver: reached through KestRTSL_SdGetHost.
KEST_SD_QEB SdHostQeb[2];

// The partition layout, computed once at the end of the boot device's initialisation.
KEST_EMMC_FW_PART_s KestEMMC_FwPartInfo;
KEST_EMMC_MEDIA_PART_s KestEMMC_MediaPartInfo;

// Board hooks; a board that lacks one leaves it undefined and the call is skipped.
void KestUserSD_VoltageCtrl(std::uint32_t Level) __attribute__((weak));
void KestUserSD_PowerCtrl(std::uint32_t Enable) __attribute__((weak));
void KestUserSDIO_PowerCtrl(std::uint32_t Enable) __attribute__((weak));

namespace {

constexpr std::int32_t kLineWait = 1000;             // 2000 present-state reads in all
constexpr std::uint32_t kDividedSourceHz = 30000000u;  // source of the divided (slow) clocks
constexpr std::uint16_t kSwitchVdd = 23u;
constexpr std::uint8_t kBusModeSwitch = 1u;
constexpr std::uint8_t kPowerOn = 2u;
constexpr std::uint8_t kVoltage30V = 6u;  // BusVoltagSel after power-off
constexpr std::uint16_t kDataPresent = 0x20u;
constexpr std::uint8_t kBusTestTimeout = 7u;  // DataTimeoutCounter for CMD14 and CMD19
constexpr std::uint8_t kDataTimeout = 14u;    // for every other data command

// Command-register flags of each response kind (Expect 0 to 9).
constexpr std::uint8_t kRespFlags[10] = {0x00, 0x1A, 0x1B, 0x09, 0x02, 0x02, 0x1A, 0x1B, 0x1A, 0x1A};
constexpr std::uint32_t kRespR2 = 3u;

// SD card data command indexes the starts tell apart.
constexpr std::uint32_t kCmdBusTestR = 14u;
constexpr std::uint32_t kCmdReadMulti = 18u;
constexpr std::uint32_t kCmdBusTestW = 19u;
constexpr std::uint32_t kCmdWriteMulti = 25u;
constexpr std::uint32_t kCmdIoRwExtended = 53u;
constexpr std::uint32_t kWriteFlag = 2u;  // KEST_SD_DATA Flags bit 1
constexpr std::uint32_t kModeDdr = 4u;

std::uint32_t AddrOf(const void* p) { return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(p)); }

std::uint16_t SDSetCmdReg(const KEST_SD_COMMAND* pCmd) {
  if (pCmd->Expect > 9u) {
    KestRTSL_SDHalt();
  }
  return static_cast<std::uint16_t>(((pCmd->OpCode << 8) & 0xFFFFu) | kRespFlags[pCmd->Expect]);
}

// The highest bus voltage the controller offers, 0 when it names none.
std::uint8_t OfferedVoltage(KEST_SD_REG_s* pSdReg) {
  const KEST_SD_CAPABILITY_REG_u Cap{{pSdReg->Capability.Data[0], 0u}};
  if (Cap.Bits.Voltage33V != 0u) {
    return 7u;
  }
  if (Cap.Bits.Voltage30V != 0u) {
    return 6u;
  }
  return (Cap.Bits.Voltage18V != 0u) ? 5u : 0u;
}

void SDGpioPwr(std::int32_t Id, std::uint32_t Enable) {
  if (Id == 0) {
    if (KestUserSD_PowerCtrl != nullptr) {
      KestUserSD_PowerCtrl(Enable);
    }
  } else if (Id == 1) {
    if (KestUserSDIO_PowerCtrl != nullptr) {
      KestUserSDIO_PowerCtrl(Enable);
    }
  }
}

void SDSetPwrMode(KEST_SD_HOST* pHost, const KEST_SD_IOS* pIos) {
  KEST_SD_REG_s* const pSdReg = pHost->pKest_SDReg;
  const std::uint32_t Level = (pIos->Vdd <= 5u && pHost->SupportSdxc != 0u) ? 1u : 0u;
  if (pHost->ID == 0 && KestUserSD_VoltageCtrl != nullptr) {
    KestUserSD_VoltageCtrl(Level);
  }
  if (pIos->PowerMode != 0u && pHost->Ios.PowerMode == 0u) {
    SDGpioPwr(pHost->ID, 1);
    // A reset leaves no bus voltage selected; power goes on at a voltage the controller offers.
    const std::uint8_t Voltage = OfferedVoltage(pSdReg);
    if (Voltage != 0u) {
      pSdReg->Power.Bits.BusVoltagSel = Voltage;
    }
    pSdReg->Power.Bits.BusPower = 1;
  } else if (pIos->PowerMode == 0u && pHost->Ios.PowerMode != 0u) {
    SDGpioPwr(pHost->ID, 0);
    pSdReg->Power.Bits.BusPower = 0;
    pSdReg->Power.Bits.BusVoltagSel = kVoltage30V;
  }
}

// Re-applies the card's clock unless the host already runs it.
void SDClkSwitch(KEST_SD_HOST* pHost, KEST_SD_CARD* pCard) {
  if (pCard->Rca != 0u && pCard->Rca == pHost->Rca) {
    return;
  }
  KEST_SD_IOS Ios{};
  Ios.DesiredClock = static_cast<std::uint32_t>(pCard->DesiredClock);
  Ios.Vdd = (pHost->Ios.Vdd != 0u) ? pHost->Ios.Vdd : kSwitchVdd;
  Ios.BusMode = kBusModeSwitch;
  Ios.PowerMode = kPowerOn;
  KestRTSL_SDSetIos(pHost, &Ios, pCard);
}

// The first steps of every start: clock switch, busy, SD clock gated until the command goes.
void BeginStart(KEST_SD_HOST* pHost, KEST_SD_CARD* pCard) {
  SDClkSwitch(pHost, pCard);
  pCard->IsBusy = 1;
  pHost->pKest_SDReg->ClkCtrl.Bits.SDClkEnable = 0;
}

// A start that cannot run: its reason in Error, and no request left in flight, so the
// completion poll does not wait for a command that was never sent.
void Refuse(KEST_SD_HOST* pHost, std::int32_t* pError, std::int32_t Code) {
  *pError = Code;
  pHost->pMrq = nullptr;
}

void SDStartData(KEST_SD_HOST* pHost, KEST_SD_CARD* pCard, KEST_SD_REQUEST* pMrq, bool Write) {
  if (pCard == nullptr || pMrq == nullptr || pMrq->pCmd == nullptr) {
    KestRTSL_SDHalt();
  }
  KEST_SD_COMMAND* const pCmd = pMrq->pCmd;
  KEST_SD_DATA* const pData = pMrq->pData;
  const bool NoBuffer = pData == nullptr || pData->pBuf == nullptr;
  if (Write && NoBuffer) {
    KestRTSL_SDHalt();
  }
  if (KestRTSL_SDCardINSlot(pHost, pCard) == 0) {
    Refuse(pHost, &pCmd->Error, -13);
    return;
  }
  if (pCard->Suspend != 0u) {
    Refuse(pHost, &pCmd->Error, -5);
    return;
  }
  if (NoBuffer) {
    KestRTSL_SDHalt();
  }

  KEST_SD_REG_s* const pSdReg = pHost->pKest_SDReg;
  BeginStart(pHost, pCard);

  const std::uint32_t Op = pCmd->OpCode;
  const bool BusTest = Op == kCmdBusTestR || Op == kCmdBusTestW;
  std::uint16_t Count = 0;
  if (Op == kCmdReadMulti || Op == kCmdWriteMulti || Op == kCmdIoRwExtended) {
    Count = static_cast<std::uint16_t>(pData->Blocks);
  } else if (BusTest) {
    Count = 1;
  }
  const std::uint8_t Timeout = BusTest ? kBusTestTimeout : kDataTimeout;
  const std::uint16_t CmdReg = SDSetCmdReg(pCmd);

  KestCSL_SDClkON(pSdReg);
  if (KestCSL_SDWaitDatLine(pSdReg, kLineWait) < 0) {
    Refuse(pHost, &pData->Error, -11);
    return;
  }

  const std::uint32_t Length = pData->BlkSize * pData->Blocks;
  pData->BytesXfered = Length;
  std::uint8_t* pDma = pData->pBuf;
  if (Write) {
    pData->Misalign = 0;
    KestRTSL_CacheCleanDataCacheRange(AddrOf(pDma), Length);
  } else if (KestRTSL_SDInOneDmaWindow(AddrOf(pDma), Length)) {
    KestRTSL_CacheFlushDataCacheRange(AddrOf(pDma), Length);
    pData->Misalign = 0;
  } else {
    if (Length > KEST_FIO_BUF_SIZE) {
      KestRTSL_SDHalt();
    }
    pDma = KestRTSL_FioGetBuf();
    KestRTSL_CacheFlushDataCacheRange(AddrOf(pDma), Length);
    pData->pAlignBuf = pDma;
    pData->Misalign = 1;
  }

  if (pCard->Mode == kModeDdr) {
    pSdReg->Acmd12Status.Bits.DdrMode = 1;
  }

  if (Op == kCmdIoRwExtended) {
    KestCSL_SDXferMultiBlkEN(pSdReg, Count > 1u ? 1u : 0u);
    if (Count > 1u) {
      pSdReg->XfrMode.Bits.ACmd12Enable = 0;
    }
  } else if (Count == 0u) {
    KestCSL_SDXferMultiBlkEN(pSdReg, 0);
  } else if (!BusTest) {
    KestCSL_SDXferMultiBlkEN(pSdReg, 1);  // block count, multi-block and Auto-CMD12
  }

  pSdReg->XfrMode.Bits.DataXfrDirSel = Write ? 0u : 1u;
  pSdReg->XfrMode.Bits.DmaEnable = 1;
  KestCSL_SDSetHostBusWidth(pSdReg, static_cast<std::uint32_t>(pCard->BusWidth));
  pSdReg->Host.Bits.DmaSelect = 0;  // single-address DMA
  pSdReg->Tmo.Bits.DataTimeoutCounter = Timeout;
  const std::uint32_t Phys = KestRTSL_MmuVirtToPhys(AddrOf(pDma));
  KestCSL_SDSetDmaAddr(pSdReg, reinterpret_cast<std::uint8_t*>(static_cast<std::uintptr_t>(Phys)));
  KestCSL_SDSetBlkSZReg(pSdReg, pData->BlkSize, Count);
  KestCSL_SDSendCmd(pSdReg, static_cast<std::int32_t>(pCmd->Arg), static_cast<std::int16_t>(CmdReg | kDataPresent));
}

void GateSdClock(KEST_SD_HOST* pHost) {
  if (pHost->Card.IsSdio == 0u) {
    pHost->pKest_SDReg->ClkCtrl.Bits.SDClkEnable = 0;
  }
}

volatile KEST_POST_SCALER_REG_u& PostScaler(int Id) {
  return (Id == 0) ? pKestRCT_Reg->CgSd48 : pKestRCT_Reg->CgSdio;
}

}  // namespace

KEST_SD_HOST* KestRTSL_SdGetHost(int Id) { return &SdHostQeb[(Id == 1) ? 1 : 0].host; }

void KestRTSL_SDSendCmd(KEST_SD_HOST* pHost, KEST_SD_CARD* pCard, KEST_SD_REQUEST* pMrq) {
  if (pCard == nullptr || pMrq == nullptr || pMrq->pCmd == nullptr) {
    KestRTSL_SDHalt();
  }
  KEST_SD_COMMAND* const pCmd = pMrq->pCmd;
  if (pCard->Suspend != 0u) {
    Refuse(pHost, &pCmd->Error, -5);
    return;
  }
  KEST_SD_REG_s* const pSdReg = pHost->pKest_SDReg;
  BeginStart(pHost, pCard);
  const std::uint16_t CmdReg = SDSetCmdReg(pCmd);
  KestCSL_SDClkON(pSdReg);
  if (KestCSL_SDWaitCmdLine(pSdReg, kLineWait) < 0) {
    Refuse(pHost, &pCmd->Error, -12);
    return;
  }
  std::memset(pCmd->Resp, 0, sizeof(pCmd->Resp));
  KestCSL_SDSendCmd(pSdReg, static_cast<std::int32_t>(pCmd->Arg), static_cast<std::int16_t>(CmdReg));
}

void KestRTSL_SDReadData(KEST_SD_HOST* pHost, KEST_SD_CARD* pCard, KEST_SD_REQUEST* pMrq) {
  SDStartData(pHost, pCard, pMrq, false);
}

void KestRTSL_SDWriteData(KEST_SD_HOST* pHost, KEST_SD_CARD* pCard, KEST_SD_REQUEST* pMrq) {
  SDStartData(pHost, pCard, pMrq, true);
}

void KestRTSL_SDCmdDone(KEST_SD_HOST* pHost) {
  KEST_SD_CARD* const pCard = &pHost->Card;
  const KEST_SD_REQUEST* const pMrq = pHost->pMrq;
  if (pMrq != nullptr && pMrq->pCmd->Error == 0) {
    const KEST_SD_COMMAND* const pCmd = pMrq->pCmd;
    for (CmdResp_s& Entry : pCard->CmdResp) {
      if (Entry.OpCode != pCmd->OpCode) {
        continue;
      }
      if (pCmd->Expect == kRespR2) {
        std::memcpy(Entry.Resp, pCmd->Resp, sizeof(Entry.Resp));
      } else {
        Entry.Resp[0] = (pCmd->Resp[2] << 24) | (pCmd->Resp[3] >> 8);
      }
      break;
    }
  }
  pCard->IsBusy = 0;
  GateSdClock(pHost);
}

void KestRTSL_SDDataDone(KEST_SD_HOST* pHost, KEST_SD_CARD* pCard, KEST_SD_REQUEST* pMrq) {
  (void)pCard;
  (void)pMrq;  // the request in flight is the host's
  GateSdClock(pHost);
  if (pHost->pMrq == nullptr || pHost->pMrq->pData == nullptr) {
    return;
  }
  KEST_SD_DATA* const pData = pHost->pMrq->pData;
  const std::uint32_t Length = pData->BlkSize * pData->Blocks;
  if ((pData->Flags & kWriteFlag) != 0u) {
    return;
  }
  if (pData->Misalign == 0u) {
    KestRTSL_CacheInvalidateDataCacheRange(AddrOf(pData->pBuf), Length);
  } else {
    KestRTSL_CacheInvalidateDataCacheRange(AddrOf(pData->pAlignBuf), Length);
    std::memcpy(pData->pBuf, pData->pAlignBuf, Length);
  }
}

void KestRTSL_SDSetIos(KEST_SD_HOST* pHost, KEST_SD_IOS* pIos, KEST_SD_CARD* pCard) {
  if (pIos == nullptr) {
    KestRTSL_SDHalt();
  }
  KEST_SD_REG_s* const pSdReg = pHost->pKest_SDReg;
  // The SD clock stops before anything below it changes: the source (SetPll moves the
  // controller's base clock) as well as the divider. KestCSL_SDSetClk starts it again once the
  // internal clock is stable.
  pSdReg->ClkCtrl.Bits.SDClkEnable = 0;
  if (pIos->DesiredClock != 0u) {
    std::uint32_t Freq = pIos->DesiredClock * 1000u;
    const std::uint32_t Ceiling = (pCard->Vdd == 5u) ? pHost->FreqMaxUhs : pHost->FreqMax;
    if (Freq > Ceiling) {
      pCard->DesiredClock = static_cast<std::int32_t>(Ceiling / 1000u);
      pHost->SetPll(Ceiling);
      Freq = Ceiling;
    }
    std::uint32_t Step = 0;
    if (Freq > pHost->FreqMin) {
      pHost->SetPll(Freq);
      pIos->ActualClock = pHost->GetPll();
    } else {
      pHost->SetPll(kDividedSourceHz);
      Step = KestRTSL_SDClkStep(pHost->GetPll(), Freq);
      pIos->ActualClock = pHost->GetPll();
      if (Step != 0u) {
        pIos->ActualClock /= 2u * Step;
      }
    }
    KestCSL_SDSetClk(pSdReg, static_cast<std::uint16_t>(Step), 1);
  }
  SDSetPwrMode(pHost, pIos);
  pHost->Ios = *pIos;
  pHost->Rca = pCard->Rca;
}

void KestRTSL_SDAbort(KEST_SD_HOST* pHost) {
  KEST_SD_REG_s* const pSdReg = pHost->pKest_SDReg;
  KestCSL_SDResetCmdLine(pSdReg);
  KestCSL_SDResetDatLine(pSdReg);
  KestCSL_SDClearIrqStatus(pSdReg, 0xFFFF, 0xFFFF);
}

void KestRTSL_SDResetAll(KEST_SD_HOST* pHost) {
  KestCSL_SDResetAll(pHost->pKest_SDReg);
  pHost->Ios.PowerMode = 0;
  pHost->Rca = 0;
}

int KestRTSL_SDResume(KEST_SD_HOST* pHost, KEST_SD_CARD* pCard) {
  KestRTSL_SDResetAll(pHost);
  KestRTSL_SDSetEnableDDR(pHost, 0);
  KestRTSL_SDSetHiSpdEnable(pHost, 0);
  KEST_SD_IOS Ios = pHost->Ios;
  Ios.PowerMode = kPowerOn;
  KestRTSL_SDSetIos(pHost, &Ios, pCard);
  return 0;
}

void KestRTSL_SDSetEnableDDR(KEST_SD_HOST* pHost, std::uint32_t Enable) {
  pHost->pKest_SDReg->Acmd12Status.Bits.DdrMode = (Enable != 0u) ? 1u : 0u;
}

void KestRTSL_SDSetHiSpdEnable(KEST_SD_HOST* pHost, std::uint32_t Enable) {
  pHost->pKest_SDReg->Host.Bits.HiSpeedEnable = (Enable != 0u) ? 1u : 0u;
}

int KestRTSL_SDCardINSlot(KEST_SD_HOST* pHost, KEST_SD_CARD* pCard) {
  if (pCard->PseudoEject != 0u) {
    return 0;
  }
  if (pHost->FixCd == -1) {
    return static_cast<int>(pHost->pKest_SDReg->State.Bits.CDPinLv);
  }
  return pHost->FixCd;
}

int KestRTSL_SDGetBusStatus(KEST_SD_HOST* pHost, KEST_SD_CARD* pCard) {
  (void)pCard;
  return static_cast<int>(pHost->pKest_SDReg->State.Bits.DatLineLvLo4);
}

std::uint16_t KestRTSL_SDGetPostscaler(int Id) { return static_cast<std::uint16_t>(PostScaler(Id).Data & 0xFFFFu); }

void KestRTSL_SDSetPostscaler(int Id, std::uint16_t Value) {
  volatile KEST_POST_SCALER_REG_u& Reg = PostScaler(Id);
  Reg.Data = (Reg.Data & 0xFFFF0000u) | Value;
}
