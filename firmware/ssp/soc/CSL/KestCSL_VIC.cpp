// The interrupt controller's register layer.
#include "KestCSL_VIC.h"

// Sets the priority and trigger type of one interrupt by splitting its number into a bank and a
// position, then writing that bank's registers. Priorities share packed words and need a
// read-modify-write; trigger settings use set and clear registers that take the position itself.
KEST_VIC_REG_s* const _pKestVIC_Reg[KEST_NUM_VIC_BANK] = {
    reinterpret_cast<KEST_VIC_REG_s*>(0xE0003000u),
    reinterpret_cast<KEST_VIC_REG_s*>(0xE0010000u),
    reinterpret_cast<KEST_VIC_REG_s*>(0xE001C000u),
};

namespace {

// IntID must be below 96: 95 / 32 gives bank 2, the last entry.
KEST_VIC_REG_s* BankOf(KEST_VIC_INT_ID_e IntID) { return _pKestVIC_Reg[IntID / KEST_VIC_INTS_PER_BANK]; }

}  // namespace

int KestCSL_VicIntSetPriority(KEST_VIC_INT_ID_e IntID, std::uint32_t Priority) {
  KEST_VIC_REG_s* const pReg = BankOf(IntID);
  const std::uint32_t k = IntID % KEST_VIC_INTS_PER_BANK;
  // Interrupt 29 lands in word 4 with shift 5 * 5 = 25, so bits 29-25.
  const std::uint32_t Shift = KEST_VIC_PRIORITY_FIELD_BITS * (k % KEST_VIC_PRIORITIES_PER_WORD);
  volatile std::uint32_t& Word = pReg->VicIntPriority[k / KEST_VIC_PRIORITIES_PER_WORD];
  // A priority above 31 must not spill into the neighbouring interrupt's field.
  Word = (Word & ~(KEST_VIC_PRIORITY_MASK << Shift)) | ((Priority & KEST_VIC_PRIORITY_MASK) << Shift);
  // The pulse follows the priority write and keeps the register's other bits.
  pReg->VicIntRePrioritizeEn = pReg->VicIntRePrioritizeEn | KEST_VIC_INT_RE_PRIORITIZE;
  pReg->VicIntRePrioritizeEn = pReg->VicIntRePrioritizeEn & ~KEST_VIC_INT_RE_PRIORITIZE;
  return 0;
}

int KestCSL_VicIntConfig(KEST_VIC_INT_ID_e IntID, KEST_VIC_INT_CONFIG_e IntConfig) {
  KEST_VIC_REG_s* const pReg = BankOf(IntID);
  const std::uint32_t v = IntID % KEST_VIC_INTS_PER_BANK;
  switch (IntConfig) {
    case KEST_VIC_INT_HIGH_LEVEL_TRIGGER:
      pReg->VicIntSenseInt = v;
      pReg->VicIntEvtInt = v;
      break;
    case KEST_VIC_INT_LOW_LEVEL_TRIGGER:
      pReg->VicIntSenseInt = v;
      pReg->VicIntEvtClrInt = v;
      break;
    case KEST_VIC_INT_RISING_EDGE_TRIGGER:
      pReg->VicIntSenseClrInt = v;
      // Clears both-edge mode, which an earlier both-edge setup would have left on.
      pReg->VicIntBothEdgeClrInt = v;
      pReg->VicIntEvtInt = v;
      break;
    case KEST_VIC_INT_FALLING_EDGE_TRIGGER:
      pReg->VicIntSenseClrInt = v;
      pReg->VicIntBothEdgeClrInt = v;
      pReg->VicIntEvtClrInt = v;
      break;
    case KEST_VIC_INT_BOTH_EDGE_TRIGGER:
      pReg->VicIntSenseClrInt = v;
      // Polarity stays as it was, since either edge triggers.
      pReg->VicIntBothEdgeInt = v;
      break;
    default:
      break;
  }
  return 0;
}
