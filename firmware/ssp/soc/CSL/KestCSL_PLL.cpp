// PLL register access: snapshot, power-down, mode bit and the programming sequence. Each PLL
// register is reached only through its address in PllCtrlRegsAddrTable.
#include "KestCSL_PLL.h"

namespace {

// Charge-pump and loop-filter settings only change while CtrlAbility holds this value.
constexpr std::uint32_t kCtrlAbilityUnlock = 0x0010u;

// Passes of the counted delays: between reset and write-enable edges, and after programming
// while the PLL settles (no lock status is read).
constexpr std::uint32_t kShortDelay = 4095u;
constexpr std::uint32_t kSettleDelay = 40000u;

// Write-enable pulses that commit the control word once the VCO is released.
constexpr int kCommitPulses = 8;

volatile std::uint32_t& Reg(std::uint32_t Addr) { return *reinterpret_cast<volatile std::uint32_t*>(Addr); }

std::uint32_t Addr(std::uint8_t PllIdx, unsigned Column) { return PllCtrlRegsAddrTable[PllIdx][Column]; }

// Counts a volatile counter from Count down to 0: Count + 1 passes.
void Delay(std::uint32_t Count) {
  volatile std::uint32_t counter = Count;
  for (;;) {
    const std::uint32_t pass = counter;
    counter = pass - 1;
    if (pass == 0) {
      break;
    }
  }
}

constexpr std::uint32_t kCtrlWriteEnable = 1u << 0;
constexpr std::uint32_t kCtrlForcePllReset = 1u << 4;
constexpr std::uint32_t kCtrlPowerDown = 1u << 5;
constexpr std::uint32_t kCtrlFractionalMode = 1u << 3;
constexpr std::uint32_t kScalerWriteEnable = 1u << 0;

// One pulse of a bit: the word written with the bit clear, set, and clear again, with the
// short delay between the edges when Pause is set.
void Pulse(std::uint32_t RegAddr, std::uint32_t& Word, std::uint32_t Bit, bool Pause) {
  Word &= ~Bit;
  Reg(RegAddr) = Word;
  if (Pause) {
    Delay(kShortDelay);
  }
  Word |= Bit;
  Reg(RegAddr) = Word;
  if (Pause) {
    Delay(kShortDelay);
  }
  Word &= ~Bit;
  Reg(RegAddr) = Word;
}

// Read-modify-write of one Ctrl bit, without a write-enable pulse.
void SetCtrlBit(std::uint8_t PllIdx, std::uint32_t Bit, bool Set) {
  volatile std::uint32_t& ctrl = Reg(Addr(PllIdx, KEST_PLL_REG_CTRL));
  ctrl = Set ? (ctrl | Bit) : (ctrl & ~Bit);
}

}  // namespace

int KestCSL_PllGetRegsVal(std::uint8_t PllIdx, KEST_PLL_REGS_VAL_s* pRegsVal) {
  pRegsVal->Ctrl.Data = Reg(Addr(PllIdx, KEST_PLL_REG_CTRL));
  pRegsVal->Ctrl2.Data = Reg(Addr(PllIdx, KEST_PLL_REG_CTRL2));
  pRegsVal->Ctrl3.Data = Reg(Addr(PllIdx, KEST_PLL_REG_CTRL3));
  const std::uint32_t fraction = Addr(PllIdx, KEST_PLL_REG_FRACTION);
  pRegsVal->Fraction = fraction != 0 ? static_cast<std::int32_t>(Reg(fraction)) : 0;
  const std::uint32_t prescaler = Addr(PllIdx, KEST_PLL_REG_PRESCALER);
  pRegsVal->Prescaler.Data = prescaler != 0 ? Reg(prescaler) : 0;
  pRegsVal->Prescaler.Bits.WriteEnable = 0;
  const std::uint32_t postscaler = Addr(PllIdx, KEST_PLL_REG_POSTSCALER);
  pRegsVal->Postscaler.Data = postscaler != 0 ? Reg(postscaler) : 0;
  pRegsVal->Postscaler.Bits.WriteEnable = 0;
  return 0;
}

