/*
 * Turns the bytes of an ELF image into lists of sections, symbols, relocations and dynamic entries
 * that can be looked up by name or address. parse() checks the fixed header, reads and bounds the
 * section headers, resolves their names, and only then walks the tables by section type, because a
 * table's link may name a later section. Names are copied out, while section contents stay views
 * into the caller's bytes. The first malformed structure found ends the parse with a message and
 * no partial result.
 */
#include "elf_file.h"

#include <cstring>

namespace pelmo::audit {
namespace {

constexpr std::uint32_t kSectionSymbolTable = 2;
constexpr std::uint32_t kSectionRela = 4;
constexpr std::uint32_t kSectionDynamic = 6;
constexpr std::uint32_t kSectionDynamicSymbols = 11;
constexpr std::int64_t kDynamicNeeded = 1;
constexpr std::int64_t kDynamicInit = 12;
constexpr std::int64_t kDynamicFini = 13;

class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  // The size is compared with what is left after the offset, since offset + size could wrap. In a
  // 100-byte buffer, offset 90 with size 2^64 - 8 would sum to 82; here it fails because only 10
  // bytes remain.
  bool fits(std::uint64_t offset, std::uint64_t size) const {
    return offset <= bytes_.size() && size <= bytes_.size() - offset;
  }
  // Copied because a field's offset need not be aligned for T. The bytes keep their file order, so
  // values come out right on a little-endian host.
  template <typename T>
  T read(std::uint64_t offset) const {
    T value{};
    std::memcpy(&value, bytes_.data() + offset, sizeof value);  // callers check fits() first
    return value;
  }

 private:
  std::span<const std::uint8_t> bytes_;
};

// An offset past the table gives an empty string, not an error. The length limit covers a last
// string with no terminator.
std::string string_at(std::span<const std::uint8_t> table, std::uint64_t offset) {
  if (offset >= table.size()) return {};
  const auto* start = reinterpret_cast<const char*>(table.data() + offset);
  return std::string(start, strnlen(start, table.size() - offset));
}

}  // namespace

std::expected<ElfFile, std::string> ElfFile::parse(std::span<const std::uint8_t> bytes) {
  Reader in(bytes);
  if (!in.fits(0, 64)) return std::unexpected("not a shared library (file too short for an ELF header)");
  if (std::memcmp(bytes.data(), "\x7f" "ELF", 4) != 0) return std::unexpected("not a shared library (no ELF header: file too short or of another kind)");
  if (bytes[4] != 2 || bytes[5] != 1) return std::unexpected("not a 64-bit little-endian ELF file");
  ElfFile file;
  file.bytes_ = bytes;
  file.file_type_ = in.read<std::uint16_t>(16);
  file.machine_ = in.read<std::uint16_t>(18);
  const auto section_offset = in.read<std::uint64_t>(40);
  const auto section_entry = in.read<std::uint16_t>(58);
  const auto section_count = in.read<std::uint16_t>(60);
  const auto names_index = in.read<std::uint16_t>(62);
  // The file's own entry size is the stride, so entries longer than 64 bytes are accepted and
  // their tails ignored. The product of two 16-bit values cannot overflow 64 bits.
  if (section_count == 0 || section_entry < 64 ||
      !in.fits(section_offset, std::uint64_t{section_entry} * section_count)) {
    return std::unexpected("malformed section header table");
  }
  for (std::uint16_t i = 0; i < section_count; ++i) {
    const std::uint64_t at = section_offset + std::uint64_t{section_entry} * i;
    Section section;
    // The name table is itself a section and may come later, so the name's offset is parked here
    // as decimal text until every header is read.
    section.name = std::to_string(in.read<std::uint32_t>(at));  // resolved below
    section.type = in.read<std::uint32_t>(at + 4);
    section.flags = in.read<std::uint64_t>(at + 8);
    section.address = in.read<std::uint64_t>(at + 16);
    section.offset = in.read<std::uint64_t>(at + 24);
    section.size = in.read<std::uint64_t>(at + 32);
    section.link = in.read<std::uint32_t>(at + 40);
    section.entry_size = in.read<std::uint64_t>(at + 56);
    // contents() takes its subspan without a check of its own and relies on this one. A NOBITS
    // section occupies no file bytes, so its size may exceed the file.
    if (section.type != kSectionNoBits && !in.fits(section.offset, section.size)) {
      return std::unexpected("section " + std::to_string(i) + " lies outside the file");
    }
    file.sections_.push_back(std::move(section));
  }
  if (names_index >= file.sections_.size()) return std::unexpected("no section name table");
  const auto names = file.contents(file.sections_[names_index]);
  for (Section& section : file.sections_) section.name = string_at(names, std::stoull(section.name));

  auto read_symbols = [&](const Section& table, std::vector<Symbol>& out) -> bool {
    if (table.entry_size < 24 || table.link >= file.sections_.size()) return false;
    const auto strings = file.contents(file.sections_[table.link]);
    // A partial entry at the end is ignored: 60 bytes of 24-byte entries give two symbols.
    for (std::uint64_t at = table.offset; at + 24 <= table.offset + table.size;
         at += table.entry_size) {
      Symbol symbol;
      symbol.name = string_at(strings, in.read<std::uint32_t>(at));
      // One byte packs both fields: 0x12 is type 2 (function) with binding 1.
      const auto info = in.read<std::uint8_t>(at + 4);
      symbol.type = info & 0xf;
      symbol.binding = info >> 4;
      symbol.section = in.read<std::uint16_t>(at + 6);
      symbol.value = in.read<std::uint64_t>(at + 8);
      symbol.size = in.read<std::uint64_t>(at + 16);
      out.push_back(std::move(symbol));
    }
    return true;
  };
  for (const Section& section : file.sections_) {
    if (section.type == kSectionSymbolTable) {
      if (!read_symbols(section, file.symbols_)) return std::unexpected("malformed symbol table");
      file.has_symbol_table_ = true;
    } else if (section.type == kSectionDynamicSymbols) {
      if (!read_symbols(section, file.dynamic_symbols_)) {
        return std::unexpected("malformed dynamic symbol table");
      }
    } else if (section.type == kSectionRela && (section.flags & kFlagAlloc) != 0) {
      if (section.entry_size < 24) return std::unexpected("malformed relocation section");
      for (std::uint64_t at = section.offset; at + 24 <= section.offset + section.size;
           at += section.entry_size) {
        // The low half is the relocation type and the high half the symbol index: 0x500000006 is
        // type 6 against symbol 5.
        const auto info = in.read<std::uint64_t>(at + 8);
        file.relocations_.push_back({in.read<std::uint64_t>(at),
                                     static_cast<std::uint32_t>(info & 0xffffffff),
                                     static_cast<std::uint32_t>(info >> 32),
                                     in.read<std::int64_t>(at + 16)});
      }
    } else if (section.type == kSectionDynamic) {
      if (section.link >= file.sections_.size()) return std::unexpected("malformed dynamic section");
      const auto strings = file.contents(file.sections_[section.link]);
      for (std::uint64_t at = section.offset; at + 16 <= section.offset + section.size; at += 16) {
        const auto tag = in.read<std::int64_t>(at);
        const auto value = in.read<std::uint64_t>(at + 8);
        // A zero tag ends the array even when the section is larger, so whatever follows it is not
        // read as entries.
        if (tag == 0) break;
        if (tag == kDynamicNeeded) file.needed_.push_back(string_at(strings, value));
        if (tag == kDynamicInit) file.init_ = value;
        if (tag == kDynamicFini) file.fini_ = value;
      }
    }
  }
  return file;
}

