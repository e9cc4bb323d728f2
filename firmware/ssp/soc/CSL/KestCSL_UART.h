// The UART register block (a 16550 at 32-bit spacing) and the line-format operations. The
// console is output only: the receiver and the interrupt enables are never used.
#pragma once

#include <cstddef>
#include <cstdint>

typedef enum _KEST_UART_DATA_BIT_e_ : std::uint8_t {
  KEST_UART_DATA_5_BIT = 0,
  KEST_UART_DATA_6_BIT = 1,
  KEST_UART_DATA_7_BIT = 2,
  KEST_UART_DATA_8_BIT = 3,
} KEST_UART_DATA_BIT_e;

typedef enum _KEST_UART_PARITY_e_ : std::uint8_t {
  KEST_UART_PARITY_NONE = 0,
  KEST_UART_PARITY_EVEN = 1,
  KEST_UART_PARITY_ODD = 2,
} KEST_UART_PARITY_e;

typedef enum _KEST_UART_FLOW_CTRL_e_ : std::uint8_t {
  KEST_UART_FLOW_CTRL_NONE = 0,
  KEST_UART_FLOW_CTRL_HARDWARE = 1,
  KEST_UART_FLOW_CTRL_SOFTWARE = 2,
} KEST_UART_FLOW_CTRL_e;

// DataBuf (DLAB 0, write: transmit) or DividerLow (DLAB 1).
typedef union _KEST_UART_DATA_REG_u_ {
  std::uint32_t Data;
  struct {
    std::uint32_t Value : 8;  // DataByte when it is the data register
    std::uint32_t Reserved : 24;
  } Bits;
} KEST_UART_DATA_REG_u;

typedef union _KEST_UART_LINE_CTRL_REG_u_ {
  std::uint32_t Data;
  struct {
    std::uint32_t DataBits : 2;
    std::uint32_t StopBits : 1;  // 0: one stop bit
    std::uint32_t ParityEnable : 1;
    std::uint32_t EvenParity : 1;
    std::uint32_t Reserved0 : 1;
    std::uint32_t BreakCtrl : 1;
    std::uint32_t DLAB : 1;  // 1: offsets 0x00 and 0x04 are the divisor latch
    std::uint32_t Reserved1 : 24;
  } Bits;
} KEST_UART_LINE_CTRL_REG_u;

typedef union _KEST_UART_MODEM_CTRL_REG_u_ {
  std::uint32_t Data;
  struct {
    std::uint32_t DTR : 1;
    std::uint32_t RTS : 1;
    std::uint32_t OUT1 : 1;
    std::uint32_t OUT2 : 1;
    std::uint32_t LoopBack : 1;
    std::uint32_t AutoFlowCtrl : 1;
    std::uint32_t Reserved : 26;
  } Bits;
} KEST_UART_MODEM_CTRL_REG_u;

typedef union _KEST_UART_LINE_STATUS_REG_u_ {
  std::uint32_t Data;
  struct {
    std::uint32_t Reserved0 : 5;
    std::uint32_t TxFifoEmpty : 1;
    std::uint32_t TxEmpty : 1;  // holding and shift register both empty
    std::uint32_t Reserved1 : 25;
  } Bits;
} KEST_UART_LINE_STATUS_REG_u;

typedef struct _KEST_UART_REG_s_ {
  volatile KEST_UART_DATA_REG_u DataBuf;             // 0x00: DataBuf / DividerLow
  volatile KEST_UART_DATA_REG_u DividerHigh;         // 0x04: IrqEnable / DividerHigh
  volatile std::uint32_t IrqID;                      // 0x08: IrqID (read) / FifoCtrl (write), never written
  volatile KEST_UART_LINE_CTRL_REG_u LineCtrl;       // 0x0C
  volatile KEST_UART_MODEM_CTRL_REG_u ModemCtrl;     // 0x10
  volatile KEST_UART_LINE_STATUS_REG_u LineStatus;   // 0x14
  std::uint32_t Reserved[58];                        // 0x18-0xFC
} KEST_UART_REG_s;

static_assert(offsetof(KEST_UART_REG_s, LineCtrl) == 0x0C);
static_assert(offsetof(KEST_UART_REG_s, LineStatus) == 0x14);
static_assert(sizeof(KEST_UART_REG_s) == 0x100);

// UART 0, the console.
#define KEST_UART0_BASE_ADDR 0xE8005000u
inline KEST_UART_REG_s* KestCSL_Uart0Reg(void) { return reinterpret_cast<KEST_UART_REG_s*>(KEST_UART0_BASE_ADDR); }

// The 16-bit divisor latch from bits 15-0 of Value; offset 0x00 is the data register again after.
void KestCSL_UartSetDivider(KEST_UART_REG_s* pUartReg, std::uint32_t Value);
// Even or odd parity, or none (any other value): EvenParity is then left as it was.
void KestCSL_UartSetParity(KEST_UART_REG_s* pUartReg, KEST_UART_PARITY_e Parity);
// Hardware (auto flow control and RTS), software (RTS only) or none (any other value).
void KestCSL_UartSetFlowCtrl(KEST_UART_REG_s* pUartReg, KEST_UART_FLOW_CTRL_e FlowCtrl);
