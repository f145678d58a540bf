// The container of the preview canvas in the main window's preview frame; it
// gives the canvas its minimum size.
#pragma once

#include <QRect>
#include <QWidget>

class QImage;
class QVBoxLayout;
class VlImage;

class ImageView : public QWidget {
  Q_OBJECT

 public:
  // `image` is the model's view image, shown by the canvas (not owned).
  explicit ImageView(const QImage* image, QWidget* parent = nullptr);
  ~ImageView() override;

  VlImage* canvas() const { return previewImage_p; }

  // The canvas, object name "previewImage_p".
  VlImage* previewImage_p = nullptr;
  QVBoxLayout* verticalLayout = nullptr;

 signals:
  void requestUpdate(QRect& rect);
  void modeChange(QRect& rect, int mode);

 public slots:
  // Repaints the canvas area of `rect` (image coordinates).
  void updateImageView(const QRect& rect);

 private:
  void setupUi(const QImage* image);
};
