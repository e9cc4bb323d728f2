// GPIO pins: identifiers, levels, the board's pin-group table and its set-up, the single-pin
// operations, and the per-group driver state with the group interrupt handlers.
#pragma once

#include <cstdint>

#include "KestRTSL_VIC.h"

#define KEST_NUM_GPIO_PIN 114

typedef enum _KEST_GPIO_GROUP_e_ : std::uint8_t {
  KEST_GPIO_GROUP0 = 0,
  KEST_GPIO_GROUP1 = 1,
  KEST_GPIO_GROUP2 = 2,
  KEST_GPIO_GROUP3 = 3,
  KEST_NUM_GPIO_GROUP = 4,
} KEST_GPIO_GROUP_e;

// A pin: its number (0 to 113) in bits 11-0 and its function (0 = plain GPIO) in bits 15-12.
typedef enum _KEST_GPIO_PIN_ID_e_ : std::uint16_t {
  GPIO_PIN_0 = 0,
  GPIO_PIN_1 = 1,
  GPIO_PIN_2 = 2,
  GPIO_PIN_3 = 3,
  GPIO_PIN_4 = 4,
  GPIO_PIN_5 = 5,
  GPIO_PIN_6 = 6,
  GPIO_PIN_7 = 7,
  GPIO_PIN_8 = 8,
  GPIO_PIN_9 = 9,
  GPIO_PIN_10 = 10,
  GPIO_PIN_11 = 11,
  GPIO_PIN_12 = 12,
  GPIO_PIN_13 = 13,
  GPIO_PIN_14 = 14,
  GPIO_PIN_15 = 15,
  GPIO_PIN_16 = 16,
  GPIO_PIN_17 = 17,
  GPIO_PIN_18 = 18,
  GPIO_PIN_19 = 19,
  GPIO_PIN_20 = 20,
  GPIO_PIN_21 = 21,
  GPIO_PIN_22 = 22,
  GPIO_PIN_23 = 23,
  GPIO_PIN_24 = 24,
  GPIO_PIN_25 = 25,
  GPIO_PIN_26 = 26,
  GPIO_PIN_27 = 27,
  GPIO_PIN_28 = 28,
  GPIO_PIN_29 = 29,
  GPIO_PIN_30 = 30,
  GPIO_PIN_31 = 31,
  GPIO_PIN_32 = 32,
  GPIO_PIN_33 = 33,
  GPIO_PIN_34 = 34,
  GPIO_PIN_35 = 35,
  GPIO_PIN_36 = 36,
  GPIO_PIN_37 = 37,
  GPIO_PIN_38 = 38,
  GPIO_PIN_39 = 39,
  GPIO_PIN_40 = 40,
  GPIO_PIN_41 = 41,
  GPIO_PIN_42 = 42,
  GPIO_PIN_43 = 43,
  GPIO_PIN_44 = 44,
  GPIO_PIN_45 = 45,
  GPIO_PIN_46 = 46,
  GPIO_PIN_47 = 47,
  GPIO_PIN_48 = 48,
  GPIO_PIN_49 = 49,
  GPIO_PIN_50 = 50,
  GPIO_PIN_51 = 51,
  GPIO_PIN_52 = 52,
  GPIO_PIN_53 = 53,
  GPIO_PIN_54 = 54,
  GPIO_PIN_55 = 55,
  GPIO_PIN_56 = 56,
  GPIO_PIN_57 = 57,
  GPIO_PIN_58 = 58,
  GPIO_PIN_59 = 59,
  GPIO_PIN_60 = 60,
  GPIO_PIN_61 = 61,
  GPIO_PIN_62 = 62,
  GPIO_PIN_63 = 63,
  GPIO_PIN_64 = 64,
  GPIO_PIN_65 = 65,
  GPIO_PIN_66 = 66,
  GPIO_PIN_67 = 67,
  GPIO_PIN_68 = 68,
  GPIO_PIN_69 = 69,
  GPIO_PIN_70 = 70,
  GPIO_PIN_71 = 71,
  GPIO_PIN_72 = 72,
  GPIO_PIN_73 = 73,
  GPIO_PIN_74 = 74,
  GPIO_PIN_75 = 75,
  GPIO_PIN_76 = 76,
  GPIO_PIN_77 = 77,
  GPIO_PIN_78 = 78,
  GPIO_PIN_79 = 79,
  GPIO_PIN_80 = 80,
  GPIO_PIN_81 = 81,
  GPIO_PIN_82 = 82,
  GPIO_PIN_83 = 83,
  GPIO_PIN_84 = 84,
  GPIO_PIN_85 = 85,
  GPIO_PIN_86 = 86,
  GPIO_PIN_87 = 87,
  GPIO_PIN_88 = 88,
  GPIO_PIN_89 = 89,
  GPIO_PIN_90 = 90,
  GPIO_PIN_91 = 91,
  GPIO_PIN_92 = 92,
  GPIO_PIN_93 = 93,
  GPIO_PIN_94 = 94,
  GPIO_PIN_95 = 95,
  GPIO_PIN_96 = 96,
  GPIO_PIN_97 = 97,
  GPIO_PIN_98 = 98,
  GPIO_PIN_99 = 99,
  GPIO_PIN_100 = 100,
  GPIO_PIN_101 = 101,
  GPIO_PIN_102 = 102,
  GPIO_PIN_103 = 103,
  GPIO_PIN_104 = 104,
  GPIO_PIN_105 = 105,
  GPIO_PIN_106 = 106,
  GPIO_PIN_107 = 107,
  GPIO_PIN_108 = 108,
  GPIO_PIN_109 = 109,
  GPIO_PIN_110 = 110,
  GPIO_PIN_111 = 111,
  GPIO_PIN_112 = 112,
  GPIO_PIN_113 = 113,
  GPIO_PIN_0_SD_HS_SEL = 0x1000,
  GPIO_PIN_1_EHCI_APP_PRT_OVCURR0 = 0x1001,
  GPIO_PIN_2_EHCI_APP_PRT_OVCURR1 = 0x1002,
  GPIO_PIN_7_SSI1_SCLK = 0x2007,
  GPIO_PIN_8_SSI1_TXD = 0x2008,
  GPIO_PIN_9_SSI1_RXD = 0x2009,
  GPIO_PIN_10_SSI1_EN0 = 0x200A,
  GPIO_PIN_15_UART_AHB_RX = 0x200F,
  GPIO_PIN_16_UART_AHB_TX = 0x2010,
  GPIO_PIN_16_ENET_CRS = 0x4010,
  GPIO_PIN_17_ENET_RXD_2 = 0x4011,
  GPIO_PIN_18_ENET_RXD_3 = 0x4012,
  GPIO_PIN_19_ENET_COL = 0x4013,
  GPIO_PIN_20_ENET_TX_CLK = 0x4014,
  GPIO_PIN_21_ENET_TX_ER = 0x4015,
  GPIO_PIN_22_ENET_TXD_2 = 0x4016,
  GPIO_PIN_23_ENET_TXD_3 = 0x4017,
  GPIO_PIN_23_PWM_1 = 0x5017,
  GPIO_PIN_24_ENET_2ND_REF_CLK = 0x4018,
  GPIO_PIN_25_ENET_MDC = 0x4019,
  GPIO_PIN_26_ENET_MDIO = 0x401A,
  GPIO_PIN_27_IDC0CLK = 0x101B,
  GPIO_PIN_28_IDC0DATA = 0x101C,
  GPIO_PIN_29_IDC1CLK = 0x101D,
  GPIO_PIN_30_IDC1DATA = 0x101E,
  GPIO_PIN_31_IDC2CLK = 0x101F,
  GPIO_PIN_32_IDC2DATA = 0x1020,
  GPIO_PIN_34_SSI0_SCLK = 0x1022,
  GPIO_PIN_35_SSI0_TXD = 0x1023,
  GPIO_PIN_36_SSI0_RXD = 0x1024,
  GPIO_PIN_37_SSI0_EN0 = 0x1025,
  GPIO_PIN_38_SSI0_EN1 = 0x1026,
  GPIO_PIN_39_UART0RX = 0x1027,
  GPIO_PIN_40_UART0TX = 0x1028,
  GPIO_PIN_43_I2S_SO = 0x102B,
  GPIO_PIN_46_MII_ENET_TXEN = 0x302E,
  GPIO_PIN_47_RMII_ENET_TXD_0 = 0x102F,
  GPIO_PIN_47_MII_ENET_TXD = 0x302F,
  GPIO_PIN_48_RMII_ENET_TXD_1 = 0x1030,
  GPIO_PIN_48_MII_ENET_TXD_1 = 0x3030,
  GPIO_PIN_49_MII_ENET_RXD_0 = 0x3031,
  GPIO_PIN_50_MII_ENET_RXD_1 = 0x3032,
  GPIO_PIN_51_MII_ENET_RXER = 0x3033,
  GPIO_PIN_52_MII_ENET_CRS_DV = 0x3034,
  GPIO_PIN_53_ENET_RX_CLK = 0x3035,
  GPIO_PIN_54_NAND_WP = 0x2036,
  GPIO_PIN_55_NAND_CE = 0x2037,
  GPIO_PIN_56_NAND_RB = 0x2038,
  GPIO_PIN_57_SD_CLK = 0x2039,
  GPIO_PIN_58_SD_CMD = 0x203A,
  GPIO_PIN_59_SD_CD = 0x203B,
  GPIO_PIN_60_SD_WP = 0x203C,
  GPIO_PIN_61_NAND_RE = 0x203D,
  GPIO_PIN_62_NAND_WE = 0x203E,
  GPIO_PIN_63_NAND_ALE = 0x203F,
  GPIO_PIN_64_NAND_D_0 = 0x2040,
  GPIO_PIN_65_NAND_D_1 = 0x2041,
  GPIO_PIN_66_NAND_D_2 = 0x2042,
  GPIO_PIN_67_NAND_D_3 = 0x2043,
  GPIO_PIN_68_NAND_D_4 = 0x2044,
  GPIO_PIN_69_NAND_D_5 = 0x2045,
  GPIO_PIN_70_NAND_D_6 = 0x2046,
  GPIO_PIN_71_NAND_D_7 = 0x2047,
  GPIO_PIN_72_NAND_CLE = 0x2048,
  GPIO_PIN_73_SD_D_0 = 0x2049,
  GPIO_PIN_74_SD_D_1 = 0x204A,
  GPIO_PIN_75_SD_D_2 = 0x204B,
  GPIO_PIN_76_SD_D_3 = 0x204C,
  GPIO_PIN_77_SD_D_4 = 0x204D,
  GPIO_PIN_78_SD_D_5 = 0x204E,
  GPIO_PIN_79_SD_D_6 = 0x204F,
  GPIO_PIN_80_SD_D_7 = 0x2050,
  GPIO_PIN_81_SDIO_CLK = 0x2051,
  GPIO_PIN_82_SDIO_CMD = 0x2052,
  GPIO_PIN_83_SDIO_D_0 = 0x2053,
  GPIO_PIN_84_SDIO_D_1 = 0x2054,
  GPIO_PIN_85_SDIO_D_2 = 0x2055,
  GPIO_PIN_86_SDIO_D_3 = 0x2056,
  GPIO_PIN_87_SDIO_CD = 0x2057,
  GPIO_PIN_88_SDIO_WP = 0x2058,
  GPIO_PIN_89_HDMITX_HPD = 0x1059,
  GPIO_PIN_90_HDMITX_CEC = 0x105A,
  GPIO_PIN_91_VIN_SVSYNC = 0x105B,
  GPIO_PIN_92_VIN_SHSYNC = 0x105C,
  GPIO_PIN_93_VD0_OUT_0 = 0x105D,
  GPIO_PIN_94_VD0_OUT_1 = 0x105E,
  GPIO_PIN_95_VD0_OUT_2 = 0x105F,
  GPIO_PIN_96_VD0_OUT_3 = 0x1060,
  GPIO_PIN_97_VD0_OUT_4 = 0x1061,
  GPIO_PIN_98_VD0_OUT_5 = 0x1062,
  GPIO_PIN_99_VD0_OUT_6 = 0x1063,
  GPIO_PIN_100_VD0_OUT_7 = 0x1064,
  GPIO_PIN_109_VD0_CLK = 0x106D,
  GPIO_PIN_110_VD0_VSYNC = 0x106E,
  GPIO_PIN_111_VD0_HSYNC = 0x106F,
  GPIO_PIN_112_VD0_HVLD = 0x1070,
} KEST_GPIO_PIN_ID_e;

