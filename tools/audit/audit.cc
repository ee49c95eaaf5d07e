/*
 * Audits a plug-in by reading its ELF file, without loading it. audit_plugin parses the file and
 * hands it to an Auditor, whose checks append one message per violation to a shared list; an empty
 * list means that nothing was found. The checks compare libraries, symbols and load-time functions
 * with the allow-lists and with the marks of the metering pass. The marks must be read before the
 * code and initialiser checks, which look addresses up in them.
 */
#include "audit.h"

#include <algorithm>
#include <cstring>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>

#include "allow_list.h"
#include "elf_file.h"

namespace pelmo::audit {
namespace {

// Kinds of the marks that the metering pass writes (tools/fuel_pass/policy.h).
constexpr std::uint32_t kMarkMetered = 1;
constexpr std::uint32_t kMarkUnmetered = 2;
// This is also the upper end of the range that read_marks accepts, so a mark of kind 3 passes
// there although it has no constant here.
constexpr std::uint32_t kMarkLoadTime = 4;
constexpr std::string_view kMarksSection = ".pelmo.compiled";
constexpr std::string_view kBuildNoteSection = ".note.pelmo.build";
// The C runtime's _init and _fini (crti/crtn) fill a few instructions of .init and .fini.
constexpr std::uint64_t kStartFileSectionLimit = 128;

// For a relative relocation the loader stores the load base plus the addend and looks up no
// symbol, so the target lies in the plug-in itself. check_initialisers relies on this.
constexpr std::uint32_t kRelocationRelativeX86 = 8;
constexpr std::uint32_t kRelocationRelativeAArch64 = 1027;

struct Export {
  std::string_view name;
  bool function;
};
// The table is generated by including the interface list with both macros defined to yield an
// entry. A counter's exported name gains two leading underscores: one listed as `x` is looked for
// as `__x`.
constexpr Export kExports[] = {
#define PELMO_EXPORTED_FUNCTION(name) {#name, true},
#define PELMO_EXPORTED_COUNTER(type, name, owner, initial) {"__" #name, false},
#include "abi/exports.inc"
#undef PELMO_EXPORTED_FUNCTION
#undef PELMO_EXPORTED_COUNTER
};

// The longest text is 0x, 16 digits and the terminator, 19 bytes, so 24 are enough.
std::string hex(std::uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
  return text;
}

std::string_view unversioned(std::string_view name) { return name.substr(0, name.find('@')); }

// AArch64 mapping symbols tell where code (`$x`) and data (`$d`) begin. They name no function, so
// the code check must not ask for a mark on them.
bool is_mapping_symbol(std::string_view name) {
  return name == "$x" || name == "$d" || name.starts_with("$x.") || name.starts_with("$d.");
}

// The linker writes these call stubs after the pass has run, so they carry no marks; check_code
// leaves the sections out by name.
bool is_stub_section(std::string_view name) {
  return name == ".plt" || name == ".plt.got" || name == ".plt.sec" || name == ".iplt";
}

// Bytes that a linker or assembler puts between functions: no instructions that do anything.
std::size_t padding_length(std::uint16_t machine, std::span<const std::uint8_t> bytes) {
  // UndefinedBehaviorSanitizer's function-type check puts 8 bytes of data before each function:
  // the word 0xc105cafe and a hash of the type.
  if (is_sanitized_build() && bytes.size() >= 8 && bytes[0] == 0xfe && bytes[1] == 0xca &&
      bytes[2] == 0x05 && bytes[3] == 0xc1) {
    return 8;
  }
  if (machine == kMachineAArch64) {
    // AArch64 instructions are 4 bytes long, so a shorter rest cannot be a nop. Returning 0 makes
    // the caller report it as code.
    if (bytes.size() < 4) return 0;
    // The top byte is widened first because shifting a promoted int left by 24 could reach its
    // sign bit.
    std::uint32_t word = bytes[0] | bytes[1] << 8 | bytes[2] << 16 | std::uint32_t{bytes[3]} << 24;
    return word == 0 || word == 0xd503201f ? 4 : 0;  // zero fill, nop
  }
  if (bytes.empty()) return 0;
  if (bytes[0] == 0x90 || bytes[0] == 0xcc || bytes[0] == 0x00) return 1;  // nop, int3, fill
  // What remains is the long x86 nop: 0x66 prefixes, perhaps a %cs prefix, opcode 0f 1f, then a
  // ModRM operand that sets the length. For 66 2e 0f 1f 84 and five zero bytes, `at` is 2, mod is
  // 2 and rm is 4, so the length is 5 + 1 (SIB) + 4 (displacement) = 10.
  std::size_t at = 0;
  while (at < bytes.size() && at < 14 && bytes[at] == 0x66) ++at;
  if (at > 0 && at < bytes.size() && bytes[at] == 0x90) return at + 1;  // xchg %ax,%ax
  if (at < bytes.size() && bytes[at] == 0x2e) ++at;                   // %cs:
  if (at + 3 > bytes.size() || bytes[at] != 0x0f || bytes[at + 1] != 0x1f) return 0;
  const std::uint8_t modrm = bytes[at + 2];
  const unsigned mod = modrm >> 6, rm = modrm & 7;
  std::size_t length = at + 3;
  if (mod != 3 && rm == 4) ++length;  // SIB
  if (mod == 1) length += 1;
  if (mod == 2 || (mod == 0 && rm == 5)) length += 4;
  // A nop cut off by the end of the gap is not padding.
  return length <= bytes.size() ? length : 0;
}

// Holds references to the parsed file and the options, so both must outlive it. A failed check
// does not stop the ones after it, so one run can report many violations.
class Auditor {
 public:
  Auditor(const ElfFile& elf, const Options& options) : elf_(elf), options_(options) {}

