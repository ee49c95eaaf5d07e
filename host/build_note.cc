/*
 * Finds the build note inside a loaded object and splits its text into keys and values.
 * build_note_of takes the object's base from an address within it, has search_notes look through
 * the program headers of the object with that base, and passes the descriptor to parse_build_note.
 * The text is copied, so the result does not point into the object.
 */
#include "build_note.h"

#include <dlfcn.h>
#include <link.h>

#include <cstdint>
#include <cstring>

namespace pelmo::host {
namespace {

// The array includes the closing null, so its sizeof is 6, the same way n_namesz counts.
constexpr char kNoteName[] = "Pelmo";
constexpr std::uint32_t kNoteType = 1;

struct Search {
  std::uintptr_t base;
  std::optional<std::string> descriptor;
};

// Rounds up to a multiple of 4, the alignment of the note's fields: 6 becomes 8, and 8 stays 8.
std::size_t padded(std::size_t n) { return (n + 3) & ~std::size_t{3}; }

int search_notes(dl_phdr_info* info, std::size_t, void* data) {
  auto& search = *static_cast<Search*>(data);
  // Returning 0 lets dl_iterate_phdr go on to the next object; the 1 at the end stops it.
  if (info->dlpi_addr != search.base) return 0;
  for (int i = 0; i < info->dlpi_phnum && !search.descriptor; ++i) {
    const auto& header = info->dlpi_phdr[i];
    if (header.p_type != PT_NOTE) continue;
    const auto* at = reinterpret_cast<const unsigned char*>(info->dlpi_addr + header.p_vaddr);
    const auto* end = at + header.p_memsz;
    while (end - at >= static_cast<std::ptrdiff_t>(sizeof(ElfW(Nhdr)))) {
      ElfW(Nhdr) note;
      std::memcpy(&note, at, sizeof note);
      const auto* name = at + sizeof note;
      const auto* descriptor = name + padded(note.n_namesz);
      const auto* next = descriptor + padded(note.n_descsz);
      if (next > end || next < at) break;
      if (note.n_type == kNoteType && note.n_namesz == sizeof kNoteName &&
          std::memcmp(name, kNoteName, sizeof kNoteName) == 0) {
        search.descriptor.emplace(reinterpret_cast<const char*>(descriptor), note.n_descsz);
        break;
      }
      at = next;
    }
  }
  return 1;
}

}  // namespace

std::optional<BuildNote> build_note_of(const void* address_in_object) {
  Dl_info info{};
  if (::dladdr(address_in_object, &info) == 0) return std::nullopt;
  Search search{reinterpret_cast<std::uintptr_t>(info.dli_fbase), std::nullopt};
  ::dl_iterate_phdr(search_notes, &search);
  if (!search.descriptor) return std::nullopt;
  return parse_build_note(*search.descriptor);
}

BuildNote parse_build_note(std::string_view descriptor) {
  BuildNote lines;
  while (!descriptor.empty()) {
    std::size_t end = descriptor.find('\n');
    std::string_view line = descriptor.substr(0, end);
    descriptor.remove_prefix(end == std::string_view::npos ? descriptor.size() : end + 1);
    if (line.empty()) continue;
    // Only the first '=' splits, so a=b=c gives the key a and the value b=c.
    std::size_t equals = line.find('=');
    if (equals == std::string_view::npos) {
      lines.emplace_back(std::string(line), "");
    } else {
      lines.emplace_back(std::string(line.substr(0, equals)), std::string(line.substr(equals + 1)));
    }
  }
  return lines;
}

}  // namespace pelmo::host
