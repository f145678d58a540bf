#include "paramhistory.h"

void ParamHistory::record(const piParam& params) {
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
