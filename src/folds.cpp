// The folds of a cross-validation, the same on every call for the same
// data and the same over shards as on one machine: a row's fold follows
// from its class and its rank among the rows of its class alone (rows
// dealt to the folds in turn, each run of `folds` rows of a class in an
// order drawn from a hash of the run), so that every fold holds each
// class's rows to within one, a fit stays a function of its data, and R's
// random stream is never touched.
#include <Rcpp.h>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace {

// A 64-bit mix of a counter (splitmix64's finaliser): neighbouring runs get
// unrelated rotations.
std::uint64_t mixed(std::uint64_t z) {
  z += 0x9e3779b97f4a7c15ULL;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

}  // namespace

// Fold ids 1..folds of rows of the classes `classes` (codes 1..K, one per
// row, in row order), the rows of class k ranked from `offsets[k]` (the
// rows of that class before these, for the rows of a shard; 0 on one
// machine).
// [[Rcpp::export(rng = false)]]
Rcpp::IntegerVector stratified_folds(Rcpp::IntegerVector classes, int folds,
                                     Rcpp::NumericVector offsets) {
  if (folds < 1) Rcpp::stop("folds must be at least 1");
  const std::size_t K = offsets.size();
  std::vector<std::uint64_t> rank(K);
  for (std::size_t k = 0; k < K; ++k) {
    if (!(offsets[k] >= 0.0)) Rcpp::stop("offsets must be counts of rows");
    rank[k] = static_cast<std::uint64_t>(offsets[k]);
  }
  const std::uint64_t F = static_cast<std::uint64_t>(folds);
  Rcpp::IntegerVector fold(classes.size());
  for (R_xlen_t i = 0; i < classes.size(); ++i) {
    const int c = classes[i];
    if (c == NA_INTEGER || c < 1 || static_cast<std::size_t>(c) > K) {
      Rcpp::stop("classes must be codes from 1 to the number of offsets");
    }
    const std::uint64_t r = rank[c - 1]++;
    const std::uint64_t run = r / F;
    const std::uint64_t turn = mixed((static_cast<std::uint64_t>(c) << 40) ^ run) % F;
    fold[i] = static_cast<int>((r % F + turn) % F) + 1;
  }
  return fold;
}
