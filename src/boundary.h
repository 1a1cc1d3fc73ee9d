#ifndef VARKUM_BOUNDARY_H
#define VARKUM_BOUNDARY_H

// The library's boundary with R: what every .Call entry does with the R
// objects it is given before a loop runs, and how it refuses them.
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
// pointers, which raise nothing but the C++ exception of an interrupt;
// refusals are C++ exceptions, thrown while only the protect stack holds
// anything. No entry creates an Rcpp vector.

#include <Rcpp.h>

#include <cfloat>
#include <cstddef>
#include <string>

// A NaN weight or limit ends a group only because an ordered comparison with
// NaN is false; these flags let the compiler assume there is no NaN and drop
// that test, which silently changes results.
#if defined(__FAST_MATH__) || (defined(__FINITE_MATH_ONLY__) && __FINITE_MATH_ONLY__)
#error "Varkum must not be compiled with -ffast-math or -ffinite-math-only: grouping NaN weights relies on IEEE comparisons"
#endif

// Running totals must be rounded to double at every addition, as R's own
// arithmetic is. Where doubles are computed in a wider format (the x87 unit:
// -mfpmath=387, or 32-bit x86 without SSE2), a total would carry excess
// precision and move elements across the limit.
#if !defined(FLT_EVAL_METHOD) || (FLT_EVAL_METHOD != 0 && FLT_EVAL_METHOD != 1)
#error "Varkum must be compiled with double arithmetic rounded to double (FLT_EVAL_METHOD 0 or 1), not with x87 excess precision such as -mfpmath=387"
#endif

// ---- refusals ----------------------------------------------------------------

// The refusal of cumsum_groups(), balanced_limit() and balanced_groups():
// Rcpp's translation names the R condition after the C++ class, so it has
// the class vector c("varkum_error", "C++Error", "error", "condition"), and
// no call, since every message names its argument.
class varkum_error : public Rcpp::exception {
public:
  explicit varkum_error(const char* message) : Rcpp::exception(message, false) {}
};

// Throws a varkum_error with a printf-style message.
[[noreturn]] void refuse(const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;

// pcnt_loop()'s documented refusals: Rcpp's conversion error for an object
// whose type cannot be converted to `target`, with Rcpp's own message, and
// an Rcpp::exception with the call for a bad group count.
[[noreturn]] void refuse_type(SEXP x, int target);
[[noreturn]] void refuse_with_call(const char* message);

// A number as messages show it: 15 significant digits, as R prints at
// most, or up to 17 when fewer would not tell the value apart (a weight of
// 0.1 + 0.2 above a limit of 0.3 must not read as 0.3); NA, NaN, Inf, -Inf
// as R writes them.
std::string format_number(double x);

// An argument as a refusal names it: a number without a class by its value,
// NULL as NULL, anything else by its type or first class and its length
// ("a character vector of length 2", "a list of length 3", "a factor
// object of length 1").
std::string describe(SEXP x);

// ---- arguments ---------------------------------------------------------------

// bit64's integer64: a double vector whose 64 bits are an int64_t each,
// NA the least of them.
bool is_integer64(SEXP x);

// The checks of the newer functions' arguments; each refuses with a
// varkum_error that names the argument. A number is one double or integer
// without a class, or one integer64 (read by value).
//   limit_argument: a number of at least 0, Inf included.
//   count_argument: a whole number of at least 1, or Inf.
//   group_count_argument: a whole number from 1 to .Machine$integer.max.
//   choice_argument: the index of the one of `values` that x names, or 0
//     for the whole vector of them, as the function's default gives it.
double limit_argument(SEXP x, const char* name);
double count_argument(SEXP x, const char* name);
double group_count_argument(SEXP x);
int choice_argument(SEXP x, const char* name, const char* const* values, int count,
                    const char* listed);

// pcnt_loop()'s conversions: one value of an argument that must have length
// one, converted as R's as.double() and as.integer() would (with their
// warnings), integer64 by value; the length is tested first, then the type.
// Then its group count: NA, negative, or 0 while there are weights to group.
double scalar_double(SEXP x);
int scalar_int(SEXP x);
void check_pcnt_group_count(int n_groups, SEXP weights);

// ---- vectors -----------------------------------------------------------------

// The vector the loops read for a numeric argument, not protected: the
// object itself when it is a double, integer or logical vector whose
// elements can be reached in place (an ALTREP wrapper included); a copy of
// this call's when it is an ALTREP vector that keeps no elements of its own
// (a compact sequence, which would otherwise store its expansion in the
// caller's object); the doubles of an integer64 vector's values, refused
// beyond 2^53 with a varkum_error naming `name` (`by_value` false takes its
// bits as they are, for a vector that is never read).
//   numeric_argument: pcnt_loop()'s rule, any class by its storage, and
//     complex and raw vectors as a double copy; other types refused with
//     refuse_type().
//   weights_argument: the newer functions' rule, double, integer and
//     logical vectors without a class, and integer64; anything else
//     refused with a varkum_error.
SEXP numeric_argument(SEXP x, const char* name, bool by_value);
SEXP weights_argument(SEXP x);

// A vector whose elements can be read in place: x itself, or, for an
// ALTREP vector that keeps no elements of its own (a compact sequence), a
// copy of this call's, so that the caller's object does not store its
// expansion. Logical, integer, double, complex and raw vectors; not
// protected.
SEXP with_own_data(SEXP x);

// A readable vector's elements as doubles: the vector itself when it holds
// doubles, else a double copy of its integers or logicals, NA as NA; not
// protected.
SEXP as_doubles(SEXP x);

// A readable vector's elements (as numeric_argument() gives it, or a string
// vector), for loops to read in place.
const void* data_of(SEXP x);

// Whether an integer or logical element read as a double is NA; the loops
// convert on the fly, so that integer weights need no double copy.
inline double integer_as_double(int x) {
  return x == NA_INTEGER ? NA_REAL : static_cast<double>(x);
}

// ---- results -----------------------------------------------------------------

// A double result of n elements, not protected, its memory prepared for a
// loop that writes all of it (see pages.h). Call it after every argument
// has been checked, with the huge-page setting read last of all.
SEXP new_result(R_xlen_t n, bool huge_pages);

// ---- interrupts --------------------------------------------------------------

// Every loop over elements asks once per this many elements whether the
// user has interrupted: a few milliseconds of the fastest loop, so that a
// call stops well within a fifth of a second, for a cost lost in the noise.
const R_xlen_t poll_interval = R_xlen_t(1) << 21;

// Throws the C++ exception that END_RCPP turns into R's interrupt when one
// is pending. R's check runs under R_ToplevelExec(), so its long jump ends
// there and passes over no C++ frame; the exception then unwinds them, and
// R's own unwinding resets the protect stack: an interrupted call keeps
// nothing, as a refused one does.
void poll_interrupt();

// Counts `elements` of work done against *left and polls once it runs out,
// for loops whose work comes in pieces (key by key, pass by pass).
inline void count_work(R_xlen_t* left, R_xlen_t elements) {
  *left -= elements;
  if (*left <= 0) {
    *left = poll_interval;
    poll_interrupt();
  }
}

// Runs body(from, to) over [0, n) in pieces of poll_interval elements,
// polling between them.
template <typename Body>
void in_pieces(R_xlen_t n, Body body) {
  for (R_xlen_t from = 0; from < n;) {
    const R_xlen_t to = n - from > poll_interval ? from + poll_interval : n;
    body(from, to);
    from = to;
    if (from < n) poll_interrupt();
  }
}

#endif
