#ifndef VARKUM_ARGUMENTS_H
#define VARKUM_ARGUMENTS_H

// Turning the R objects of a .Call into what the loops read.
//
// The rule every entry of this library keeps: no R error may be raised while
// a C++ object that preserves an R object (any Rcpp vector) is alive. An R
// error is a long jump: it passes over the destructors of the frames it
// leaves, so a vector preserved by one of them would stay allocated for the
// rest of the session, and a C++ exception in flight would be abandoned.
// Almost anything R does can raise one: a coercion (a warning under
// options(warn = 2), exhausted memory), the length or the data pointer of an
// ALTREP vector (its class's own code runs), an allocation (of a vector, or
// of the cons cells that preserving an object takes), the random-number
// state. So the entries do all of that on plain SEXPs, held on R's protect
// stack, which R's own unwinding resets; then they run loops on plain
// pointers, which raise nothing; refusals are C++ exceptions, thrown while
// only the protect stack holds anything. No entry creates an Rcpp vector.

#include <Rcpp.h>

// Logical, integer, double, complex and raw vectors convert to doubles.
bool is_coercible(SEXP x);

// Throws Rcpp's conversion error for an object whose type cannot be
// converted to `target`, with Rcpp's own message.
[[noreturn]] void refuse_type(SEXP x, int target);

// One value of an argument that must have length one, converted as R's
// as.double() and as.integer() would (with their warnings); the length is
// tested first, then the type.
double scalar_double(SEXP x);
int scalar_int(SEXP x);

// The vector the loops read for a numeric argument: the object itself when
// it is a double, integer or logical vector whose elements can be reached in
// place (an ALTREP wrapper included), a copy of this call's when it is an
// ALTREP vector that keeps no elements of its own (a compact sequence, which
// would otherwise store its expansion in the caller's object), and a double
// copy for complex and raw vectors. Other types are refused. The result is
// not protected.
SEXP readable_numeric(SEXP x);

// Whether an integer or logical element read as a double is NA; the loops
// convert on the fly, so that integer weights need no double copy.
inline double integer_as_double(int x) {
  return x == NA_INTEGER ? NA_REAL : static_cast<double>(x);
}

#endif
