// Interrupt controller driver (declarations the pin set-up needs).
#pragma once

#include <cstdint>

typedef enum _KEST_VIC_INT_ID_e_ : std::uint8_t {
  KEST_VIC_INT_ID10_GPIO0 = 10,
  KEST_VIC_INT_ID11_GPIO1 = 11,
  KEST_VIC_INT_ID29_GPIO3 = 29,
  KEST_VIC_INT_ID30_GPIO2 = 30,
  KEST_NUM_VIC_INTERRUPT = 96,
} KEST_VIC_INT_ID_e;

typedef enum _KEST_VIC_INT_CONFIG_e_ : std::uint8_t {
  KEST_VIC_INT_HIGH_LEVEL_TRIGGER = 0,
  KEST_VIC_INT_LOW_LEVEL_TRIGGER = 1,
  KEST_VIC_INT_RISING_EDGE_TRIGGER = 2,
  KEST_VIC_INT_FALLING_EDGE_TRIGGER = 3,
  KEST_VIC_INT_BOTH_EDGE_TRIGGER = 4,
} KEST_VIC_INT_CONFIG_e;

typedef void (*KEST_VIC_ISR_f)(int IntID);

int KestRTSL_VicIntEnable(KEST_VIC_INT_ID_e IntID);
int KestRTSL_VicIsrHook(KEST_VIC_INT_ID_e IntID, std::uint32_t Priority, KEST_VIC_INT_CONFIG_e IntConfig,
                        KEST_VIC_ISR_f IsrEntry);
