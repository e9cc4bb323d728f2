// ELF loading, the symbol table, and calls into the image.
#include <cxxabi.h>
#include <unicorn/unicorn.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>

#include "vboard/machine.h"

#include "journaled.h"
#include "vboard/cache_protocol.h"

namespace vboard {

namespace {

template <typename T>
bool get(std::span<const std::uint8_t> b, std::size_t off, T* out) {
  if (off > b.size() || sizeof(T) > b.size() - off) return false;
  std::memcpy(out, b.data() + off, sizeof(T));
  return true;
}

std::uint16_t u16(std::span<const std::uint8_t> b, std::size_t off) {
  std::uint16_t v = 0;
  get(b, off, &v);
  return v;
}
std::uint32_t u32(std::span<const std::uint8_t> b, std::size_t off) {
  std::uint32_t v = 0;
  get(b, off, &v);
  return v;
}

std::string demangle(const std::string& name) {
  if (name.rfind("_Z", 0) != 0) return {};
  int status = 0;
  char* d = abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status);
  std::string out = status == 0 && d ? d : "";
  std::free(d);
  return out;
}

std::string without_params(const std::string& demangled) {
  auto p = demangled.find('(');
  return p == std::string::npos ? demangled : demangled.substr(0, p);
}

// Registers that a callee must preserve.
constexpr int kSaved[] = {UC_ARM_REG_R4, UC_ARM_REG_R5, UC_ARM_REG_R6,  UC_ARM_REG_R7,
                          UC_ARM_REG_R8, UC_ARM_REG_R9, UC_ARM_REG_R10, UC_ARM_REG_R11};

}  // namespace

namespace {

struct Segment {
  std::uint32_t offset, address, size;
  bool executable;
};

// An extent of code, [lo, hi): in ParsedElf from the first to the end of the last allocated,
// executable section (empty when the file has no section headers).
struct CodeExtent {
  std::uint32_t lo = 0xFFFFFFFFu, hi = 0;
  bool empty() const { return lo >= hi; }
};

struct ParsedElf {
  std::vector<Segment> segments;  // loadable, with file bytes
  CodeExtent code;
  std::vector<Machine::Symbol> symbols;
};

// The header checks, the loadable segments, the code's extent and the symbol table of an ELF.
const char* parse_elf(std::span<const std::uint8_t> b, ParsedElf* elf) {
  if (b.size() < 52 || b[0] != 0x7F || b[1] != 'E' || b[2] != 'L' || b[3] != 'F' || b[4] != 1 || b[5] != 1)
    return "not a 32-bit little-endian ELF";
  if (u16(b, 18) != 40) return "not an ARM ELF";
  std::uint32_t phoff = u32(b, 28), shoff = u32(b, 32);
  std::uint16_t phentsize = u16(b, 42), phnum = u16(b, 44);
  std::uint16_t shentsize = u16(b, 46), shnum = u16(b, 48);

  for (std::uint16_t i = 0; i < phnum; ++i) {
    std::size_t ph = phoff + std::size_t{i} * phentsize;
    if (u32(b, ph) != 1) continue;  // PT_LOAD
    std::uint32_t off = u32(b, ph + 4), paddr = u32(b, ph + 12), filesz = u32(b, ph + 16);
    if (filesz == 0) continue;
    if (off > b.size() || filesz > b.size() - off) return "a segment lies outside the file";
    elf->segments.push_back({off, paddr, filesz, (u32(b, ph + 24) & 1u) != 0});  // PF_X
  }

  for (std::uint16_t i = 0; i < shnum; ++i) {
    std::size_t sh = shoff + std::size_t{i} * shentsize;
    constexpr std::uint32_t kProgbits = 1, kAllocExec = 0x2 | 0x4;  // SHF_ALLOC | SHF_EXECINSTR
    if (u32(b, sh + 4) == kProgbits && (u32(b, sh + 8) & kAllocExec) == kAllocExec) {
      const std::uint32_t addr = u32(b, sh + 12), size = u32(b, sh + 20);
      if (size > 0 && size <= 0xFFFFFFFFu - addr) {
        elf->code.lo = std::min(elf->code.lo, addr);
        elf->code.hi = std::max(elf->code.hi, addr + size);
      }
    }
  }

  for (std::uint16_t i = 0; i < shnum; ++i) {
    std::size_t sh = shoff + std::size_t{i} * shentsize;
    if (u32(b, sh + 4) != 2) continue;  // SHT_SYMTAB
    std::uint32_t off = u32(b, sh + 16), size = u32(b, sh + 20), link = u32(b, sh + 24);
    std::uint32_t entsize = u32(b, sh + 36);
    std::size_t strsh = shoff + std::size_t{link} * shentsize;
    std::uint32_t stroff = u32(b, strsh + 16), strsize = u32(b, strsh + 20);
    if (entsize < 16 || off > b.size() || size > b.size() - off || stroff > b.size() || strsize > b.size() - stroff)
      return "a broken symbol table";
    for (std::uint32_t e = entsize; e + 16 <= size; e += entsize) {  // entry 0 is the null symbol
      std::size_t s = off + e;
      std::uint32_t name = u32(b, s), value = u32(b, s + 4), ssize = u32(b, s + 8);
      std::uint8_t info = b[s + 12];
      std::uint16_t shndx = u16(b, s + 14);
      unsigned type = info & 0xFu;
      if (shndx == 0 || name >= strsize || (type != 0 && type != 1 && type != 2)) continue;
      const char* p = reinterpret_cast<const char*>(b.data() + stroff + name);
      std::string n(p, strnlen(p, strsize - name));
      // Mapping symbols ($a, $t, $d) mark code and data runs; they name nothing.
      if (n.empty() || n[0] == '$') continue;
      elf->symbols.push_back({n, demangle(n), value, ssize, type == 2});
    }
  }
  return nullptr;
}

}  // namespace

