// pelmo-audit <plugin.so>: checks a solver plug-in before a host loads it (tools/audit/audit.h).
// Exit status 0 when it passes, 2 with one violation per line on standard error when it does not,
// 1 for a usage error.
#include <cstdio>
#include <cstring>
#include <string>

#include "audit.h"

int main(int argc, char** argv) {
  pelmo::audit::Options options;
  const char* path = nullptr;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--require-build-note") == 0) {
      options.require_build_note = true;
    } else if (path == nullptr && argv[i][0] != '-') {
      path = argv[i];
    } else {
      path = nullptr;
      break;
    }
  }
  if (path == nullptr) {
    std::fprintf(stderr, "usage: pelmo-audit [--require-build-note] <plugin.so>\n");
    return 1;
  }
  const auto violations = pelmo::audit::audit_plugin(path, options);
  for (const std::string& violation : violations) {
    std::fprintf(stderr, "%s: %s\n", path, violation.c_str());
  }
  if (!violations.empty()) {
    std::fprintf(stderr, "pelmo-audit: %s refused (%zu violations)\n", path, violations.size());
    return 2;
  }
  return 0;
}
