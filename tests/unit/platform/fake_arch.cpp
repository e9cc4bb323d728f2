/*
 * Stands in for the cache driver's hardware layer by appending an Op to one shared vector, so a
 * test can check the kind, value and order of what the driver did. A test sets the globals that
 * reads return, calls the driver and then queries the record. Because this state is global, reset
 * must run before each test; it also points the driver's critical-section hooks at the recorders.
 */
#include "fake_arch.h"

#include <algorithm>

#include "KestCSL_CP15.h"
#include "KestCSL_L2CC.h"
#include "KestRTSL_Cache.h"

namespace fake_arch {

std::vector<Op> ops;
std::uint32_t sctlr = 0;
std::uint32_t l2_control = 0;
unsigned way_busy_reads = 0;
int enter_result = 0;

namespace {
std::uint32_t way_reg = 0;

void note(Kind kind, std::uint32_t value = 0) { ops.push_back({kind, value}); }

int RecordingEnter(std::uint32_t* pState) {
  // Recorded before the token is built, so the count includes this entry: the first one after a
  // reset hands out 0x5A5A0001. The exit hook records the state it is given, which lets a test
  // match it to its entry.
  note(Kind::Enter);
  *pState = 0x5A5A0000u + static_cast<std::uint32_t>(count(Kind::Enter));
  return enter_result;
}

int RecordingExit(std::uint32_t State) {
  note(Kind::Exit, State);
  return 0;
}
}  // namespace

void reset() {
  ops.clear();
  sctlr = 0;
  l2_control = 0;
  way_busy_reads = 0;
  enter_result = 0;
  way_reg = 0;
  _KestRTSL_CacheEnterCriticalSectionCallBack = RecordingEnter;
  _KestRTSL_CacheExitCriticalSectionCallBack = RecordingExit;
}

std::vector<std::uint32_t> values(Kind kind) {
  std::vector<std::uint32_t> out;
  for (const Op& op : ops) {
    if (op.kind == kind) {
      out.push_back(op.value);
    }
  }
  return out;
}

std::size_t count(Kind kind) {
  return static_cast<std::size_t>(std::count_if(ops.begin(), ops.end(), [kind](const Op& op) { return op.kind == kind; }));
}

std::string name(Kind kind) {
  // Indexed by the enumerator's value, so the strings must keep the order of Kind.
  static const char* const names[] = {"SetWay", "Inv",     "Clean",        "CleanInv",  "Dsb",
                                      "Sctlr",  "L2Inv",   "L2Clean",      "L2CleanInv", "L2Sync",
                                      "L2InvWay", "L2InvWayRead", "L2Control", "Enter",    "Exit"};
  return names[static_cast<int>(kind)];
}

void PrintTo(const Op& op, std::ostream* os) {
  *os << name(op.kind) << "(0x" << std::hex << op.value << std::dec << ")";
}

}  // namespace fake_arch

using fake_arch::Kind;

void KestCSL_Cp15DcacheInvalidateSetWay(std::uint32_t SetWay) { fake_arch::ops.push_back({Kind::SetWay, SetWay}); }
void KestCSL_Cp15DcacheInvalidateLine(std::uint32_t Addr) { fake_arch::ops.push_back({Kind::Inv, Addr}); }
void KestCSL_Cp15DcacheCleanLine(std::uint32_t Addr) { fake_arch::ops.push_back({Kind::Clean, Addr}); }
void KestCSL_Cp15DcacheCleanInvalidateLine(std::uint32_t Addr) { fake_arch::ops.push_back({Kind::CleanInv, Addr}); }
std::uint32_t KestCSL_Cp15ReadSctlr(void) {
  fake_arch::ops.push_back({Kind::Sctlr, fake_arch::sctlr});
  return fake_arch::sctlr;
}
void KestCSL_Dsb(void) { fake_arch::ops.push_back({Kind::Dsb, 0}); }

std::uint32_t KestCSL_L2ccGetControl(void) {
  fake_arch::ops.push_back({Kind::L2Control, fake_arch::l2_control});
  return fake_arch::l2_control;
}
void KestCSL_L2ccLineOp(KEST_L2CC_LINE_OP_e Op, std::uint32_t PhysAddr) {
  // An operation other than invalidate or clean is recorded as L2CleanInv.
  const Kind kind = Op == KEST_L2CC_INVALIDATE_LINE ? Kind::L2Inv
                    : Op == KEST_L2CC_CLEAN_LINE    ? Kind::L2Clean
                                                    : Kind::L2CleanInv;
  fake_arch::ops.push_back({kind, PhysAddr});
}
void KestCSL_L2ccCacheSync(void) { fake_arch::ops.push_back({Kind::L2Sync, 1}); }
void KestCSL_L2ccSetInvalidateWay(std::uint32_t WayMask) {
  fake_arch::ops.push_back({Kind::L2InvWay, WayMask});
  fake_arch::way_reg = WayMask;
}
std::uint32_t KestCSL_L2ccGetInvalidateWay(void) {
  std::uint32_t value = 0;
  // With way_busy_reads at 2 and 0xFF written, three reads give 0xFF, 0xFF and 0. The reads use
  // the countdown up, so a second busy wait needs it set again.
  if (fake_arch::way_busy_reads > 0) {
    --fake_arch::way_busy_reads;
    value = fake_arch::way_reg;
  }
  fake_arch::ops.push_back({Kind::L2InvWayRead, value});
  return value;
}
