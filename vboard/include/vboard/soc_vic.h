// One bank of the vectored interrupt controller (32 inputs). The by-number registers take an
// interrupt number in bits 4-0 and set or clear its bit in the enable, sense, both-edge and
// event maps; they read 0. No input is ever asserted, so no interrupt fires.
#pragma once

#include <cstdint>

#include "vboard/soc_block.h"

namespace vboard {

struct VicOptions {
  unsigned bank = 0;  // 0..2, names the block "vic<b>"
};

class Vic : public SocBlockOf<Vic> {
 public:
  static constexpr std::uint32_t kIntEnInt = 0x44;
  static constexpr std::uint32_t kIntSenseInt = 0x54;
  static constexpr std::uint32_t kIntSenseClrInt = 0x58;
  static constexpr std::uint32_t kIntBothEdgeInt = 0x5C;
  static constexpr std::uint32_t kIntBothEdgeClrInt = 0x60;
  static constexpr std::uint32_t kIntEvtInt = 0x64;
  static constexpr std::uint32_t kIntEvtClrInt = 0x68;
  static constexpr std::uint32_t kRePrioritizeEn = 0x70;
  static constexpr std::uint32_t priority_word(unsigned k) { return 0x74 + 4 * k; }  // k 0..5

  using Options = VicOptions;
  explicit Vic(Context& ctx, Options opt = {});

  std::uint32_t enable_map() const { return enable_; }
  std::uint32_t sense_map() const { return sense_; }       // 1 = level-sensitive
  std::uint32_t both_edge_map() const { return both_edge_; }
  std::uint32_t event_map() const { return event_; }       // 1 = high level / rising edge
  // 5-bit priority of interrupt k (0..31) of this bank, from the priority words.
  unsigned priority(unsigned k) const;

 protected:
  void write_reg(const RegDef& r, std::uint32_t merged, unsigned size) override;

 private:
  std::uint32_t enable_ = 0, sense_ = 0, both_edge_ = 0, event_ = 0;
};

}  // namespace vboard
