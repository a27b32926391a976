// A model as the binding holds it: one interface over every data kind and
// task, erased here once; below it everything is templates over the data
// kind (dense_data.h, sparse_data.h) and the task (classification_risk.h,
// ranking_risk.h, joint_risk.h).
#ifndef QUORIN_FIT_MODEL_H
#define QUORIN_FIT_MODEL_H

#include <RcppArmadillo.h>
#include <cstddef>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>
#include "core/descent.h"
#include "core/risk.h"
#include "model/classification_risk.h"
#include "model/csc_view.h"
#include "model/dense_data.h"
#include "model/design.h"
#include "model/joint_risk.h"
#include "model/model_settings.h"
#include "model/risk_name.h"
#include "model/ranking_risk.h"
#include "model/row_summary.h"
#include "model/sparse_data.h"
#include "model/task.h"

namespace quorin {

class FitModel {
public:
  virtual ~FitModel() {}
  virtual std::size_t nObs() const = 0;
  virtual std::size_t nParams() const = 0;
  virtual void setLabels(const double* y) = 0;
  // One weight per row (row_weights.h); nullptr: every term once.
  virtual void setWeights(const double* w) = 0;
  virtual bool labelled() const = 0;
  // The loss of the next evaluations' terms (risk_name.h).
  virtual void setRisk(Risk risk) = 0;
  // The sums of the terms at (m, s): every term (batchSize 0), or
  // batchSize drawn ones, seeded from R's stream.
  virtual PassResult sums(const arma::mat& m, double s, int batchSize) = 0;
  // The sums of given terms at (m, s), as a sampled evaluation sums those
  // it draws: rows `first` (classification), or the pairs of the first[t]-th
  // positive and the second[t]-th negative (ranking); 0-based.
  virtual PassResult sumsAt(const arma::mat& m, double s,
                            const std::vector<std::size_t>& first,
                            const std::vector<std::size_t>& second) = 0;
  // The sums of the terms at given points of the weights' range, as a
  // sampled evaluation that drew those points sums them: rows (first), or
  // pairs of a positive (first) and a negative (second).
  virtual PassResult sumsAtPoints(const arma::mat& m, double s,
                                  const std::vector<double>& first,
                                  const std::vector<double>& second) = 0;
  // The descent over the model (core/descent.h); `risk` is the mean
  // term (the risk set) of the objective it leaves. Without the scale, it
  // stays at 1 / scaleRows.
  virtual Fitted descend(const arma::mat& init, const DescentRun& run,
                         double scaleRows, double& risk) = 0;
  virtual RowSummary summary(const double* m, double s,
                             const SummaryWeights& counted) = 0;
  // The totals of the weights that the draws of a model without rows
  // spread over, and whether each is of whole weights (a model over
  // shards; see shard_risk.h).
  virtual void setDrawTotals(const std::vector<double>&,
                             const std::vector<int>&) {
    throw std::invalid_argument("the model holds its rows and their weights");
  }
};

// The risk seen by the descent with its scale fixed at 1 / rows: the rows
// that the weights of the fit stand for, which need not be its rows.
template <class Model>
class FixedScaleRows {
public:
  FixedScaleRows(Model& risk, double rows) : risk(risk), rows(rows) {}

  double Obj(const arma::mat& m, double s, double priorVar, double lambda,
             int batchSize) {
    return risk.Obj(m, s, priorVar, lambda, batchSize);
  }
  arma::mat Deriv(const arma::mat& m, double s, double priorVar,
                  double lambda, int batchSize) {
    return risk.Deriv(m, s, priorVar, lambda, batchSize);
  }
  double ObjDeriv(const arma::mat& m, double s, double priorVar,
                  double lambda, int batchSize, arma::mat& gradient) {
    return risk.ObjDeriv(m, s, priorVar, lambda, batchSize, gradient);
  }
  double nObs() const { return rows; }

private:
  Model& risk;
  double rows;
};

template <class Risk>
class ModelOf : public FitModel {
public:
  explicit ModelOf(Risk&& risk) : risk(std::move(risk)) {}

