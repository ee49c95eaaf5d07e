// Loads the library named on the command line with lazy binding, in a process that provides none
// of the host allocation primitives, and prints "loaded" or what dlopen reported.

#include <dlfcn.h>

#include <cstdio>

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  void* handle = dlopen(argv[1], RTLD_LAZY | RTLD_LOCAL);
  std::puts(handle != nullptr ? "loaded" : dlerror());
  return handle != nullptr ? 0 : 1;
}