bool Machine::load_elf(const std::vector<std::uint8_t>& bytes, std::string* error) {
  Journaled j(*this);
  if (j.top()) {  // shared, so that copies of the journal do not copy the image
    auto keep = std::make_shared<const std::vector<std::uint8_t>>(bytes);
    j.record([keep](Machine& m) { m.load_elf(*keep); });
  }
  return load_elf_bytes(bytes, error);
}

bool Machine::load_elf_bytes(std::span<const std::uint8_t> b, std::string* error) {
  auto fail = [&](const char* why) {
    if (error) *error = why;
    return false;
  };
  ParsedElf elf;
  if (const char* why = parse_elf(b, &elf)) return fail(why);
  if (elf.segments.empty()) return fail("no loadable segment");
  for (const auto& g : elf.segments)
    if (g.address < kImageBase || g.address > kResultArea || g.size > kResultArea - g.address)
      return fail("a segment lies outside the image's place in RAM");
  CodeExtent segments_code;  // the executable segments
  for (const auto& g : elf.segments) {
    copy_image(g.address, b.data() + g.offset, g.size);
    if (g.executable) {
      segments_code.lo = std::min(segments_code.lo, g.address);
      segments_code.hi = std::max(segments_code.hi, g.address + g.size);
    }
  }
  uc_ctl_remove_cache(uc_, kImageBase, kResultArea);
  // The sections say which bytes are code; without them the executable segments do, and such a
  // segment may well hold data too.
  const CodeExtent code = elf.code.empty() ? segments_code : elf.code;
  take_symbols(std::move(elf.symbols), code.lo, code.hi);
  reset_cpu(kImageBase);
  return true;
}

bool Machine::load_symbols(std::span<const std::uint8_t> b, std::string* error) {
  auto fail = [&](const std::string& why) {
    if (error) *error = why;
    return false;
  };
  ParsedElf elf;
  if (const char* why = parse_elf(b, &elf)) return fail(why);
  for (const auto& g : elf.segments) {
    if (g.address > kRamSize || g.size > kRamSize - g.address || std::memcmp(ram_host_ + g.address, b.data() + g.offset, g.size) != 0) {
      char at[16];
      std::snprintf(at, sizeof at, "0x%08X", g.address);
      return fail(std::string("its segment at ") + at + " differs from the image in RAM");
    }
  }
  if (elf.symbols.empty()) return fail("no symbol table");
  Journaled j(*this);
  const CodeExtent code = elf.code;
  if (j.top()) j.record([symbols = elf.symbols, code](Machine& m) { m.take_symbols(symbols, code.lo, code.hi); });
  take_symbols(std::move(elf.symbols), code.lo, code.hi);
  return true;
}

