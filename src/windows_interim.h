/*
 * Turns R arguments into checked C++ numbers and refuses unusable ones with a message that shows
 * what was given. The argument checks read a scalar through one_plain_number(), word a failure
 * with describe() or format_number(), and leave through refuse(), which throws. The rest wraps
 * access to R vectors and splits long loops so that R can interrupt them.
 */
#ifndef VARKUM_WINDOWS_INTERIM_H
#define VARKUM_WINDOWS_INTERIM_H

// Until the shared boundary unit is in: the few of its helpers that the
// windows unit uses, under the names it gives them.

#include "arguments.h"
#include "pages.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

class varkum_error : public Rcpp::exception {
public:
  explicit varkum_error(const char* message) : Rcpp::exception(message, false) {}
};

// Text past 511 characters is cut off. It throws rather than calling Rf_error(), so that C++
// destructors run on the way out.
[[noreturn]] inline void refuse(const char* format, ...) {
  char text[512];
  va_list values;
  va_start(values, format);
  std::vsnprintf(text, sizeof text, format, values);
  va_end(values);
  throw varkum_error(text);
}

inline std::string format_number(double x) {
  // NA is itself a NaN, so it must be tested first.
  if (R_IsNA(x)) return "NA";
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x > 0 ? "Inf" : "-Inf";
  char text[32];
  // The fewest digits that read back as x: 0.1 stops at 15, while 0.1 + 0.2 needs 17 and gives
  // 0.30000000000000004. Seventeen always suffice for a double.
  for (int digits = 15; digits <= 17; ++digits) {
    std::snprintf(text, sizeof text, "%.*g", digits, x);
    if (std::strtod(text, NULL) == x) break;
  }
  return text;
}

inline std::string describe(SEXP x) {
  if (x == R_NilValue) return "NULL";
  if ((TYPEOF(x) == REALSXP || TYPEOF(x) == INTSXP) && !OBJECT(x) && Rf_xlength(x) == 1) {
    return format_number(TYPEOF(x) == REALSXP ? REAL_ELT(x, 0)
                                              : integer_as_double(INTEGER_ELT(x, 0)));
  }
  SEXP klass = OBJECT(x) ? Rf_getAttrib(x, R_ClassSymbol) : R_NilValue;
  const bool named = TYPEOF(klass) == STRSXP && Rf_xlength(klass) > 0;
  const char* type = named ? CHAR(STRING_ELT(klass, 0)) : Rf_type2char(TYPEOF(x));
  const char* article = std::strchr("aeiou", type[0]) ? "an" : "a";
  char text[160];
  std::snprintf(text, sizeof text, "%s %.64s%s of length %.0f", article, type,
                named ? " object" : " vector", static_cast<double>(Rf_xlength(x)));
  return text;
}

// On false, *value is left unset, so callers must test the result first.
inline bool one_plain_number(SEXP x, double* value) {
  if ((TYPEOF(x) != REALSXP && TYPEOF(x) != INTSXP) || OBJECT(x) || Rf_xlength(x) != 1) {
    return false;
  }
  *value = TYPEOF(x) == REALSXP ? REAL_ELT(x, 0) : integer_as_double(INTEGER_ELT(x, 0));
  return true;
}

inline double limit_argument(SEXP x, const char* name) {
  double limit;
  if (!one_plain_number(x, &limit)) {
    refuse("'%s' must be one number, not %s.", name, describe(x).c_str());
  }
  // Inf passes, and the window rule reads it as no limit.
  if (std::isnan(limit) || limit < 0) {
    refuse("'%s' must be a number of at least 0, not %s.", name, format_number(limit).c_str());
  }
  return limit;
}

inline double count_argument(SEXP x, const char* name) {
  double count;
  // The negated comparison also catches NA and NaN.
  if (!one_plain_number(x, &count) || !(count >= 1) ||
      (std::isfinite(count) && count != std::floor(count))) {
    refuse("'%s' must be a whole number of at least 1, or Inf, not %s.", name,
           describe(x).c_str());
  }
  return count;
}

inline SEXP numeric_argument(SEXP x, const char*, bool) { return readable_numeric(x); }

inline const void* data_of(SEXP x) { return DATAPTR_RO(x); }

// The vector comes back unprotected and unfilled: the caller must protect it before R allocates
// again.
inline SEXP new_result(R_xlen_t n, bool huge_pages) {
  SEXP result = Rf_allocVector(REALSXP, n);
  prepare_result(REAL(result), static_cast<std::size_t>(n) * sizeof(double), huge_pages);
  return result;
}

const R_xlen_t poll_interval = R_xlen_t(1) << 21;

inline void poll_interrupt() { Rcpp::checkUserInterrupt(); }

template <typename Body>
void in_pieces(R_xlen_t n, Body body) {
  for (R_xlen_t from = 0; from < n;) {
    // Comparing what remains avoids overflow in from + poll_interval. With n = 5,000,000 the
    // pieces end at 2,097,152, 4,194,304 and 5,000,000, with two polls between them.
    const R_xlen_t to = n - from > poll_interval ? from + poll_interval : n;
    body(from, to);
    from = to;
    if (from < n) poll_interrupt();
  }
}

#endif