  std::vector<std::string> run() {
    if (elf_.file_type() != kTypeShared) fail("not a shared library");
    if (elf_.machine() != kMachineX86_64 && elf_.machine() != kMachineAArch64) {
      fail("unsupported machine " + std::to_string(elf_.machine()));
    }
    // The later checks choose relocation numbers and padding rules by machine, so they would mean
    // nothing for a file refused here.
    if (!violations_.empty()) return violations_;
    check_libraries();
    check_dynamic_symbols();
    read_marks();
    check_code();
    check_initialisers();
    check_build_note();
    return violations_;
  }

 private:
  void fail(std::string message) { violations_.push_back(std::move(message)); }

  void check_libraries() {
    for (const std::string& library : elf_.needed()) {
      if (!is_allowed_library(library)) fail("needs the library " + library + ", not allowed");
    }
  }

  // Undefined symbols are held against the import list and visible definitions against kExports.
  // `seen` then shows which exports of the interface are absent.
  void check_dynamic_symbols() {
    std::set<std::string_view> seen;
    for (const Symbol& symbol : elf_.dynamic_symbols()) {
      if (symbol.name.empty() || symbol.type == kSymbolSection) continue;
      const std::string_view name = unversioned(symbol.name);
      if (symbol.section == kSectionUndefined) {
        if (!is_allowed_import(name)) fail("imports `" + std::string(name) + "`, not allowed");
        continue;
      }
      if (symbol.binding == kBindingLocal) continue;
      const auto* known = std::ranges::find(kExports, name, &Export::name);
      if (known == std::end(kExports)) {
        fail("exports `" + std::string(name) + "`, which is not part of the plug-in interface");
        continue;
      }
      // Recorded before the type and size are checked, so an export of the wrong kind is reported
      // for that and not as missing too.
      seen.insert(known->name);
      if (known->function && symbol.type != kSymbolFunction) {
        fail("exports `" + std::string(name) + "` but not as a function");
      }
      if (!known->function) {
        // 8-byte words. AddressSanitizer pads each instrumented global with a redzone that its
        // symbol covers: 32 bytes for an 8-byte word.
        const bool size_ok = symbol.size == 8 || (is_sanitized_build() && symbol.size == 32);
        if (symbol.type != kSymbolObject || !size_ok) {
          fail("exports `" + std::string(name) + "` as " + std::to_string(symbol.size) +
               " bytes of symbol type " + std::to_string(symbol.type) +
               ", not as an 8-byte object");
        }
        // Reserved section indices, such as 0xfff1 for an absolute symbol, lie beyond the section
        // table and give no section, which counts as outside the plug-in's data.
        const Section* section = symbol.section < elf_.sections().size()
                                     ? &elf_.sections()[symbol.section]
                                     : nullptr;
        if (section == nullptr || (section->flags & kFlagExec) != 0) {
          fail("exports `" + std::string(name) + "` outside the plug-in's data");
        }
      }
    }
    for (const Export& wanted : kExports) {
      if (!seen.contains(wanted.name)) fail("does not export `" + std::string(wanted.name) + "`");
    }
  }