void Machine::take_symbols(std::vector<Symbol> symbols, std::uint32_t code_lo, std::uint32_t code_hi) {
  symbols_ = std::move(symbols);
  // Only the image's code holds maintenance instructions.
  if (code_lo < code_hi) hook_cache_instructions(code_lo, code_hi);
}

std::string Machine::symbol_at(std::uint32_t addr) const {
  // A function whose extent covers the address; else the nearest sized-zero label before it
  // (hand-written code often carries no size).
  const Symbol* best = nullptr;
  for (const auto& s : symbols_) {
    const std::uint32_t at = s.address & ~1u;
    if (s.function && s.size && addr >= at && addr - at < s.size) {
      best = &s;
      break;
    }
  }
  if (!best && addr >= kImageBase && addr < kResultArea) {
    // The closest symbol at or below the address names it only when it is a label without a
    // size and lies in the same 64 KiB.
    for (const auto& s : symbols_) {
      const std::uint32_t at = s.address & ~1u;
      if (at <= addr && (!best || at > (best->address & ~1u))) best = &s;
    }
    if (best && (best->size != 0 || addr - (best->address & ~1u) >= 0x10000)) best = nullptr;
  }
  if (!best) return {};
  const std::string& name = best->demangled.empty() ? best->name : without_params(best->demangled);
  char off[16];
  std::snprintf(off, sizeof off, "+0x%X", addr - (best->address & ~1u));
  return name + off;
}

const Machine::Symbol* Machine::find_symbol(const std::string& name) const {
  // Global definitions win over local ones of the same name.
  for (const auto& s : symbols_)
    if (s.name == name) return &s;
  const Symbol* hit = nullptr;
  int hits = 0;
  for (const auto& s : symbols_) {
    if (s.demangled.empty()) continue;
    if (s.demangled == name || without_params(s.demangled) == name) {
      if (hit && hit->address == s.address) continue;
      hit = &s;
      ++hits;
    }
  }
  return hits == 1 ? hit : nullptr;
}

Machine::CallResult Machine::run_to(const std::string& name) {
  CallResult res;
  const Symbol* s = find_symbol(name);
  if (!s) {
    res.error = "no unique symbol " + name;
    return res;
  }
  res.stop = run({s->address & ~1u});
  res.ok = res.stop.reason == StopReason::Exit && (res.stop.pc & ~1u) == (s->address & ~1u);
  if (!res.ok) res.error = "did not reach " + name + ": " + res.stop.text();
  res.r0 = res.stop.r[0];
  return res;
}

Machine::CallResult Machine::call(const std::string& name, const std::vector<Arg>& args) {
  return call(name, args, opt_.budgets);
}

Machine::CallResult Machine::call(const std::string& name, const std::vector<Arg>& args, const Budgets& b) {
  const Symbol* s = find_symbol(name);
  if (!s) {
    CallResult res;
    res.error = "no unique symbol " + name;
    return res;
  }
  return call_address(s->address, args, b);
}

