// The console: UART 0 set-up and the polled formatted printer that carries every message.
#pragma once

// Prepares UART 0 as the console: its two pins, the UART clock divider, 8 data bits, no parity,
// one stop bit, no flow control, divisor latch 1 (115200 baud from the 24 MHz reference).
// Called once before the first print.
void KestNonOS_UartInit(void);

// Formats pFormatString and sends every resulting byte to UART 0, polling, one byte at a time.
// Always returns 0. The dialect is close to printf but is its own:
//  - specification: '%' [-] [0 or .] [width: * or digits] [.precision: * or digits] [#] [l] conv;
//    each item is optional and is recognised only in this order, so "%.3d" zero-pads to width 3
//    and "%#08x" is an unknown conversion '0' followed by the plain text "8x";
//  - conversions d u o x p s c % (upper-case letters act as lower-case ones); anything else
//    prints nothing and consumes the whole specification;
//  - number fill goes before the sign or prefix ("%05d" of -5 is "000-5"); left-justified fill is
//    always spaces; precision only limits strings; '#' adds "0" for o and "0x" for x (p has it
//    always), also for the value 0;
//  - string characters are masked to 7 bits, plain format bytes and %c go out with all 8;
//    a null string prints "(nil)"; fill is computed from the full string length;
//  - no line-end translation: "\n" leaves as a single line feed.
// Every number argument is one 32-bit word (int or unsigned int, also for %p and %c); %s takes a
// const char*. No printf format attribute is attached: the dialect differs from printf's.
int KestNonOS_UartPrintf(const char* pFormatString, ...);

// Byte output seam of the printer. Every byte the printer produces, in order, goes through this
// one function and through nothing else. On the chip it waits for the transmitter to be empty
// (line status TxEmpty) and writes the byte to UART 0's data register. In the host build it is
// not defined by the firmware: a host program that links the printer supplies it, e.g. the
// capture in tests/unit/console (kest_console_capture.h: console_capture() holds every byte sent
// since console_capture_clear()).
extern "C" void KestNonOS_UartPutChar(char Char);
