// The interrupt controller's driver.
#include "KestRTSL_VIC.h"

// Hooking sets an interrupt's priority and trigger and claims its table slot; enabling is a
// separate step that never consults the table.
KEST_VIC_ISR_f KestVIC_IsrTable[KEST_NUM_VIC_INTERRUPT];

int KestRTSL_VicIntEnable(KEST_VIC_INT_ID_e IntID) {
  if (IntID >= KEST_NUM_VIC_INTERRUPT) {
    return -1;
  }
  KEST_VIC_REG_s* const pReg = _pKestVIC_Reg[IntID / KEST_VIC_INTS_PER_BANK];
  // The field takes the interrupt's number within its bank, not a bit mask; the register's other
  // bits are kept.
  pReg->VicIntEnINT = (pReg->VicIntEnINT & ~KEST_VIC_INT_NUM_MASK) | (IntID % KEST_VIC_INTS_PER_BANK);
  return 0;
}

int KestRTSL_VicIsrHook(KEST_VIC_INT_ID_e IntID, std::uint32_t Priority, KEST_VIC_INT_CONFIG_e IntConfig,
                        KEST_VIC_ISR_f IsrEntry) {
  if (IsrEntry == nullptr || IntID >= KEST_NUM_VIC_INTERRUPT) {
    return -1;
  }
  // A filled slot is never replaced, so hooking even the same handler twice fails.
  if (KestVIC_IsrTable[IntID] != nullptr) {
    return -1;
  }
  (void)KestCSL_VicIntSetPriority(IntID, Priority);
  (void)KestCSL_VicIntConfig(IntID, IntConfig);
  KestVIC_IsrTable[IntID] = IsrEntry;
  return 0;
}
