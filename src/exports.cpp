// The library's boundary with R: the .Call entry of the grouping routine and
// its registration at load time.

#include "cumsum_groups.h"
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

// An ALTREP vector that keeps no elements of its own (a compact sequence
// such as as.double(1:n)) would store its expansion in the object when its
// data pointer is asked for, and so in the caller's vector for as long as
// that lives. Its elements are copied into a vector of this call's instead.
template <int RTYPE>
SEXP with_own_data(SEXP x) {
  if (!ALTREP(x) || DATAPTR_OR_NULL(x) != NULL) {
    return x;
  }
  Rf_protect(x);
  const R_xlen_t n = Rf_xlength(x);
  SEXP y = Rf_protect(Rf_allocVector(RTYPE, n));
  if (RTYPE == REALSXP) {
    REAL_GET_REGION(x, 0, n, REAL(y));
  } else {
    INTEGER_GET_REGION(x, 0, n, INTEGER(y));
  }
  Rf_unprotect(2);
  return y;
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
    return with_own_data<RTYPE>(y);
  });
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

// With no group at all, or an NA or negative count, there is no last group
// number to give the weights. Weights of a type that cannot be converted are
// left to their own error.
void check_group_count(int n_groups, SEXP weights) {
  if (n_groups == NA_INTEGER) {
    Rcpp::stop("'n_groups' must not be NA.");
  }
  if (n_groups < 0) {
    Rcpp::stop("'n_groups' must be at least 1, not %d.", n_groups);
  }
  if (n_groups == 0 && is_coercible(weights) && Rf_xlength(weights) > 0) {
    Rcpp::stop("'n_groups' must be at least 1 when there are weights to group, not 0.");
  }
}

}  // namespace

// The arguments are converted from the last to the first, one statement
// each, and the group count is checked as soon as it is converted, so that
// with several bad arguments the error is always the one for the group
// limit, then the group count, then `extra`, then the weights.
//
// Only the computation runs inside the random-number scope. Its exit writes
// .Random.seed back and can end in an R error (a locked binding, exhausted
// memory): a long jump past everything C++ still holds, and past an
// exception that is unwinding, which it abandons along with the call's own
// error. Entered after every argument is converted and checked, the scope is
// left by an exception only when the result itself cannot be allocated. The converted vectors wait on R's protect stack, which R's error
// unwinding resets; the vector objects that preserve them, and the result's,
// live inside the scope and are released before its exit, so the result
// crosses the exit on the protect stack alone.
extern "C" SEXP _Varkum_pcnt_loop(SEXP weights_sexp, SEXP extra_sexp,
                                  SEXP n_groups_sexp, SEXP group_limit_sexp) {
  BEGIN_RCPP
  const double group_limit = as_scalar<double>(group_limit_sexp);
  const int n_groups = as_scalar<int>(n_groups_sexp);
  check_group_count(n_groups, weights_sexp);
  SEXP extra_doubles = Rf_protect(as_type<REALSXP>(extra_sexp));
  SEXP weight_doubles = Rf_protect(as_type<REALSXP>(weights_sexp));
  SEXP result;
  {
    Rcpp::RNGScope rng_scope;
    const Rcpp::NumericVector extra(extra_doubles);
    const Rcpp::NumericVector weights(weight_doubles);
    result = Rf_protect(pcnt_loop(weights, extra, n_groups, group_limit));
  }
  Rf_unprotect(3);
  return result;
  END_RCPP
}

namespace {

const R_CallMethodDef call_methods[] = {
    {"_Varkum_pcnt_loop", reinterpret_cast<DL_FUNC>(&_Varkum_pcnt_loop), 4},
    {"_Varkum_cumsum_groups", reinterpret_cast<DL_FUNC>(&_Varkum_cumsum_groups), 7},
    {NULL, NULL, 0}};

}  // namespace

// The table is the only way in: symbols outside it are not looked up.
extern "C" void R_init_Varkum(DllInfo* dll) {
  R_registerRoutines(dll, NULL, call_methods, NULL, NULL);
  R_useDynamicSymbols(dll, FALSE);
}
