// Console formatted printer: interprets the console's format dialect and sends each byte to
// UART 0 by polling. No state survives a call; the only working storage is a 12-byte digit buffer.
#include "KestNonOS_UART.h"

#include <cstdarg>
#include <cstddef>
#include <cstdint>

namespace {

// The text printed for a null string pointer.
const char StringNil[] = "(nil)";

// Longest number text: eleven octal digits of 0xFFFFFFFF and the '0' that '#' adds.
constexpr int kBufferLIFOSize = 12;

constexpr int kNoPrecision = 0x7FFFFFFF;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Converts a run of decimal digits and advances past it; saturates at the largest int instead
// of overflowing.
int ReadDecimal(const char*& p) {
  int value = 0;
  while (IsDigit(*p)) {
    const int digit = *p - '0';
    value = (value > (kNoPrecision - digit) / 10) ? kNoPrecision : value * 10 + digit;
    ++p;
  }
  return value;
}

// Copies of Padding needed to widen a text of Length characters to FieldWidth; never negative.
std::size_t FillCount(int FieldWidth, std::size_t Length) {
  if (FieldWidth <= 0 || static_cast<std::size_t>(FieldWidth) <= Length) {
    return 0;
  }
  return static_cast<std::size_t>(FieldWidth) - Length;
}

void PutFill(char Padding, std::size_t Count) {
  for (std::size_t i = 0; i < Count; ++i) {
    KestNonOS_UartPutChar(Padding);
  }
}

struct Specification {
  int LeftBound = 0;
  char Padding = ' ';
  int FieldWidth = 0;
  int Precision = kNoPrecision;
  int AltFormat = 0;
  int LongInteger = 0;
};

// d, u, o, x, p: digits least significant first into the buffer, then the sign or prefix,
// emitted last-in-first-out with the fill in front (right-justified) or behind (left).
void PrintNumber(const Specification& Spec, std::uint32_t Magnitude, unsigned Base, bool Negative) {
  char BufferLIFO[kBufferLIFOSize];
  int length = 0;
  do {
    const unsigned digit = Magnitude % Base;
    BufferLIFO[length++] = static_cast<char>(digit < 10 ? '0' + digit : 'a' + (digit - 10));
    Magnitude /= Base;
  } while (Magnitude != 0);
  if (Negative) {
    BufferLIFO[length++] = '-';
  } else if (Spec.AltFormat && Base == 8) {
    BufferLIFO[length++] = '0';
  } else if (Spec.AltFormat && Base == 16) {
    BufferLIFO[length++] = 'x';
    BufferLIFO[length++] = '0';
  }
  const std::size_t fill = FillCount(Spec.FieldWidth, static_cast<std::size_t>(length));
  if (!Spec.LeftBound) {
    PutFill(Spec.Padding, fill);
  }
  while (length > 0) {
    KestNonOS_UartPutChar(BufferLIFO[--length]);
  }
  if (Spec.LeftBound) {
    PutFill(' ', fill);
  }
}

void PrintString(const Specification& Spec, const char* pString) {
  if (pString == nullptr) {
    pString = StringNil;
  }
  std::size_t length = 0;
  while (pString[length] != '\0') {
    ++length;
  }
  // The fill counts the whole string, even when the precision cuts what is printed.
  const std::size_t fill = FillCount(Spec.FieldWidth, length);
  if (!Spec.LeftBound) {
    PutFill(Spec.Padding, fill);
  }
  for (int printed = 0; printed < Spec.Precision && pString[printed] != '\0'; ++printed) {
    KestNonOS_UartPutChar(static_cast<char>(pString[printed] & 0x7F));
  }
  if (Spec.LeftBound) {
    PutFill(' ', fill);
  }
}

// The format interpreter. Each argument is fetched exactly when its item is read, so a '*'
// width or precision takes its word before the conversion's own.
void UartDoPrint(const char* pFormatString, std::va_list pArgument) {
  const char* p = pFormatString;
  while (*p != '\0') {
    if (*p != '%') {
      KestNonOS_UartPutChar(*p++);
      continue;
    }
    ++p;
    Specification spec;
    if (*p == '-') {
      spec.LeftBound = 1;
      ++p;
    }
    if (*p == '0' || *p == '.') {
      spec.Padding = '0';
      ++p;
    }
    if (*p == '*') {
      spec.FieldWidth = va_arg(pArgument, int);
      ++p;
    } else if (IsDigit(*p)) {
      spec.FieldWidth = ReadDecimal(p);
    }
    if (*p == '.') {
      ++p;
      if (*p == '*') {
        spec.Precision = va_arg(pArgument, int);
        ++p;
      } else if (IsDigit(*p)) {
        spec.Precision = ReadDecimal(p);
      }
    }
    if (*p == '#') {
      spec.AltFormat = 1;
      ++p;
    }
    if (*p == 'l') {
      spec.LongInteger = 1;
      ++p;
    }
    char conversion = *p;
    if (conversion == '\0') {
      return;  // the format ends inside a specification
    }
    ++p;
    if (conversion >= 'A' && conversion <= 'Z') {
      conversion = static_cast<char>(conversion - 'A' + 'a');
    }
    switch (conversion) {
      case 'd': {
        const int value = va_arg(pArgument, int);
        const std::uint32_t bits = static_cast<std::uint32_t>(value);
        PrintNumber(spec, value < 0 ? 0u - bits : bits, 10, value < 0);
        break;
      }
      case 'u':
        PrintNumber(spec, va_arg(pArgument, unsigned int), 10, false);
        break;
      case 'o':
        PrintNumber(spec, va_arg(pArgument, unsigned int), 8, false);
        break;
      case 'p':
        spec.AltFormat = 1;
        PrintNumber(spec, va_arg(pArgument, unsigned int), 16, false);
        break;
      case 'x':
        PrintNumber(spec, va_arg(pArgument, unsigned int), 16, false);
        break;
      case 's':
        PrintString(spec, va_arg(pArgument, const char*));
        break;
      case 'c':
        KestNonOS_UartPutChar(static_cast<char>(va_arg(pArgument, int)));
        break;
      case '%':
        KestNonOS_UartPutChar('%');
        break;
      default:
        break;  // unknown conversion: the specification prints nothing
    }
  }
}

}  // namespace

