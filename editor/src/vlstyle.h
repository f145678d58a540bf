// The editor's application style: the classic Windows style with a dark
// palette.
#pragma once

#include <QProxyStyle>

class VlStyle : public QProxyStyle {
  Q_OBJECT

 public:
  // Over the built-in "Windows" style.
  VlStyle();
  ~VlStyle() override;

  // Replaces the palette by the dark one: everything derived from the button
  // colour rgb(50, 50, 50), then Base and Light rgb(88, 88, 88), Highlight
  // rgb(66, 128, 255) and Window rgb(50, 50, 50) in every colour group.
  void polish(QPalette& palette) override;
  using QProxyStyle::polish;

  // The dark palette on its own, for QApplication::setPalette after the
  // style is installed (the platform theme is merged into the base palette
  // first, so setting it explicitly gives the same result everywhere).
  static QPalette darkPalette();
};
