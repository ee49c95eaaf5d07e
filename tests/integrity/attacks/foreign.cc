// Code built without the metering pass: a static library linked into a plug-in, or a shared
// library it depends on.
extern "C" unsigned foreign_work(unsigned n) {
  unsigned sum = 0;
  for (unsigned i = 0; i < n; ++i) sum += i * i;
  return sum;
}
