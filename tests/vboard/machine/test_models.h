// Small register blocks for the machine tests.
#pragma once

#include <string>
#include <vector>

#include "vboard/machine.h"

namespace vboard::test {

inline std::string image(const std::string& name) { return std::string(VBOARD_IMAGE_DIR) + "/" + name; }

// Accepts 1-, 2- and 4-byte accesses at natural alignment below `limit`; records each with the
// time it saw; reads return `read_value`.
class RecordingModel : public Model {
 public:
  struct Seen {
    bool write;
    std::uint32_t off;
    unsigned size;
    std::uint32_t value;
    Ticks time;
  };
  RecordingModel(Context& ctx, Ticks cost = 4, std::uint32_t limit = 0x100) : ctx_(ctx), cost_(cost), limit_(limit) {}
  const char* name() const override { return "rec"; }
  bool accepts(std::uint32_t off, unsigned size) const override {
    return (size == 1 || size == 2 || size == 4) && off % size == 0 && off + size <= limit_;
  }
  std::uint32_t read(std::uint32_t off, unsigned size) override {
    seen.push_back({false, off, size, read_value, ctx_.clock.now()});
    if (halt_on_read) ctx_.halt("cannot represent this");
    return read_value;
  }
  void write(std::uint32_t off, unsigned size, std::uint32_t v) override {
    seen.push_back({true, off, size, v, ctx_.clock.now()});
  }
  Ticks access_cost(std::uint32_t, bool) const override { return cost_; }

  std::vector<Seen> seen;
  std::uint32_t read_value = 0xCAFE0000;
  bool halt_on_read = false;

 private:
  Context& ctx_;
  Ticks cost_;
  std::uint32_t limit_;
};

}  // namespace vboard::test
