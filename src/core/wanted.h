// What a pass of a risk model sums: the terms' values (for Obj), their
// gradients (for Deriv), or both.
#ifndef QUORIN_WANTED_H
#define QUORIN_WANTED_H

namespace quorin {

struct Wanted {
  bool value;
  bool gradient;
};

}  // namespace quorin

#endif  // QUORIN_WANTED_H
