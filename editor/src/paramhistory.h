// Undo and redo of parameter states. The undo list's last entry is the
// current state; the redo list holds undone states, the most recent last.
#pragma once

#include <QVector>

#include "vlparams.h"

class ParamHistory {
 public:
  static constexpr int kDefaultLimit = 1000;
  explicit ParamHistory(int limit = kDefaultLimit) : limit_(limit) {}

  // Nothing when `params` equals the current state. Otherwise empties the
  // redo list, then appends `params` unless the undo list already holds
  // `limit` entries (then the new state is dropped).
  void record(const piParam& params);
  // With at least two undo entries: moves the last one to the redo list and
  // returns true; current() is then the restored state.
  bool undo();
  // With a redo entry: moves it back to the undo list and returns true.
  bool redo();

  // Bit 0: the undo list holds more than one entry; bit 1: the redo list is
  // not empty.
  int status() const;

  // The current state (the undo list's last entry); the undo list must not
  // be empty.
  const piParam& current() const { return undo_.last(); }
  int undoSize() const { return int(undo_.size()); }
  int redoSize() const { return int(redo_.size()); }
  int limit() const { return limit_; }

 private:
  QVector<piParam> undo_;
  QVector<piParam> redo_;
  int limit_;
};
