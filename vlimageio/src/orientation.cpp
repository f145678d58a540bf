// Photographs stored turned: the EXIF Orientation tag says how the stored
// rows are shown, and a caller that works on the picture as the user sees
// it gets the rows turned upright, and back on the way out.
#include <cstring>
#include <utility>

#include "fileimage.h"

namespace vlio {

namespace {

// Where the shown pixel (x, y) lies in the stored rows of a picture stored
// w pixels wide and h high: stored pixel index = start + x * stepX + y * stepY.
struct Walk {
  ptrdiff_t start, stepX, stepY;
};

Walk walkOf(int orientation, ptrdiff_t w, ptrdiff_t h) {
  switch (orientation) {
    case 2:
      return {w - 1, -1, w};  // mirrored left to right
    case 3:
      return {(h - 1) * w + w - 1, -1, -w};  // turned half a turn
    case 4:
      return {(h - 1) * w, 1, -w};  // mirrored top to bottom
    case 5:
      return {0, w, 1};  // mirrored along the main diagonal
    case 6:
      return {(h - 1) * w, -w, 1};  // shown turned a quarter clockwise
    case 7:
      return {(h - 1) * w + w - 1, -w, -1};  // mirrored along the other diagonal
    case 8:
      return {w - 1, w, -1};  // shown turned a quarter anticlockwise
    default:
      return {0, 1, w};
  }
}

}  // namespace

void turnImage(FileImage& img, int orientation, bool toUpright) {
  if (orientation < 2 || orientation > 8 || !img.samples) return;
  const bool swaps = orientation >= 5;
  // The stored and the shown sizes.
  const int storedW = toUpright || !swaps ? img.width : img.height;
  const int storedH = toUpright || !swaps ? img.height : img.width;
  const int shownW = swaps ? storedH : storedW, shownH = swaps ? storedW : storedH;
  FileImage turned;
  turned.width = toUpright ? shownW : storedW;
  turned.height = toUpright ? shownH : storedH;
  turned.bits = img.bits;
  turned.channels = img.channels;
  allocateSamples(turned);
  const Walk walk = walkOf(orientation, storedW, storedH);
  const size_t pb = img.pixelBytes();
  uint8_t* const shown = toUpright ? turned.samples.get() : img.samples.get();
  uint8_t* const stored = toUpright ? img.samples.get() : turned.samples.get();
  for (ptrdiff_t y = 0; y < shownH; ++y) {
    uint8_t* s = shown + size_t(y) * size_t(shownW) * pb;
    ptrdiff_t at = walk.start + y * walk.stepY;
    for (ptrdiff_t x = 0; x < shownW; ++x, s += pb, at += walk.stepX) {
      uint8_t* t = stored + size_t(at) * pb;
      if (toUpright)
        std::memcpy(s, t, pb);
      else
        std::memcpy(t, s, pb);
    }
  }
  img.samples = std::move(turned.samples);
  img.width = turned.width;
  img.height = turned.height;
}

}  // namespace vlio
