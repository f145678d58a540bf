// A stand-in for the main window's side of the model (VlWindowHooks) that
// records what the model asks of it.
#pragma once

#include <QString>
#include <QStringList>
#include <functional>
#include <utility>
#include <vector>

#include "paramsanitizer.h"
#include "windowhooks.h"

class FakeWindow : public VlWindowHooks {
 public:
  void setProgressText(const QString& text) override { progressTexts << text; }
  void showProgress(int done, int total) override {
    progress.emplace_back(done, total);
    if (onProgress) onProgress(done, total);
  }
  piParam currentParams() const override { return params; }
  void setParams(const piParam& p) override {
    params = p;
    shown.push_back(p);
  }
  void applyPreset(QListWidgetItem*) override {}
  void setSpaceSwitch(bool) override {}

  piParam params = vlDefaultParams();
  QStringList progressTexts;
  std::vector<std::pair<int, int>> progress;
  std::vector<piParam> shown;  // records handed over by setParams
  std::function<void(int, int)> onProgress;
};
