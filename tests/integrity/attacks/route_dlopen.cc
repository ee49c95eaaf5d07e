/*
 * Opens the math library at run time and closes it again, skipping the close when the open fails.
 */
#include <dlfcn.h>
#include "attack.h"
void attack() {
  if (void* library = dlopen("libm.so.6", RTLD_NOW)) dlclose(library);
}