int KestNonOS_UartPrintf(const char* pFormatString, ...) {
  std::va_list pArgument;
  va_start(pArgument, pFormatString);
  UartDoPrint(pFormatString, pArgument);
  va_end(pArgument);
  return 0;
}

#if !defined(KEST_HOST_BUILD)

#include "KestCSL_RCT.h"
#include "KestCSL_UART.h"
#include "KestRTSL_GPIO.h"

// The UART clock is the selected source (the 24 MHz reference) divided by 13; with divisor
// latch 1 the line runs at 24 MHz / 13 / 16 = 115,384.6 baud, which a 115200-baud terminal
// receives. The clock source select is never written.
constexpr std::uint32_t kUartClockDivider = 13;
constexpr std::uint32_t kUartDivisorLatch = 1;

void KestNonOS_UartInit(void) {
  (void)KestRTSL_GpioConfigAltFunc(GPIO_PIN_39_UART0RX);
  (void)KestRTSL_GpioConfigAltFunc(GPIO_PIN_40_UART0TX);
  pKestRCT_Reg->UartDivider.Data = kUartClockDivider;

  KEST_UART_REG_s* const pUartReg = KestCSL_Uart0Reg();
  KEST_UART_LINE_CTRL_REG_u LineCtrl;
  LineCtrl.Data = pUartReg->LineCtrl.Data;
  LineCtrl.Bits.DataBits = KEST_UART_DATA_8_BIT;
  pUartReg->LineCtrl.Data = LineCtrl.Data;
  KestCSL_UartSetParity(pUartReg, KEST_UART_PARITY_NONE);
  LineCtrl.Data = pUartReg->LineCtrl.Data;
  LineCtrl.Bits.StopBits = 0;
  pUartReg->LineCtrl.Data = LineCtrl.Data;
  KestCSL_UartSetFlowCtrl(pUartReg, KEST_UART_FLOW_CTRL_NONE);
  KestCSL_UartSetDivider(pUartReg, kUartDivisorLatch);
}

// Waits, without a bound, until the transmitter is completely empty, then sends the byte, so
// each byte has left the line before the next one is written.
extern "C" void KestNonOS_UartPutChar(char Char) {
  KEST_UART_REG_s* const pUartReg = KestCSL_Uart0Reg();
  KEST_UART_LINE_STATUS_REG_u Status;
  do {
    Status.Data = pUartReg->LineStatus.Data;
  } while (Status.Bits.TxEmpty == 0);
  KEST_UART_DATA_REG_u Data;
  Data.Data = 0;
  Data.Bits.Value = static_cast<unsigned char>(Char);
  pUartReg->DataBuf.Data = Data.Data;
}

#endif
