// What a model's terms are: the rows (classification), the pairs of a
// positive and a negative row (ranking), or the rows of K classes fitted
// jointly (joint_risk.h). R names the task; the name is read once, where a
// model is built, and below that the task is this enum.
#ifndef QUORIN_TASK_H
#define QUORIN_TASK_H

#include <Rcpp.h>
#include <cstddef>
#include <initializer_list>
#include <string>

namespace quorin {

enum class Task { classification, ranking, joint };

inline const char* taskName(Task task) {
  switch (task) {
  case Task::classification: return "classification";
  case Task::ranking: return "ranking";
  case Task::joint: return "joint";
  }
  return "";
}

// The task that R names, one of `accepted`; otherwise an error that lists
// them.
inline Task taskOf(const std::string& name,
                   std::initializer_list<Task> accepted = {
                       Task::classification, Task::ranking, Task::joint}) {
  for (Task task : accepted) {
    if (name == taskName(task)) return task;
  }
  std::string message = "task must be ";
  std::size_t k = 0;
  for (Task task : accepted) {
    if (k > 0) message += k + 1 < accepted.size() ? ", " : " or ";
    message += std::string("\"") + taskName(task) + "\"";
    ++k;
  }
  Rcpp::stop(message);
}

}  // namespace quorin

#endif  // QUORIN_TASK_H
