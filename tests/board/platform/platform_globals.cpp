// The programming run's global that the platform reads: the user memory map, zero-initialised
// and never filled, as the run defines it.
#include "KestRTSL_MMU.h"

KEST_MMU_USER_CTRL_s KestMmuUserCtrl;
