#include "boundary.h"

namespace blockmeans {

Dims matrix_dims(SEXP arg, const char *message) {
  SEXP dim = Rf_getAttrib(arg, R_DimSymbol);
  check(TYPEOF(dim) == INTSXP && Rf_xlength(dim) >= 2, message);
  Dims d = {INTEGER(dim)[0], INTEGER(dim)[1]};
  check(d.rows >= 0 && d.cols >= 0 &&
            static_cast<R_xlen_t>(d.rows) * d.cols <= Rf_xlength(arg),
        message);
  return d;
}

} // namespace blockmeans
