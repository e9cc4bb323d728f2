// The interrupt controller's driver: the handler table and the hook and enable operations.
// Interrupts stay masked for the whole run and nothing dispatches from the table; hooking only
// leaves the controller and the table in a defined state.
#pragma once

#include <cstdint>

#include "KestCSL_VIC.h"

typedef void (*KEST_VIC_ISR_f)(int IntID);

// One handler per interrupt number; null (zero-initialised) until hooked.
extern KEST_VIC_ISR_f KestVIC_IsrTable[KEST_NUM_VIC_INTERRUPT];

// Enables an interrupt in its bank. -1 for a number above 95, else 0.
int KestRTSL_VicIntEnable(KEST_VIC_INT_ID_e IntID);
// Sets an interrupt's priority (0 to 31) and trigger type and stores its handler. -1 without
// touching anything for a null handler, a number above 95 or an interrupt already hooked; else 0.
int KestRTSL_VicIsrHook(KEST_VIC_INT_ID_e IntID, std::uint32_t Priority, KEST_VIC_INT_CONFIG_e IntConfig,
                        KEST_VIC_ISR_f IsrEntry);
