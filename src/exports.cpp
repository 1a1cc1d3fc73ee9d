// The library's boundary with R: the .Call entry of the grouping routine and
// its registration at load time.

#include "grouping.h"

#include <R_ext/Rdynload.h>

namespace {

// R's coercion can end in an R error: exhausted memory, or a warning such as
// "NAs introduced by coercion to integer range" turned into an error by
// options(warn = 2). Run under unwind protection, that error unwinds through
// the destructors of what the call already holds instead of jumping over
// them. Types that Rcpp does not coerce are handed back untouched, so that
// Rcpp's conversion refuses them with its own message.
template <int RTYPE>
SEXP coerce(SEXP x) {
  switch (TYPEOF(x)) {
  case LGLSXP:
  case INTSXP:
  case REALSXP:
  case CPLXSXP:
  case RAWSXP:
    break;
  default:
    return x;
  }
  if (TYPEOF(x) == RTYPE && !ALTREP(x)) {
    return x;
  }
  return Rcpp::unwindProtect([x]() {
    SEXP y = TYPEOF(x) == RTYPE ? x : Rf_coerceVector(x, RTYPE);
    // Reaching the data expands an ALTREP vector (a compact sequence such as
    // 1:1e6), which allocates; better here than inside Rcpp's constructor.
    (void) Rcpp::internal::r_vector_start<RTYPE>(y);
    return y;
  });
}

Rcpp::NumericVector as_numeric_vector(SEXP x) {
  return Rcpp::NumericVector(coerce<REALSXP>(x));
}

// The length is tested first, as Rcpp does, but with R's own length type:
// Rf_length() raises an R error on a long vector.
template <typename T>
T as_scalar(SEXP x) {
  const R_xlen_t n = Rf_xlength(x);
  if (n != 1) {
    throw Rcpp::not_compatible("Expecting a single value: [extent=%i].", n);
  }
  const int rtype = Rcpp::traits::r_sexptype_traits<T>::rtype;
  Rcpp::Shield<SEXP> y(coerce<rtype>(x));
  return Rcpp::as<T>(y);
}

}  // namespace

// The arguments are converted from the last to the first, one statement
// each, so that with several bad arguments the error is always the one for
// the group limit, then the group count, then `extra`, then the weights.
extern "C" SEXP _Varkum_pcnt_loop(SEXP weights_sexp, SEXP extra_sexp,
                                  SEXP n_groups_sexp, SEXP group_limit_sexp) {
  BEGIN_RCPP
  Rcpp::RObject result;
  Rcpp::RNGScope rng_scope;
  const double group_limit = as_scalar<double>(group_limit_sexp);
  const int n_groups = as_scalar<int>(n_groups_sexp);
  const Rcpp::NumericVector extra = as_numeric_vector(extra_sexp);
  const Rcpp::NumericVector weights = as_numeric_vector(weights_sexp);
  result = pcnt_loop(weights, extra, n_groups, group_limit);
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