typedef enum _KEST_GPIO_PIN_LEVEL_e_ : std::uint8_t {
  KEST_GPIO_LEVEL_LOW = 0,
  KEST_GPIO_LEVEL_HIGH = 1,
  KEST_GPIO_LEVEL_UNKNOWN = 2,
} KEST_GPIO_PIN_LEVEL_e;

// The configuration of one group, as the board table gives it.
typedef struct _KEST_GPIO_PIN_GROUP_s_ {
  std::uint32_t Function[3];  // multiplexer bit planes: low, middle, high
  std::uint32_t Direction;
  std::uint32_t Mask;
  std::uint32_t State;  // output levels
  std::uint32_t PullEnable;
  std::uint32_t PullSelect;  // pull direction bits
  std::uint32_t DriveStrength[2];  // DS0, DS1
} KEST_GPIO_PIN_GROUP_s;

typedef struct _KEST_GPIO_PIN_GROUP_CONFIG_s_ {
  KEST_GPIO_PIN_GROUP_s PinGroup[KEST_NUM_GPIO_GROUP];
} KEST_GPIO_PIN_GROUP_CONFIG_s;

// A handler of one pin's interrupt.
typedef void (*KEST_GPIO_ISR_f)(KEST_GPIO_PIN_ID_e GpioPinID);

