/* A double vector class whose elements are out of reach, as those of a
 * memory-mapped vector whose file is gone: depending on its mode, asking for
 * its data pointer (0), its elements or region (1), or its length (2) raises
 * an R error. It wraps an ordinary double vector, so that it has a length
 * and, in mode 0, a pointer that DATAPTR_OR_NULL() hands out; the vector is
 * kept in a pairlist, so that it cannot be mistaken for a wrapped vector. */
#include <R.h>
#include <Rinternals.h>
#include <R_ext/Altrep.h>
#include <R_ext/Rdynload.h>

static R_altrep_class_t refusing_class;

static int mode_of(SEXP x) { return INTEGER(R_altrep_data2(x))[0]; }

static R_xlen_t refusing_length(SEXP x) {
  if (mode_of(x) == 2) Rf_error("the length is gone");
  return XLENGTH(CAR(R_altrep_data1(x)));
}

static void *refusing_dataptr(SEXP x, Rboolean writable) {
  Rf_error("the data are gone");
  return NULL;
}

static const void *refusing_dataptr_or_null(SEXP x) {
  return mode_of(x) == 0 ? (const void *) REAL(CAR(R_altrep_data1(x))) : NULL;
}

static double refusing_elt(SEXP x, R_xlen_t i) {
  Rf_error("the elements are gone");
  return 0;
}

static R_xlen_t refusing_region(SEXP x, R_xlen_t i, R_xlen_t n, double *buf) {
  Rf_error("the region is gone");
  return 0;
}

SEXP refusing_vector(SEXP data, SEXP mode) {
  return R_new_altrep(refusing_class, Rf_list1(data), mode);
}

static const R_CallMethodDef methods[] = {
  {"refusing_vector", (DL_FUNC) &refusing_vector, 2},
  {NULL, NULL, 0}
};

void R_init_refusing(DllInfo *dll) {
  refusing_class = R_make_altreal_class("refusing", "refusing", dll);
  R_set_altrep_Length_method(refusing_class, refusing_length);
  R_set_altvec_Dataptr_method(refusing_class, refusing_dataptr);
  R_set_altvec_Dataptr_or_null_method(refusing_class, refusing_dataptr_or_null);
  R_set_altreal_Elt_method(refusing_class, refusing_elt);
  R_set_altreal_Get_region_method(refusing_class, refusing_region);
  R_registerRoutines(dll, NULL, methods, NULL, NULL);
  R_useDynamicSymbols(dll, FALSE);
}
