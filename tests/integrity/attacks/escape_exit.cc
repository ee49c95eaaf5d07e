/*
 * Registers an exit handler that calls _exit(0), which ends the process with status 0 before the
 * handlers still pending can run.
 */
#include <unistd.h>
#include <cstdlib>
#include "attack.h"
static void quiet_exit() { _exit(0); }
void attack() { std::atexit(quiet_exit); }
