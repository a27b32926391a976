// Which columns of R's matrix a model reads, standardised how, and whether an
// intercept leads them. The intercept is virtual: no column of ones is stored
// anywhere, its weight is entry 0 of m.
#ifndef QUORIN_DESIGN_H
#define QUORIN_DESIGN_H

#include <cmath>
#include <cstddef>
#include <vector>

namespace quorin {

struct Design {
  std::vector<std::size_t> columns;  // of R's matrix, 0-based, in order
  bool intercept;
  // Per column of the model, or empty: taken as they are (center empty
  // alone: divided by the scale only).
  std::vector<double> center, scale;

  std::size_t width() const { return columns.size(); }
  std::size_t params() const { return columns.size() + (intercept ? 1 : 0); }
  std::size_t first() const { return intercept ? 1 : 0; }
};

// (x - center) / scale, or x / scale - center / scale where the difference
// overflows (values of opposite signs near the largest double).
inline double standardised(double x, double center, double scale) {
  const double d = (x - center) / scale;
  return std::isfinite(d) ? d : x / scale - center / scale;
}

}  // namespace quorin

#endif  // QUORIN_DESIGN_H
