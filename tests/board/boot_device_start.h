// Brings a programmer image on the board to the point where the storage driver's tests begin:
// loaded, through the start-up code to main, then main's own bring-up (clocks, pins, flash I/O,
// console) up to its boot-device initialisation. Shared by the board tests that call into the
// SD host layer and the card layer.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "vboard/machine.h"

namespace kest_board_start {

// False, with a test failure recorded, when the image does not load or does not get there.
// On success *pHost is the address of host 0's record.
inline bool to_boot_device_init(vboard::Machine& m, const std::string& elf, std::uint32_t* pHost) {
  std::string err;
  if (!m.load_file(elf, &err)) {
    ADD_FAILURE() << err;
    return false;
  }
  for (const char* to : {"main", "KestNonOS_BootDeviceInit"}) {
    auto r = m.run_to(to);
    if (!r.ok) {
      ADD_FAILURE() << "run to " << to << ": " << r.error << "\n" << r.stop.text();
      return false;
    }
  }
  auto h = m.call("KestRTSL_SdGetHost", {0u});
  if (!h.ok) {
    ADD_FAILURE() << h.error;
    return false;
  }
  *pHost = h.r0;
  return true;
}

}  // namespace kest_board_start
