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

const boost::math::normal_distribution<double> standardNormal(0.0, 1.0);

// Classification: the mean expected hinge loss of y_i <x_i, w>, plus the KL
// divergence to the prior without its constant part.
class Hinge {
public:
  double Obj(arma::mat m, double s, const arma::mat& X, const arma::mat& Y,
             double priorVar, double lambda, int batchSize) const {
    const int n = X.n_rows;
    RandomG::IndexSource source(RandomG::indexRange(n));
    const int l = batchSize != 0 ? batchSize : n;
    double S = 0.0;
    for (int t = 0; t < l; ++t) {
      const int i = term(t, l, n, source);
      const arma::rowvec row = X(i, arma::span::all);
      const double y = Y(i, 0);
      const arma::rowvec x = y * row;
      const double r = arma::norm(x, 2);
      const double g = 1.0 - arma::dot(x, m);
      const double sigma = r * s;
      const double z = g / sigma;
      const double Phi = boost::math::cdf(standardNormal, z);
      const double phi = boost::math::pdf(standardNormal, z);
      S = S + (g * Phi + sigma * phi);
    }
    const double p = X.n_cols;
    return (arma::dot(m, m) * 0.5) / priorVar + (lambda / l) * S -
           (p * 0.5) * (std::log(s * s) - (s * s) / priorVar);
  }

  arma::mat Deriv(arma::mat m, double s, const arma::mat& X,
                  const arma::mat& Y, double priorVar, double lambda,
                  int batchSize) const {
    const int n = X.n_rows;
    const int p = X.n_cols;
    RandomG::IndexSource source(RandomG::indexRange(n));
    const int l = batchSize != 0 ? batchSize : n;
    arma::mat G(1, p, arma::fill::zeros);
    double D = 0.0;
    for (int t = 0; t < l; ++t) {
      const int i = term(t, l, n, source);
      const arma::rowvec row = X(i, arma::span::all);
      const double y = Y(i, 0);
      const arma::rowvec x = y * row;
      const double r = arma::norm(x, 2);
      const double g = 1.0 - arma::dot(x, m);
      const double sigma = r * s;
      const double z = g / sigma;
      const double Phi = boost::math::cdf(standardNormal, z);
      const double phi = boost::math::pdf(standardNormal, z);
      G = G - Phi * x;
      D = phi * r + D;
    }
    const double weight = lambda / l;
    const arma::mat meanPart = weight * G + m.t() / priorVar;
    arma::mat result(1, p + 1);
    result(0, arma::span(0, p - 1)) = meanPart;
    result(0, p) = D * weight - p * (1.0 / s - s / priorVar);
    return result;
  }

private:
  // Term t of l: in order when l is n, else a draw.
  static int term(int t, int l, int n, RandomG::IndexSource& source) {
    if (l == n) return t;
    if (n == 0) {
      throw std::out_of_range(
          "Mat::operator(): indices out of bounds or incorrectly used");
    }
    return static_cast<int>(source.Draw());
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
    RandomG::IndexSource positives(RandomG::indexRange(nbPos));
    RandomG::IndexSource negatives(RandomG::indexRange(nbNeg));
    const int n = X.n_rows;
    const int l = batchSize != 0 ? batchSize : n;
    double T = 0.0;
    double N = 0.0;
    if (l == n) {
      for (int i = 0; i < n; ++i) {
        if (Y(i, 0) != 1.0) continue;
        for (int j = 0; j < n; ++j) {
          if (Y(j, 0) != -1.0) continue;
          T = T + pairValue(i, j, m, s, X, Y);
          N = N + 1.0;
        }
      }
    } else if (l >= 1) {
      for (int t = 0; t < l; ++t) {
        int i, j;
        drawPair(positives, negatives, i, j);
        T = T + pairValue(i, j, m, s, X, Y);
      }
      N = l;
    }
    const double p = X.n_cols;
    return (arma::dot(m, m) * 0.5) / priorVar + (lambda / N) * T -
           (p * 0.5) * (std::log(s * s) - (s * s) / priorVar);
  }

