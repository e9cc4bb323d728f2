// A bench for one register block: clock, violations, a fault plan, and a bus that charges each
// access's cost before it is served, as the machine's MMIO bus does.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "vboard/clock.h"
#include "vboard/faults.h"
#include "vboard/model.h"

namespace vboard::soctest {

class NoMemory : public GuestMemory {
 public:
  bool read(std::uint32_t, void*, std::size_t) override { return false; }
  bool write(std::uint32_t, const void*, std::size_t) override { return false; }
};

struct Bench {
  Clock clock;
  NoMemory memory;
  Violations violations;
  FaultPlan plan;
  std::string halted;
  Context ctx{clock, memory, violations, plan};

  Bench() {
    ctx.halt = [this](const std::string& why) { halted = why; };
  }

  void fault(const char* rule) {
    std::string err;
    ASSERT_TRUE(plan.add(rule, &err).has_value()) << rule << ": " << err;
  }

  std::uint32_t rd(Model& m, std::uint32_t off, unsigned size = 4) {
    EXPECT_TRUE(m.accepts(off, size)) << m.name() << " +0x" << std::hex << off;
    clock.advance(m.access_cost(off, false));
    return m.read(off, size);
  }
  void wr(Model& m, std::uint32_t off, std::uint32_t v, unsigned size = 4) {
    EXPECT_TRUE(m.accepts(off, size)) << m.name() << " +0x" << std::hex << off;
    clock.advance(m.access_cost(off, true));
    m.write(off, size, v);
  }
  std::size_t violations_with(const std::string& s) const { return violations.count_rule(s); }
};

}  // namespace vboard::soctest
