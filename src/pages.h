#ifndef VARKUM_PAGES_H
#define VARKUM_PAGES_H

#include <Rcpp.h>

#include <cstddef>

// Getting a fresh result's memory ready for a loop that writes all of it.
//
// Any routine that allocates a result and then writes every element calls
// huge_pages_requested() once, before its loop, while only the protect stack
// holds anything (it reads an R option, see boundary.h), and then
// prepare_result() on the result's data, which raises nothing but an interrupt.

// Whether the user asked for transparent huge pages for results:
// options(varkum.huge_pages = TRUE) or FALSE, or, when that option is not
// set, the environment variable VARKUM_HUGE_PAGES (1, true or yes; 0, false,
// no or empty). Any other value is refused with a varkum_error. May
// raise an R error: call it on plain SEXPs, before the loop.
bool huge_pages_requested();

// The two halves of it, for C++ callers that hold Rcpp vectors already:
// the option's value (R_NilValue when it is not set), which may raise an R
// error (call it under Rcpp::unwindProtect()), and the answer from that
// value and the environment, which raises only the C++ exception for a bad
// value.
SEXP huge_pages_option();
bool huge_pages_requested(SEXP option);

// Prepares [data, data + bytes), about to be written whole: with
// huge_pages, from 32 MiB, asks the kernel to back it with transparent huge
// pages; otherwise, from 2 MiB, faults its pages in with one system call
// per 32 MiB, polling for an interrupt between them (see boundary.h). A
// hint only: it never fails, raises nothing but an interrupt, prints
// nothing, leaves errno as it was, and the values written afterwards are
// the same either way. Does nothing off Linux.
void prepare_result(void* data, std::size_t bytes, bool huge_pages);

#endif
