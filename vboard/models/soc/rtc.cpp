/*
 * Builds the register block for the GPIO pull settings, one enable and one direction word for each
 * of four groups, with no read or write handling of its own.
 */
#include "vboard/soc_gpio.h"

namespace vboard {

namespace {

std::vector<RegDef> rtc_table() {
  static const char* const kEn[4] = {"GpioPullEn0", "GpioPullEn1", "GpioPullEn2", "GpioPullEn3"};
  static const char* const kDir[4] = {"GpioPullDir0", "GpioPullDir1", "GpioPullDir2", "GpioPullDir3"};
  std::vector<RegDef> t;
  for (unsigned g = 0; g < 4; ++g) {
    t.push_back({RtcPower::pull_enable(g), kEn[g]});
    t.push_back({RtcPower::pull_direction(g), kDir[g]});
  }
  return t;
}

}  // namespace

RtcPower::RtcPower(Context& ctx) : SocBlockOf(ctx, "rtc", rtc_table()) {}

}  // namespace vboard
