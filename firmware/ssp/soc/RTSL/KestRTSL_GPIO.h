// GPIO pin configuration: the board's pin-group table and its set-up.
#pragma once

#include <cstdint>

#define KEST_NUM_GPIO_GROUP 4

typedef struct _KEST_GPIO_PIN_GROUP_s_ {
  std::uint32_t Function[3];  // multiplexer bit planes: low, middle, high
  std::uint32_t Direction;
  std::uint32_t Mask;
  std::uint32_t State;
  std::uint32_t PullEnable;
  std::uint32_t PullSelect;
  std::uint32_t DriveStrength[2];  // DS0, DS1
} KEST_GPIO_PIN_GROUP_s;

typedef struct _KEST_GPIO_PIN_GROUP_CONFIG_s_ {
  KEST_GPIO_PIN_GROUP_s PinGroup[KEST_NUM_GPIO_GROUP];
} KEST_GPIO_PIN_GROUP_CONFIG_s;

// The board's pin-group table (board configuration).
extern KEST_GPIO_PIN_GROUP_CONFIG_s GpioPinGrpConfig;

// Applies a pin-group table; null applies the built-in default.
void KestRTSL_GpioInit(KEST_GPIO_PIN_GROUP_CONFIG_s* pGpioGroupConfig);
