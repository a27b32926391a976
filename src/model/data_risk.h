// What classification_risk.h and ranking_risk.h share: the data and its
// settings, the labels and weights of the fit, the scores and norms of its
// rows, and the pass over drawn terms.
#ifndef QUORIN_DATA_RISK_H
#define QUORIN_DATA_RISK_H

#include <RcppArmadillo.h>
#include <cstddef>
#include <stdexcept>
#include <utility>
#include <vector>
#include "core/hinge_term.h"
#include "core/interrupt.h"
#include "core/risk.h"
#include "core/threads.h"
#include "model/block_sums.h"
#include "model/model_settings.h"
#include "model/risk_name.h"
#include "model/row_summary.h"
#include "model/row_weights.h"

namespace quorin {

template <class Data>
class DataRisk {
public:
  bool labelled() const { return !labels.empty(); }
  std::size_t nObs() const { return data.nObs(); }
  std::size_t nParams() const { return data.nParams(); }
  // The Gibbs risk is the joint model's: two classes and pairs fit hinges.
  void setRisk(Risk risk) const {
    if (risk != Risk::hinge) {
      throw std::invalid_argument("the Gibbs risk is the joint model's");
    }
  }

protected:
  DataRisk(Data&& rows, const ModelSettings& settings)
    : data(std::move(rows)), settings(settings) {}

  // Every row's score <x_i, m> and norm.
  RowSummary rowsAt(const double* m, InterruptPoll& poll) const {
    const std::size_t n = data.nObs();
    RowSummary out(n);
    data.scores(m, out.score.data(), settings.threads, poll);
    for (std::size_t i = 0; i < n; ++i) out.norm[i] = data.norm(i);
    return out;
  }

  // Terms drawn at a time: the size of draw()'s chunk.
  std::size_t chunkTerms(int l) const {
    const std::size_t chunk = settings.termBlock * settings.chunkBlocks;
    const std::size_t terms = static_cast<std::size_t>(l);
    return chunk < terms ? chunk : terms;
  }

  // The sums of l drawn terms. draw(t) draws term t of a chunk on R's
  // thread, a chunk at a time; batch(P, first, count) forms the chunk's
  // terms first, ... (at most termBatch of them) on a team's thread and adds
  // them into P: the partial sums of the parameters (partialWidth()), then
  // of the values, then of the scale terms. Blocks of termBlock terms on
  // the threads, their sums added in block order.
  template <class Draw, class Batch>
  PassResult drawnSums(int l, InterruptPoll& poll, Draw draw, Batch batch) {
    const std::size_t width = data.partialWidth();
    const std::size_t terms = static_cast<std::size_t>(l);
    const std::size_t chunk = chunkTerms(l), block = settings.termBlock;
    std::vector<double> total(width + 2, 0.0);
    for (std::size_t c0 = 0; c0 < terms; c0 += chunk) {
      poll();
      const std::size_t count = terms - c0 < chunk ? terms - c0 : chunk;
      for (std::size_t t = 0; t < count; ++t) draw(t);
      const std::size_t blocks = (count + block - 1) / block;
      BlockPartials partial(blocks, width + 2);
      forBlocks(settings.threads, blocks, poll, [&](std::size_t b) {
        const std::size_t end = (b + 1) * block < count ? (b + 1) * block : count;
        for (std::size_t u = b * block; u < end; u += termBatch) {
          batch(partial.of(b), u, end - u < termBatch ? end - u : termBatch);
        }
      });
      partial.addInto(total.data());
    }
    PassResult result = noTerms(static_cast<double>(l), data.nParams());
    data.finishPartial(total.data(), result.meanSum.memptr());
    result.valueSum = total[width];
    result.scaleSum = total[width + 1];
    return result;
  }

  Data data;
  ModelSettings settings;
  std::vector<double> labels;
  RowWeights weights;  // of the fit's terms; empty: every term once
};

}  // namespace quorin

#endif  // QUORIN_DATA_RISK_H
