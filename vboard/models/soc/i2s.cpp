/*
 * Builds a block whose register table has a single entry, BitmuxMode24.
 */
#include "vboard/soc_i2s.h"

namespace vboard {

I2s::I2s(Context& ctx) : SocBlockOf(ctx, "i2s0", {{kBitmuxMode24, "BitmuxMode24"}}) {}

}  // namespace vboard
