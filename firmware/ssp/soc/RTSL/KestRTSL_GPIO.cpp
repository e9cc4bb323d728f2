// GPIO driver: applies a pin-group table (multiplexer, directions, levels, pulls, drive
// strength) and hooks the group interrupts; single-pin output and alternate-function set-up.
#include "KestRTSL_GPIO.h"

#include "KestCSL_GPIO.h"
#include "KestCSL_RCT.h"
#include "KestCSL_RTC.h"

namespace {

// A pin ID packs two values: the pin number in the low 12 bits and the alternate function from bit
// 12 up. An ID of 0x2027 means pin 39 (0x027) with function 2.
constexpr std::uint32_t kPinNumberMask = 0x0FFFu;
constexpr unsigned kFunctionShift = 12;
constexpr std::uint32_t kPinsPerGroup = 32;
// The SDIO clock pin is never driven as a plain output.
constexpr std::uint32_t kSdioClkPin = 81;
// Group 1's word at 0x18 takes this at the end of the set-up.
constexpr std::uint32_t kGroup1ReservedWord = 0x2000u;

void GPIO_Group0Isr(int IntID);
void GPIO_Group1Isr(int IntID);
void GPIO_Group2Isr(int IntID);
void GPIO_Group3Isr(int IntID);

// One pin per call: the lowest pending one, its handler if any, then its pending bit cleared.
void GPIO_IntHandler(std::uint32_t PinGroup) {
  KEST_GPIO_REG_s* const regs = pKestGPIO_Reg[PinGroup];
  for (std::uint32_t bit = 0; bit < kPinsPerGroup; ++bit) {
    const std::uint32_t mask = 1u << bit;
    if ((regs->IntStatus & mask) == 0) {
      continue;
    }
    const KEST_GPIO_ISR_f handler = KestRTSL_GpioCtrl[PinGroup].GPIO_IsrTable[bit];
    if (handler != nullptr) {
      // The handler gets the bare pin number with no function bits, so bit 7 of group 1 arrives as
      // 1 * 32 + 7 = 39.
      handler(static_cast<KEST_GPIO_PIN_ID_e>(PinGroup * kPinsPerGroup + bit));
    }
    // Only this pin's bit is written, so other pending pins keep theirs and are served by later
    // calls. A pin without a handler is cleared as well, otherwise it would stay the lowest
    // pending one and block those above it.
    regs->IntClear = mask;
    return;
  }
}

// The interrupt number passed in does not select the group, so each group has its own entry point
// that supplies the index.
void GPIO_Group0Isr(int IntID) {
  (void)IntID;
  GPIO_IntHandler(KEST_GPIO_GROUP0);
}
void GPIO_Group1Isr(int IntID) {
  (void)IntID;
  GPIO_IntHandler(KEST_GPIO_GROUP1);
}
void GPIO_Group2Isr(int IntID) {
  (void)IntID;
  GPIO_IntHandler(KEST_GPIO_GROUP2);
}
void GPIO_Group3Isr(int IntID) {
  (void)IntID;
  GPIO_IntHandler(KEST_GPIO_GROUP3);
}

struct Pin {
  std::uint32_t number;
  std::uint32_t group;
  std::uint32_t bitPos;
  std::uint32_t bit;
};

// Pin 81 gives group 81 / 32 = 2, bitPos 17 and bit 0x20000. Nothing is range-checked here:
// callers must test number before they use group as an array index.
Pin Decode(KEST_GPIO_PIN_ID_e GpioPinID) {
  const std::uint32_t n = GpioPinID & kPinNumberMask;
  return {n, n / kPinsPerGroup, n % kPinsPerGroup, 1u << (n % kPinsPerGroup)};
}

}  // namespace

// The built-in default: every pin maskable, the network, serial and HDMI functions, no
// outputs, pulls or drive strength.
KEST_RTSL_GPIO_CTRL_s KestRTSL_GpioCtrl[KEST_NUM_GPIO_GROUP] = {
    {{{0x00000000u, 0x00000000u, 0x07FF0000u}, 0, 0xFFFFFFFFu, 0, 0, 0, {0, 0}},
     KEST_VIC_INT_ID10_GPIO0, GPIO_Group0Isr, {}},
    {{{0x003FC07Cu, 0x60BFC000u, 0x00000000u}, 0, 0xFFFFFFFFu, 0, 0, 0, {0, 0}},
     KEST_VIC_INT_ID11_GPIO1, GPIO_Group1Isr, {}},
    {{{0x06000000u, 0x00000000u, 0x00000000u}, 0, 0xFFFFFFFFu, 0, 0, 0, {0, 0}},
     KEST_VIC_INT_ID30_GPIO2, GPIO_Group2Isr, {}},
    {{{0x00000000u, 0x00000000u, 0x00000000u}, 0, 0xFFFFFFFFu, 0, 0, 0, {0, 0}},
     KEST_VIC_INT_ID29_GPIO3, GPIO_Group3Isr, {}},
};

