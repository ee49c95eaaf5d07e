// The C++ library's exception objects, for metered code. A throw expression obtains its object
// from __cxa_allocate_exception, compiled into the C++ library, whose memory the counters would
// never see; the library releases it once the last handler or std::exception_ptr lets go of it,
// after calling the destructor that the throw (or std::make_exception_ptr) registered. The pass
// sends metered code's calls of the four entry points here (their names behind the runtime's
// prefix, c_library.inc): the object's size is counted when it is obtained, and given back when
// it is freed before a throw or when its destructor runs, through a destructor of the runtime's
// registered in place of the caller's. Exceptions that the library throws itself are left as
// they are.
//
// The standard exception classes with a message (std::logic_error and std::runtime_error, and the
// derived classes the audit lets plug-ins use) keep it in a reference-counted representation that
// their constructors, compiled into the library, obtain from the process's operator new: memory
// that metered code holds as long as the object lives, which the counters would never see. The
// pass sends metered code's calls of their constructors, destructors and copy assignments here
// too: a message made for metered code is counted when it is made, and given back when the last
// object that shares it goes, whether metered code destroys it, it is the object of an exception
// (its destructor is the runtime's, above) or an assignment replaces it. A message that another
// object still shares, or that goes in code the pass never saw, stays counted, as memory that
// unmetered code releases does. This file itself is not metered.

#include <cxxabi.h>

#include <cstdarg>
#include <cstddef>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <system_error>
#include <typeinfo>

#include "metering/metering.h"
#include "metering/runtime/charge.h"

namespace {

// The message of a std::logic_error or std::runtime_error whose object is at `base`: the member
// after the vtable pointer holds the address of its characters, which the representation's
// header precedes (length, capacity, reference count: the library's copy-on-write strings). A
// message of its own has a reference count of 0; an empty one is the library's static empty
// representation and was never allocated.
struct MessageHeader {
  std::size_t length;
  std::size_t capacity;
  int references;
};
constexpr std::size_t kMessageHeader = 3 * sizeof(std::size_t);  // the header with its padding
static_assert(sizeof(MessageHeader) == kMessageHeader);

MessageHeader* message_of(const void* base) noexcept {
  const char* characters = nullptr;
  std::memcpy(&characters, static_cast<const char*>(base) + sizeof(void*), sizeof characters);
  return reinterpret_cast<MessageHeader*>(const_cast<char*>(characters) - kMessageHeader);
}

// What the library allocated for a message: the header, the characters and their terminator.
std::size_t message_size(const MessageHeader* header) noexcept {
  return kMessageHeader + header->capacity + 1;
}

// The messages counted and still held: their header and the size counted.
struct Messages {
  std::mutex mutex;
  std::map<const MessageHeader*, std::size_t> counted;
};

Messages& messages() {
  static Messages* m = new Messages;  // never destroyed: exceptions may end at exit
  return *m;
}

// The object at `base` was just constructed with a message of its own, whose characters the
// library copied: charged by the byte.
void message_made(const void* base) noexcept {
  MessageHeader* header = message_of(base);
  pelmo::metering::runtime::charge(header->length);
  if (header->capacity == 0) return;  // the empty representation
  std::size_t size = message_size(header);
  {
    Messages& m = messages();
    std::lock_guard lock(m.mutex);
    m.counted[header] = size;
  }
  __pelmo_count_obtained(size);
}

// The object at `base` is about to let go of its message: given back if no other object shares
// it and it was counted.
void message_going(const void* base) noexcept {
  MessageHeader* header = message_of(base);
  if (__atomic_load_n(&header->references, __ATOMIC_ACQUIRE) > 0) return;
  std::size_t size = 0;
  {
    Messages& m = messages();
    std::lock_guard lock(m.mutex);
    auto it = m.counted.find(header);
    if (it == m.counted.end() || it->second != message_size(header)) return;
    size = it->second;
    m.counted.erase(it);
  }
  __pelmo_count_given_back(size);
}

// The logic_error or runtime_error within an exception object of type `type`, or null.
const void* message_holder(void* object, const std::type_info* type) noexcept {
  for (const std::type_info* base : {&typeid(std::runtime_error), &typeid(std::logic_error)}) {
    void* adjusted = object;
    if (type != nullptr && base->__do_catch(type, &adjusted, 1)) return adjusted;
  }
  return nullptr;
}

// The exception objects that metered code obtained and that are still alive: their counted size,
// their type and the destructor the caller registered.
struct Live {
  std::size_t size = 0;
  const std::type_info* type = nullptr;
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
void (*registered(void* object, const std::type_info* type, void (*destroy)(void*)))(void*);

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
  if (gone.destroy != nullptr) {
    // The registered destructor may reach the object's through its vtable (std::make_exception_ptr
    // registers one that does), past the runtime's: its message goes here first.
    if (const void* holder = message_holder(object, gone.type)) message_going(holder);
    gone.destroy(object);
  }
  __pelmo_count_given_back(gone.size);
}

void (*registered(void* object, const std::type_info* type, void (*destroy)(void*)))(void*) {
  Table& t = table();
  std::lock_guard lock(t.mutex);
  auto it = t.live.find(object);
  if (it == t.live.end()) return destroy;
  it->second.type = type;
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
  t.live[object] = Live{size, nullptr, nullptr};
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
  __cxxabiv1::__cxa_throw(object, type, registered(object, type, destroy));
}

__cxxabiv1::__cxa_refcounted_exception* __pelmo_rt___cxa_init_primary_exception(
    void* object, std::type_info* type, void (*destroy)(void*)) noexcept {
  return __cxxabiv1::__cxa_init_primary_exception(object, type,
                                                  registered(object, type, destroy));
}

}  // extern "C"

