// Hints to the memory system: lines to fetch ahead.
#ifndef QUORIN_MEMORY_H
#define QUORIN_MEMORY_H

#include <cstddef>
#include <cstdint>

namespace quorin {

// A hint that the line at `a` is read soon, kept into the L2 cache. The
// empty volatile asm keeps it: GCC takes a function that does nothing but
// prefetch for pure and drops every call of it, and with it the
// prefetches of the kernels.
inline void prefetchLine(const void* a) {
#if defined(__GNUC__)
  __builtin_prefetch(a, 0, 2);
  __asm__ __volatile__("");
#else
  (void)a;
#endif
}

// Every cache line of the `count` doubles at `first`.
inline void prefetchDoubles(const double* first, std::size_t count) {
  if (count == 0) return;
  const std::uintptr_t line = 64;
  const std::uintptr_t begin = reinterpret_cast<std::uintptr_t>(first) & ~(line - 1);
  const std::uintptr_t last =
      reinterpret_cast<std::uintptr_t>(first + (count - 1)) & ~(line - 1);
  for (std::uintptr_t a = begin; a <= last; a += line) {
    prefetchLine(reinterpret_cast<const void*>(a));
  }
}

}  // namespace quorin

#endif  // QUORIN_MEMORY_H
