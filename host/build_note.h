// The build note of a loaded plug-in: the ELF note named "Pelmo", type 1, that pelmo_add_plugin
// puts in section .note.pelmo.build, whose descriptor is UTF-8 text of key=value lines.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pelmo::host {

using BuildNote = std::vector<std::pair<std::string, std::string>>;

// The note of the loaded object that holds `address_in_object`, its lines in their order; none
// when the object carries no such note.
std::optional<BuildNote> build_note_of(const void* address_in_object);

// The key=value lines of a note's descriptor; a line without '=' is kept whole as a key with an
// empty value, an empty line is skipped.
BuildNote parse_build_note(std::string_view descriptor);

}  // namespace pelmo::host