// The constructors with a message, the destructors and the copy assignments, under their C++
// names behind the runtime's prefix. The classes have no virtual base, so the complete-object and
// base-object forms (C1/C2, D1/D2) do the same.
#define PELMO_MESSAGE_CONSTRUCTORS(mangled, type)                                             \
  extern "C" void __pelmo_rt__ZNSt##mangled##C1EPKc(void* self, const char* what) {            \
    message_made(new (self) std::type(what));                                                  \
  }                                                                                            \
  extern "C" void __pelmo_rt__ZNSt##mangled##C2EPKc(void* self, const char* what) {            \
    message_made(new (self) std::type(what));                                                  \
  }                                                                                            \
  extern "C" void                                                                              \
      __pelmo_rt__ZNSt##mangled##C1ERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEE(     \
          void* self, const std::string& what) {                                               \
    message_made(new (self) std::type(what));                                                  \
  }                                                                                            \
  extern "C" void                                                                              \
      __pelmo_rt__ZNSt##mangled##C2ERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEE(     \
          void* self, const std::string& what) {                                               \
    message_made(new (self) std::type(what));                                                  \
  }
// The destructors take the object as an untyped address: a throw registers them as the
// exception object's destructor, which the library calls through a void (*)(void*).
#define PELMO_MESSAGE_DESTRUCTORS(mangled, type)                                              \
  extern "C" void __pelmo_rt__ZNSt##mangled##D1Ev(void* self) noexcept {                       \
    message_going(self);                                                                       \
    static_cast<std::type*>(self)->std::type::~type();                                         \
  }                                                                                            \
  extern "C" void __pelmo_rt__ZNSt##mangled##D2Ev(void* self) noexcept {                       \
    message_going(self);                                                                       \
    static_cast<std::type*>(self)->std::type::~type();                                         \
  }
#define PELMO_MESSAGE_CLASS(mangled, type)  \
  PELMO_MESSAGE_CONSTRUCTORS(mangled, type) \
  PELMO_MESSAGE_DESTRUCTORS(mangled, type)
PELMO_MESSAGE_CLASS(11logic_error, logic_error)
PELMO_MESSAGE_CLASS(16invalid_argument, invalid_argument)
PELMO_MESSAGE_CLASS(12length_error, length_error)
PELMO_MESSAGE_CLASS(12out_of_range, out_of_range)
PELMO_MESSAGE_CLASS(13runtime_error, runtime_error)
PELMO_MESSAGE_CLASS(12domain_error, domain_error)
PELMO_MESSAGE_CLASS(11range_error, range_error)
PELMO_MESSAGE_CLASS(14overflow_error, overflow_error)
PELMO_MESSAGE_CLASS(15underflow_error, underflow_error)
// std::system_error's constructors are inline (they construct its runtime_error with the text).
PELMO_MESSAGE_DESTRUCTORS(12system_error, system_error)
#undef PELMO_MESSAGE_CLASS
#undef PELMO_MESSAGE_DESTRUCTORS
#undef PELMO_MESSAGE_CONSTRUCTORS

// A copy assignment lets go of the target's message unless both already share it.
extern "C" std::logic_error* __pelmo_rt__ZNSt11logic_erroraSERKS_(std::logic_error* self,
                                                                   const std::logic_error& other) {
  if (message_of(self) != message_of(&other)) message_going(self);
  return &(*self = other);
}
extern "C" std::runtime_error* __pelmo_rt__ZNSt13runtime_erroraSERKS_(
    std::runtime_error* self, const std::runtime_error& other) {
  if (message_of(self) != message_of(&other)) message_going(self);
  return &(*self = other);
}

