// The UART register layer. Every change is a read-modify-write of the whole register.
#include "KestCSL_UART.h"

namespace {

// Sets the baud divider, parity and flow control of a UART through helpers that read a register
// into a local union, change one field and write the word back. DLAB is the shared state to watch:
// while it is 1, DataBuf and DividerHigh take divider bytes, so the divider setter must raise it
// first and drop it afterwards. The parity and flow setters turn an enum value into field
// settings.
void SetDlab(KEST_UART_REG_s* pUartReg, std::uint32_t Dlab) {
  KEST_UART_LINE_CTRL_REG_u LineCtrl;
  LineCtrl.Data = pUartReg->LineCtrl.Data;
  LineCtrl.Bits.DLAB = Dlab;
  pUartReg->LineCtrl.Data = LineCtrl.Data;
}

// Meant for use while DLAB is 1; register bits outside the Value field are written back as read.
void SetDividerByte(volatile KEST_UART_DATA_REG_u& Reg, std::uint32_t Byte) {
  KEST_UART_DATA_REG_u Value;
  Value.Data = Reg.Data;
  Value.Bits.Value = Byte;
  Reg.Data = Value.Data;
}

void SetParityEnable(KEST_UART_REG_s* pUartReg, std::uint32_t Enable) {
  KEST_UART_LINE_CTRL_REG_u LineCtrl;
  LineCtrl.Data = pUartReg->LineCtrl.Data;
  LineCtrl.Bits.ParityEnable = Enable;
  pUartReg->LineCtrl.Data = LineCtrl.Data;
}

void SetEvenParity(KEST_UART_REG_s* pUartReg, std::uint32_t Even) {
  KEST_UART_LINE_CTRL_REG_u LineCtrl;
  LineCtrl.Data = pUartReg->LineCtrl.Data;
  LineCtrl.Bits.EvenParity = Even;
  pUartReg->LineCtrl.Data = LineCtrl.Data;
}

void SetFlowBits(KEST_UART_REG_s* pUartReg, std::uint32_t AutoFlowCtrl, std::uint32_t Rts) {
  KEST_UART_MODEM_CTRL_REG_u ModemCtrl;
  ModemCtrl.Data = pUartReg->ModemCtrl.Data;
  ModemCtrl.Bits.AutoFlowCtrl = AutoFlowCtrl;
  pUartReg->ModemCtrl.Data = ModemCtrl.Data;
  // Read again so the RTS change builds on what the register now holds.
  ModemCtrl.Data = pUartReg->ModemCtrl.Data;
  ModemCtrl.Bits.RTS = Rts;
  pUartReg->ModemCtrl.Data = ModemCtrl.Data;
}

}  // namespace

// A Value of 0x0123 puts 0x23 in DataBuf and 0x01 in DividerHigh; bits above 15 are dropped.
void KestCSL_UartSetDivider(KEST_UART_REG_s* pUartReg, std::uint32_t Value) {
  SetDlab(pUartReg, 1);
  SetDividerByte(pUartReg->DataBuf, Value & 0xFFu);
  SetDividerByte(pUartReg->DividerHigh, (Value >> 8) & 0xFFu);
  SetDlab(pUartReg, 0);
}

void KestCSL_UartSetParity(KEST_UART_REG_s* pUartReg, KEST_UART_PARITY_e Parity) {
  switch (Parity) {
    case KEST_UART_PARITY_EVEN:
      SetParityEnable(pUartReg, 1);
      SetEvenParity(pUartReg, 1);
      break;
    case KEST_UART_PARITY_ODD:
      SetParityEnable(pUartReg, 1);
      SetEvenParity(pUartReg, 0);
      break;
    default:
      // EvenParity keeps its last setting, as the two parity cases set it themselves.
      SetParityEnable(pUartReg, 0);
      break;
  }
}

void KestCSL_UartSetFlowCtrl(KEST_UART_REG_s* pUartReg, KEST_UART_FLOW_CTRL_e FlowCtrl) {
  switch (FlowCtrl) {
    case KEST_UART_FLOW_CTRL_HARDWARE:
      // Auto flow control first, then RTS.
      SetFlowBits(pUartReg, 1, 1);
      break;
    case KEST_UART_FLOW_CTRL_SOFTWARE:
      SetFlowBits(pUartReg, 0, 1);
      break;
    // Any other value turns off both auto flow control and RTS.
    default:
      SetFlowBits(pUartReg, 0, 0);
      break;
  }
}
