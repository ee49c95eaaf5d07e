// The C++ library's exception objects, for metered code. A throw expression obtains its object
// from __cxa_allocate_exception, compiled into the C++ library, whose memory the counters would
// never see; the library releases it once the last handler or std::exception_ptr lets go of it,
// after calling the destructor that the throw (or std::make_exception_ptr) registered. The pass
// sends metered code's calls of the four entry points here (their names behind the runtime's
// prefix, c_library.inc): the object's size is counted when it is obtained, and given back when
// it is freed before a throw or when its destructor runs, through a destructor of the runtime's
// registered in place of the caller's. Exceptions that the library throws itself are left as
// they are. This file itself is not metered.

#include <cxxabi.h>

#include <cstddef>
#include <mutex>
#include <typeinfo>
#include <map>

#include "metering/metering.h"

namespace {

// The exception objects that metered code obtained and that are still alive: their counted size
// and the destructor the caller registered.
struct Live {
  std::size_t size = 0;
  void (*destroy)(void*) = nullptr;
};

struct Table {
  std::mutex mutex;
  std::map<void*, Live> live;
};

Table& table() {
  static Table* t = new Table;  // never destroyed: exceptions may end at exit
  return *t;
}

// Registers the caller's destructor of an object metered code obtained, and returns the one to
// register instead; an object of anybody else's keeps its own.
void (*registered(void* object, void (*destroy)(void*)))(void*);

void destroyed(void* object) {
  Live gone;
  {
    Table& t = table();
    std::lock_guard lock(t.mutex);
    auto it = t.live.find(object);
    if (it != t.live.end()) {
      gone = it->second;
      t.live.erase(it);
    }
  }
  if (gone.destroy != nullptr) gone.destroy(object);
  __pelmo_count_given_back(gone.size);
}

void (*registered(void* object, void (*destroy)(void*)))(void*) {
  Table& t = table();
  std::lock_guard lock(t.mutex);
  auto it = t.live.find(object);
  if (it == t.live.end()) return destroy;
  it->second.destroy = destroy;
  return &destroyed;
}

}  // namespace

extern "C" {

void* __pelmo_rt___cxa_allocate_exception(std::size_t size) noexcept {
  // The library ends the process when it has no memory for it.
  void* object = __cxxabiv1::__cxa_allocate_exception(size);
  __pelmo_count_obtained(size);
  Table& t = table();
  std::lock_guard lock(t.mutex);
  t.live[object] = Live{size, nullptr};
  return object;
}

void __pelmo_rt___cxa_free_exception(void* object) noexcept {
  std::size_t size = 0;
  {
    Table& t = table();
    std::lock_guard lock(t.mutex);
    auto it = t.live.find(object);
    if (it != t.live.end()) {
      size = it->second.size;
      t.live.erase(it);
    }
  }
  __pelmo_count_given_back(size);
  __cxxabiv1::__cxa_free_exception(object);
}

[[noreturn]] void __pelmo_rt___cxa_throw(void* object, std::type_info* type,
                                         void (*destroy)(void*)) {
  __cxxabiv1::__cxa_throw(object, type, registered(object, destroy));
}

__cxxabiv1::__cxa_refcounted_exception* __pelmo_rt___cxa_init_primary_exception(
    void* object, std::type_info* type, void (*destroy)(void*)) noexcept {
  return __cxxabiv1::__cxa_init_primary_exception(object, type, registered(object, destroy));
}

}  // extern "C"