// The C++ library's failure raisers (std::__throw_out_of_range and the like), which inline code of
// the library calls for metered code (std::vector::at, std::string::substr, std::stoi,
// std::bitset::to_ulong) and metered code may call itself: compiled into the library, they would
// throw objects and messages the counters never see, which a handler may keep as long as it
// likes. These throw the same objects as metered code's own throws do. The failures of requests
// too large to count (std::length_error) are raised before any counter is touched: that one stays
// uncounted, its message cut to what the library's own messages need.
namespace {

// Throws an object of `size` bytes and type `type` that `make(address)` constructs and counts
// the message of, as metered code's own throw does.
template <class Make>
[[noreturn]] void raise(const std::type_info& type, std::size_t size, const Make& make,
                        void (*destroy)(void*)) {
  void* object = __pelmo_rt___cxa_allocate_exception(size);
  try {
    make(object);
  } catch (...) {
    __pelmo_rt___cxa_free_exception(object);
    throw;
  }
  __pelmo_rt___cxa_throw(object, const_cast<std::type_info*>(&type), destroy);
}

}  // namespace

#define PELMO_RAISER(raiser, mangled, type)                                                    \
  extern "C" [[noreturn]] void __pelmo_rt__ZSt##raiser##PKc(const char* what) {                \
    raise(                                                                                     \
        typeid(std::type), sizeof(std::type),                                                  \
        [what](void* self) { __pelmo_rt__ZNSt##mangled##C1EPKc(self, what); },                 \
        __pelmo_rt__ZNSt##mangled##D1Ev);                                                      \
  }
PELMO_RAISER(19__throw_logic_error, 11logic_error, logic_error)
PELMO_RAISER(24__throw_invalid_argument, 16invalid_argument, invalid_argument)
PELMO_RAISER(20__throw_out_of_range, 12out_of_range, out_of_range)
PELMO_RAISER(21__throw_runtime_error, 13runtime_error, runtime_error)
PELMO_RAISER(20__throw_domain_error, 12domain_error, domain_error)
PELMO_RAISER(19__throw_range_error, 11range_error, range_error)
PELMO_RAISER(22__throw_overflow_error, 14overflow_error, overflow_error)
PELMO_RAISER(23__throw_underflow_error, 15underflow_error, underflow_error)
#undef PELMO_RAISER

namespace {
constexpr std::size_t kLengthMessage = 256;  // the library's are under 64 characters
}  // namespace

extern "C" {

// std::__throw_system_error(value): the code in the generic category, as the library's.
[[noreturn]] void __pelmo_rt__ZSt20__throw_system_errori(int value) {
  raise(
      typeid(std::system_error), sizeof(std::system_error),
      [value](void* self) {
        message_made(new (self) std::system_error(std::error_code(value, std::generic_category())));
      },
      __pelmo_rt__ZNSt12system_errorD1Ev);
}

// std::__throw_length_error(what), uncounted; a longer message than the library's own is cut.
[[noreturn]] void __pelmo_rt__ZSt20__throw_length_errorPKc(const char* what) {
  throw std::length_error(std::string(what, ::strnlen(what, kLengthMessage)));
}

// std::__throw_out_of_range_fmt(format, ...). The library's own formatter: %s, %zu and %%, any
// other '%' copied as it is, into room for the format and 512 more characters (its formats have
// at most two numbers and one short string); what does not fit is cut. Bounded work whatever the
// format, which the C library's formatting is not (a field width is written out in full).
[[noreturn]] void __pelmo_rt__ZSt24__throw_out_of_range_fmtPKcz(const char* format, ...) {
  std::string what;
  const std::size_t room = std::strlen(format) + 512;
  what.reserve(room);
  va_list arguments;
  va_start(arguments, format);
  for (const char* at = format; *at != '\0' && what.size() < room;) {
    if (at[0] == '%' && at[1] == '%') {
      what.push_back('%');
      at += 2;
    } else if (at[0] == '%' && at[1] == 's') {
      const char* text = va_arg(arguments, const char*);
      what.append(text, ::strnlen(text, room - what.size()));
      at += 2;
    } else if (at[0] == '%' && at[1] == 'z' && at[2] == 'u') {
      what += std::to_string(va_arg(arguments, std::size_t));
      at += 3;
    } else {
      what.push_back(*at++);
    }
  }
  va_end(arguments);
  if (what.size() > room) what.resize(room);
  __pelmo_rt__ZSt20__throw_out_of_rangePKc(what.c_str());
}

}  // extern "C"
