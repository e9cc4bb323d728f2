// The final branch of a run, back into the chip's USB download mode at address 0.
#include "KestMEMFWPROG.h"

extern "C" [[noreturn]] void KestFWPROG_BranchToZero(void) {
  // An absolute jump in ARM state with no return address; the modes, masks and caches stay as
  // they are.
  asm volatile(
      "mov r0, #0\n\t"
      "bx  r0"
      :
      :
      : "r0", "memory");
  __builtin_unreachable();
}