  // A mark is 8 bytes: a signed 32-bit offset from the mark's own address to the function, then
  // the kind. Being relative, it needs no relocation. If two marks name the same address, the
  // later one wins.
  void read_marks() {
    const Section* marks = elf_.section(kMarksSection);
    if (marks == nullptr) {
      fail("has no marks of the metering pass (section " + std::string(kMarksSection) +
           "): it was not built with pelmo_add_plugin");
      return;
    }
    const auto bytes = elf_.contents(*marks);
    for (std::size_t at = 0; at + 8 <= bytes.size(); at += 8) {
      std::int32_t offset = 0;
      std::uint32_t kind = 0;
      std::memcpy(&offset, bytes.data() + at, 4);
      std::memcpy(&kind, bytes.data() + at + 4, 4);
      if (kind < kMarkMetered || kind > kMarkLoadTime) {
        fail("has a malformed mark at " + hex(marks->address + at));
        continue;
      }
      // The offset is sign-extended before it becomes unsigned, so that a negative one wraps to a
      // subtraction: a mark at 0x5008 with offset -0x3008 names the function at 0x2000.
      marked_[marks->address + at + static_cast<std::uint64_t>(std::int64_t{offset})] = kind;
    }
  }

  // Only a symbol that starts exactly at the address counts, and the first in table order wins.
  // The hexadecimal fallback matches no allow-list name, so an unnamed address cannot pass as a
  // toolchain function.
  std::string name_at(std::uint64_t address) const {
    for (const Symbol& symbol : elf_.symbols()) {
      if (symbol.value == address && !symbol.name.empty() &&
          (symbol.type == kSymbolFunction || symbol.type == kSymbolNoType) &&
          !is_mapping_symbol(symbol.name)) {
        return symbol.name;
      }
    }
    return hex(address);
  }

  // Works in two passes. The first judges the symbols in executable sections and collects the
  // extents of accepted functions; the second requires the sections' bytes to lie in those extents
  // or be padding, which catches code that no symbol names.
  void check_code() {
    if (!elf_.has_symbol_table()) {
      fail("has no symbol table (stripped): its code cannot be audited");
      return;
    }
    // Accepted extents of code, by section index.
    std::map<std::uint16_t, std::vector<std::pair<std::uint64_t, std::uint64_t>>> accepted;
    // The start files' functions carry no size: each runs to the next symbol of its section, at
    // most kStartFileSectionLimit bytes.
    std::map<std::uint16_t, std::set<std::uint64_t>> starts;
    for (const Symbol& symbol : elf_.symbols()) {
      if (symbol.type != kSymbolSection && symbol.type != kSymbolFile &&
          !is_mapping_symbol(symbol.name)) {
        starts[symbol.section].insert(symbol.value);
      }
    }
    // With the next symbol at 0x1030, an unsized toolchain function at 0x1000 gets 48 bytes; with
    // it at 0x1200, the limit of 128 applies. upper_bound passes over aliases at the same address.
    // A marked function of size 0 that is not the toolchain's gets an empty extent.
    auto extent_of = [&](const Symbol& symbol) {
      std::uint64_t size = symbol.size;
      if (size == 0 && is_toolchain_function(symbol.name)) {
        const auto& section_starts = starts[symbol.section];
        auto next = section_starts.upper_bound(symbol.value);
        size = next == section_starts.end() ? kStartFileSectionLimit
                                            : std::min(*next - symbol.value, kStartFileSectionLimit);
      }
      return std::pair{symbol.value, symbol.value + size};
    };
    for (const Symbol& symbol : elf_.symbols()) {
      if (symbol.section == kSectionUndefined || symbol.section >= elf_.sections().size()) {
        continue;
      }
      const Section& section = elf_.sections()[symbol.section];
      if ((section.flags & kFlagExec) == 0 || is_stub_section(section.name)) continue;
      if (symbol.type == kSymbolSection || symbol.type == kSymbolFile ||
          is_mapping_symbol(symbol.name)) {
        continue;
      }
      // The loader calls an indirect function's resolver while it relocates the plug-in. This test
      // comes before the look-up of marks, so a mark does not excuse one.
      if (symbol.type == kSymbolIFunc) {
        fail("defines the indirect function `" + symbol.name + "`");
        continue;
      }
      // Marks are found by address, so an alias of a marked function is accepted with it.
      if (marked_.contains(symbol.value) || is_toolchain_function(symbol.name)) {
        accepted[symbol.section].push_back(extent_of(symbol));
        continue;
      }
      fail("function `" + (symbol.name.empty() ? hex(symbol.value) : symbol.name) + "` at " +
           hex(symbol.value) + " was not compiled by the metering pass");
    }
    // The pools must join the extents before the coverage check, which would otherwise report
    // their constants as code.
    if (elf_.machine() == kMachineAArch64) accept_literal_pools(accepted);
    for (std::uint16_t index = 0; index < elf_.sections().size(); ++index) {
      const Section& section = elf_.sections()[index];
      if ((section.flags & kFlagExec) == 0 || is_stub_section(section.name)) continue;
      if (section.name == ".init" || section.name == ".fini") {
        if (section.size > kStartFileSectionLimit) {
          fail("section " + section.name + " holds " + std::to_string(section.size) +
               " bytes, more than the C runtime's start files put there");
        }
        continue;
      }
      // For a section without accepted functions the index operator creates an empty list, so the
      // whole section must then be padding.
      check_coverage(section, accepted[index]);
    }
  }