Machine::CallResult Machine::call_address(std::uint32_t fn, const std::vector<Arg>& args, const Budgets& b) {
  Journaled j(*this);
  if (j.top()) j.record([fn, args, b](Machine& m) { m.call_address(fn, args, b); });
  CallResult res;
  // Place the arguments: registers r0-r3 first (a 64-bit one in an even pair), then the stack,
  // each 64-bit one in an 8-aligned slot. Once one argument went to the stack, every later one
  // does too.
  std::uint32_t regs[4] = {};
  unsigned nreg = 0;
  std::vector<std::uint32_t> stack;
  bool on_stack = false;
  for (const auto& a : args) {
    if (a.wide) {
      if (!on_stack && (nreg + 1) / 2 * 2 + 2 <= 4) {
        nreg = (nreg + 1) / 2 * 2;
        regs[nreg++] = static_cast<std::uint32_t>(a.value);
        regs[nreg++] = static_cast<std::uint32_t>(a.value >> 32);
        continue;
      }
      on_stack = true;
      nreg = 4;
      if (stack.size() % 2) stack.push_back(0);
      stack.push_back(static_cast<std::uint32_t>(a.value));
      stack.push_back(static_cast<std::uint32_t>(a.value >> 32));
    } else if (!on_stack && nreg < 4) {
      regs[nreg++] = static_cast<std::uint32_t>(a.value);
    } else {
      on_stack = true;
      stack.push_back(static_cast<std::uint32_t>(a.value));
    }
  }

  std::uint32_t sp_orig = reg(UC_ARM_REG_SP);
  std::uint32_t sp0 = sp_orig ? sp_orig : kResultArea;  // no stack yet: below the result area
  std::uint32_t sp = (sp0 & ~7u) - ((static_cast<std::uint32_t>(stack.size()) * 4 + 7) & ~7u);
  for (std::size_t i = 0; i < stack.size(); ++i) write_u32(sp + static_cast<std::uint32_t>(i) * 4, stack[i]);

  std::uint32_t saved[8];
  for (int i = 0; i < 8; ++i) saved[i] = reg(kSaved[i]);
  std::uint32_t lr0 = reg(UC_ARM_REG_LR), pc0 = pc(), cpsr0 = reg(UC_ARM_REG_CPSR);
  for (unsigned i = 0; i < 4; ++i) set_reg(UC_ARM_REG_R0 + static_cast<int>(i), regs[i]);
  set_reg(UC_ARM_REG_SP, sp);
  set_reg(UC_ARM_REG_LR, kTrampoline);
  set_reg(UC_ARM_REG_PC, fn);  // bit 0 selects the Thumb state

  Budgets keep = opt_.budgets;
  opt_.budgets = b;
  res.stop = run();
  opt_.budgets = keep;

  if (res.stop.reason != StopReason::Exit || res.stop.pc != kTrampoline) {
    res.error = "the call did not return: " + res.stop.text();
    return res;  // the state stays as it stopped, for inspection
  }
  res.r0 = reg(UC_ARM_REG_R0);
  res.r0r1 = res.r0 | std::uint64_t{reg(UC_ARM_REG_R1)} << 32;
  res.ok = true;
  if (reg(UC_ARM_REG_SP) != sp) {
    res.ok = false;
    res.error = "SP not preserved: " + std::to_string(reg(UC_ARM_REG_SP)) + " != " + std::to_string(sp);
  }
  for (int i = 0; i < 8; ++i) {
    if (reg(kSaved[i]) != saved[i]) {
      res.ok = false;
      res.error += (res.error.empty() ? "" : "; ") + std::string("r") + std::to_string(4 + i) + " not preserved";
    }
  }
  // Back to the caller's state, as if the call had been a subroutine of it.
  set_reg(UC_ARM_REG_SP, sp_orig);
  set_reg(UC_ARM_REG_LR, lr0);
  set_reg(UC_ARM_REG_PC, pc0 | ((cpsr0 & 0x20u) ? 1u : 0u));
  uc_reg_write(uc_, UC_ARM_REG_CPSR, &cpsr0);
  return res;
}

// ---------------------------------------------------------------------------------------------

std::uint32_t Machine::alloc(std::uint32_t size, std::uint32_t align, std::uint32_t offset) {
  Journaled j(*this);
  if (j.top()) j.record([size, align, offset](Machine& m) { m.alloc(size, align, offset); });
  if (align == 0 || (align & (align - 1)) != 0) return 0;
  if (heap_next_ == 0) {
    const Symbol* end = find_symbol("end");
    heap_next_ = end ? end->address : kResultArea - (4u << 20);
  }
  std::uint32_t limit = read_u32(kImageBase + kResultWordOffset);
  if (limit <= heap_next_ || limit > kResultArea) limit = kResultArea;
  offset &= align - 1;
  std::uint64_t a = (std::uint64_t{heap_next_} + align - 1) / align * align + offset;
  if (a < heap_next_) a += align;
  if (a + size > limit) return 0;
  heap_next_ = static_cast<std::uint32_t>(a + size);
  return static_cast<std::uint32_t>(a);
}

std::uint32_t Machine::alloc_string(const std::string& s) {
  Journaled j(*this);
  if (j.top()) j.record([s](Machine& m) { m.alloc_string(s); });
  std::uint32_t a = alloc(static_cast<std::uint32_t>(s.size() + 1), 4);
  if (a) write(a, s.c_str(), s.size() + 1);
  return a;
}

}  // namespace vboard
