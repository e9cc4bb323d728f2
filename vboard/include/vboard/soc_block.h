// Common frame of the chip's simple register blocks: a register table (offset, widths, reset
// value, kind), the stored words, and a record of every write the block received.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "vboard/model.h"

namespace vboard {

// Access widths a register accepts, as a bit set of sizes in bytes.
inline constexpr std::uint8_t kWidth8 = 1;
inline constexpr std::uint8_t kWidth16 = 2;
inline constexpr std::uint8_t kWidth32 = 4;

enum class RegKind : std::uint8_t {
  Storage,    // reads return the last write
  ReadOnly,   // writes are ignored (still recorded)
  WriteOnly,  // reads return 0; the written word is stored for inspection
  Special,    // the block's own read/write rules
};

struct RegDef {
  std::uint32_t offset;
  const char* name;
  std::uint32_t reset = 0;
  RegKind kind = RegKind::Storage;
  std::uint8_t widths = kWidth32;
  std::uint32_t bits = 0xFFFFFFFFu;  // implemented bits; the others read 0
};

struct RegWrite {
  Ticks time;
  std::uint32_t pc;
  std::uint32_t offset;
  unsigned size;
  std::uint32_t value;  // as written, before any merge or rule
};

class SocBlock : public Model {
 public:
  const char* name() const override { return name_.c_str(); }
  bool accepts(std::uint32_t off, unsigned size) const override;
  std::uint32_t read(std::uint32_t off, unsigned size) override;
  void write(std::uint32_t off, unsigned size, std::uint32_t value) override;

  const std::vector<RegDef>& table() const { return table_; }
  const RegDef* find(std::uint32_t off) const;
  // Every write the block received, in order.
  const std::vector<RegWrite>& writes() const { return writes_; }
  // Writes to one register, values only.
  std::vector<std::uint32_t> writes_to(std::uint32_t off) const;
  // The stored word of a register, without the side effects of a read.
  std::uint32_t stored(std::uint32_t off) const;
  // Sets a stored word directly (board set-up and tests), without the rules of a write.
  void set_stored(std::uint32_t off, std::uint32_t value);
  // Every register back to its reset value.
  void reset_registers();

  // The block's whole state (registers, internal state, write record) for a machine snapshot,
  // and its return to a saved state. The context is not part of the state.
  virtual std::shared_ptr<void> save_state() const = 0;
  virtual void restore_state(const std::shared_ptr<void>& saved) = 0;

 protected:
  SocBlock(Context& ctx, std::string name, std::vector<RegDef> table);
  SocBlock(const SocBlock&) = default;
  SocBlock& operator=(const SocBlock& o);

  // Value of a whole register for a read.
  virtual std::uint32_t read_reg(const RegDef& r);
  // A write, merged into the stored word per byte lane (`size` < 4 touches only its lanes).
  virtual void write_reg(const RegDef& r, std::uint32_t merged, unsigned size);

  std::uint32_t& slot(const RegDef& r) { return values_[index_of(r)]; }
  std::uint32_t slot(const RegDef& r) const { return values_[index_of(r)]; }
  void violation(std::uint32_t off, const std::string& rule) { ctx_.violation(name_, off, rule); }

  Context& ctx_;

 private:
  std::size_t index_of(const RegDef& r) const { return static_cast<std::size_t>(&r - table_.data()); }
  std::string name_;
  std::vector<RegDef> table_;  // sorted by offset
  // Index + 1 into table_ of the register at each word offset (0: none); a lookup per register
  // access without a search. Empty when an offset is not word-aligned or lies past the window.
  std::vector<std::uint16_t> by_word_;
  std::vector<std::uint32_t> values_;
  std::vector<RegWrite> writes_;
};

// The base of every concrete block: its whole state is the block object itself, so a snapshot
// is a copy of it (the context reference stays as it is).
template <class Block>
class SocBlockOf : public SocBlock {
 public:
  std::shared_ptr<void> save_state() const override {
    return std::make_shared<Block>(static_cast<const Block&>(*this));
  }
  void restore_state(const std::shared_ptr<void>& saved) override {
    if (saved) static_cast<Block&>(*this) = *static_cast<const Block*>(saved.get());
  }

 protected:
  using SocBlock::SocBlock;
};

}  // namespace vboard
