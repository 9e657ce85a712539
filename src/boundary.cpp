/*
 * Checks a matrix argument's claimed shape against the data it holds, and turns an R option, read
 * afresh on each call, into the kernel path that is forced.
 */
#include "boundary.h"

#include <string>

#include "kernels/kernels.h"

namespace blockmeans {

Dims matrix_dims(SEXP arg, const char *message) {
  SEXP dim = Rf_getAttrib(arg, R_DimSymbol);
  check(TYPEOF(dim) == INTSXP && Rf_xlength(dim) >= 2, message);
  Dims d = {INTEGER(dim)[0], INTEGER(dim)[1]};
  // The product is taken in R_xlen_t because 50000 x 50000 would overflow an int; the sign tests
  // are needed since two negative dims multiply to a positive count.
  check(d.rows >= 0 && d.cols >= 0 &&
            static_cast<R_xlen_t>(d.rows) * d.cols <= Rf_xlength(arg),
        message);
  return d;
}

void use_isa_option() {
  SEXP opt = Rf_GetOption1(Rf_install("blockmeans.isa"));
  if (Rf_isNull(opt)) {
    force_kernel_paths(nullptr);
    return;
  }
  const KernelPaths *t[8];
  const int m = runnable_kernel_paths(t, 8);
  // Built before the option is validated because both errors below quote it, in the form "avx2",
  // "scalar".
  std::string runs;
  for (int i = 0; i < m; i++)
    runs += std::string(i ? ", \"" : "\"") + t[i]->name + "\"";
  if (TYPEOF(opt) != STRSXP || Rf_xlength(opt) != 1 ||
      STRING_ELT(opt, 0) == NA_STRING)
    Rf_error("options(blockmeans.isa = ) must be \"auto\" or one of the "
             "kernel paths this processor runs: %s",
             runs.c_str());
  const char *name = CHAR(STRING_ELT(opt, 0));
  if (std::string(name) == "auto") {
    force_kernel_paths(nullptr);
    return;
  }
  const KernelPaths *path = find_kernel_paths(name);
  if (!path)
    Rf_error("options(blockmeans.isa = \"%s\"): this processor (or this "
             "build) cannot run that kernel path; it runs %s",
             name, runs.c_str());
  force_kernel_paths(path);
}

} // namespace blockmeans
