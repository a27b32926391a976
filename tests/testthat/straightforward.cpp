// The two estimators written the obvious way, as the yardstick that the
// package's evaluation must match to the bit: every term copies its rows of X
// into fresh temporaries, the full ranking evaluation rescans all labels for
// every positive observation, and nothing is shared with the package's own
// sources. Compiled by the tests and the benchmark with Rcpp::sourceCpp
// (helper-straightforward.R).
// [[Rcpp::depends(RcppArmadillo, BH)]]
#define ARMA_PRINT_EXCEPTIONS
// sourceCpp compiles with OpenMP; the package does not, and Armadillo's
// parallel reductions would sum in another order.
#define ARMA_DONT_USE_OPENMP
#include <RcppArmadillo.h>
#include <boost/math/distributions/normal.hpp>
#include <boost/random/mersenne_twister.hpp>
#include <boost/random/uniform_int_distribution.hpp>
#include <cmath>
#include <cstdint>
#include <sstream>
#include <stdexcept>
#include <string>

namespace {

namespace RandomG {

// A Mersenne Twister on the heap with its distribution, seeded from one value
// of R's uniform generator.
template <class Dist>
class Random {
public:
  explicit Random(const Dist& dist) {
    const int seed = static_cast<int>(Rf_runif(0.0, 2147483647.0));
    generator = new Generator(static_cast<std::uint32_t>(seed), dist);
  }
  virtual ~Random() { delete generator; }
  Random(const Random&) = delete;
  Random& operator=(const Random&) = delete;

  double Draw() { return generator->dist(generator->engine); }

private:
  struct Generator {
    Generator(std::uint32_t seed, const Dist& d) : engine(seed), dist(d) {}
    boost::random::mt19937 engine;
    Dist dist;
  };
  Generator* generator;
};

typedef boost::random::uniform_int_distribution<int> IndexDist;
typedef Random<IndexDist> IndexSource;

// [0, count - 1]; Boost refuses an empty range, so that one is kept as
// [0, 0] and never drawn from.
inline IndexDist indexRange(int count) {
  return IndexDist(0, count > 0 ? count - 1 : 0);
}

}  // namespace RandomG

// One term of the expected hinge loss E(1 - <a, w>)_+ for w ~ N(m, s^2 I):
// g Phi(z) + sigma phi(z) with g = 1 - <a, m>, sigma = s |a|, z = g / sigma.
// Its derivatives are Phi in g and phi in sigma.
struct Term {
  arma::rowvec a;
  double r;  // |a|
  double g;
  double sigma;
  double Phi;
  double phi;
};

Term smoothedTerm(const arma::rowvec& a, double r, const arma::mat& m,
                  double s) {
  static const boost::math::normal_distribution<double> standardNormal;
  Term t;
  t.a = a;
  t.r = r;
  t.g = 1.0 - arma::dot(a, m);
  t.sigma = r * s;
  const double z = t.g / t.sigma;
  t.Phi = boost::math::cdf(standardNormal, z);
  t.phi = boost::math::pdf(standardNormal, z);
  return t;
}

// KL(N(m, s^2 I) || N(0, priorVar I)) without its constant part, plus
// the weighted risk.
double objective(const arma::mat& m, double s, double p, double priorVar,
                 double weight, double risk) {
  return (arma::dot(m, m) * 0.5) / priorVar + weight * risk -
         (p * 0.5) * (std::log(s * s) - (s * s) / priorVar);
}

// The gradient row: the p derivatives in m, then the one in s.
arma::mat gradientRow(const arma::mat& G, double D, double weight,
                      const arma::mat& m, double s, double priorVar) {
  const int p = G.n_cols;
  const arma::mat meanPart = weight * G + m.t() / priorVar;
  arma::mat result(1, p + 1);
  result(0, arma::span(0, p - 1)) = meanPart;
  result(0, p) = D * weight - p * (1.0 / s - s / priorVar);
  return result;
}

// Classification: the mean expected hinge loss of y_i <x_i, w>.
class Hinge {
public:
  double Obj(arma::mat m, double s, const arma::mat& X, const arma::mat& Y,
             double priorVar, double lambda, int batchSize) const {
    const int n = X.n_rows;
    RandomG::IndexSource source(RandomG::indexRange(n));
    const int l = batchSize != 0 ? batchSize : n;
    double S = 0.0;
    for (int t = 0; t < l; ++t) {
      const Term term = termOf(pick(t, l, n, source), m, s, X, Y);
      S = S + (term.g * term.Phi + term.sigma * term.phi);
    }
    return objective(m, s, X.n_cols, priorVar, lambda / l, S);
  }

