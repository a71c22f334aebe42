// The library allocates nothing: every export is called once, against a fake
// encoder that records nothing, while every operator new and malloc of the
// process is counted.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "device_operations.hpp"
#include "fake_encoder.hpp"
#include "kelbra/kelbra.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
// The nested test is needed because a preprocessor without __has_feature cannot parse the call
// form, even behind a defined() in the same condition.
#define KELBRA_SANITIZER_ALLOCATOR 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KELBRA_SANITIZER_ALLOCATOR 1
#endif

#ifdef KELBRA_SANITIZER_ALLOCATOR
// Declared here rather than through <sanitizer/allocator_interface.h>, which
// gcc's sanitizers do not ship; both runtimes define it.
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, std::size_t),
                                                         void (*free_hook)(const volatile void*));
#endif

namespace {

// Both atomics are constant-initialised, so they are usable by allocations made before main, while
// other globals are still being constructed. The flag keeps those, and the test framework's own,
// out of the count.
std::atomic<bool> counting{false};
std::atomic<long> allocations{0};

// Runs inside malloc itself, so it must not allocate. Relaxed order is enough: the flag is
// switched on the thread that makes the calls, and atomicity covers allocations from other
// threads.
void count_allocation() {
  if (counting.load(std::memory_order_relaxed)) allocations.fetch_add(1, std::memory_order_relaxed);
}

// A size of 0 becomes 1, since malloc(0) may return null and would then be taken for exhaustion.
// The malloc here is counted as well, so one new adds two to the count; the tests therefore ask
// for zero or for at least one, not for exact numbers.
void* allocate(std::size_t n) {
  count_allocation();
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}

// Outside a sanitizer aligned_alloc is not wrapped, so the count made here is the only one for an
// aligned new.
void* allocate_aligned(std::size_t n, std::align_val_t a) {
  count_allocation();
  const auto align = static_cast<std::size_t>(a);
  // The size is rounded up to a multiple of the alignment, as C11 asks of aligned_alloc: 24 bytes
  // at alignment 32 give (24 + 31) / 32 * 32 = 32, and 0 bytes give one whole unit.
  if (void* p = std::aligned_alloc(align, (std::max<std::size_t>(n, 1) + align - 1) / align * align)) return p;
  throw std::bad_alloc();
}

// Keeps the compiler from removing an allocation the control test makes.
void escape(void* p) { asm volatile("" : : "g"(p) : "memory"); }

}  // namespace

// Under a sanitizer its allocator sees every malloc; elsewhere malloc itself
// is wrapped around the C library's.
#ifdef KELBRA_SANITIZER_ALLOCATOR
namespace {
void on_malloc(const volatile void*, std::size_t) { count_allocation(); }
void on_free(const volatile void*) {}
// The initialiser installs the hooks before main; the variable exists only to run it. If the hooks
// did not take, the malloc half of the control test would fail.
[[maybe_unused]] const int hooks_installed = __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free);
}  // namespace
#else
extern "C" {
// These are glibc's own entry points. The wrappers need them because calling malloc from inside
// malloc would recurse without end.
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void __libc_free(void*);
void* malloc(std::size_t n) {
  count_allocation();
  return __libc_malloc(n);
}
void* calloc(std::size_t n, std::size_t size) {
  count_allocation();
  return __libc_calloc(n, size);
}
// Counts each call, even one that shrinks a block in place, so the check is stricter than counting
// new blocks.
void* realloc(void* p, std::size_t n) {
  count_allocation();
  return __libc_realloc(p, n);
}
void free(void* p) { __libc_free(p); }
}
#endif

void* operator new(std::size_t n) { return allocate(n); }
void* operator new[](std::size_t n) { return allocate(n); }
// The comma operator counts first and then yields the size. This form cannot go through allocate,
// which throws where a null is promised.
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  return std::malloc((count_allocation(), n ? n : 1));
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  return std::malloc((count_allocation(), n ? n : 1));
}
void* operator new(std::size_t n, std::align_val_t a) { return allocate_aligned(n, a); }
void* operator new[](std::size_t n, std::align_val_t a) { return allocate_aligned(n, a); }
// Each form of new above takes its memory from malloc or aligned_alloc, and free accepts both, so
// all the deletes can share it.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }

