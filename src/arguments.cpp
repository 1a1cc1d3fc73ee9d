// Converting arguments on R's protect stack alone: see arguments.h for the
// rule this keeps.

#include "arguments.h"

#include <R_ext/Altrep.h>

bool is_coercible(SEXP x) {
  switch (TYPEOF(x)) {
  case LGLSXP:
  case INTSXP:
  case REALSXP:
  case CPLXSXP:
  case RAWSXP:
    return true;
  default:
    return false;
  }
}

// Refused here rather than left to Rcpp's cast, which in a build without
// NDEBUG (what devtools and pkgload compile) calls abort() instead of
// throwing, and so takes the whole R session down.
void refuse_type(SEXP x, int target) {
  throw Rcpp::not_compatible(
      "Not compatible with requested type: [type=%s; target=%s].",
      Rf_type2char(TYPEOF(x)), Rf_type2char(target));
}

namespace {

// The length is tested with R's own length type (Rf_length() raises an R
// error on a long vector), then the type; an object of another type is
// coerced, with R's own warnings, on the protect stack.
template <int RTYPE, typename T>
T scalar(SEXP x, T (*element)(SEXP, R_xlen_t)) {
  const R_xlen_t n = Rf_xlength(x);
  if (n != 1) {
    throw Rcpp::not_compatible("Expecting a single value: [extent=%i].", n);
  }
  if (!is_coercible(x)) {
    refuse_type(x, RTYPE);
  }
  if (TYPEOF(x) == RTYPE) {
    return element(x, 0);
  }
  SEXP y = Rf_protect(Rf_coerceVector(x, RTYPE));
  const T value = element(y, 0);
  Rf_unprotect(1);
  return value;
}

}  // namespace

double scalar_double(SEXP x) { return scalar<REALSXP>(x, REAL_ELT); }

int scalar_int(SEXP x) { return scalar<INTSXP>(x, INTEGER_ELT); }

namespace {

// An ALTREP vector that keeps no elements of its own (a compact sequence
// such as 1:n or as.double(1:n)) would store its expansion in the object
// when its data pointer is asked for, and so in the caller's vector for as
// long as that lives. Its elements are copied into a vector of this call's
// instead, through the region accessor, which writes nothing into it.
SEXP with_own_data(SEXP x) {
  if (!ALTREP(x) || DATAPTR_OR_NULL(x) != NULL) {
    return x;
  }
  Rf_protect(x);
  const R_xlen_t n = Rf_xlength(x);
  SEXP y = Rf_protect(Rf_allocVector(TYPEOF(x), n));
  switch (TYPEOF(x)) {
  case REALSXP:
    REAL_GET_REGION(x, 0, n, REAL(y));
    break;
  case INTSXP:
    INTEGER_GET_REGION(x, 0, n, INTEGER(y));
    break;
  default:
    LOGICAL_GET_REGION(x, 0, n, LOGICAL(y));
    break;
  }
  Rf_unprotect(2);
  return y;
}

}  // namespace

SEXP readable_numeric(SEXP x) {
  switch (TYPEOF(x)) {
  case REALSXP:
  case INTSXP:
  case LGLSXP:
    return with_own_data(x);
  case CPLXSXP:
  case RAWSXP:
    return Rf_coerceVector(x, REALSXP);
  default:
    refuse_type(x, REALSXP);
  }
}