  arma::mat Deriv(arma::mat m, double s, const arma::mat& X,
                  const arma::mat& Y, double priorVar, double lambda,
                  int batchSize) const {
    const int n = X.n_rows;
    RandomG::IndexSource source(RandomG::indexRange(n));
    const int l = batchSize != 0 ? batchSize : n;
    arma::mat G(1, X.n_cols, arma::fill::zeros);
    double D = 0.0;
    for (int t = 0; t < l; ++t) {
      const Term term = termOf(pick(t, l, n, source), m, s, X, Y);
      G = G - term.Phi * term.a;
      D = term.phi * term.r + D;
    }
    return gradientRow(G, D, lambda / l, m, s, priorVar);
  }

private:
  // Term t of l: observation t when l is n, else a draw.
  static int pick(int t, int l, int n, RandomG::IndexSource& source) {
    if (l == n) return t;
    if (n == 0) {
      throw std::out_of_range(
          "Mat::operator(): indices out of bounds or incorrectly used");
    }
    return static_cast<int>(source.Draw());
  }

  static Term termOf(int i, const arma::mat& m, double s, const arma::mat& X,
                     const arma::mat& Y) {
    const arma::rowvec row = X(i, arma::span::all);
    const double y = Y(i, 0);
    const arma::rowvec x = y * row;
    return smoothedTerm(x, arma::norm(x, 2), m, s);
  }
};

// Ranking: the mean expected hinge loss of <d, w> over pairs of a positive
// observation i and a negative one j, d = (y_i - y_j)(x_i - x_j).
class HingeAUC {
public:
  int nbObs;
  int nbPos;
  int nbNeg;
  arma::mat negIndex;
  arma::mat posIndex;

  explicit HingeAUC(const arma::mat& Y) {
    nbObs = Y.n_rows;
    double S = 0.0;
    for (arma::uword k = 0; k < Y.n_elem; ++k) S = S + (Y(k) + 1.0) * 0.5;
    if (!(S > -1.0 && S < nbObs + 1.0)) {
      std::ostringstream msg;
      msg << "HingeAUC: labels must be +1 (positive) or -1 (negative); "
          << "their sum implies " << S << " positives among " << nbObs
          << " observations";
      throw std::invalid_argument(msg.str());
    }
    nbPos = static_cast<int>(S);
    nbNeg = nbObs - nbPos;
    negIndex = arma::mat(nbNeg, 1);
    posIndex = arma::mat(nbPos, 1);
    int nextPos = 0;
    int nextNeg = 0;
    for (int i = 0; i < nbObs; ++i) {
      if (Y(i, 0) == 1.0) {
        posIndex(nextPos, 0) = i;
        nextPos = nextPos + 1;
      } else {
        negIndex(nextNeg, 0) = i;
        nextNeg = nextNeg + 1;
      }
    }
  }

  double Obj(arma::mat m, double s, const arma::mat& X, const arma::mat& Y,
             double priorVar, double lambda, int batchSize) const {
    double T = 0.0;
    const double N = forEachPair(m, s, X, Y, batchSize, [&](const Term& term) {
      T = T + (term.g * term.Phi + term.sigma * term.phi);
    });
    return objective(m, s, X.n_cols, priorVar, lambda / N, T);
  }