void (*KestRTSL_GpioIsrCallBack)(std::uint32_t PinGroup) = nullptr;

// A null pGpioGroupConfig applies whatever KestRTSL_GpioCtrl holds: the built-in table, or the one
// copied in by an earlier call. Every call also empties the handler tables, so pin handlers have
// to be installed afterwards.
void KestRTSL_GpioInit(KEST_GPIO_PIN_GROUP_CONFIG_s* pGpioGroupConfig) {
  KestRTSL_GpioIsrCallBack = nullptr;
  if (pGpioGroupConfig != nullptr) {
    for (std::uint32_t g = 0; g < KEST_NUM_GPIO_GROUP; ++g) {
      KestRTSL_GpioCtrl[g].Config = pGpioGroupConfig->PinGroup[g];
    }
  }
  for (std::uint32_t g = 0; g < KEST_NUM_GPIO_GROUP; ++g) {
    KEST_RTSL_GPIO_CTRL_s& ctrl = KestRTSL_GpioCtrl[g];
    const KEST_GPIO_PIN_GROUP_s& cfg = ctrl.Config;
    KEST_GPIO_REG_s* const regs = pKestGPIO_Reg[g];
    regs->Enable = regs->Enable | KEST_GPIO_ENABLE;
    KestCSL_GpioSetPinGrpFunc(g, cfg.Function);
    regs->PinDirection = cfg.Direction;
    regs->PinMask = cfg.Mask;
    regs->PinLevel = cfg.State;
    _pKestRTC_Reg->GpioPullEn[g] = cfg.PullEnable;
    _pKestRTC_Reg->GpioPullDir[g] = cfg.PullSelect;
    pKestRCT_Reg->IoCtrlGpioDS[g].DS0 = cfg.DriveStrength[0];
    pKestRCT_Reg->IoCtrlGpioDS[g].DS1 = cfg.DriveStrength[1];
    // Old pending bits and handlers go before the group interrupt is enabled, so an event from
    // before the set-up cannot reach a handler.
    regs->IntClear = 0xFFFFFFFFu;
    for (KEST_GPIO_ISR_f& handler : ctrl.GPIO_IsrTable) {
      handler = nullptr;
    }
    const auto id = static_cast<KEST_VIC_INT_ID_e>(ctrl.IntID);
    KestRTSL_VicIsrHook(id, ctrl.IntID, KEST_VIC_INT_HIGH_LEVEL_TRIGGER, ctrl.pISR);
    KestRTSL_VicIntEnable(id);
  }
  KEST_GPIO_REG_s* const group1 = pKestGPIO_Reg[KEST_GPIO_GROUP1];
  group1->Reserved = kGroup1ReservedWord;
  group1->Enable = group1->Enable | KEST_GPIO_ENABLE;
}

int KestRTSL_GpioConfigOutput(KEST_GPIO_PIN_ID_e GpioPinID, KEST_GPIO_PIN_LEVEL_e PinLevel) {
  const Pin pin = Decode(GpioPinID);
  // Refused pins return before any register is touched.
  if (pin.number >= KEST_NUM_GPIO_PIN || pin.number == kSdioClkPin) {
    return -1;
  }
  KestCSL_GpioDisableAltFunc(pin.group, pin.bitPos);
  KEST_GPIO_REG_s* const regs = pKestGPIO_Reg[pin.group];
  // Each register is read, changed in one bit and written back, which keeps the settings of the
  // group's other 31 pins.
  regs->PinDirection = regs->PinDirection | pin.bit;
  regs->PinMask = regs->PinMask | pin.bit;
  // Any PinLevel other than KEST_GPIO_LEVEL_HIGH drives the pin low.
  regs->PinLevel = PinLevel == KEST_GPIO_LEVEL_HIGH ? (regs->PinLevel | pin.bit) : (regs->PinLevel & ~pin.bit);
  return 0;
}

// The function comes from the ID itself, so a bare pin number selects function 0. Unlike
// KestRTSL_GpioConfigOutput, this accepts the SDIO clock pin.
int KestRTSL_GpioConfigAltFunc(KEST_GPIO_PIN_ID_e GpioPinID) {
  const Pin pin = Decode(GpioPinID);
  if (pin.number >= KEST_NUM_GPIO_PIN) {
    return -1;
  }
  KEST_GPIO_REG_s* const regs = pKestGPIO_Reg[pin.group];
  // Clears the mask bit that KestRTSL_GpioConfigOutput sets, undoing that part of an earlier
  // output set-up before the multiplexer switches.
  regs->PinMask = regs->PinMask & ~pin.bit;
  KestCSL_GpioEnableAltFunc(pin.group, pin.bitPos, static_cast<std::uint32_t>(GpioPinID) >> kFunctionShift);
  return 0;
}