  // On AArch64 the pass loads block constants from literal pools, which the assembler places
  // right after the function, outside its symbol's size, marked as data (`$d`) up to the next
  // code (`$x`) or symbol. Such a pool belongs to the function it follows.
  void accept_literal_pools(
      std::map<std::uint16_t, std::vector<std::pair<std::uint64_t, std::uint64_t>>>& accepted) {
    std::map<std::uint16_t, std::map<std::uint64_t, bool>> marks;  // address -> is data
    for (const Symbol& symbol : elf_.symbols()) {
      if (symbol.section == kSectionUndefined || symbol.section >= elf_.sections().size()) {
        continue;
      }
      const bool data = symbol.name == "$d" || symbol.name.starts_with("$d.");
      if (symbol.type == kSymbolSection || symbol.type == kSymbolFile) continue;
      auto& section_marks = marks[symbol.section];
      // Another symbol at the same address as a `$d` ends nothing; a code symbol ends the pool.
      if (data) {
        // try_emplace keeps an existing entry while the other branch overwrites it, so the order
        // of the symbol table does not matter: at a shared address the non-data symbol wins.
        section_marks.try_emplace(symbol.value, true);
      } else {
        section_marks[symbol.value] = false;
      }
    }
    for (auto& [index, extents] : accepted) {
      std::vector<std::pair<std::uint64_t, std::uint64_t>> pools;
      const auto& section_marks = marks[index];
      for (const auto& [start, stop] : extents) {
        // The first data mark at or after the function's end, within its alignment.
        auto mark = section_marks.lower_bound(stop);
        // For a function that ends at 0x1044, a `$d` at 0x1048 is 4 bytes away and starts its
        // pool; one at 0x104c is 8 away and does not.
        if (mark == section_marks.end() || !mark->second || mark->first - stop >= 8) continue;
        auto next = std::next(mark);
        const Section& section = elf_.sections()[index];
        const std::uint64_t end =
            next == section_marks.end() ? section.address + section.size : next->first;
        pools.emplace_back(mark->first, end);
      }
      // Added after the loop, since growing the vector inside it would invalidate the iterators.
      extents.insert(extents.end(), pools.begin(), pools.end());
    }
  }

  // Every byte of an executable section lies in an accepted function or is padding.
  void check_coverage(const Section& section,
                      std::vector<std::pair<std::uint64_t, std::uint64_t>>& extents) {
    // The sweep below moves only forward, so it needs the extents in order of their start.
    std::ranges::sort(extents);
    const auto bytes = elf_.contents(section);
    // The sweep indexes the bytes by their offset in the section, so file contents and section
    // size must agree.
    if (bytes.size() != section.size) {
      fail("executable section " + section.name + " has no contents in the file");
      return;
    }
    std::uint64_t at = section.address;
    const std::uint64_t end = section.address + section.size;
    // Steps over one padding unit at a time. At the first byte that is not padding it reports once
    // and gives up the rest of the gap, so a stray function yields one message rather than one per
    // instruction.
    auto scan_gap = [&](std::uint64_t until) {
      while (at < until) {
        std::size_t length = padding_length(elf_.machine(), bytes.subspan(at - section.address,
                                                                          until - at));
        if (length == 0) {
          fail("code at " + hex(at) + " in " + section.name +
               " lies outside every function compiled by the metering pass");
          at = until;
          return;
        }
        at += length;
      }
    };
    for (const auto& [start, stop] : extents) {
      if (start > at) scan_gap(std::min(start, end));
      // Extents may nest or overlap through aliases. After 0x100-0x140, an extent 0x110-0x120
      // leaves `at` at 0x140; the inner min keeps a symbol that is too large from passing the
      // section's end.
      at = std::max(at, std::min(stop, end));
    }
    scan_gap(end);
  }

