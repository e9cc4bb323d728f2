// The flash I/O block: reset, random-read mode, and the 512 KiB buffer it owns, which the SD
// host driver uses to bounce DMA reads whose buffer leaves a 512 KiB window.
#pragma once

#include <cstdint>

typedef union _KEST_FIO_CTRL_REG_u_ {
  std::uint32_t Data;
  struct {
    std::uint32_t Reserved : 1;
    std::uint32_t RandomReadMode : 1;
    std::uint32_t EccEnable : 1;
    std::uint32_t StopOnError : 1;
    std::uint32_t SpareReadEnable : 1;
    std::uint32_t Bch8Bits : 1;
    std::uint32_t BchEnable : 1;
    std::uint32_t Reserved1 : 1;
    std::uint32_t SDPresent : 1;
    std::uint32_t Reserved2 : 7;
    std::uint32_t DmaRequest : 1;
    std::uint32_t DmaAck : 1;
    std::uint32_t Reserved3 : 14;
  } Bits;
} KEST_FIO_CTRL_REG_u;

typedef union _KEST_FIO_STATUS_REG_u_ {
  std::uint32_t Data;
  struct {
    std::uint32_t FlashCmdDoneInt : 1;
    std::uint32_t Reserved : 31;
  } Bits;
} KEST_FIO_STATUS_REG_u;

typedef union _KEST_FIO_DMA_CTRL_REG_u_ {
  std::uint32_t Data;
  struct {
    std::uint32_t TxByteCount : 22;
    std::uint32_t BusXfrSize : 2;
    std::uint32_t BurstBlockSize : 4;
    std::uint32_t MemTarget : 2;
    std::uint32_t ReadMem : 1;
    std::uint32_t DmaEnable : 1;
  } Bits;
} KEST_FIO_DMA_CTRL_REG_u;

typedef union _KEST_FIO_DMA_STATUS_REG_u_ {
  std::uint32_t Data;
  struct {
    std::uint32_t XfrByteCount : 22;
    std::uint32_t Reserved : 2;
    std::uint32_t DmaDone : 1;
    std::uint32_t AddrError : 1;
    std::uint32_t ReadError : 1;
    std::uint32_t Reserved1 : 5;
  } Bits;
} KEST_FIO_DMA_STATUS_REG_u;

typedef union _KEST_FIO_DSM_CTRL_REG_u_ {
  std::uint32_t Data;
  struct {
    std::uint32_t SpareJumpSize : 4;
    std::uint32_t MainJumpSize : 4;
    std::uint32_t Reserved : 23;
    std::uint32_t DsmEnable : 1;
  } Bits;
} KEST_FIO_DSM_CTRL_REG_u;

typedef union _KEST_FIO_ECC_REPORT_REG_u_ {
  std::uint32_t Data;
  struct {
    std::uint32_t EccRptBlock : 15;
    std::uint32_t Reserved : 15;
    std::uint32_t EccFailed : 1;
    std::uint32_t EccCorrected : 1;
  } Bits;
} KEST_FIO_ECC_REPORT_REG_u;

typedef struct _KEST_FIO_REG_s_ {
  volatile KEST_FIO_CTRL_REG_u FioCtrl;          // 0x00
  volatile KEST_FIO_STATUS_REG_u FioStatus;      // 0x04
  volatile std::uint32_t Reserved[30];           // 0x08
  volatile KEST_FIO_DMA_CTRL_REG_u DmaCtrl;      // 0x80
  volatile std::uint32_t DmaAddr;                // 0x84
  volatile std::uint32_t Reserved1;              // 0x88
  volatile KEST_FIO_DMA_STATUS_REG_u DmaStatus;  // 0x8C
  volatile std::uint32_t Reserved2[4];           // 0x90
  volatile KEST_FIO_DSM_CTRL_REG_u DsmCtrl;      // 0xA0
  volatile KEST_FIO_ECC_REPORT_REG_u EccRpt;     // 0xA4
} KEST_FIO_REG_s;

static_assert(sizeof(KEST_FIO_REG_s) == 0xA8, "flash I/O registers end at 0xA8");

// The flash I/O block at 0xE0001000.
extern KEST_FIO_REG_s* const pKestFIO_Reg;

// The flash I/O buffer: 512 KiB, 32-byte aligned, not cleared at start.
constexpr std::uint32_t KEST_FIO_BUF_SIZE = 524288u;

// Pulses the soft reset of the flash, CF and flash I/O blocks.
void KestRTSL_FioResetAll(void);
// Clears RandomReadMode, every other control bit kept.
void KestRTSL_FioExitRandomMode(void);
// The first byte of the flash I/O buffer; the same address on every call.
std::uint8_t* KestRTSL_FioGetBuf(void);