namespace kelbra::test {
namespace {

// Counts the allocations made while f runs.
template <typename F>
long allocations_in(F&& f) {
  // The count is cleared before the flag goes up and read after it goes down. Keep assertions out
  // of f, as whatever they allocate would be counted too.
  allocations = 0;
  counting = true;
  f();
  counting = false;
  return allocations.load();
}

// A control: without it, a counter that had stopped working would let the zero in the next test
// pass.
TEST(NoAllocation, TheCounterSeesNewAndMalloc) {
  int* i = nullptr;
  void* m = nullptr;
  EXPECT_GE(allocations_in([&] { escape(i = new int(1)); }), 1);
  EXPECT_GE(allocations_in([&] { escape(m = std::malloc(24)); }), 1);
  delete i;
  std::free(m);
}

// The exports that touch no device, each called once with arguments that
// take its whole path.
struct PureCall {
  const char* name;
  // A plain function pointer, which the captureless lambdas convert to. Each row returns 0 for
  // success, so calls that answer 1 or a constant are mapped to that.
  int32_t (*call)(char* out);
};
const uint8_t kBytes[4] = {0x00, 0x9F, 0xA0, 0xFF};
const char* const kCardData = "000001C9341678048382017765067B9E1CFDFBCCCCCCCC00000000000012345678AABBCC";
const PureCall kPureCalls[] = {
    {"initializeUSB", [](char*) { return initializeUSB(1); }},
    {"CloseUSB", [](char*) { return CloseUSB(1); }},
    {"WriteBlock", [](char* o) { return WriteBlock(0, 0, o); }},
    {"hex_a", [](char* o) { return hex_a(kBytes, o, 4) == 1 ? 0 : 1; }},
    {"a_hex", [](char* o) { return a_hex("c9aB", reinterpret_cast<uint8_t*>(o), 4) == 1 ? 0 : 1; }},
    {"GetDLLVersion", [](char* o) { return GetDLLVersion(o); }},
    {"kelTest", [](char*) { return kelTest() == KELBRA_TEST_VALUE ? 0 : 1; }},
    {"GetCardTypeByCardDataStr", [](char* o) { return GetCardTypeByCardDataStr(kCardData, o); }},
    {"GetGuestLockNoByCardDataStr", [](char* o) { return GetGuestLockNoByCardDataStr(0, kCardData, o); }},
    {"GetGuestSTimeByCardDataStr", [](char* o) { return GetGuestSTimeByCardDataStr(0, kCardData, o); }},
    {"GetGuestETimeByCardDataStr", [](char* o) { return GetGuestETimeByCardDataStr(0, kCardData, o); }},
    {"GetOpenRecordByDataStr", [](char* o) { return GetOpenRecordByDataStr("55010203067B9E17", o); }},
};

TEST(NoAllocation, EveryExportOnceAllocatesNothing) {
  FakeEncoder& fake = FakeEncoder::get();
  fake.reset();
  fake.quiet = true;
  std::vector<const DeviceOperation*> ops;
  for (const DeviceOperation& op : device_operations()) {
    if ((op.encoder_kind & 0xFF) == 0) continue;  // one encoder kind is enough: same code, one read fewer
    ops.push_back(&op);
    // The scripts are queued back to back in the order of ops, which is the order the counted loop
    // calls them in; the two must stay in step.
    for (const auto& read : op.script) fake.script_read(read);
  }
  std::vector<char> out(KELBRA_RECORDS_SIZE);
  // Sized before counting starts, so the loops below only store into it. The -1 marks a call that
  // was not reached.
  std::vector<int32_t> results(ops.size() + std::size(kPureCalls), -1);

  const long counted = allocations_in([&] {
    std::size_t i = 0;
    for (const DeviceOperation* op : ops) results[i++] = op->call(op->encoder_kind, out.data());
    for (const PureCall& c : kPureCalls) results[i++] = c.call(out.data());
  });
  fake.reset();

  EXPECT_EQ(counted, 0);
  // Zero allocations would mean little for a call refused early, so each result must also be 0.
  // The index walks the results in the order they were stored.
  std::size_t i = 0;
  for (const DeviceOperation* op : ops) EXPECT_EQ(results[i++], 0) << op->name << " took its whole path";
  for (const PureCall& c : kPureCalls) EXPECT_EQ(results[i++], 0) << c.name;
}

}  // namespace
}  // namespace kelbra::test
