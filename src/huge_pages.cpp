// Transparent huge pages for a fresh result. Faulting in a fresh vector one
// 4 kB page at a time costs more than writing it; a 2 MiB page takes one
// fault for 512 of them.

#include "huge_pages.h"

#include <cstdint>

#if defined(__linux__) && !defined(VARKUM_NO_HUGE_PAGES)
#include <sys/mman.h>
#include <cerrno>
#endif

// madvise() and MADV_HUGEPAGE are Linux's; elsewhere, or without the flag
// (an old kernel's headers), the advice compiles to nothing.
#if defined(__linux__) && defined(MADV_HUGEPAGE) && !defined(VARKUM_NO_HUGE_PAGES)
#define VARKUM_ADVISE_HUGE_PAGES 1
#endif

namespace {

#ifdef VARKUM_ADVISE_HUGE_PAGES
// The size of a transparent huge page on x86_64, and of the PMD-level page
// on arm64 with 4 kB pages. Where it is larger, the kernel finds no whole
// huge page in the range and falls back to small pages: the advice costs a
// system call and changes nothing.
const std::uintptr_t huge_page = std::uintptr_t(1) << 21;

// From 32 MiB, the ceiling of glibc's adaptive mmap threshold, malloc maps
// an allocation on its own unless its heap holds a free chunk as large, so
// the advised range belongs to this vector alone and goes back to the
// kernel with it when R frees the vector. Smaller results are often carved
// out of the shared heap, whose memory outlives them and is handed to later
// allocations.
const std::size_t min_bytes = std::size_t(32) << 20;
#endif

}  // namespace

void advise_huge_pages(void* data, std::size_t bytes) {
#ifdef VARKUM_ADVISE_HUGE_PAGES
  if (bytes < min_bytes) {
    return;
  }
  // The start is rounded up and the end down, so the advised range lies
  // inside the vector's own data: the backing of a neighbouring allocation
  // is left as it was. The advice changes only how the kernel backs the
  // pages, never what they hold; and the caller writes every byte of the
  // range, so whole huge pages add nothing to the resident size. The partly
  // used pages at the ends stay small.
  const std::uintptr_t begin = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t first = (begin + huge_page - 1) & ~(huge_page - 1);
  const std::uintptr_t last = (begin + bytes) & ~(huge_page - 1);
  if (first >= last) {
    return;
  }
  // A refusal (EINVAL from a kernel built without transparent huge pages)
  // leaves the pages small, as without the advice: not an error. errno is
  // restored so that the call leaves no trace for R or the caller.
  const int saved_errno = errno;
  (void) madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
  errno = saved_errno;
#else
  (void) data;
  (void) bytes;
#endif
}
