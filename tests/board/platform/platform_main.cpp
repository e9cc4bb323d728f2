// Entry of the platform test image: the start-up code branches here with the stacks, the
// floating-point unit and the zero-initialised data ready. Board tests stop at this entry and
// call into the platform from there; running on returns, which halts in the start-up code.
#include "KestRTSL_MMU.h"

// The user memory map belongs to the programming run, which defines it and never fills it; the
// address translation consults it. Here it is the same: defined, zero, never filled.
KEST_MMU_USER_CTRL_s KestMmuUserCtrl;

int main() { return 0; }
