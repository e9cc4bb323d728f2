// Pin multiplexer access: whole planes of a group, or one pin's bit in each plane, then the
// latch pulse that makes them take effect.
#include "KestCSL_GPIO.h"

KEST_GPIO_REG_s* const pKestGPIO_Reg[4] = {
    reinterpret_cast<KEST_GPIO_REG_s*>(0xE8009000u),
    reinterpret_cast<KEST_GPIO_REG_s*>(0xE800A000u),
    reinterpret_cast<KEST_GPIO_REG_s*>(0xE800E000u),
    reinterpret_cast<KEST_GPIO_REG_s*>(0xE8010000u),
};

KEST_IOMUX_REG_s* const pKestIOMUX_Reg = reinterpret_cast<KEST_IOMUX_REG_s*>(0xE8016000u);

namespace {

void Latch() {
  pKestIOMUX_Reg->RegCtrl = pKestIOMUX_Reg->RegCtrl | KEST_IOMUX_CTRL_ENABLE;
  pKestIOMUX_Reg->RegCtrl = pKestIOMUX_Reg->RegCtrl & ~KEST_IOMUX_CTRL_ENABLE;
}

// Bit Bit of a plane := Value, the plane's other pins as read.
void SetPlaneBit(volatile std::uint32_t& Plane, std::uint32_t Bit, std::uint32_t Value) {
  Plane = Value != 0 ? (Plane | Bit) : (Plane & ~Bit);
}

}  // namespace

int KestCSL_GpioSetPinGrpFunc(std::uint32_t PinGroup, const std::uint32_t* pPinFuncs) {
  KEST_IOMUX_PIN_CONFIG_REG_s& set = pKestIOMUX_Reg->RegSet[PinGroup];
  set.RegValLow = pPinFuncs[0];
  set.RegValMid = pPinFuncs[1];
  set.RegValHi = pPinFuncs[2];
  Latch();
  return 0;
}

int KestCSL_GpioEnableAltFunc(std::uint32_t PinGroup, std::uint32_t BitPos, std::uint32_t AltFunc) {
  KEST_IOMUX_PIN_CONFIG_REG_s& set = pKestIOMUX_Reg->RegSet[PinGroup];
  const std::uint32_t bit = 1u << BitPos;
  // Each write changes only this pin's bit; nothing takes effect before the latch pulse.
  SetPlaneBit(set.RegValLow, bit, AltFunc & 1u);
  SetPlaneBit(set.RegValHi, bit, 0);
  SetPlaneBit(set.RegValMid, bit, AltFunc & 2u);
  SetPlaneBit(set.RegValHi, bit, AltFunc & 4u);
  Latch();
  return 0;
}

int KestCSL_GpioDisableAltFunc(std::uint32_t PinGroup, std::uint32_t BitPos) {
  return KestCSL_GpioEnableAltFunc(PinGroup, BitPos, 0);
}
