// The library's boundary with R: the .Call entry of the grouping routine and
// its registration at load time.

#include "grouping.h"

#include <R_ext/Altrep.h>
#include <R_ext/Rdynload.h>

namespace {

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

// An ALTREP wrapper (what attr<-, unclass() or structure() make of a shared
// vector) hands out a writable data pointer only after copying the vector it
// wraps, and Rcpp's vector classes always ask for a writable one. When the
// wrapped vector holds these very elements (the same address, so the same
// values), it is used instead: the wrapper adds only attributes, which the
// grouping never reads. Nothing here allocates.
SEXP unwrapped(SEXP x) {
  while (ALTREP(x)) {
    const void* data = DATAPTR_OR_NULL(x);
    SEXP inner = R_altrep_data1(x);
    if (data == NULL || TYPEOF(inner) != TYPEOF(x) ||
        Rf_xlength(inner) != Rf_xlength(x) || DATAPTR_OR_NULL(inner) != data) {
      break;
    }
    x = inner;
  }
  return x;
}

// R's coercion can end in an R error: exhausted memory, or a warning such as
// "NAs introduced by coercion to integer range" turned into an error by
// options(warn = 2). Run under unwind protection, that error unwinds through
// the destructors of what the call already holds instead of jumping over
// them.
template <int RTYPE>
SEXP as_type(SEXP x) {
  if (!is_coercible(x)) {
    refuse_type(x, RTYPE);
  }
  if (TYPEOF(x) == RTYPE && !ALTREP(x)) {
    return x;
  }
  return Rcpp::unwindProtect([x]() {
    SEXP y = TYPEOF(x) == RTYPE ? unwrapped(x) : Rf_coerceVector(x, RTYPE);
    // Reaching the data expands an ALTREP vector (a compact sequence such as
    // 1:1e6), which allocates: better here, with y protected, than inside
    // Rcpp's constructor.
    Rf_protect(y);
    (void) DATAPTR(y);
    Rf_unprotect(1);
    return y;
  });
}

Rcpp::NumericVector as_numeric_vector(SEXP x) {
  return Rcpp::NumericVector(as_type<REALSXP>(x));
}

// The length is tested first, then the type, as Rcpp does, but with R's own
// length type: Rf_length() raises an R error on a long vector.
template <typename T>
T as_scalar(SEXP x) {
  const R_xlen_t n = Rf_xlength(x);
  if (n != 1) {
    throw Rcpp::not_compatible("Expecting a single value: [extent=%i].", n);
  }
  const int rtype = Rcpp::traits::r_sexptype_traits<T>::rtype;
  Rcpp::Shield<SEXP> y(as_type<rtype>(x));
  return Rcpp::as<T>(y);
}

}  // namespace

// The arguments are converted from the last to the first, one statement
// each, so that with several bad arguments the error is always the one for
// the group limit, then the group count, then `extra`, then the weights.
extern "C" SEXP _Varkum_pcnt_loop(SEXP weights_sexp, SEXP extra_sexp,
                                  SEXP n_groups_sexp, SEXP group_limit_sexp) {
  BEGIN_RCPP
  SEXP result;
  {
    Rcpp::RNGScope rng_scope;
    const double group_limit = as_scalar<double>(group_limit_sexp);
    const int n_groups = as_scalar<int>(n_groups_sexp);
    const Rcpp::NumericVector extra = as_numeric_vector(extra_sexp);
    const Rcpp::NumericVector weights = as_numeric_vector(weights_sexp);
    // The scope's exit writes .Random.seed back, and can end in an R error
    // (a locked binding, exhausted memory): a long jump that would pass over
    // the destructor of any preserving holder and keep the result alive for
    // the rest of the session. So the result crosses the exit on R's protect
    // stack alone, which R's error unwinding resets; the vectors above are
    // released before the exit.
    result = Rf_protect(pcnt_loop(weights, extra, n_groups, group_limit));
  }
  Rf_unprotect(1);
  return result;
  END_RCPP
}

namespace {

const R_CallMethodDef call_methods[] = {
    {"_Varkum_pcnt_loop", reinterpret_cast<DL_FUNC>(&_Varkum_pcnt_loop), 4},
    {NULL, NULL, 0}};

}  // namespace

// The table is the only way in: symbols outside it are not looked up.
extern "C" void R_init_Varkum(DllInfo* dll) {
  R_registerRoutines(dll, NULL, call_methods, NULL, NULL);
  R_useDynamicSymbols(dll, FALSE);
}
