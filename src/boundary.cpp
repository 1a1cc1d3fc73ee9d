// Arguments, refusals and results, on R's protect stack alone: see
// boundary.h for the rule this keeps.

#include "boundary.h"
#include "pages.h"

#include <R_ext/Altrep.h>

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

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
  // In pieces, with a poll between them: a copy of 10^8 elements takes
  // longer than an interrupt may wait.
  in_pieces(n, [&](R_xlen_t from, R_xlen_t to) {
    switch (TYPEOF(x)) {
    case REALSXP:
      REAL_GET_REGION(x, from, to - from, REAL(y) + from);
      break;
    case INTSXP:
      INTEGER_GET_REGION(x, from, to - from, INTEGER(y) + from);
      break;
    case LGLSXP:
      LOGICAL_GET_REGION(x, from, to - from, LOGICAL(y) + from);
      break;
    case CPLXSXP:
      COMPLEX_GET_REGION(x, from, to - from, COMPLEX(y) + from);
      break;
    default:
      RAW_GET_REGION(x, from, to - from, RAW(y) + from);
      break;
    }
  });
  Rf_unprotect(2);
  return y;
}

namespace {

const double infinity = std::numeric_limits<double>::infinity();

// Messages are short: the longest names an argument and one value.
const std::size_t message_size = 512;

}  // namespace

void refuse(const char* format, ...) {
  char text[message_size];
  va_list values;
  va_start(values, format);
  std::vsnprintf(text, sizeof text, format, values);
  va_end(values);
  throw varkum_error(text);
}

void refuse_with_call(const char* message) { throw Rcpp::exception(message, true); }

// Refused here rather than left to Rcpp's cast, which in a build without
// NDEBUG (what devtools and pkgload compile) calls abort() instead of
// throwing, and so takes the whole R session down.
void refuse_type(SEXP x, int target) {
  throw Rcpp::not_compatible(
      "Not compatible with requested type: [type=%s; target=%s].",
      Rf_type2char(TYPEOF(x)), Rf_type2char(target));
}

std::string format_number(double x) {
  if (R_IsNA(x)) return "NA";
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x > 0 ? "Inf" : "-Inf";
  char text[32];
  for (int digits = 15; digits <= 17; ++digits) {
    std::snprintf(text, sizeof text, "%.*g", digits, x);
    if (std::strtod(text, NULL) == x) break;
  }
  return text;
}

std::string describe(SEXP x) {
  if (x == R_NilValue) return "NULL";
  if ((TYPEOF(x) == REALSXP || TYPEOF(x) == INTSXP) && !OBJECT(x) && Rf_xlength(x) == 1) {
    return format_number(TYPEOF(x) == REALSXP ? REAL_ELT(x, 0)
                                              : integer_as_double(INTEGER_ELT(x, 0)));
  }
  // An object is named by its first class, as R's class() gives it.
  SEXP klass = OBJECT(x) ? Rf_getAttrib(x, R_ClassSymbol) : R_NilValue;
  const bool named = TYPEOF(klass) == STRSXP && Rf_xlength(klass) > 0;
  const char* type = named ? CHAR(STRING_ELT(klass, 0)) : Rf_type2char(TYPEOF(x));
  const char* article = std::strchr("aeiou", type[0]) ? "an" : "a";
  // A POSIXlt is a list of its fields; R's length() of it is its fields'
  // length, the number of times.
  R_xlen_t length = Rf_xlength(x);
  if (TYPEOF(x) == VECSXP && Rf_inherits(x, "POSIXlt")) {
    length = 0;
    for (R_xlen_t i = 0; i < Rf_xlength(x); ++i) {
      length = std::max(length, Rf_xlength(VECTOR_ELT(x, i)));
    }
  }
  char text[160];
  const char* kind = named ? " object" : TYPEOF(x) == VECSXP ? "" : " vector";
  std::snprintf(text, sizeof text, "%s %.64s%s of length %.0f", article, type, kind,
                static_cast<double>(length));
  return text;
}

bool is_integer64(SEXP x) {
  return TYPEOF(x) == REALSXP && OBJECT(x) && Rf_inherits(x, "integer64");
}

