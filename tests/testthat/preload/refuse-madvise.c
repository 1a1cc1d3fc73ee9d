/* A kernel that refuses the advice on results: preloaded into an R session,
 * this madvise() answers MADV_POPULATE_WRITE and MADV_HUGEPAGE with EINVAL,
 * as a kernel older than 5.14 or one built without transparent huge pages
 * does, and counts the refusals; other advice goes to the C library.
 * errno_after() evaluates a call with errno cleared and returns errno as
 * the call left it, with the number of refusals so far. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stddef.h>
#include <sys/mman.h>
#include <R.h>
#include <Rinternals.h>

static int refusals = 0;

int madvise(void *addr, size_t length, int advice) {
  static int (*next)(void *, size_t, int) = NULL;
#ifdef MADV_POPULATE_WRITE
  if (advice == MADV_POPULATE_WRITE) {
    ++refusals;
    errno = EINVAL;
    return -1;
  }
#endif
#ifdef MADV_HUGEPAGE
  if (advice == MADV_HUGEPAGE) {
    ++refusals;
    errno = EINVAL;
    return -1;
  }
#endif
  if (next == NULL) next = (int (*)(void *, size_t, int)) dlsym(RTLD_NEXT, "madvise");
  return next(addr, length, advice);
}

SEXP errno_after(SEXP call, SEXP env) {
  errno = 0;
  Rf_eval(call, env);
  int left = errno;
  SEXP out = PROTECT(Rf_allocVector(INTSXP, 2));
  INTEGER(out)[0] = left;
  INTEGER(out)[1] = refusals;
  UNPROTECT(1);
  return out;
}