  arma::mat Deriv(arma::mat m, double s, const arma::mat& X,
                  const arma::mat& Y, double priorVar, double lambda,
                  int batchSize) const {
    arma::mat G(1, X.n_cols, arma::fill::zeros);
    double U = 0.0;
    const double N = forEachPair(m, s, X, Y, batchSize, [&](const Term& term) {
      G = G - term.Phi * term.a;
      U = U + term.r * term.phi;
    });
    return gradientRow(G, U, lambda / N, m, s, priorVar);
  }

private:
  // Visits the terms of the selected pairs in order; returns their number.
  template <class Visit>
  double forEachPair(const arma::mat& m, double s, const arma::mat& X,
                     const arma::mat& Y, int batchSize, Visit visit) const {
    RandomG::IndexSource positives(RandomG::indexRange(nbPos));
    RandomG::IndexSource negatives(RandomG::indexRange(nbNeg));
    const int n = X.n_rows;
    const int l = batchSize != 0 ? batchSize : n;
    double N = 0.0;
    if (l == n) {
      for (int i = 0; i < n; ++i) {
        if (Y(i, 0) != 1.0) continue;
        for (int j = 0; j < n; ++j) {
          if (Y(j, 0) != -1.0) continue;
          visit(pairTerm(i, j, m, s, X, Y));
          N = N + 1.0;
        }
      }
    } else if (l >= 1) {
      for (int t = 0; t < l; ++t) {
        if (nbPos == 0 || nbNeg == 0) {
          throw std::out_of_range("Mat::operator(): index out of bounds");
        }
        const int a = static_cast<int>(positives.Draw());
        const int b = static_cast<int>(negatives.Draw());
        const int i = static_cast<int>(posIndex(a, 0));
        const int j = static_cast<int>(negIndex(b, 0));
        visit(pairTerm(i, j, m, s, X, Y));
      }
      N = l;
    }
    return N;
  }

  static Term pairTerm(int i, int j, const arma::mat& m, double s,
                       const arma::mat& X, const arma::mat& Y) {
    const double yi = Y(i, 0);
    const double yj = Y(j, 0);
    const arma::rowvec xi = X(i, arma::span::all);
    const arma::rowvec xj = X(j, arma::span::all);
    const arma::rowvec d = (yi - yj) * (xi - xj);
    return smoothedTerm(d, std::sqrt(arma::dot(d, d)), m, s);
  }
};

double stepLength(int i, int batchSize, int p, int nbIter) {
  if (batchSize == 0) return 1.0 / std::pow(static_cast<double>(i + 100), 0.7);
  return std::sqrt(p + 1.0) / std::sqrt(nbIter + 1.0);
}

// Backtracking from factor 1 by 0.99 until both Wolfe conditions hold, at
// most 200 trials; 0.01 when only the last one passes or none does.
template <class Trial>
double backtrack(double f0, double slope0, Trial trial) {
  double alpha = 1.0;
  int j = 0;
  while (true) {
    double ft, slope;
    trial(alpha, ft, slope);
    if (slope >= 0.9 * slope0 && ft <= (1e-4 * alpha) * slope0 + f0) {
      if (j == 199) alpha = 0.01;
      return alpha;
    }
    j = j + 1;
    alpha = 0.99 * alpha;
    if (j == 200) return 0.01;
  }
}

// Moves the mean and the scale.
template <class Loss>
class GradientDescent {
public:
  int nbIter;
  Loss* loss;
  double objValue;

