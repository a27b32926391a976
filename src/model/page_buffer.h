// The doubles of a large copy, their pages mapped in one system call where
// the system allows it and one thread writes the copy: faulting in a copy of
// tens of MiB page by page cost more than writing it (40 MiB: about 30 ms
// against 20 ms on Linux). The system call maps the pages on one thread,
// though: where several threads write the copy, each faults in the pages it
// writes (400 MiB on 8 threads: 27 ms, against 115 ms to map them at once),
// and gives them back at the end (15 ms, against 35 ms for munmap alone).
#ifndef QUORIN_PAGE_BUFFER_H
#define QUORIN_PAGE_BUFFER_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>
#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#endif
#include "core/threads.h"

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
  // failure says how much could not be had for `what`. `writers`: the
  // threads that will write it first.
  void resize(std::size_t count, const std::string& what, int writers = 1) {
    release();
#if defined(__linux__) && defined(MAP_POPULATE)
    if (count * sizeof(double) >= mappedFrom) {
      bytes = count * sizeof(double);
      const int populate = writers <= 1 ? MAP_POPULATE : 0;
      threads = writers;
      // Several writers: room to start on a page table of its own.
      const std::size_t room = writers <= 1 ? bytes : bytes + faultSpan;
      void* at = mmap(nullptr, room, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | populate, -1, 0);
      if (at == MAP_FAILED) {
        bytes = 0;
        throw allocationFailure(double(count) * sizeof(double), what);
      }
      if (room > bytes) at = trimmed(static_cast<char*>(at), room);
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

  // The bytes under one page table (2 MiB with pages of 4 KiB): threads
  // that fault in pages under the same table take turns, so each writer of
  // a copy should write that much at a time, from a multiple of it.
  static constexpr std::size_t faultSpan = std::size_t(2) << 20;

  double* data() { return mapped ? mapped : small.data(); }
  const double* data() const { return mapped ? mapped : small.data(); }

private:
  struct NoPoll {
    void operator()() {}
  };

  void release() noexcept {
#if defined(__linux__)
    if (mapped) {
      if (threads > 1) discard();
      munmap(mapped, bytes);
    }
#endif
    mapped = nullptr;
    bytes = 0;
    threads = 1;
    std::vector<double>().swap(small);
  }

#if defined(__linux__)
  // The `bytes` from the first multiple of faultSpan in the `room` mapped at
  // `at`; the rest unmapped.
  char* trimmed(char* at, std::size_t room) {
    const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(at);
    const std::size_t head = (faultSpan - start % faultSpan) % faultSpan;
    if (head > 0) munmap(at, head);
    const std::size_t tail = room - head - bytes;
    if (tail > 0) munmap(at + head + bytes, tail);
    return at + head;
  }

  // The pages given back on the threads, a slice each, before the mapping
  // goes; munmap then has none left to free.
  void discard() noexcept {
    const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    const std::size_t slice = (std::size_t(16) << 20) / page * page;
    char* const first = reinterpret_cast<char*>(mapped);
    NoPoll quiet;
    try {
      forBlocks(threads, (bytes + slice - 1) / slice, quiet, [&](std::size_t k) {
        const std::size_t end = (k + 1) * slice < bytes ? (k + 1) * slice : bytes;
        madvise(first + k * slice, end - k * slice, MADV_DONTNEED);
      });
    } catch (...) {
      // munmap frees whatever is left
    }
  }
#endif

  void take(PageBuffer& other) noexcept {
    mapped = other.mapped;
    bytes = other.bytes;
    threads = other.threads;
    small.swap(other.small);
    other.mapped = nullptr;
    other.bytes = 0;
    other.threads = 1;
  }

  // Below this, malloc's own pages serve as well.
  static constexpr std::size_t mappedFrom = std::size_t(4) << 20;
  double* mapped = nullptr;
  std::size_t bytes = 0;
  int threads = 1;  // that wrote the pages first
  std::vector<double> small;
};

}  // namespace quorin

#endif  // QUORIN_PAGE_BUFFER_H
