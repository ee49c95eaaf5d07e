// A small reader of 64-bit little-endian ELF shared objects (x86-64 and AArch64): the sections,
// the static and dynamic symbol tables, the dynamic section, the dynamic relocations with addends
// and the notes, as far as the plug-in audit needs them. Every offset and size is checked against
// the file; a malformed file is an error, never a read outside the buffer.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pelmo::audit {

struct Section {
  std::string name;
  std::uint32_t type = 0;
  std::uint64_t flags = 0;
  std::uint64_t address = 0;
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
  std::uint32_t link = 0;
  std::uint64_t entry_size = 0;
};

struct Symbol {
  std::string name;
  std::uint64_t value = 0;
  std::uint64_t size = 0;
  std::uint8_t type = 0;     // STT_*
  std::uint8_t binding = 0;  // STB_*
  std::uint16_t section = 0; // st_shndx
};

struct Relocation {
  std::uint64_t offset = 0;
  std::uint32_t type = 0;
  std::uint32_t symbol = 0;
  std::int64_t addend = 0;
};

struct Note {
  std::string name;
  std::uint32_t type = 0;
  std::string descriptor;
};

class ElfFile {
 public:
  // Parses `bytes` (which must outlive the object).
  static std::expected<ElfFile, std::string> parse(std::span<const std::uint8_t> bytes);

  std::uint16_t machine() const { return machine_; }
  std::uint16_t file_type() const { return file_type_; }
  const std::vector<Section>& sections() const { return sections_; }
  const std::vector<Symbol>& symbols() const { return symbols_; }          // .symtab
  const std::vector<Symbol>& dynamic_symbols() const { return dynamic_symbols_; }
  const std::vector<std::string>& needed() const { return needed_; }      // DT_NEEDED
  bool has_symbol_table() const { return has_symbol_table_; }
  std::uint64_t init() const { return init_; }  // DT_INIT, 0 when absent
  std::uint64_t fini() const { return fini_; }  // DT_FINI, 0 when absent
  // Relocations of every SHT_RELA section that the dynamic loader applies.
  const std::vector<Relocation>& dynamic_relocations() const { return relocations_; }

  const Section* section(std::string_view name) const;
  // The section holding `address` (SHF_ALLOC sections only), or null.
  const Section* section_at(std::uint64_t address) const;
  // The bytes of a section (empty for SHT_NOBITS).
  std::span<const std::uint8_t> contents(const Section& section) const;
  // The notes of a SHT_NOTE section.
  std::expected<std::vector<Note>, std::string> notes(const Section& section) const;

 private:
  std::span<const std::uint8_t> bytes_;
  std::uint16_t machine_ = 0;
  std::uint16_t file_type_ = 0;
  std::vector<Section> sections_;
  std::vector<Symbol> symbols_;
  std::vector<Symbol> dynamic_symbols_;
  std::vector<std::string> needed_;
  std::vector<Relocation> relocations_;
  bool has_symbol_table_ = false;
  std::uint64_t init_ = 0;
  std::uint64_t fini_ = 0;
};

// ELF constants the audit uses.
inline constexpr std::uint16_t kMachineX86_64 = 62;
inline constexpr std::uint16_t kMachineAArch64 = 183;
inline constexpr std::uint16_t kTypeShared = 3;
inline constexpr std::uint32_t kSectionNoBits = 8;
inline constexpr std::uint32_t kSectionNote = 7;
inline constexpr std::uint32_t kSectionInitArray = 14;
inline constexpr std::uint32_t kSectionFiniArray = 15;
inline constexpr std::uint32_t kSectionPreinitArray = 16;
inline constexpr std::uint64_t kFlagAlloc = 0x2;
inline constexpr std::uint64_t kFlagExec = 0x4;
inline constexpr std::uint8_t kSymbolNoType = 0;
inline constexpr std::uint8_t kSymbolObject = 1;
inline constexpr std::uint8_t kSymbolFunction = 2;
inline constexpr std::uint8_t kSymbolSection = 3;
inline constexpr std::uint8_t kSymbolFile = 4;
inline constexpr std::uint8_t kSymbolTls = 6;
inline constexpr std::uint8_t kSymbolIFunc = 10;
inline constexpr std::uint8_t kBindingLocal = 0;
inline constexpr std::uint8_t kBindingWeak = 2;
inline constexpr std::uint16_t kSectionUndefined = 0;
inline constexpr std::uint16_t kSectionAbsolute = 0xfff1;

}  // namespace pelmo::audit