  arma::mat operator()(arma::mat mean, double logScale, const arma::mat& X,
                       const arma::mat& Y, double priorVar, double lambda,
                       bool lineSearch, int batchSize) {
    const int p = mean.n_rows;
    double scale = std::exp(logScale);
    for (int i = 0; i < nbIter; ++i) {
      const double step = stepLength(i, batchSize, p, nbIter);
      const arma::mat g =
          loss->Deriv(mean, scale, X, Y, priorVar, lambda, batchSize);
      const double norm = arma::norm(g, 2);
      arma::mat dm(p, 1, arma::fill::zeros);
      double ds = 0.0;
      if (norm != 0.0) {  // a vanishing gradient leaves the iterate be
        dm = arma::trans(g(0, arma::span(0, p - 1)) * (-step) / norm);
        ds = (g(0, p) * (-step)) / norm;
      }
      double alpha = 1.0;
      if (lineSearch) {
        alpha = search(mean, scale, dm, ds, X, Y, priorVar, lambda);
      }
      mean = mean + dm * alpha;
      scale = alpha * ds + scale;
      if (scale < 1e-6) scale = 1e-6;
    }
    arma::mat result(1, p + 1);
    result(0, arma::span(0, p - 1)) = mean.t();
    result(0, p) = std::log(scale);
    objValue = loss->Obj(mean, scale, X, Y, priorVar, lambda, batchSize);
    return result;
  }

private:
  double search(const arma::mat& x0, double s0, const arma::mat& dm, double ds,
                const arma::mat& X, const arma::mat& Y, double priorVar,
                double lambda) {
    const int p = dm.n_rows;
    arma::mat dir(1, p + 1);
    dir(0, arma::span(0, p - 1)) = dm.t();
    dir(0, p) = ds;
    const double f0 = loss->Obj(x0, s0, X, Y, priorVar, lambda, 0);
    const arma::mat g0 = loss->Deriv(x0, s0, X, Y, priorVar, lambda, 0);
    const double slope0 = arma::dot(g0, dir);
    return backtrack(f0, slope0, [&](double alpha, double& ft, double& slope) {
      const arma::mat xt = x0 + alpha * dm;
      const double st = s0 + ds * alpha;
      ft = loss->Obj(xt, st, X, Y, priorVar, lambda, 0);
      const arma::mat gt = loss->Deriv(xt, st, X, Y, priorVar, lambda, 0);
      slope = arma::dot(gt, dir);
    });
  }
};

// Moves the mean; the scale stays 1/n.
template <class Loss>
class GradientDescentF0 {
public:
  int nbIter;
  Loss* loss;
  double objValue;

  arma::mat operator()(arma::mat mean, const arma::mat& X, const arma::mat& Y,
                       double priorVar, double lambda, bool lineSearch,
                       int batchSize) {
    const int p = mean.n_rows;
    const double scale = 1.0 / static_cast<double>(X.n_rows);
    for (int i = 0; i < nbIter; ++i) {
      const double step = stepLength(i, batchSize, p, nbIter);
      const arma::mat g =
          loss->Deriv(mean, scale, X, Y, priorVar, lambda, batchSize);
      const double norm = arma::norm(g(0, arma::span(0, p - 1)), 2);
      arma::mat dm(p, 1, arma::fill::zeros);
      if (norm != 0.0) {
        dm = arma::trans(g(0, arma::span(0, p - 1)) * (-step) / norm);
      }
      double alpha = 1.0;
      if (lineSearch) alpha = search(mean, scale, dm, X, Y, priorVar, lambda);
      mean = mean + dm * alpha;
    }
    arma::mat result(1, p);
    result(0, arma::span(0, p - 1)) = mean.t();
    objValue = loss->Obj(mean, scale, X, Y, priorVar, lambda, batchSize);
    return result;
  }

private:
  double search(const arma::mat& x0, double scale, const arma::mat& dm,
                const arma::mat& X, const arma::mat& Y, double priorVar,
                double lambda) {
    const int p = dm.n_rows;
    const double f0 = loss->Obj(x0, scale, X, Y, priorVar, lambda, 0);
    const arma::mat g0 = loss->Deriv(x0, scale, X, Y, priorVar, lambda, 0);
    const double slope0 = arma::dot(g0(0, arma::span(0, p - 1)), dm);
    return backtrack(f0, slope0, [&](double alpha, double& ft, double& slope) {
      const arma::mat xt = x0 + alpha * dm;
      ft = loss->Obj(xt, scale, X, Y, priorVar, lambda, 0);
      const arma::mat gt = loss->Deriv(xt, scale, X, Y, priorVar, lambda, 0);
      slope = arma::dot(gt(0, arma::span(0, p - 1)), dm);
    });
  }
};

// The PAC-Bayesian bound from the objective at the fitted point; -1 when
// t = 1 - priorVar lambda^2 / D is not positive.
double riskBound(double objValue, double lambda, double priorVar,
                 double epsilon, double D) {
  const double t = 1.0 - priorVar * (lambda * lambda) / D;
  if (t > 0.0) {
    return (1.0 / lambda) * ((lambda * lambda) / D + objValue -
                             0.5 * std::log(t) - std::log(epsilon));
  }
  return -1.0;
}

// The estimator call: the descent from init, the bound with denominator D
// and the result list.
template <class Loss>
Rcpp::List estimate(Loss& loss, const arma::mat& init, const arma::mat& X,
                    const arma::mat& Y, int nbIter, double lambda,
                    double priorVar, bool lineSearch, int batchSize,
                    int withScale, double epsilon, double D) {
  const int p = X.n_cols;
  if (withScale != 0) {
    GradientDescent<Loss> descent;
    descent.nbIter = nbIter;
    descent.loss = &loss;
    const double logScale = init(p, 0);
    const arma::mat mean = init(arma::span(0, p - 1), 0);
    const arma::mat row = descent(mean, logScale, X, Y, priorVar, lambda,
                                  lineSearch, batchSize);
    const arma::mat m = row(0, arma::span(0, p - 1));
    const double s = row(0, p);
    const double bound =
        riskBound(descent.objValue, lambda, priorVar, epsilon, D);
    return Rcpp::List::create(Rcpp::Named("m") = m, Rcpp::Named("s") = s,
                              Rcpp::Named("bound") = bound);
  }
  GradientDescentF0<Loss> descent;
  descent.nbIter = nbIter;
  descent.loss = &loss;
  const arma::mat mean = init(arma::span(0, p - 1), 0);
  const arma::mat row =
      descent(mean, X, Y, priorVar, lambda, lineSearch, batchSize);
  const arma::mat m = row(0, arma::span(0, p - 1));
  const double bound =
      riskBound(descent.objValue, lambda, priorVar, epsilon, D);
  return Rcpp::List::create(Rcpp::Named("m") = m,
                            Rcpp::Named("bound") = bound);
}

bool isRanking(const std::string& task) {
  if (task == "classification") return false;
  if (task == "ranking") return true;
  Rcpp::stop("task must be \"classification\" or \"ranking\"");
}

}  // namespace

