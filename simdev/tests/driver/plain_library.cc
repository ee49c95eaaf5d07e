// A shared object that is not a kernel module, for the loader's refusal test.
extern "C" int pelmo_simdev_plain_library() { return 1; }
