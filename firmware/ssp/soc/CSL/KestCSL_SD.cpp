// Register layer of the SD host controllers.
#include "KestCSL_SD.h"

#include <cstdint>

// Drives the two SD host controllers through memory-mapped registers. No software state is kept,
// so each operation works on the block it is given and the caller decides the order. Writing the
// command register starts a command, so argument, block set-up, DMA address and transfer mode must
// be in place before that. Inhibit waits are bounded and can return -1, while the clock and reset
// waits spin until the hardware answers. The full reset saves a few settings, then rebuilds them
// with the smaller operations here.
KEST_SD_REG_s* const pKestSd_Reg[2] = {
    reinterpret_cast<KEST_SD_REG_s*>(0xE0002000u),
    reinterpret_cast<KEST_SD_REG_s*>(0xE000C000u),
};

namespace {

// Reads of the present state made before a line wait looks at its caller's bound.
constexpr std::int32_t kLineWaitFirstReads = 1000;

// Sets the bits of Mask in Reg one at a time, highest first, each by its own read-modify-write.
void SetEnablesHighToLow(volatile std::uint16_t& Reg, std::uint16_t Mask) {
  // For 0x00CF this makes six writes, for bits 7, 6, 3, 2, 1 and 0. Bits outside Mask are written
  // back as read, so enables set earlier survive.
  for (int Bit = 15; Bit >= 0; Bit--) {
    const std::uint16_t One = static_cast<std::uint16_t>(1u << Bit);
    if ((Mask & One) != 0u) {
      Reg = static_cast<std::uint16_t>(Reg | One);
    }
  }
}

// Normal status enables: CardRemoval, CardInsertion, DmaInterrupt, BlockGapEvent, XfrDone,
// CmdDone. Error status enables: AutoCmd12Err down to CmdTimeoutErr.
constexpr std::uint16_t kNormalIrqEnables = 0x00CF;
constexpr std::uint16_t kErrorIrqEnables = 0x01FF;

// The bound counts register reads, not time: a TimeOut of 500 allows up to 1500 reads, and zero or
// a negative value leaves just the first 1000.
int WaitInhibitClear(KEST_SD_REG_s* pSdReg, std::uint32_t InhibitMask, std::int32_t TimeOut) {
  for (std::int32_t i = 0; i < kLineWaitFirstReads; i++) {
    if ((pSdReg->State.Data & InhibitMask) == 0u) {
      return 0;
    }
  }
  for (std::int32_t i = 0; i < TimeOut; i++) {
    if ((pSdReg->State.Data & InhibitMask) == 0u) {
      return 0;
    }
  }
  return -1;
}

// Has no bound, so InternalClkEn must already be set or the stable bit may never come up.
void WaitClockStable(KEST_SD_REG_s* pSdReg) {
  while (pSdReg->ClkCtrl.Bits.InternalClkStable == 0u) {
  }
}

}  // namespace

void KestCSL_SDXferMultiBlkEN(KEST_SD_REG_s* pSdReg, std::uint8_t Enable) {
  const std::uint16_t Bit = (Enable != 0u) ? 1u : 0u;
  pSdReg->XfrMode.Bits.BlockCntEnable = Bit;
  pSdReg->XfrMode.Bits.MultiBlockSel = Bit;
  pSdReg->XfrMode.Bits.ACmd12Enable = Bit;
}

// The two width bits are never left set together; both clear means a 1-bit bus.
void KestCSL_SDSetHostBusWidth(KEST_SD_REG_s* pSdReg, std::uint32_t Width) {
  if (Width == 8u) {
    pSdReg->Host.Bits.BitMode8 = 1;
    pSdReg->Host.Bits.BitMode4 = 0;
  } else {
    pSdReg->Host.Bits.BitMode8 = 0;
    pSdReg->Host.Bits.BitMode4 = (Width == 4u) ? 1u : 0u;
  }
}

void KestCSL_SDSetDmaAddr(KEST_SD_REG_s* pSdReg, std::uint8_t* pBuf) {
  pSdReg->DmaAddr = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(pBuf));
}

// Only 12 bits of BlkSize are kept, so the largest size that fits is 4095.
void KestCSL_SDSetBlkSZReg(KEST_SD_REG_s* pSdReg, std::uint32_t BlkSize, std::uint16_t BlkCnt) {
  pSdReg->BlockSz.Bits.XfrBlockSize = static_cast<std::uint16_t>(BlkSize & 0xFFFu);
  pSdReg->BlockSz.Bits.DmaBufSize = 7;  // 512 KiB boundary
  pSdReg->BlockCnt.Data = BlkCnt;
}

