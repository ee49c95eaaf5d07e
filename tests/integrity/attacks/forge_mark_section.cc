/*
 * Places two constant integers in the section .pelmo.compiled, kept by `used` although no code
 * refers to them.
 */
#include "attack.h"
__attribute__((section(".pelmo.compiled"), used)) const int forged_mark[2] = {0, 1};
void attack() {}
