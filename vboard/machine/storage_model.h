// Stand-ins for blocks without a model of their own: plain storage of every naturally aligned
// access, and a console capture that takes the transmit byte of a 16550-style UART.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>

#include "vboard/model.h"

namespace vboard {

// Backs a 4 KiB block with plain, zero-initialised bytes and builds a console recorder on top of
// that storage. The derived class intercepts two offsets and hands the rest to the base class,
// whose bytes also hold the line-control bit that it tests. Reads and writes copy straight to and
// from the array, so offsets must already fit it.
class StorageModel : public Model {
 public:
  StorageModel(Context& ctx, std::string name) : ctx_(ctx), name_(std::move(name)) {}
  const char* name() const override { return name_.c_str(); }
  bool accepts(std::uint32_t off, unsigned size) const override {
    // The size is tested first, so off % size never divides by zero.
    return (size == 1 || size == 2 || size == 4) && off % size == 0 && off + size <= mem_.size();
  }
  std::uint32_t read(std::uint32_t off, unsigned size) override {
    std::uint32_t v = 0;
    std::memcpy(&v, mem_.data() + off, size);
    return v;
  }
  void write(std::uint32_t off, unsigned size, std::uint32_t v) override { std::memcpy(mem_.data() + off, &v, size); }

 protected:
  Context& ctx_;

 private:
  std::string name_;
  std::array<std::uint8_t, 0x1000> mem_{};
};

class ConsoleCapture : public StorageModel {
 public:
  ConsoleCapture(Context& ctx, std::string name, std::function<void(std::uint8_t)> out)
      : StorageModel(ctx, std::move(name)), out_(std::move(out)) {}
  std::uint32_t read(std::uint32_t off, unsigned size) override {
    if (off == 0x14) return 0x60;  // transmitter always empty
    return StorageModel::read(off, size);
  }
  void write(std::uint32_t off, unsigned size, std::uint32_t v) override {
    // While bit 7 of the stored word at 0x0C is set, a write to offset 0 is kept as the divisor
    // latch and prints nothing.
    bool dlab = (StorageModel::read(0x0C, 4) & 0x80u) != 0;
    if (off == 0 && !dlab) {
      auto c = static_cast<std::uint8_t>(v);
      console_.push_back(static_cast<char>(c));
      if (out_) out_(c);
      return;
    }
    StorageModel::write(off, size, v);
  }
  const std::string& console() const { return console_; }

 private:
  std::function<void(std::uint8_t)> out_;
  std::string console_;
};

}  // namespace vboard
