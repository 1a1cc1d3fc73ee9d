/*
 * Declares, with C linkage, the entry that splits weights into limited groups within keys.
 */
#ifndef VARKUM_CUMSUM_GROUPS_H
#define VARKUM_CUMSUM_GROUPS_H

#include <Rcpp.h>

extern "C" SEXP _Varkum_cumsum_groups(SEXP weights, SEXP limit, SEXP keys, SEXP max_size,
                                      SEXP max_groups, SEXP cut, SEXP oversized,
                                      SEXP value);

#endif
