/*
 * Builds the preview container: a vertical layout without margins that holds only the VlImage
 * canvas over the model's view image, and passes repaint requests on to that canvas.
 */
#include "imageview.h"

#include <QVBoxLayout>

#include "vlimage.h"

ImageView::ImageView(const QImage* image, QWidget* parent) : QWidget(parent) { setupUi(image); }

ImageView::~ImageView() = default;

void ImageView::setupUi(const QImage* image) {
  if (objectName().isEmpty()) setObjectName(QStringLiteral("ImageView"));
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
  setMinimumSize(460, 490);
  verticalLayout = new QVBoxLayout(this);
  verticalLayout->setObjectName(QStringLiteral("verticalLayout"));
  verticalLayout->setSpacing(1);
  verticalLayout->setContentsMargins(0, 0, 0, 0);
  previewImage_p = new VlImage(image, this);
  previewImage_p->setObjectName(QStringLiteral("previewImage_p"));
  previewImage_p->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
  previewImage_p->setMinimumSize(460, 469);
  verticalLayout->addWidget(previewImage_p);
}

// The rect, in image coordinates, goes unchanged to the canvas's updateView.
void ImageView::updateImageView(const QRect& rect) { previewImage_p->updateView(rect); }
