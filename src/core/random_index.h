// Random index source for sampled (mini-batch) risk evaluations.
#ifndef QUORIN_RANDOM_INDEX_H
#define QUORIN_RANDOM_INDEX_H

#include <R.h>
#include <Rmath.h>
#include <boost/random/generate_canonical.hpp>
#include <boost/random/mersenne_twister.hpp>
#include <boost/random/uniform_int_distribution.hpp>
#include <cstdint>

namespace RandomG {

// A Mersenne Twister paired with a distribution, seeded from R's uniform
// generator so that set.seed() before a fit makes its draws reproducible.
// The generator lives on the heap and belongs to this object alone.
template <class Dist>
class Random {
public:
  explicit Random(const Dist& dist)
    : generator(new Generator(seedFromR(), dist)) {}

  virtual ~Random() { delete generator; }

  Random(const Random&) = delete;
  Random& operator=(const Random&) = delete;

  double Draw() { return generator->dist(generator->engine); }

  // A point of [0, 1) with 53 random bits, from the same engine (for draws
  // in proportion to weights that are not whole numbers).
  double Unit() {
    return boost::random::generate_canonical<double, 53>(generator->engine);
  }

private:
  struct Generator {
    Generator(std::uint32_t seed, const Dist& d) : engine(seed), dist(d) {}
    boost::random::mt19937 engine;
    Dist dist;
  };

  // One value of R's stream per source, truncated toward zero.
  static std::uint32_t seedFromR() {
    const int seed = static_cast<int>(Rf_runif(0.0, 2147483647.0));
    return static_cast<std::uint32_t>(seed);
  }

  Generator* generator;
};

typedef boost::random::uniform_int_distribution<int> IndexDist;
typedef Random<IndexDist> IndexSource;

// Uniform over {0, ..., count - 1}. Boost refuses an empty range, so an
// empty one is stored as {0}; callers check for it before they draw.
inline IndexDist indexRange(int count) {
  return IndexDist(0, count > 0 ? count - 1 : 0);
}

}  // namespace RandomG

#endif  // QUORIN_RANDOM_INDEX_H
