// The board configuration: the pin-group table applied at start-up and the SD host hooks.
#include "bsp.h"

#include "KestRTSL_GPIO.h"

// Per group: multiplexer planes (low, middle, high), direction, mask, output levels, pull
// enable, pull direction, drive strength (DS0, DS1). Decoded:
//   function 1: 0 SD_HS_SEL, 1-2 EHCI over-current, 27-32 IDC0-2, 34-38 SSI0, 39-40 UART0,
//               43 I2S_SO, 47-48 RMII TXD, 89-92 HDMI and VIN syncs, 93-100 and 109-112 VD0;
//   function 2: 7-10 SSI1, 15-16 UART_AHB, 54-72 NAND, 57-60 and 73-80 SD, 81-88 SDIO;
//   function 5: 23 PWM_1;
//   outputs high: 4, 21, 24, 33, 42, 45, 46, 49, 50, 52, 113; outputs low: 25, 26, 53;
//   inputs with pull (direction bit 1): 5, 13, 14, 17, 18, 51.
KEST_GPIO_PIN_GROUP_CONFIG_s GpioPinGrpConfig = {{
    {{0xF8800007u, 0x00018780u, 0x00800000u}, 0x07200010u, 0xFFFFFFFFu, 0x01200010u, 0x00066020u,
     0x00066020u, {0xFFFFFFFFu, 0x00000000u}},
    {{0x000189FDu, 0xFFC00000u, 0x00000000u}, 0x00366402u, 0xFFFFFFFFu, 0x00166402u, 0x00080000u,
     0x00080000u, {0xFFFFFFFFu, 0x00000000u}},
    {{0xFE000000u, 0x01FFFFFFu, 0x00000000u}, 0x00000000u, 0xFFFFFFFFu, 0x00000000u, 0x00000000u,
     0x00000000u, {0xFFFFFFFFu, 0x00000000u}},
    {{0x0001E01Fu, 0x00000000u, 0x00000000u}, 0x00020000u, 0xFFFFFFFFu, 0x00020000u, 0x00000000u,
     0x00000000u, {0xFFFFFFFFu, 0x00000000u}},
}};

void KestUserSD_VoltageCtrl(std::uint32_t Level) {
  (void)Level;
  KestRTSL_GpioConfigOutput(GPIO_PIN_0, KEST_GPIO_LEVEL_LOW);
}

void KestUserSDIO_PowerCtrl(std::uint32_t Enable) {
  KestRTSL_GpioConfigOutput(GPIO_PIN_49, Enable != 0 ? KEST_GPIO_LEVEL_HIGH : KEST_GPIO_LEVEL_LOW);
}
