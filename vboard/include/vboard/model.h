// What every device model sees: register accesses, guest memory for DMA, and virtual time.
// Models never see ELF symbols or know which firmware runs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "vboard/clock.h"

namespace vboard {

class FaultPlan;

// Guest RAM as DMA sees it. Transfers outside RAM fail and end the run (the caller reports).
class GuestMemory {
 public:
  virtual ~GuestMemory() = default;
  virtual bool read(std::uint32_t addr, void* dst, std::size_t n) = 0;
  virtual bool write(std::uint32_t addr, const void* src, std::size_t n) = 0;
  // The DMA's transfer ended: completed (its data delivered), or stopped by an error.
  virtual void transfer_ended(bool /*completed*/) {}
};

// A "shall not" of a standard broken by the firmware: the hardware consequence still happens,
// and the violation is recorded so that tests can assert on it.
struct Violation {
  Ticks time;
  std::uint32_t pc;
  std::string block;
  std::uint32_t offset;
  std::string rule;
};

class Violations {
 public:
  void record(Violation v) { list_.push_back(std::move(v)); }
  const std::vector<Violation>& list() const { return list_; }
  std::size_t count_rule(const std::string& needle) const {
    std::size_t n = 0;
    for (const auto& v : list_) n += v.rule.find(needle) != std::string::npos;
    return n;
  }

 private:
  std::vector<Violation> list_;
};

// Shared services handed to every model at construction.
struct Context {
  Clock& clock;
  GuestMemory& memory;
  Violations& violations;
  FaultPlan& faults;
  // Program counter of the access being served (0 outside the machine, e.g. in unit tests).
  std::function<std::uint32_t()> current_pc = [] { return 0u; };
  // A model asks the machine to end the run: something it cannot represent happened.
  std::function<void(const std::string& reason)> halt = [](const std::string&) {};

  void violation(const std::string& block, std::uint32_t off, const std::string& rule) {
    violations.record({clock.now(), current_pc(), block, off, rule});
  }
};

// One register block. Offsets are relative to the block's base; sizes are 1, 2 or 4 bytes.
class Model {
 public:
  virtual ~Model() = default;
  virtual const char* name() const = 0;
  // True when the register table has a register of this width at this offset.
  virtual bool accepts(std::uint32_t off, unsigned size) const = 0;
  virtual std::uint32_t read(std::uint32_t off, unsigned size) = 0;
  virtual void write(std::uint32_t off, unsigned size, std::uint32_t value) = 0;
  // Cost of one access in ticks (the timer counter overrides this).
  virtual Ticks access_cost(std::uint32_t /*off*/, bool /*is_write*/) const { return 4; }
};

}  // namespace vboard
