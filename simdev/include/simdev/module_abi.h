/* The interface between a simulated kernel module (a host shared object built from a .cu source
 * through simdev/kernel.h) and the simulated driver that loads it.
 *
 * A module exports one C function, pelmo_simdev_module_info(), returning its manifest: the list of
 * its kernels and the list of its globals. Each kernel comes with its parameter list (size of
 * each parameter and whether it is a device address) and a launcher that runs a range of the
 * grid's blocks with the parameters unpacked from `void** kernelParams`. */
#ifndef PELMO_SIMDEV_MODULE_ABI_H_
#define PELMO_SIMDEV_MODULE_ABI_H_

#ifdef __cplusplus
extern "C" {
#endif

enum { PELMO_SIMDEV_MODULE_ABI_VERSION = 1 };

typedef struct pelmo_simdev_param {
  unsigned size;           /* bytes of the parameter's value */
  unsigned is_device_ptr;  /* 1 when the parameter is a pointer, i.e. a device address */
} pelmo_simdev_param;

typedef struct pelmo_simdev_launch {
  unsigned grid[3];
  unsigned block[3];
} pelmo_simdev_launch;

/* Runs blocks [first_block, end_block) of the grid (linear index, x fastest). `params[i]` points
 * to the value of parameter i. */
typedef void (*pelmo_simdev_run_blocks)(const pelmo_simdev_launch* launch,
                                        unsigned long long first_block,
                                        unsigned long long end_block, void* const* params);

typedef struct pelmo_simdev_kernel {
  const char* name;
  unsigned param_count;
  const pelmo_simdev_param* params;
  pelmo_simdev_run_blocks run_blocks;
  const struct pelmo_simdev_kernel* next;
} pelmo_simdev_kernel;

typedef struct pelmo_simdev_global {
  const char* name;
  void* address;
  unsigned long long size;
  const struct pelmo_simdev_global* next;
} pelmo_simdev_global;

typedef struct pelmo_simdev_module {
  unsigned abi_version;
  const pelmo_simdev_kernel* kernels;
  const pelmo_simdev_global* globals;
} pelmo_simdev_module;

typedef const pelmo_simdev_module* (*pelmo_simdev_module_info_fn)(void);
#define PELMO_SIMDEV_MODULE_INFO_SYMBOL "pelmo_simdev_module_info"

#ifdef __cplusplus
}
#endif

#endif /* PELMO_SIMDEV_MODULE_ABI_H_ */