// The driver's state of one group: its configuration, its interrupt and the pin handlers.
typedef struct _KEST_RTSL_GPIO_CTRL_s_ {
  KEST_GPIO_PIN_GROUP_s Config;
  std::uint16_t IntID;
  KEST_VIC_ISR_f pISR;
  KEST_GPIO_ISR_f GPIO_IsrTable[32];
} KEST_RTSL_GPIO_CTRL_s;

// The four groups' state; starts with a built-in default configuration.
extern KEST_RTSL_GPIO_CTRL_s KestRTSL_GpioCtrl[KEST_NUM_GPIO_GROUP];

// A group-interrupt callback; cleared by the set-up and otherwise unused.
extern void (*KestRTSL_GpioIsrCallBack)(std::uint32_t PinGroup);

// The board's pin-group table (board configuration).
extern KEST_GPIO_PIN_GROUP_CONFIG_s GpioPinGrpConfig;

// Applies a pin-group table (null: the configuration the driver holds, at start the built-in
// default) to every group and hooks and enables the group interrupts.
void KestRTSL_GpioInit(KEST_GPIO_PIN_GROUP_CONFIG_s* pGpioGroupConfig);

// Makes a pin a GPIO output at a level (high, or low for any other value); the function bits
// of the identifier are ignored. -1 for a pin number of 114 or more and for pin 81, else 0.
int KestRTSL_GpioConfigOutput(KEST_GPIO_PIN_ID_e GpioPinID, KEST_GPIO_PIN_LEVEL_e PinLevel);

// Gives a pin the function in bits 15-12 of its identifier. -1 for a pin number of 114 or more,
// else 0.
int KestRTSL_GpioConfigAltFunc(KEST_GPIO_PIN_ID_e GpioPinID);
