// The callbacks of g++'s -fsanitize-coverage=trace-pc,trace-cmp, and the hooks through which the
// address sanitizer's interceptors report memcmp and its kin. They run in every thread, often, and
// before main: no allocation, no locks, and no instrumentation of their own.
#include "fuzz/driver/coverage.h"

#include <atomic>
#include <cstring>

#define VELK_PLAIN __attribute__((no_sanitize("address", "undefined"), no_instrument_function))

namespace fuzzcov {
namespace {

std::uint8_t map[kMapSize];
thread_local std::uintptr_t prev;

// A ring of compared values, overwritten when the driver does not drain it in time. A slot torn by
// two writers at once only makes a worse token.
constexpr std::size_t kRing = 512, kTokenMax = 32;
struct Slot {
  std::atomic<std::uint32_t> len{0};
  char bytes[kTokenMax];
};
Slot ring[kRing];
std::atomic<std::size_t> next{0};
std::size_t drained = 0;

VELK_PLAIN void put(const void* p, std::size_t n) {
  if (n < 2) return;
  if (n > kTokenMax) n = kTokenMax;
  Slot& s = ring[next.fetch_add(1, std::memory_order_relaxed) % kRing];
  s.len.store(0, std::memory_order_relaxed);
  const auto* b = static_cast<const char*>(p);
  for (std::size_t i = 0; i < n; ++i) s.bytes[i] = b[i];
  s.len.store(static_cast<std::uint32_t>(n), std::memory_order_release);
}

// Integers compared against a constant go in as decimal text (the inputs here are mostly text) and
// as little-endian bytes.
VELK_PLAIN void putInt(std::uint64_t v, std::size_t width) {
  if (v < 2 || v == ~std::uint64_t{0}) return;
  char text[24];
  std::size_t n = 0;
  for (std::uint64_t x = v; x; x /= 10) text[n++] = static_cast<char>('0' + x % 10);
  char digits[24];
  for (std::size_t i = 0; i < n; ++i) digits[i] = text[n - 1 - i];
  put(digits, n);
  put(&v, width);
}

}  // namespace

std::uint8_t* Map() { return map; }

void Tokens(std::vector<std::string>& out) {
  std::size_t end = next.load(std::memory_order_acquire);
  if (end - drained > kRing) drained = end - kRing;
  for (; drained < end; ++drained) {
    Slot& s = ring[drained % kRing];
    std::uint32_t n = s.len.load(std::memory_order_acquire);
    if (n) out.emplace_back(s.bytes, n);
  }
}

}  // namespace fuzzcov

using fuzzcov::map;
using fuzzcov::prev;
using fuzzcov::put;
using fuzzcov::putInt;

extern "C" {

VELK_PLAIN void __sanitizer_cov_trace_pc() {
  auto pc = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
  std::uintptr_t h = (pc * 0x9E3779B97F4A7C15ull) >> 48;
  ++map[(h ^ prev) & (fuzzcov::kMapSize - 1)];
  prev = h >> 1;
}

VELK_PLAIN void __sanitizer_cov_trace_cmp1(std::uint8_t, std::uint8_t) {}
VELK_PLAIN void __sanitizer_cov_trace_cmp2(std::uint16_t, std::uint16_t) {}
VELK_PLAIN void __sanitizer_cov_trace_cmp4(std::uint32_t, std::uint32_t) {}
VELK_PLAIN void __sanitizer_cov_trace_cmp8(std::uint64_t, std::uint64_t) {}
VELK_PLAIN void __sanitizer_cov_trace_cmpf(float, float) {}
VELK_PLAIN void __sanitizer_cov_trace_cmpd(double, double) {}
VELK_PLAIN void __sanitizer_cov_trace_const_cmp1(std::uint8_t, std::uint8_t) {}
VELK_PLAIN void __sanitizer_cov_trace_const_cmp2(std::uint16_t a, std::uint16_t) { putInt(a, 2); }
VELK_PLAIN void __sanitizer_cov_trace_const_cmp4(std::uint32_t a, std::uint32_t) { putInt(a, 4); }
VELK_PLAIN void __sanitizer_cov_trace_const_cmp8(std::uint64_t a, std::uint64_t) { putInt(a, 8); }
VELK_PLAIN void __sanitizer_cov_trace_switch(std::uint64_t, std::uint64_t* cases) {
  // cases[0] is the number of cases, cases[1] the width in bits, then the case values.
  for (std::uint64_t i = 0; i < cases[0] && i < 16; ++i) putInt(cases[2 + i], cases[1] / 8);
}

VELK_PLAIN void __sanitizer_weak_hook_memcmp(void*, const void* a, const void* b, std::size_t n, int result) {
  if (result == 0) return;
  put(a, n);
  put(b, n);
}
VELK_PLAIN void __sanitizer_weak_hook_strncmp(void*, const char* a, const char* b, std::size_t n, int result) {
  if (result == 0) return;
  put(a, strnlen(a, n));
  put(b, strnlen(b, n));
}
VELK_PLAIN void __sanitizer_weak_hook_strcmp(void*, const char* a, const char* b, int result) {
  if (result == 0) return;
  put(a, strlen(a));
  put(b, strlen(b));
}
VELK_PLAIN void __sanitizer_weak_hook_strncasecmp(void*, const char* a, const char* b, std::size_t n, int result) {
  __sanitizer_weak_hook_strncmp(nullptr, a, b, n, result);
}
VELK_PLAIN void __sanitizer_weak_hook_strcasecmp(void*, const char* a, const char* b, int result) {
  __sanitizer_weak_hook_strcmp(nullptr, a, b, result);
}
VELK_PLAIN void __sanitizer_weak_hook_strstr(void*, const char*, const char* needle, char*) { put(needle, strlen(needle)); }
VELK_PLAIN void __sanitizer_weak_hook_memmem(void*, const void*, std::size_t, const void* needle, std::size_t n, void*) {
  put(needle, n);
}

}  // extern "C"
