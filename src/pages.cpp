// A fresh result's pages. R allocates a large vector with malloc, which maps
// fresh memory from the kernel for it; each 4 kB page of that memory is then
// faulted in by the first write to it, one trap per page, and those traps
// cost more than the writes. Two remedies, one chosen per call:
//   - by default, one madvise(MADV_POPULATE_WRITE) faults all the pages in,
//     inside the kernel, before the loop writes them: the same pages, with
//     one system call instead of one trap per page;
//   - when the user asks for it, transparent huge pages: one fault per 2 MiB.
//     That pays for calls repeated back to back, but a first call, or one
//     that comes after a pause, takes huge pages that the kernel must find
//     and clear (on a virtual machine that reports free memory to its host,
//     get back from it), which can cost several times what small pages do.

#include "pages.h"
#include "boundary.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>

#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#endif

// madvise() and its flags are Linux's. A flag the system's headers do not
// define compiles to nothing: MADV_HUGEPAGE without transparent huge pages,
// MADV_POPULATE_WRITE before the headers of Linux 5.14. A kernel older than
// its headers refuses the flag with EINVAL, and the pages are then faulted
// in by the writes, as without it.
#if defined(__linux__) && defined(MADV_HUGEPAGE)
#define VARKUM_HUGE_PAGES 1
#endif
#if defined(__linux__) && defined(MADV_POPULATE_WRITE)
#define VARKUM_POPULATE 1
#endif

// The result size from which its pages are faulted in by one system call.
// Below it a result is mostly carved out of memory that malloc's heap
// already holds, whose pages earlier vectors have faulted in: the system
// call would walk them for nothing. The benchmark builds with other values
// (0: always; a huge one: never) to measure both sides.
#ifndef VARKUM_POPULATE_MIN_BYTES
#define VARKUM_POPULATE_MIN_BYTES (std::size_t(2) << 20)
#endif

namespace {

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
const std::size_t huge_min_bytes = std::size_t(32) << 20;

// 32 MiB: a few milliseconds of the kernel's work, a whole number of pages
// of any size.
const std::size_t populate_piece = std::size_t(32) << 20;

const char option_name[] = "varkum.huge_pages";
const char variable_name[] = "VARKUM_HUGE_PAGES";

bool same_word(const char* a, const char* b) {
  for (; *a != '\0' && *b != '\0'; ++a, ++b) {
    const char lower = (*a >= 'A' && *a <= 'Z') ? char(*a - 'A' + 'a') : *a;
    if (lower != *b) {
      return false;
    }
  }
  return *a == '\0' && *b == '\0';
}

#if defined(VARKUM_HUGE_PAGES) || defined(VARKUM_POPULATE)
// The part of [begin, begin + bytes) made of whole aligned blocks of `unit`
// bytes: the start is rounded up and the end down, so the range lies inside
// the vector's own data and the pages of a neighbouring allocation (on
// malloc's heap, the result may share its first and last page) are left as
// they were. The advice is skipped when no whole block is left.
bool interior(std::uintptr_t begin, std::size_t bytes, std::uintptr_t unit,
              std::uintptr_t* first, std::size_t* length) {
  const std::uintptr_t start = (begin + unit - 1) & ~(unit - 1);
  const std::uintptr_t end = (begin + bytes) & ~(unit - 1);
  if (start >= end) {
    return false;
  }
  *first = start;
  *length = end - start;
  return true;
}
#endif

}  // namespace

bool huge_pages_requested(SEXP option) {
  if (option != R_NilValue) {
    if (TYPEOF(option) == LGLSXP && XLENGTH(option) == 1 &&
        LOGICAL_ELT(option, 0) != NA_LOGICAL) {
      return LOGICAL_ELT(option, 0) != 0;
    }
    refuse("options(%s) must be TRUE or FALSE.", option_name);
  }
  const char* value = std::getenv(variable_name);
  if (value == NULL || value[0] == '\0') {
    return false;
  }
  if (same_word(value, "1") || same_word(value, "true") || same_word(value, "yes")) {
    return true;
  }
  if (same_word(value, "0") || same_word(value, "false") || same_word(value, "no")) {
    return false;
  }
  refuse("The environment variable %s must be 1 or 0 (true or false, yes or no), not \"%.64s\".",
         variable_name, value);
}

SEXP huge_pages_option() { return Rf_GetOption1(Rf_install(option_name)); }

bool huge_pages_requested() { return huge_pages_requested(huge_pages_option()); }

void prepare_result(void* data, std::size_t bytes, bool huge_pages) {
  // A refusal (EINVAL from a kernel built without transparent huge pages,
  // or one older than MADV_POPULATE_WRITE; valgrind's own answer to a flag
  // it does not know) leaves the pages to the writes, as without the
  // advice: not an error. errno is restored so that the call leaves no
  // trace for R or the caller. Neither advice changes what the memory
  // holds: the loop's writes decide every value.
#if defined(VARKUM_HUGE_PAGES) || defined(VARKUM_POPULATE)
  const std::uintptr_t begin = reinterpret_cast<std::uintptr_t>(data);
  std::uintptr_t first = 0;
  std::size_t length = 0;
#else
  (void) data;
  (void) bytes;
#endif
#ifdef VARKUM_HUGE_PAGES
  // Before the first write: the pages a write faults in afterwards come
  // huge, while one already faulted in stays small, so the result is not
  // populated as well. The caller writes every byte of the range, so whole
  // huge pages add nothing to the resident size; the partly used pages at
  // the ends stay small. Refused, the result is populated as by default.
  if (huge_pages && bytes >= huge_min_bytes &&
      interior(begin, bytes, huge_page, &first, &length)) {
    const int saved_errno = errno;
    const int refused = madvise(reinterpret_cast<void*>(first), length, MADV_HUGEPAGE);
    errno = saved_errno;
    if (refused == 0) {
      return;
    }
  }
#else
  (void) huge_pages;
#endif
#ifdef VARKUM_POPULATE
  if (bytes >= VARKUM_POPULATE_MIN_BYTES) {
    const int saved_errno = errno;
    const long page = sysconf(_SC_PAGESIZE);
    // Only the pages that lie wholly inside the result are faulted in, so
    // the resident size grows by the result's own pages and no more: those
    // the loop would fault in anyway.
    if (page > 0 && interior(begin, bytes, std::uintptr_t(page), &first, &length)) {
      // In pieces, with a poll for an interrupt between them: faulting in
      // the pages of a large result (the kernel clears each one) takes a
      // good part of a call, all of it before the loop polls. The pieces
      // are whole pages, so together they fault in the same range.
      for (std::size_t done = 0; done < length; done += populate_piece) {
        if (done > 0) {
          errno = saved_errno;
          poll_interrupt();
        }
        const std::size_t piece = length - done < populate_piece ? length - done : populate_piece;
        (void) madvise(reinterpret_cast<void*>(first + done), piece, MADV_POPULATE_WRITE);
      }
    }
    errno = saved_errno;
  }
#endif
}
