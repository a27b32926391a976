// The doubles of a large copy, their pages mapped in one system call where
// the system allows it: faulting in a copy of tens of MiB page by page cost
// more than writing it (40 MiB: about 30 ms against 20 ms on Linux).
#ifndef QUORIN_PAGE_BUFFER_H
#define QUORIN_PAGE_BUFFER_H

#include <cstddef>
#include <cstdio>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>
#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace quorin {

// The error for `bytes` that could not be had for `what`: how much, so that
// the user can tell a limit of the process (ulimit -v, a container) from a
// design too large for the machine.
inline std::runtime_error allocationFailure(double bytes, const std::string& what) {
  char size[32];
  if (bytes >= 1024.0 * 1024 * 1024) {
    std::snprintf(size, sizeof size, "%.1f GiB", bytes / (1024.0 * 1024 * 1024));
  } else {
    std::snprintf(size, sizeof size, "%.1f MiB", bytes / (1024.0 * 1024));
  }
  return std::runtime_error("could not allocate " + std::string(size) + " for " +
                            what + ": the memory this process may use is exhausted");
}

class PageBuffer {
public:
  PageBuffer() = default;
  PageBuffer(const PageBuffer&) = delete;
  PageBuffer& operator=(const PageBuffer&) = delete;
  PageBuffer(PageBuffer&& other) noexcept { take(other); }
  PageBuffer& operator=(PageBuffer&& other) noexcept {
    if (this != &other) {
      release();
      take(other);
    }
    return *this;
  }
  ~PageBuffer() { release(); }

  // Room for `count` doubles, uninitialised; what was held is let go. A
  // failure says how much could not be had for `what`.
  void resize(std::size_t count, const std::string& what) {
    release();
#if defined(__linux__) && defined(MAP_POPULATE)
    if (count * sizeof(double) >= mappedFrom) {
      bytes = count * sizeof(double);
      void* at = mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
      if (at == MAP_FAILED) {
        bytes = 0;
        throw allocationFailure(double(count) * sizeof(double), what);
      }
      mapped = static_cast<double*>(at);
      return;
    }
#endif
    try {
      small.resize(count);
    } catch (const std::bad_alloc&) {
      throw allocationFailure(double(count) * sizeof(double), what);
    }
  }

  double* data() { return mapped ? mapped : small.data(); }
  const double* data() const { return mapped ? mapped : small.data(); }

private:
  void release() {
#if defined(__linux__)
    if (mapped) munmap(mapped, bytes);
#endif
    mapped = nullptr;
    bytes = 0;
    std::vector<double>().swap(small);
  }

  void take(PageBuffer& other) noexcept {
    mapped = other.mapped;
    bytes = other.bytes;
    small.swap(other.small);
    other.mapped = nullptr;
    other.bytes = 0;
  }

  // Below this, malloc's own pages serve as well.
  static constexpr std::size_t mappedFrom = std::size_t(4) << 20;
  double* mapped = nullptr;
  std::size_t bytes = 0;
  std::vector<double> small;
};

}  // namespace quorin

#endif  // QUORIN_PAGE_BUFFER_H