  void check_initialisers() {
    std::map<std::uint64_t, const Relocation*> by_offset;
    for (const Relocation& relocation : elf_.dynamic_relocations()) {
      by_offset[relocation.offset] = &relocation;
    }
    const std::uint32_t relative =
        elf_.machine() == kMachineAArch64 ? kRelocationRelativeAArch64 : kRelocationRelativeX86;
    for (const Section& section : elf_.sections()) {
      const bool init = section.type == kSectionInitArray;
      if (!init && section.type != kSectionFiniArray && section.type != kSectionPreinitArray) {
        continue;
      }
      const auto bytes = elf_.contents(section);
      for (std::uint64_t slot = 0; slot + 8 <= bytes.size(); slot += 8) {
        std::uint64_t target = 0;
        std::memcpy(&target, bytes.data() + slot, 8);
        // The loader overwrites a relocated slot, so the relocation decides what runs and its
        // addend is the target's address. The word stored in the file counts only where no
        // relocation applies.
        if (auto found = by_offset.find(section.address + slot); found != by_offset.end()) {
          if (found->second->type != relative) {
            fail("runs an imported function at load time (" + section.name + ")");
            continue;
          }
          target = static_cast<std::uint64_t>(found->second->addend);
        }
        check_initialiser(section.name, target);
      }
    }
    for (const auto [tag, address, name] :
         {std::tuple{"DT_INIT", elf_.init(), "_init"}, std::tuple{"DT_FINI", elf_.fini(), "_fini"}}) {
      // An address of 0 means that the entry is absent. Otherwise the function there must bear the
      // C runtime's own name.
      if (address != 0 && name_at(address) != name) {
        fail(std::string(tag) + " runs `" + name_at(address) + "` at load time");
      }
    }
  }

  // A mark alone is not enough here: a function marked as metered is refused as an initialiser,
  // and only the unmetered kind or a toolchain name passes.
  void check_initialiser(const std::string& section, std::uint64_t target) {
    const std::string name = name_at(target);
    if (is_toolchain_initialiser(name)) return;
    auto found = marked_.find(target);
    if (found != marked_.end() && found->second == kMarkUnmetered) return;  // the package's own
    fail("runs `" + name + "` at " + (section == ".fini_array" ? "unload" : "load") +
         " time (" + section + "): only the package's own initialisers may");
  }

  // A missing note is a violation only if the options require one, but a note that is present is
  // checked in either case.
  void check_build_note() {
    const Section* section = elf_.section(kBuildNoteSection);
    if (section == nullptr) {
      if (options_.require_build_note) fail("has no build note (" + std::string(kBuildNoteSection) + ")");
      return;
    }
    auto notes = elf_.notes(*section);
    if (!notes) {
      fail("has a malformed build note: " + notes.error());
      return;
    }
    if (notes->size() != 1 || (*notes)[0].name != "Pelmo" || (*notes)[0].type != 1) {
      fail("has a build note that is not one note of name \"Pelmo\" and type 1");
      return;
    }
    std::set<std::string> keys;
    std::istringstream lines((*notes)[0].descriptor);
    for (std::string line; std::getline(lines, line);) {
      if (line.empty()) continue;
      // The line is split at its first `=`, so `flags=-DA=1` has the key `flags`, and the value
      // may hold more of them.
      const std::size_t equals = line.find('=');
      if (equals == std::string::npos || equals == 0) {
        fail("has a build note line that is not key=value: " + line);
        continue;
      }
      if (!keys.insert(line.substr(0, equals)).second) {
        fail("has the build note key " + line.substr(0, equals) + " twice");
      }
    }
    // Only the presence of these keys is required: their values are not looked at, and further
    // keys are accepted.
    for (const char* key : {"package_version", "compiler", "flags", "fuel_seed"}) {
      if (!keys.contains(key)) fail(std::string("has no ") + key + " in its build note");
    }
  }

  const ElfFile& elf_;
  const Options& options_;
  std::map<std::uint64_t, std::uint32_t> marked_;
  std::vector<std::string> violations_;
};

}  // namespace

// A file that cannot be read or parsed also gives a message, so a caller need only test whether
// the list is empty.
std::vector<std::string> audit_plugin(const std::string& path, const Options& options) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {"cannot read " + path};
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                  std::istreambuf_iterator<char>());
  auto elf = ElfFile::parse(bytes);
  if (!elf) return {path + ": " + elf.error()};
  return Auditor(*elf, options).run();
}

}  // namespace pelmo::audit
