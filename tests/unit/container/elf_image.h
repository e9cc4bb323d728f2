// Just enough of a 32-bit little-endian ELF reader to check a linked target image: sections,
// the symbol table, and the bytes the host tool would load.
#pragma once

#include <elf.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "fwimage.h"

namespace kest::test {

// Loads a whole ELF file into memory and turns its header tables into plain vectors and a symbol
// map that tests can query. The ElfImage constructor does all the parsing and throws on a file it
// cannot use, so a constructed object is ready for lookups, which change nothing. Address queries
// go through loaded_at to find the owning section, then back to the kept file bytes at that
// section's offset.
struct ElfSection {
  std::string name;
  std::uint32_t type, flags, addr, offset, size;
  // A NOBITS section such as .bss takes up addresses but has no bytes in the file, so reading at
  // its offset would return some other section's data.
  bool loaded() const { return (flags & SHF_ALLOC) && type != SHT_NOBITS; }
};

struct ElfSegment {
  std::uint32_t type, vaddr, paddr, filesz, memsz;
};

struct ElfSymbol {
  std::uint32_t value, size;
  std::uint16_t shndx;
};

class ElfImage {
 public:
  explicit ElfImage(const std::string& path) : file_(fwimage::read_file(path)) {
    if (file_.size() < sizeof(Elf32_Ehdr)) throw std::runtime_error(path + ": not an ELF file");
    Elf32_Ehdr eh;
    // Headers are copied out instead of being read through a cast pointer, because an offset in
    // the byte buffer need not be aligned for the struct.
    copy(&eh, 0, sizeof eh);
    if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS32 ||
        eh.e_ident[EI_DATA] != ELFDATA2LSB || eh.e_machine != EM_ARM)
      throw std::runtime_error(path + ": not a 32-bit little-endian ARM ELF file");
    entry_ = eh.e_entry;
    // The step is the entry size the file states, not sizeof, so larger entries are still walked
    // correctly.
    for (std::size_t i = 0; i < eh.e_phnum; ++i) {
      Elf32_Phdr ph;
      copy(&ph, eh.e_phoff + i * eh.e_phentsize, sizeof ph);
      segments_.push_back({ph.p_type, ph.p_vaddr, ph.p_paddr, ph.p_filesz, ph.p_memsz});
    }
    std::vector<Elf32_Shdr> sh(eh.e_shnum);
    for (std::size_t i = 0; i < sh.size(); ++i) copy(&sh[i], eh.e_shoff + i * eh.e_shentsize, sizeof(Elf32_Shdr));
    // at() throws on an index past the table, which also covers a file with no sections.
    const Elf32_Shdr& shstr = sh.at(eh.e_shstrndx);
    // Table order is kept, including the null section at index 0, because section_of uses a
    // symbol's shndx directly as an index here.
    for (const auto& s : sh) {
      sections_.push_back({cstr(shstr.sh_offset + s.sh_name), s.sh_type, s.sh_flags, s.sh_addr, s.sh_offset, s.sh_size});
    }
    for (const auto& s : sh) {
      if (s.sh_type != SHT_SYMTAB) continue;
      const Elf32_Shdr& str = sh.at(s.sh_link);
      // A partial entry at the end is ignored: with 16-byte symbols, a 40-byte table yields two.
      for (std::uint32_t off = 0; off + sizeof(Elf32_Sym) <= s.sh_size; off += sizeof(Elf32_Sym)) {
        Elf32_Sym sym;
        copy(&sym, s.sh_offset + off, sizeof sym);
        const std::string name = cstr(str.sh_offset + sym.st_name);
        // A global symbol replaces whatever has the same name. Local and weak ones are stored only
        // while the name is free, so the first of several equal local names stays.
        if (!name.empty() && ELF32_ST_BIND(sym.st_info) == STB_GLOBAL) symbols_[name] = {sym.st_value, sym.st_size, sym.st_shndx};
        else if (!name.empty() && !symbols_.count(name)) symbols_[name] = {sym.st_value, sym.st_size, sym.st_shndx};
      }
    }
  }

  std::uint32_t entry() const { return entry_; }
  const std::vector<ElfSegment>& segments() const { return segments_; }
  const std::vector<ElfSection>& sections() const { return sections_; }
  const ElfSection* section(const std::string& name) const {
    for (const auto& s : sections_)
      if (s.name == name) return &s;
    return nullptr;
  }
  std::optional<ElfSymbol> symbol(const std::string& name) const {
    auto it = symbols_.find(name);
    if (it == symbols_.end()) return std::nullopt;
    return it->second;
  }
  // Value of a symbol that must exist.
  std::uint32_t sym(const std::string& name) const {
    auto s = symbol(name);
    if (!s) throw std::runtime_error("no symbol " + name);
    return s->value;
  }
  // Reserved indexes such as SHN_ABS (0xFFF1) lie beyond an ordinary section table and give null,
  // so callers must check the result.
  const ElfSection* section_of(const ElfSymbol& s) const {
    return s.shndx < sections_.size() ? &sections_[s.shndx] : nullptr;
  }

  // Loaded bytes at [addr, addr + len); throws when any byte is outside the loaded sections.
  std::vector<std::uint8_t> bytes(std::uint32_t addr, std::uint32_t len) const {
    std::vector<std::uint8_t> out;
    out.reserve(len);
    std::uint32_t a = addr;
    // Each pass copies up to the end of one section, so a range may cross adjoining sections. With
    // a section ending at 0x1010, 0x30 bytes from 0x1000 come as 0x10 from it and 0x20 from
    // whatever is loaded at 0x1010.
    while (a < addr + len) {
      const ElfSection* s = loaded_at(a);
      if (!s) throw std::runtime_error("address " + std::to_string(a) + " is not loaded");
      const std::uint32_t n = std::min(addr + len, s->addr + s->size) - a;
      const auto from = file_.begin() + s->offset + (a - s->addr);
      out.insert(out.end(), from, from + n);
      a += n;
    }
    return out;
  }
  std::uint32_t word(std::uint32_t addr) const {
    const auto b = bytes(addr, 4);
    // The top byte is widened before the shift because a promoted int would move it into the sign
    // bit.
    return b[0] | b[1] << 8 | b[2] << 16 | static_cast<std::uint32_t>(b[3]) << 24;
  }
  const ElfSection* loaded_at(std::uint32_t a) const {
    for (const auto& s : sections_)
      if (s.loaded() && s.size && a >= s.addr && a - s.addr < s.size) return &s;
    // The comparison subtracts instead of adding addr and size, so a section that ends at the top
    // of the address space cannot overflow it.
    return nullptr;
  }

 private:
  void copy(void* dst, std::size_t off, std::size_t n) const {
    if (off + n > file_.size()) throw std::runtime_error("ELF file truncated");
    std::memcpy(dst, file_.data() + off, n);
  }
  // Stops at the terminator or at the end of the file; unlike copy, an offset past the end gives
  // an empty string instead of an exception.
  std::string cstr(std::size_t off) const {
    std::string s;
    while (off < file_.size() && file_[off]) s.push_back(static_cast<char>(file_[off++]));
    return s;
  }

  // Kept for the object's lifetime because bytes() reads from it after parsing.
  std::vector<std::uint8_t> file_;
  std::uint32_t entry_ = 0;
  std::vector<ElfSection> sections_;
  std::vector<ElfSegment> segments_;
  std::map<std::string, ElfSymbol> symbols_;
};

}  // namespace kest::test
