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

// One write-enable pulse on a scaler: low, high, low, with the short delay between edges.
void PulseScaler(std::uint32_t RegAddr, KEST_JDIV_SCALER_REG_u& Value) {
  Value.Bits.WriteEnable = 0;
  Reg(RegAddr) = Value.Data;
  Delay(kShortDelay);
  Value.Bits.WriteEnable = 1;
  Reg(RegAddr) = Value.Data;
  Delay(kShortDelay);
  Value.Bits.WriteEnable = 0;
  Reg(RegAddr) = Value.Data;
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
    n.Ctrl.Bits.PowerDown = 0;
    n.Ctrl.Bits.ForcePllReset = 0;
    Reg(ctrl) = n.Ctrl.Data;
    Delay(kShortDelay);
    n.Ctrl.Bits.ForcePllReset = 1;
    Reg(ctrl) = n.Ctrl.Data;
    Delay(kShortDelay);
    n.Ctrl.Bits.ForcePllReset = 0;
    Reg(ctrl) = n.Ctrl.Data;
  }

  if (fraction != 0) {
    Reg(fraction) = static_cast<std::uint32_t>(n.Fraction);
    // Nothing left for the fraction to do: run in integer mode from the next Ctrl write.
    if (n.Ctrl.Bits.FractionalMode != 0 && n.Fraction == 0) {
      n.Ctrl.Bits.FractionalMode = 0;
    }
  }
  if (prescaler != 0) {
    PulseScaler(prescaler, n.Prescaler);
  }
  if (postscaler != 0) {
    PulseScaler(postscaler, n.Postscaler);
  }

  n.Ctrl.Bits.WriteEnable = 0;
  Reg(ctrl) = n.Ctrl.Data;
  if (wasPoweredDown) {
    Delay(kShortDelay);
  }
  n.Ctrl.Bits.WriteEnable = 1;
  Reg(ctrl) = n.Ctrl.Data;
  if (wasPoweredDown) {
    Delay(kShortDelay);
  }
  n.Ctrl.Bits.WriteEnable = 0;
  Reg(ctrl) = n.Ctrl.Data;

  n.Ctrl3.Bits.BypassJDiv = 0;
  Reg(ctrl3) = n.Ctrl3.Data;
  n.Ctrl2.Bits.CtrlAbility = 0;
  Reg(ctrl2) = n.Ctrl2.Data;

  // The Cortex PLL clocks this code: it is never pulsed through reset.
  if (PllIdx != KEST_PLL_CORTEX) {
    n.Ctrl.Bits.ForcePllReset = 0;
    Reg(ctrl) = n.Ctrl.Data;
    n.Ctrl.Bits.ForcePllReset = 1;
    Reg(ctrl) = n.Ctrl.Data;
    n.Ctrl.Bits.ForcePllReset = 0;
    Reg(ctrl) = n.Ctrl.Data;
  }

  n.Ctrl3.Bits.VcoClamp = 0;
  Reg(ctrl3) = n.Ctrl3.Data;
  for (int i = 0; i < kCommitPulses; ++i) {
    n.Ctrl.Bits.WriteEnable = 0;
    Reg(ctrl) = n.Ctrl.Data;
    n.Ctrl.Bits.WriteEnable = 1;
    Reg(ctrl) = n.Ctrl.Data;
    n.Ctrl.Bits.WriteEnable = 0;
    Reg(ctrl) = n.Ctrl.Data;
  }
  Reg(ctrl2) = n.Ctrl2.Data;
  Reg(ctrl3) = n.Ctrl3.Data;

  if (PllIdx != KEST_PLL_HDMI) {
    Delay(kSettleDelay);
  }
  return 0;
}

int KestCSL_PllPowerDown(std::uint8_t PllIdx) {
  volatile std::uint32_t& ctrl = Reg(Addr(PllIdx, KEST_PLL_REG_CTRL));
  KEST_PLL_CTRL_REG_u value;
  value.Data = ctrl;
  value.Bits.PowerDown = 1;
  ctrl = value.Data;
  return 0;
}

void KestCSL_PllSetFractionalMode(std::uint8_t PllIdx, bool Enable) {
  volatile std::uint32_t& ctrl = Reg(Addr(PllIdx, KEST_PLL_REG_CTRL));
  KEST_PLL_CTRL_REG_u value;
  value.Data = ctrl;
  value.Bits.FractionalMode = Enable ? 1u : 0u;
  ctrl = value.Data;
}
