// The journal's recorder, shared by the machine's sources.
#pragma once

#include <memory>

#include "vboard/machine.h"

namespace vboard {

inline bool same_plan(const FaultPlan& a, const FaultPlan& b) {
  if (a.rules().size() != b.rules().size() || a.log().size() != b.log().size()) return false;
  for (std::size_t i = 0; i < a.rules().size(); ++i) {
    const Rule &x = a.rules()[i], &y = b.rules()[i];
    if (x.id != y.id || x.text != y.text || x.count != y.count || x.fired != y.fired) return false;
  }
  return true;
}

// Records a top-level operation; the operations it makes of its own (a call's run, a load's
// writes, DMA during a run) belong to it.
class Machine::Journaled {
 public:
  explicit Journaled(Machine& m) : m_(m), top_(m.journal_depth_++ == 0) {}
  ~Journaled() {
    if (--m_.journal_depth_ == 0 && top_) m_.plan_after_last_op_ = std::make_shared<const FaultPlan>(m_.faults_);
  }
  bool top() const { return top_; }
  void record(std::function<void(Machine&)> op) {
    JournalEntry e;
    e.op = std::move(op);
    if (!m_.plan_after_last_op_ || !same_plan(*m_.plan_after_last_op_, m_.faults_))
      e.plan_before = std::make_shared<const FaultPlan>(m_.faults_);
    m_.journal_.push_back(std::move(e));
  }

 private:
  Machine& m_;
  bool top_;
};

}  // namespace vboard
