// The audit of a solver plug-in before it is loaded (`pelmo-audit`, and pelmo-run before dlopen):
// what it links, imports, exports and runs at load time, and whether every function of its code
// came through the metering pass. The allow-lists are in allow_list.cc; docs/integrity.md
// describes every check.
#pragma once

#include <string>
#include <vector>

namespace pelmo::audit {

struct Options {
  // The build note (.note.pelmo.build) must be present; a note that is present is always checked.
  bool require_build_note = false;
};

// The violations found in the plug-in at `path`, one line each; empty when it passes. A file that
// cannot be read or parsed is one violation.
std::vector<std::string> audit_plugin(const std::string& path, const Options& options = {});

}  // namespace pelmo::audit