  std::size_t nObs() const override { return risk.nObs(); }
  std::size_t nParams() const override { return risk.nParams(); }
  void setLabels(const double* y) override { risk.setLabels(y); }
  void setWeights(const double* w) override { risk.setWeights(w); }
  bool labelled() const override { return risk.labelled(); }
  void setRisk(quorin::Risk kind) override { risk.setRisk(kind); }

  PassResult sums(const arma::mat& m, double s, int batchSize) override {
    return risk.evaluate(m, s, batchSize, Wanted{true, true}, 0);
  }

  PassResult sumsAt(const arma::mat& m, double s,
                    const std::vector<std::size_t>& first,
                    const std::vector<std::size_t>& second) override {
    return risk.termsAt(m, s, first, second);
  }

  PassResult sumsAtPoints(const arma::mat& m, double s,
                          const std::vector<double>& first,
                          const std::vector<double>& second) override {
    return risk.termsAtPoints(m, s, first, second);
  }

  Fitted descend(const arma::mat& init, const DescentRun& run,
                 double scaleRows, double& mean) override {
    FixedScaleRows<Risk> loss(risk, scaleRows > 0.0
                                        ? scaleRows
                                        : static_cast<double>(risk.nObs()));
    const Fitted fitted =
        quorin::descend(loss, init, risk.nParams(), run, [] {});
    mean = risk.lastRisk();
    return fitted;
  }

  RowSummary summary(const double* m, double s,
                     const SummaryWeights& counted) override {
    return risk.summary(m, s, counted);
  }

  void setDrawTotals(const std::vector<double>& totals,
                     const std::vector<int>& whole) override {
    drawTotals(risk, totals, whole, 0);
  }

private:
  // Only a model without rows takes totals in place of weights.
  template <class R>
  static auto drawTotals(R& r, const std::vector<double>& totals,
                         const std::vector<int>& whole, int)
      -> decltype(r.setDrawTotals(totals, whole)) {
    return r.setDrawTotals(totals, whole);
  }
  template <class R>
  static void drawTotals(R&, const std::vector<double>&,
                         const std::vector<int>&, long) {
    throw std::invalid_argument("the model holds its rows and their weights");
  }

  Risk risk;
};

template <class Data>
std::unique_ptr<FitModel> modelOf(Data&& data, Task task,
                                  const ModelSettings& settings,
                                  std::size_t classes) {
  if (task == Task::joint) {
    return std::make_unique<ModelOf<JointRisk<Data> > >(
        JointRisk<Data>(std::move(data), classes, settings));
  }
  if (task == Task::ranking) {
    return std::make_unique<ModelOf<RankingRisk<Data> > >(
        RankingRisk<Data>(std::move(data), settings));
  }
  return std::make_unique<ModelOf<ClassificationRisk<Data> > >(
      ClassificationRisk<Data>(std::move(data), settings));
}

// The model of R's dense n x ncol matrix at `x`; `classes` for a joint
// task.
inline std::unique_ptr<FitModel> denseModel(const double* x, std::size_t n,
                                            const Design& design, Task task,
                                            const ModelSettings& settings,
                                            std::size_t classes = 0) {
  const RowNorms norms =
      task == Task::ranking ? RowNorms::onDemand : RowNorms::cached;
  return modelOf(DenseData(x, n, design, norms, settings.threads,
                           settings.rowBlock),
                 task, settings, classes);
}

// The model of a dgCMatrix, which must outlive it.
inline std::unique_ptr<FitModel> sparseModel(const CscView& x,
                                             const Design& design, Task task,
                                             const ModelSettings& settings,
                                             std::size_t classes = 0) {
  return modelOf(SparseData(x, design, settings.threads, settings.rowBlock),
                 task, settings, classes);
}

}  // namespace quorin

#endif  // QUORIN_FIT_MODEL_H
