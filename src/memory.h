// Hints to the memory system: lines to fetch ahead, and large blocks to
// back with huge pages.
#ifndef QUORIN_MEMORY_H
#define QUORIN_MEMORY_H

#include <cstddef>
#include <cstdint>
#if defined(__linux__)
#include <sys/mman.h>
#endif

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

// Large blocks that are about to be written for the first time may be
// backed by huge pages, so that sampled rows cost fewer TLB misses.
inline void adviseHugePages(void* mem, std::size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  const std::uintptr_t huge = std::uintptr_t(1) << 21;
  if (bytes < 2 * huge) return;
  const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(mem);
  const std::uintptr_t begin = (start + huge - 1) & ~(huge - 1);
  const std::uintptr_t end = (start + bytes) & ~(huge - 1);
  if (end > begin) {
    madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
  }
#else
  (void)mem;
  (void)bytes;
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
