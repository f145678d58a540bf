#include "paramhistory.h"

namespace {

bool sameParams(const piParam& a, const piParam& b) {
  return a.DBT == b.DBT && a.DRD == b.DRD && a.DDR == b.DDR && a.DLM == b.DLM && a.PSP == b.PSP &&
         a.PRD == b.PRD && a.PDT == b.PDT;
}

}  // namespace

void ParamHistory::record(const piParam& params) {
  // A change that leaves the parameters as they are (a value typed again,
  // the field left after Return) is no step: undo would seem to do nothing.
  // The redo list stays too, since nothing new was done.
  if (!undo_.isEmpty() && sameParams(undo_.last(), params)) return;
  redo_.clear();
  // At the limit the new state is dropped and the oldest entries stay.
  if (undo_.size() >= limit_) return;
  undo_.append(params);
}

bool ParamHistory::undo() {
  if (undo_.size() < 2) return false;
  redo_.append(undo_.takeLast());
  return true;
}

bool ParamHistory::redo() {
  if (redo_.isEmpty()) return false;
  undo_.append(redo_.takeLast());
  return true;
}

int ParamHistory::status() const { return (undo_.size() > 1 ? 1 : 0) | (redo_.isEmpty() ? 0 : 2); }
