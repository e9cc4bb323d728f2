/*
 * Keeps the PLL registers in memory: a programming call logs the caller's two snapshots and then
 * stores the new one, so a later readout sees it. Power-down sets its bit in the stored word too.
 * The arrays are shared, so a test starts with reset.
 */
#include "fake_rct.h"

#include <cstring>

namespace fake_rct {

KEST_PLL_REGS_VAL_s regs[KEST_NUM_PLL];
std::vector<Programmed> programmed;
std::vector<std::uint8_t> powered_down;
KEST_RCT_REG_s block;

void reset() {
  std::memset(regs, 0, sizeof(regs));
  std::memset(static_cast<void*>(&block), 0, sizeof(block));
  programmed.clear();
  powered_down.clear();
}

std::uint32_t ctrl(unsigned int_prog, unsigned sout, unsigned sdiv, std::uint32_t flags) {
  // Fields are not masked, so an oversized sout or sdiv spills into the field above. ctrl(32, 2,
  // 1) gives 0x20021000.
  return (int_prog << 24) | (sout << 16) | (sdiv << 12) | flags;
}

}  // namespace fake_rct

KEST_RCT_REG_s* const pKestRCT_Reg = &fake_rct::block;

int KestCSL_PllGetRegsVal(std::uint8_t PllIdx, KEST_PLL_REGS_VAL_s* pRegsVal) {
  *pRegsVal = fake_rct::regs[PllIdx];
  return 0;
}

int KestCSL_PllSetRegsVal(std::uint8_t PllIdx, const KEST_PLL_REGS_VAL_s* pCurRegsVal,
                          KEST_PLL_REGS_VAL_s* pNewRegsVal) {
  fake_rct::programmed.push_back({PllIdx, *pCurRegsVal, *pNewRegsVal});
  fake_rct::regs[PllIdx] = *pNewRegsVal;
  return 0;
}

int KestCSL_PllPowerDown(std::uint8_t PllIdx) {
  fake_rct::powered_down.push_back(PllIdx);
  fake_rct::regs[PllIdx].Ctrl.Bits.PowerDown = 1;
  return 0;
}

void KestCSL_PllSetFractionalMode(std::uint8_t PllIdx, bool Enable) {
  fake_rct::regs[PllIdx].Ctrl.Bits.FractionalMode = Enable ? 1u : 0u;
}