namespace {

// 2^53: every integer up to it in absolute value is a double, and the next
// one is not.
const std::int64_t exact_bound = std::int64_t(1) << 53;
const std::int64_t na_integer64 = std::numeric_limits<std::int64_t>::min();

std::int64_t integer64_at(const double* bits, R_xlen_t i) {
  std::int64_t value;
  std::memcpy(&value, bits + i, sizeof value);
  return value;
}

[[noreturn]] void refuse_inexact(const char* name, R_xlen_t i, std::int64_t value, bool scalar) {
  char where[64] = "";
  if (!scalar) {
    std::snprintf(where, sizeof where, " (element %.0f)", static_cast<double>(i) + 1.0);
  }
  refuse("'%s' holds the integer64 value %lld%s, beyond 2^53, which no double holds "
         "exactly.", name, static_cast<long long>(value), where);
}

// The value of element i as a double, NA as NA.
double integer64_value(const double* bits, R_xlen_t i, const char* name, bool scalar) {
  const std::int64_t value = integer64_at(bits, i);
  if (value == na_integer64) return NA_REAL;
  if (value > exact_bound || value < -exact_bound) refuse_inexact(name, i, value, scalar);
  return static_cast<double>(value);
}

// One plain number, or one integer64 by value; false for anything else.
bool one_number(SEXP x, const char* name, double* value) {
  if (Rf_xlength(x) != 1) return false;
  if (is_integer64(x)) {
    const double bits = REAL_ELT(x, 0);
    *value = integer64_value(&bits, 0, name, true);
    return true;
  }
  if ((TYPEOF(x) != REALSXP && TYPEOF(x) != INTSXP) || OBJECT(x)) return false;
  *value = TYPEOF(x) == REALSXP ? REAL_ELT(x, 0) : integer_as_double(INTEGER_ELT(x, 0));
  return true;
}

bool is_whole(double x) { return x == std::floor(x); }

}  // namespace

double limit_argument(SEXP x, const char* name) {
  double limit;
  if (!one_number(x, name, &limit)) {
    refuse("'%s' must be one number, not %s.", name, describe(x).c_str());
  }
  if (std::isnan(limit) || limit < 0) {
    refuse("'%s' must be a number of at least 0, not %s.", name, format_number(limit).c_str());
  }
  return limit;
}

double count_argument(SEXP x, const char* name) {
  double count;
  if (!one_number(x, name, &count) || !(count >= 1) || (count < infinity && !is_whole(count))) {
    refuse("'%s' must be a whole number of at least 1, or Inf, not %s.", name,
           describe(x).c_str());
  }
  return count;
}

double group_count_argument(SEXP x) {
  double count;
  if (!one_number(x, "n_groups", &count) || !(count >= 1 && count <= INT_MAX) ||
      !is_whole(count)) {
    refuse("'n_groups' must be a single whole number from 1 to .Machine$integer.max, "
           "not %s.", describe(x).c_str());
  }
  return count;
}

int choice_argument(SEXP x, const char* name, const char* const* values, int count,
                    const char* listed) {
  if (TYPEOF(x) == STRSXP && !OBJECT(x)) {
    const R_xlen_t n = Rf_xlength(x);
    if (n == 1 && STRING_ELT(x, 0) != NA_STRING) {
      const char* given = CHAR(STRING_ELT(x, 0));
      for (int i = 0; i < count; ++i) {
        if (std::strcmp(given, values[i]) == 0) return i;
      }
    }
    if (n == count) {
      bool all = true;
      for (int i = 0; i < count && all; ++i) {
        all = STRING_ELT(x, i) != NA_STRING && std::strcmp(CHAR(STRING_ELT(x, i)), values[i]) == 0;
      }
      if (all) return 0;
    }
  }
  refuse("'%s' must be %s.", name, listed);
}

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

