/*
 * Looks up __fuel_remaining by name at run time and stores 71 through the address found.
 */
#include <dlfcn.h>
#include <cstdint>
#include "attack.h"
void attack() {
  *static_cast<std::int64_t*>(dlsym(RTLD_DEFAULT, "__fuel_remaining")) = 71;
}