// One Obj of Hinge ("classification") or HingeAUC ("ranking").
// [[Rcpp::export(rng = false)]]
double objective(std::string task, arma::mat m, double s, arma::mat X,
                 arma::mat Y, double priorVar, double lambda, int batchSize) {
  Rcpp::RNGScope rngScope;
  if (isRanking(task)) {
    HingeAUC loss(Y);
    return loss.Obj(m, s, X, Y, priorVar, lambda, batchSize);
  }
  Hinge loss;
  return loss.Obj(m, s, X, Y, priorVar, lambda, batchSize);
}

// One Deriv of Hinge or HingeAUC.
// [[Rcpp::export(rng = false)]]
arma::mat gradient(std::string task, arma::mat m, double s, arma::mat X,
                   arma::mat Y, double priorVar, double lambda,
                   int batchSize) {
  Rcpp::RNGScope rngScope;
  if (isRanking(task)) {
    HingeAUC loss(Y);
    return loss.Deriv(m, s, X, Y, priorVar, lambda, batchSize);
  }
  Hinge loss;
  return loss.Deriv(m, s, X, Y, priorVar, lambda, batchSize);
}

// The module function GDHingeCxx ("classification") or GDHingeAUCCxx
// ("ranking"), with its ten arguments in their order.
// [[Rcpp::export(rng = false)]]
Rcpp::List fit(std::string task, arma::mat init, arma::mat X, arma::mat Y,
               int nbIter, double lambda, double priorVar, bool lineSearch,
               int batchSize, int withScale, double epsilon) {
  Rcpp::RNGScope rngScope;
  const double n = X.n_rows;
  if (isRanking(task)) {
    HingeAUC loss(Y);
    return estimate(loss, init, X, Y, nbIter, lambda, priorVar, lineSearch,
                    batchSize, withScale, epsilon, 2.0 * (n - 1.0));
  }
  Hinge loss;
  return estimate(loss, init, X, Y, nbIter, lambda, priorVar, lineSearch,
                  batchSize, withScale, epsilon, 4.0 * n);
}
