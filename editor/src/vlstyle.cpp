/*
 * Puts a dark palette over Qt's "Windows" style: polish discards whatever palette it is handed and
 * copies in darkPalette, which derives every role from one grey and then overrides four of them.
 */
#include "vlstyle.h"

#include <QColor>
#include <QPalette>
#include <QStyleFactory>

VlStyle::VlStyle() : QProxyStyle(QStyleFactory::create(QStringLiteral("Windows"))) {}

VlStyle::~VlStyle() = default;

QPalette VlStyle::darkPalette() {
  // The one-colour constructor derives all roles from this button grey; the brushes below then
  // overwrite just those roles in every colour group.
  QPalette palette(QColor(50, 50, 50));
  palette.setBrush(QPalette::All, QPalette::Base, QColor(88, 88, 88));
  palette.setBrush(QPalette::All, QPalette::Light, QColor(88, 88, 88));
  palette.setBrush(QPalette::All, QPalette::Highlight, QColor(66, 128, 255));
  palette.setBrush(QPalette::All, QPalette::Window, QColor(50, 50, 50));
  return palette;
}

void VlStyle::polish(QPalette& palette) { palette = darkPalette(); }