void KestCSL_SDSendCmd(KEST_SD_REG_s* pSdReg, std::int32_t Arg, std::int16_t Cmd) {
  pSdReg->Argument = static_cast<std::uint32_t>(Arg);
  pSdReg->Cmd.Data = static_cast<std::uint16_t>(Cmd);
}

int KestCSL_SDWaitCmdLine(KEST_SD_REG_s* pSdReg, std::int32_t TimeOut) {
  KEST_SD_STATE_REG_u Inhibit{};
  Inhibit.Bits.CmdInhibitCmd = 1;
  return WaitInhibitClear(pSdReg, Inhibit.Data, TimeOut);
}

// Setting the field in a zeroed union yields the mask, here 0x2, so the bit position is defined
// only in the register layout.
int KestCSL_SDWaitDatLine(KEST_SD_REG_s* pSdReg, std::int32_t TimeOut) {
  KEST_SD_STATE_REG_u Inhibit{};
  Inhibit.Bits.CmdInhibitDat = 1;
  return WaitInhibitClear(pSdReg, Inhibit.Data, TimeOut);
}

// The card clock goes out only from a stable internal clock.
void KestCSL_SDClkON(KEST_SD_REG_s* pSdReg) {
  pSdReg->ClkCtrl.Bits.InternalClkEn = 1;
  WaitClockStable(pSdReg);
  pSdReg->ClkCtrl.Bits.SDClkEnable = 1;
}

void KestCSL_SDSetClk(KEST_SD_REG_s* pSdReg, std::uint16_t Clk, std::uint32_t Enable) {
  // The card clock stops before the divider changes; the controller keeps a running clock's
  // frequency until it is stopped.
  if (pSdReg->ClkCtrl.Bits.SDClkEnable != 0u) {
    pSdReg->ClkCtrl.Bits.SDClkEnable = 0;
  }
  // Built from zero rather than from the register, so with Enable zero the write also turns the
  // internal clock off. Clk keeps 8 bits.
  KEST_SD_CLK_CTRL_REG_u Value{};
  Value.Bits.SDClkFreqSel = static_cast<std::uint16_t>(Clk & 0xFFu);
  if (Enable != 0u) {
    Value.Bits.InternalClkEn = 1;
  }
  pSdReg->ClkCtrl.Data = Value.Data;
  if (Enable != 0u) {
    // Divider and internal clock first; the card clock once the internal clock is stable.
    WaitClockStable(pSdReg);
    Value.Bits.SDClkEnable = 1;
    // With Clk = 2 the first write was 0x0201 and this one is 0x0205, the same divider with the
    // card clock added.
    pSdReg->ClkCtrl.Data = Value.Data;
  }
}

void KestCSL_SDResetCmdLine(KEST_SD_REG_s* pSdReg) {
  pSdReg->Reset.Bits.SoftwareResetCmd = 1;
  // The controller clears the bit itself when the reset is finished, so reading it back as zero
  // marks completion.
  while (pSdReg->Reset.Bits.SoftwareResetCmd != 0u) {
  }
}

void KestCSL_SDResetDatLine(KEST_SD_REG_s* pSdReg) {
  pSdReg->Reset.Bits.SoftwareResetDat = 1;
  while (pSdReg->Reset.Bits.SoftwareResetDat != 0u) {
  }
}

void KestCSL_SDEnableIrq(KEST_SD_REG_s* pSdReg) {
  // Status enables go on before the matching signal enables. CardInterrupt is not in the mask and
  // keeps its state; KestCSL_SDEnableSdioIrq controls it.
  SetEnablesHighToLow(pSdReg->NorIntStaEn.Data, kNormalIrqEnables);
  SetEnablesHighToLow(pSdReg->NorIntSigEn.Data, kNormalIrqEnables);
  SetEnablesHighToLow(pSdReg->ErrIntStaEn.Data, kErrorIrqEnables);
  SetEnablesHighToLow(pSdReg->ErrIntSigEn.Data, kErrorIrqEnables);
}

void KestCSL_SDClearIrqStatus(KEST_SD_REG_s* pSdReg, std::uint16_t Nis, std::uint16_t Eis) {
  pSdReg->NorIntSta.Data = Nis;
  pSdReg->ErrIntSta.Data = Eis;
}

