// Host capture of the console: every byte the printer sends, in order.
// Link a test with kest_console_capture (it supplies KestNonOS_UartPutChar for the host build of
// the firmware); console_capture() then holds every byte sent since the last
// console_capture_clear(), byte for byte (no line-end translation, all eight bits kept).
#pragma once

#include <string>

std::string& console_capture();
void console_capture_clear();