  arma::mat Deriv(arma::mat m, double s, const arma::mat& X,
                  const arma::mat& Y, double priorVar, double lambda,
                  int batchSize) const {
    RandomG::IndexSource positives(RandomG::indexRange(nbPos));
    RandomG::IndexSource negatives(RandomG::indexRange(nbNeg));
    const int n = X.n_rows;
    const int p = X.n_cols;
    const int l = batchSize != 0 ? batchSize : n;
    arma::mat G(1, p, arma::fill::zeros);
    double U = 0.0;
    double N = 0.0;
    if (l == n) {
      for (int i = 0; i < n; ++i) {
        if (Y(i, 0) != 1.0) continue;
        for (int j = 0; j < n; ++j) {
          if (Y(j, 0) != -1.0) continue;
          pairGradient(i, j, m, s, X, Y, G, U);
          N = N + 1.0;
        }
      }
    } else if (l >= 1) {
      for (int t = 0; t < l; ++t) {
        int i, j;
        drawPair(positives, negatives, i, j);
        pairGradient(i, j, m, s, X, Y, G, U);
      }
      N = l;
    }
    const double weight = lambda / N;
    const arma::mat meanPart = weight * G + m.t() / priorVar;
    arma::mat result(1, p + 1);
    result(0, arma::span(0, p - 1)) = meanPart;
    result(0, p) = weight * U - p * (1.0 / s - s / priorVar);
    return result;
  }

private:
  void drawPair(RandomG::IndexSource& positives,
                RandomG::IndexSource& negatives, int& i, int& j) const {
    if (nbPos == 0 || nbNeg == 0) {
      throw std::out_of_range("Mat::operator(): index out of bounds");
    }
    const int a = static_cast<int>(positives.Draw());
    const int b = static_cast<int>(negatives.Draw());
    i = static_cast<int>(posIndex(a, 0));
    j = static_cast<int>(negIndex(b, 0));
  }

  static arma::rowvec difference(int i, int j, const arma::mat& X,
                                 const arma::mat& Y) {
    const double yi = Y(i, 0);
    const double yj = Y(j, 0);
    const arma::rowvec xi = X(i, arma::span::all);
    const arma::rowvec xj = X(j, arma::span::all);
    return (yi - yj) * (xi - xj);
  }

  static double pairValue(int i, int j, const arma::mat& m, double s,
                          const arma::mat& X, const arma::mat& Y) {
    const arma::rowvec d = difference(i, j, X, Y);
    const double r = std::sqrt(arma::dot(d, d));
    const double g = 1.0 - arma::dot(d, m);
    const double sigma = s * r;
    const double z = g / sigma;
    return g * boost::math::cdf(standardNormal, z) +
           sigma * boost::math::pdf(standardNormal, z);
  }

  static void pairGradient(int i, int j, const arma::mat& m, double s,
                           const arma::mat& X, const arma::mat& Y,
                           arma::mat& G, double& U) {
    const arma::rowvec d = difference(i, j, X, Y);
    const double r = std::sqrt(arma::dot(d, d));
    const double g = 1.0 - arma::dot(d, m);
    const double z = g / (s * r);
    G = G - boost::math::cdf(standardNormal, z) * d;
    U = U + r * boost::math::pdf(standardNormal, z);
  }
};

double stepLength(int i, int batchSize, int p, int nbIter) {
  if (batchSize == 0) return 1.0 / std::pow(static_cast<double>(i + 100), 0.7);
  return std::sqrt(p + 1.0) / std::sqrt(nbIter + 1.0);
}

// Backtracking from factor 1 by 0.99 until both Wolfe conditions hold, at
// most 200 trials; 0.01 when only the last one passes or none does.
template <class Trial>
double lineSearch(double f0, double slope0, Trial trial) {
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
    return lineSearch(f0, slope0, [&](double alpha, double& ft, double& slope) {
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
    return lineSearch(f0, slope0, [&](double alpha, double& ft, double& slope) {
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
