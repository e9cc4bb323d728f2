// The pin blocks: the four GPIO groups (32 pins each, bit n = pin n of the group) and the pin
// multiplexer with its three bit planes per group.
#pragma once

#include <cstddef>
#include <cstdint>

typedef struct _KEST_GPIO_REG_s_ {
  volatile std::uint32_t PinLevel;      // 0x00 output levels
  volatile std::uint32_t PinDirection;  // 0x04 1 = output
  volatile std::uint32_t IntType;       // 0x08
  volatile std::uint32_t IntDualEdge;   // 0x0C
  volatile std::uint32_t IntPolarity;   // 0x10
  volatile std::uint32_t IntEnable;     // 0x14
  volatile std::uint32_t Reserved;      // 0x18
  volatile std::uint32_t IntStatusRaw;  // 0x1C
  volatile std::uint32_t IntStatus;     // 0x20 pending pin interrupts
  volatile std::uint32_t IntClear;      // 0x24 write 1s to clear
  volatile std::uint32_t PinMask;       // 0x28 set for a GPIO output, clear for an alternate function
  volatile std::uint32_t Enable;        // 0x2C bit 0: the group is enabled
} KEST_GPIO_REG_s;

static_assert(offsetof(KEST_GPIO_REG_s, IntClear) == 0x24);
static_assert(offsetof(KEST_GPIO_REG_s, Enable) == 0x2C);

#define KEST_GPIO_ENABLE (1u << 0)

// A pin's function is (low bit) + 2 x (middle bit) + 4 x (high bit).
typedef struct _KEST_IOMUX_PIN_CONFIG_REG_s_ {
  volatile std::uint32_t RegValLow;
  volatile std::uint32_t RegValMid;
  volatile std::uint32_t RegValHi;
} KEST_IOMUX_PIN_CONFIG_REG_s;

typedef struct _KEST_IOMUX_REG_s_ {
  KEST_IOMUX_PIN_CONFIG_REG_s RegSet[4];  // 0x00, one per group
  std::uint32_t Reserved[48];             // 0x30
  volatile std::uint32_t RegCtrl;         // 0xF0 bit 0: a pulse latches the planes
} KEST_IOMUX_REG_s;

static_assert(offsetof(KEST_IOMUX_REG_s, RegCtrl) == 0xF0);

#define KEST_IOMUX_CTRL_ENABLE (1u << 0)

extern KEST_GPIO_REG_s* const pKestGPIO_Reg[4];
extern KEST_IOMUX_REG_s* const pKestIOMUX_Reg;

// Writes a group's three planes and latches them. Always 0.
int KestCSL_GpioSetPinGrpFunc(std::uint32_t PinGroup, const std::uint32_t* pPinFuncs);
// Gives one pin of a group function AltFunc (bits 2-0) and latches it. Always 0.
int KestCSL_GpioEnableAltFunc(std::uint32_t PinGroup, std::uint32_t BitPos, std::uint32_t AltFunc);
// The same with function 0 (plain GPIO). Always 0.
int KestCSL_GpioDisableAltFunc(std::uint32_t PinGroup, std::uint32_t BitPos);