int KestCSL_PllSetRegsVal(std::uint8_t PllIdx, const KEST_PLL_REGS_VAL_s* pCurRegsVal,
                          KEST_PLL_REGS_VAL_s* pNewRegsVal) {
  const std::uint32_t ctrl = Addr(PllIdx, KEST_PLL_REG_CTRL);
  const std::uint32_t ctrl2 = Addr(PllIdx, KEST_PLL_REG_CTRL2);
  const std::uint32_t ctrl3 = Addr(PllIdx, KEST_PLL_REG_CTRL3);
  const std::uint32_t fraction = Addr(PllIdx, KEST_PLL_REG_FRACTION);
  const std::uint32_t prescaler = Addr(PllIdx, KEST_PLL_REG_PRESCALER);
  const std::uint32_t postscaler = Addr(PllIdx, KEST_PLL_REG_POSTSCALER);
  const bool wasPoweredDown = pCurRegsVal->Ctrl.Bits.PowerDown != 0;
  KEST_PLL_REGS_VAL_s& n = *pNewRegsVal;

  // Clamp the VCO and bypass the divider while the new values go in.
  n.Ctrl3.Bits.VcoClamp = 1;
  n.Ctrl3.Bits.BypassJDiv = 1;
  Reg(ctrl3) = n.Ctrl3.Data;
  n.Ctrl2.Bits.CtrlAbility = kCtrlAbilityUnlock;
  Reg(ctrl2) = n.Ctrl2.Data;

  // A PLL coming out of power-down gets a full reset pulse first.
  if (wasPoweredDown) {
    n.Ctrl.Data &= ~kCtrlPowerDown;
    Pulse(ctrl, n.Ctrl.Data, kCtrlForcePllReset, true);
  }

  if (fraction != 0) {
    Reg(fraction) = static_cast<std::uint32_t>(n.Fraction);
    // Nothing left for the fraction to do: run in integer mode from the next Ctrl write.
    if (n.Ctrl.Bits.FractionalMode != 0 && n.Fraction == 0) {
      n.Ctrl.Bits.FractionalMode = 0;
    }
  }
  if (prescaler != 0) {
    Pulse(prescaler, n.Prescaler.Data, kScalerWriteEnable, true);
  }
  if (postscaler != 0) {
    Pulse(postscaler, n.Postscaler.Data, kScalerWriteEnable, true);
  }
  Pulse(ctrl, n.Ctrl.Data, kCtrlWriteEnable, wasPoweredDown);

  n.Ctrl3.Bits.BypassJDiv = 0;
  Reg(ctrl3) = n.Ctrl3.Data;
  n.Ctrl2.Bits.CtrlAbility = 0;
  Reg(ctrl2) = n.Ctrl2.Data;

  // The Cortex PLL clocks this code: it is never pulsed through reset.
  if (PllIdx != KEST_PLL_CORTEX) {
    Pulse(ctrl, n.Ctrl.Data, kCtrlForcePllReset, false);
  }

  n.Ctrl3.Bits.VcoClamp = 0;
  Reg(ctrl3) = n.Ctrl3.Data;
  for (int i = 0; i < kCommitPulses; ++i) {
    Pulse(ctrl, n.Ctrl.Data, kCtrlWriteEnable, false);
  }
  Reg(ctrl2) = n.Ctrl2.Data;
  Reg(ctrl3) = n.Ctrl3.Data;

  if (PllIdx != KEST_PLL_HDMI) {
    Delay(kSettleDelay);
  }
  return 0;
}

int KestCSL_PllPowerDown(std::uint8_t PllIdx) {
  SetCtrlBit(PllIdx, kCtrlPowerDown, true);
  return 0;
}

void KestCSL_PllSetFractionalMode(std::uint8_t PllIdx, bool Enable) { SetCtrlBit(PllIdx, kCtrlFractionalMode, Enable); }