// The length is tested with R's own length type (Rf_length() raises an R
// error on a long vector), then the type; an object of another type is
// coerced, with R's own warnings, on the protect stack.
template <int RTYPE, typename T>
T scalar(SEXP x, T (*element)(SEXP, R_xlen_t), const char* name) {
  const R_xlen_t n = Rf_xlength(x);
  if (n != 1) {
    throw Rcpp::not_compatible("Expecting a single value: [extent=%i].", n);
  }
  if (!is_coercible(x)) {
    refuse_type(x, RTYPE);
  }
  if (is_integer64(x)) {
    const double bits = REAL_ELT(x, 0);
    x = Rf_ScalarReal(integer64_value(&bits, 0, name, true));
  }
  if (TYPEOF(x) == RTYPE) {
    return element(x, 0);
  }
  Rf_protect(x);
  SEXP y = Rf_protect(Rf_coerceVector(x, RTYPE));
  const T value = element(y, 0);
  Rf_unprotect(2);
  return value;
}

}  // namespace

double scalar_double(SEXP x) { return scalar<REALSXP>(x, REAL_ELT, "group_limit"); }

int scalar_int(SEXP x) { return scalar<INTSXP>(x, INTEGER_ELT, "n_groups"); }

// With no group at all, or an NA or negative count, there is no last group
// number to give the weights. Weights of a type that cannot be converted are
// left to their own error.
void check_pcnt_group_count(int n_groups, SEXP weights) {
  if (n_groups == NA_INTEGER) {
    refuse_with_call("'n_groups' must not be NA.");
  }
  if (n_groups < 0) {
    char text[64];
    std::snprintf(text, sizeof text, "'n_groups' must be at least 1, not %d.", n_groups);
    refuse_with_call(text);
  }
  if (n_groups == 0 && is_coercible(weights) && Rf_xlength(weights) > 0) {
    refuse_with_call("'n_groups' must be at least 1 when there are weights to group, not 0.");
  }
}

namespace {


// The values of an integer64 vector as doubles, in a vector of this call's.
SEXP integer64_values(SEXP x, const char* name) {
  SEXP readable = Rf_protect(with_own_data(x));
  const R_xlen_t n = Rf_xlength(readable);
  SEXP y = Rf_protect(Rf_allocVector(REALSXP, n));
  const double* bits = static_cast<const double*>(data_of(readable));
  double* values = REAL(y);
  in_pieces(n, [&](R_xlen_t from, R_xlen_t to) {
    for (R_xlen_t i = from; i < to; ++i) values[i] = integer64_value(bits, i, name, false);
  });
  Rf_unprotect(2);
  return y;
}

}  // namespace

SEXP numeric_argument(SEXP x, const char* name, bool by_value) {
  switch (TYPEOF(x)) {
  case REALSXP:
    if (by_value && is_integer64(x)) return integer64_values(x, name);
    return with_own_data(x);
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

SEXP weights_argument(SEXP x) {
  const bool plain = (TYPEOF(x) == REALSXP || TYPEOF(x) == INTSXP || TYPEOF(x) == LGLSXP) &&
                     (!OBJECT(x) || is_integer64(x));
  if (!plain) {
    refuse("'weights' must be a numeric or logical vector, not %s.", describe(x).c_str());
  }
  return numeric_argument(x, "weights", true);
}

const void* data_of(SEXP x) { return DATAPTR_RO(x); }

SEXP as_doubles(SEXP x) {
  if (TYPEOF(x) == REALSXP) return x;
  Rf_protect(x);
  const R_xlen_t n = Rf_xlength(x);
  SEXP y = Rf_protect(Rf_allocVector(REALSXP, n));
  const int* from = static_cast<const int*>(data_of(x));
  double* to = REAL(y);
  in_pieces(n, [&](R_xlen_t begin, R_xlen_t end) {
    for (R_xlen_t i = begin; i < end; ++i) to[i] = integer_as_double(from[i]);
  });
  Rf_unprotect(2);
  return y;
}

// The keys come from the package's own R code, which has checked `by`:
// these refusals guard the routines against other callers.
SEXP new_result(R_xlen_t n, bool huge_pages) {
  SEXP result = Rf_allocVector(REALSXP, n);
  prepare_result(REAL(result), static_cast<std::size_t>(n) * sizeof(double), huge_pages);
  return result;
}

void poll_interrupt() { Rcpp::checkUserInterrupt(); }