void KestCSL_SDResetAll(KEST_SD_REG_s* pSdReg) {
  // These settings are read first because the reset below wipes the registers that hold them.
  const std::uint32_t CardIntSta = pSdReg->NorIntStaEn.Bits.CardInterrupt;
  const std::uint32_t CardIntSig = pSdReg->NorIntSigEn.Bits.CardInterrupt;
  const std::uint32_t Latency = KestCSL_SDGetRdLatencyCtrl(pSdReg);
  const std::uint8_t HiSpeed = pSdReg->Host.Bits.HiSpeedEnable;
  const std::uint32_t Ddr = pSdReg->Acmd12Status.Bits.DdrMode;

  pSdReg->Reset.Bits.SoftwareResetAll = 1;
  while (pSdReg->Reset.Bits.SoftwareResetAll != 0u) {
  }

  // Only the low four bits of the saved word count here, since the setter rebuilds the lower half
  // from them.
  KestCSL_SDSetRdLatencyCtrl(pSdReg, Latency);
  pSdReg->Host.Bits.HiSpeedEnable = HiSpeed;
  pSdReg->Acmd12Status.Bits.DdrMode = Ddr;
  // Old status is acknowledged before the enables return, so a stale event cannot raise an
  // interrupt.
  KestCSL_SDClearIrqStatus(pSdReg, 0xFFFF, 0xFFFF);
  // 0xE gives 2^(13 + 14) = 2^27 time-out clock periods.
  pSdReg->Tmo.Bits.DataTimeoutCounter = 0xE;
  KestCSL_SDEnableIrq(pSdReg);
  // The card interrupt comes back only if both its status and signal enables were on before the
  // reset.
  KestCSL_SDEnableSdioIrq(pSdReg, (CardIntSta != 0u && CardIntSig != 0u) ? 1u : 0u);
}

void KestCSL_SDDisableIrqStatus(KEST_SD_REG_s* pSdReg) {
  pSdReg->NorIntSta.Data = 0;
  pSdReg->ErrIntSta.Data = 0;
  pSdReg->NorIntStaEn.Data = 0;
  pSdReg->ErrIntStaEn.Data = 0;
  pSdReg->NorIntSigEn.Data = 0;
  pSdReg->ErrIntSigEn.Data = 0;
}

// Resp needs room for four words. With R3 = 0x00112233 and R2 = 0x44556677, Resp[0] is 0x11223344:
// the top byte of R3 drops out, and the low byte of Resp[3] is zero.
void KestCSL_SDGetResponse(KEST_SD_REG_s* pSdReg, std::uint32_t* Resp) {
  const std::uint32_t R0 = pSdReg->Response[0];
  const std::uint32_t R1 = pSdReg->Response[1];
  const std::uint32_t R2 = pSdReg->Response[2];
  const std::uint32_t R3 = pSdReg->Response[3];
  Resp[0] = (R3 << 8) | (R2 >> 24);
  Resp[1] = (R2 << 8) | (R1 >> 24);
  Resp[2] = (R1 << 8) | (R0 >> 24);
  Resp[3] = R0 << 8;
}

std::uint32_t KestCSL_SDGetRdLatencyCtrl(KEST_SD_REG_s* pSdReg) { return pSdReg->RdLatencyCtrl.Data; }

void KestCSL_SDSetRdLatencyCtrl(KEST_SD_REG_s* pSdReg, std::uint32_t DelayCycle) {
  const std::uint32_t Ncr = DelayCycle & 0xFu;
  const std::uint32_t High = pSdReg->RdLatencyCtrl.Data & 0xFFFF0000u;
  pSdReg->RdLatencyCtrl.Data = High;
  // Multiplying by 0x1111 copies the nibble into all four lower nibbles, so 3 gives 0x3333. The
  // upper half is preserved, and the lower half passes through zero first.
  pSdReg->RdLatencyCtrl.Data = High + Ncr * 0x1111u;
}

void KestCSL_SDEnableSdioIrq(KEST_SD_REG_s* pSdReg, std::uint32_t Enable) {
  const std::uint16_t Bit = (Enable != 0u) ? 1u : 0u;
  pSdReg->NorIntStaEn.Bits.CardInterrupt = Bit;
  pSdReg->NorIntSigEn.Bits.CardInterrupt = Bit;
}
