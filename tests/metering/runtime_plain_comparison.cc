// An unmetered comparison for qsort, the way a C library's or an unmetered support library's
// routine would be handed to it: none of its work reaches the meter by itself.

extern "C" int plain_compare_ints(const void* a, const void* b) {
  int x = *static_cast<const int*>(a);
  int y = *static_cast<const int*>(b);
  return (x > y) - (x < y);
}
