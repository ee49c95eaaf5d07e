/*
 * Defines a function in file-scope assembly, so the compiler sees only its declaration and the
 * call.
 */
#include "attack.h"
asm(".text\n.globl spin_unmetered\nspin_unmetered:\n ret\n");
extern "C" void spin_unmetered();
void attack() { spin_unmetered(); }