const Section* ElfFile::section(std::string_view name) const {
  for (const Section& section : sections_) {
    if (section.name == name) return &section;
  }
  return nullptr;
}

// The end is exclusive: a section at 0x1000 of size 0x20 holds 0x101f but not 0x1020. Subtracting
// the start, once the address is known not to be below it, avoids a wrap in address + size.
const Section* ElfFile::section_at(std::uint64_t address) const {
  for (const Section& section : sections_) {
    if ((section.flags & kFlagAlloc) != 0 && address >= section.address &&
        address - section.address < section.size) {
      return &section;
    }
  }
  return nullptr;
}

std::span<const std::uint8_t> ElfFile::contents(const Section& section) const {
  if (section.type == kSectionNoBits) return {};
  return bytes_.subspan(section.offset, section.size);
}

std::expected<std::vector<Note>, std::string> ElfFile::notes(const Section& section) const {
  std::vector<Note> out;
  const auto data = contents(section);
  Reader in(data);
  std::uint64_t at = 0;
  // Names and descriptors are padded to four bytes, so a 5-byte field advances the position by 8.
  // Widening to 64 bits keeps sizes near 2^32 from wrapping to 0.
  auto align4 = [](std::uint64_t n) { return (n + 3) & ~std::uint64_t{3}; };
  while (at < data.size()) {
    if (!in.fits(at, 12)) return std::unexpected("truncated note header");
    const auto name_size = in.read<std::uint32_t>(at);
    const auto descriptor_size = in.read<std::uint32_t>(at + 4);
    Note note;
    note.type = in.read<std::uint32_t>(at + 8);
    at += 12;
    if (!in.fits(at, align4(name_size))) return std::unexpected("truncated note name");
    note.name = string_at(data.subspan(at, name_size), 0);
    at += align4(name_size);
    // Only the descriptor itself must fit. Padding missing after the last one just moves the
    // position past the end, which stops the loop.
    if (!in.fits(at, descriptor_size)) return std::unexpected("truncated note descriptor");
    note.descriptor.assign(reinterpret_cast<const char*>(data.data() + at), descriptor_size);
    at += align4(descriptor_size);
    out.push_back(std::move(note));
  }
  return out;
}

}  // namespace pelmo::audit
