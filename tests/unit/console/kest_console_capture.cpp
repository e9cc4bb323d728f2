#include "kest_console_capture.h"

#include "KestNonOS_UART.h"

std::string& console_capture() {
  static std::string captured;
  return captured;
}

void console_capture_clear() { console_capture().clear(); }

// Host stand-in for the UART: the transmitter is always empty, so a byte goes out at once.
extern "C" void KestNonOS_UartPutChar(char Char) { console_capture().push_back(Char); }
