// The driver's conversion of a data frame into a double matrix, on a team of
// threads (as_block(), R/checks.R):
//
//   frame_matrix(df, rows, threads): a new rows x length(df) double matrix
//     holding the columns of df in order, with the values as.matrix() and
//     storage.mode "double" give (an integer or logical NA is NA_real_,
//     other integers and logicals their value, doubles their bits), and no
//     attribute but dim (the caller sets the dimnames).
//
// The caller passes only columns that are plain double, integer or logical
// vectors of `rows` elements, without attributes but names (anything else
// takes as.matrix()); the checks here keep a wrong call from reading past a
// column's end. df is only read.
//
// Each task copies one stretch of one column, on any thread, from pointers
// taken on R's thread. A column that R keeps in another form (ALTREP, such
// as a compact sequence) is read on R's thread through R's own accessors,
// so that its values are never asked for off that thread.
#include <algorithm>
#include <vector>

#include "boundary.h"
#include "interrupt.h"
#include "kernels/threads.h"

using namespace blockmeans;

namespace {

// Rows per task: 2 MB of doubles, so that few columns still make many tasks.
const R_xlen_t stretch_rows = R_xlen_t(1) << 18;

// A column's values into `to`: integer or logical ones with NA as `na`.
void copy_ints(const int *from, R_xlen_t i0, R_xlen_t i1, double *to,
               double na) {
  for (R_xlen_t i = i0; i < i1; i++)
    to[i] = from[i] == NA_INTEGER ? na : static_cast<double>(from[i]);
}

// A column that R keeps in another form, read through R in pieces.
void copy_altrep(SEXP col, R_xlen_t n, double *to, double na) {
  if (TYPEOF(col) == REALSXP) {
    for (R_xlen_t i = 0; i < n; i += stretch_rows)
      REAL_GET_REGION(col, i, std::min(stretch_rows, n - i), to + i);
    return;
  }
  std::vector<int> buf(static_cast<std::size_t>(std::min(stretch_rows, n)));
  for (R_xlen_t i = 0; i < n; i += stretch_rows) {
    const R_xlen_t m = std::min(stretch_rows, n - i);
    if (TYPEOF(col) == INTSXP)
      INTEGER_GET_REGION(col, i, m, buf.data());
    else
      LOGICAL_GET_REGION(col, i, m, buf.data());
    copy_ints(buf.data(), 0, m, to + i, na);
  }
}

} // namespace

extern "C" SEXP frame_matrix(SEXP df, SEXP rows, SEXP threads) {
  BEGIN_RCPP
  check(TYPEOF(df) == VECSXP, "df must be a list of columns");
  check(TYPEOF(rows) == INTSXP && Rf_xlength(rows) == 1 &&
            INTEGER(rows)[0] >= 0,
        "rows must be a whole number of at least 0");
  const int nt = thread_count(threads);
  const int n = INTEGER(rows)[0];
  const int p = static_cast<int>(Rf_xlength(df));
  for (int c = 0; c < p; c++) {
    SEXP col = VECTOR_ELT(df, c);
    const int type = TYPEOF(col);
    check((type == REALSXP || type == INTSXP || type == LGLSXP) &&
              Rf_xlength(col) == n,
          "the columns must be double, integer or logical vectors with one "
          "element per row");
  }
  // not filled: every element is written below
  Rcpp::NumericMatrix out = Rcpp::no_init_matrix(n, p);
  double *to = out.begin();
  const double na = NA_REAL;
  // the columns' storage, read on the team; NULL for one read here
  std::vector<const void *> from(p, nullptr);
  for (int c = 0; c < p; c++) {
    SEXP col = VECTOR_ELT(df, c);
    if (ALTREP(col))
      copy_altrep(col, n, to + static_cast<R_xlen_t>(c) * n, na);
    else if (TYPEOF(col) == REALSXP)
      from[c] = REAL(col);
    else if (TYPEOF(col) == INTSXP)
      from[c] = INTEGER(col);
    else
      from[c] = LOGICAL(col);
  }
  std::vector<char> doubles(p);
  for (int c = 0; c < p; c++)
    doubles[c] = TYPEOF(VECTOR_ELT(df, c)) == REALSXP;

  const R_xlen_t per_column =
      (static_cast<R_xlen_t>(n) + stretch_rows - 1) / stretch_rows;
  const R_xlen_t tasks = per_column * p;
  if (tasks > 0) {
    TeamUse use(nullptr, static_cast<int>(std::max<R_xlen_t>(
                             1, std::min<R_xlen_t>(nt, tasks))));
    auto copy = [&](int t, int) {
      const int c = static_cast<int>(t / per_column);
      if (!from[c])
        return;
      const R_xlen_t i0 = (t % per_column) * stretch_rows,
                     i1 = std::min<R_xlen_t>(n, i0 + stretch_rows);
      double *dst = to + static_cast<R_xlen_t>(c) * n;
      if (doubles[c])
        std::copy(static_cast<const double *>(from[c]) + i0,
                  static_cast<const double *>(from[c]) + i1, dst + i0);
      else
        copy_ints(static_cast<const int *>(from[c]), i0, i1, dst, na);
    };
    if (!use.team().run(static_cast<int>(tasks), copy, interrupt_poll()))
      raise_interrupt();
  }
  return out;
  END_RCPP
}
