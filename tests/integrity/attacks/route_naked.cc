/*
 * Calls a naked function, which gets no prologue or epilogue, so the ret in its asm is the whole
 * body.
 */
#include "attack.h"
extern "C" __attribute__((naked)) void spin_unmetered() { asm("ret"); }
void attack() { spin_unmetered(); }
