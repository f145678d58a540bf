#include "resources.h"

#include <array>
#include <cstdint>

namespace vlpi {

namespace {

// Terminology parameters in the order the scripting dictionary lists them
// (Micro Contrast comes before the two sharpness terms there).
constexpr VlTermParam kTermParams[] = {
    {"Blur Type", VL_KEY_DBT, VL_TYPE_INTEGER, " ", 0},
    {"Blur Radius", VL_KEY_DRD, VL_TYPE_FLOAT, " ", 0},
    {"Motion Angle", VL_KEY_DDR, VL_TYPE_FLOAT, " ", 0},
    {"Suppress Artifacts", VL_KEY_DLM, VL_TYPE_FLOAT, " ", 0},
    {"Micro Contrast", VL_KEY_PDT, VL_TYPE_FLOAT, " ", 0},
    {"Sharpness", VL_KEY_PSP, VL_TYPE_FLOAT, " ", 0},
    {"Sharpness Radius", VL_KEY_PRD, VL_TYPE_FLOAT, " ", 0},
};

constexpr int kLogoSize = 48;

// The logo: a blue-to-teal gradient square with a white "V" stroke, drawn
// once into a static buffer (B, G, R bytes, rows top down).
const uint8_t* logoPixels() {
  static const auto pixels = [] {
    std::array<uint8_t, kLogoSize * kLogoSize * 3> px{};
    for (int y = 0; y < kLogoSize; ++y) {
      for (int x = 0; x < kLogoSize; ++x) {
        uint8_t* p = &px[(y * kLogoSize + x) * 3];
        p[0] = static_cast<uint8_t>(160 + y);     // B
        p[1] = static_cast<uint8_t>(60 + 2 * x);  // G
        p[2] = 30;                                // R
        // Two strokes meeting at the bottom centre.
        const int dl = (x - 8) - (y * 16) / 40;   // left stroke
        const int dr = (40 - x) - (y * 16) / 40;  // right stroke
        if (y >= 6 && y <= 42 && ((dl >= 0 && dl < 5) || (dr >= 0 && dr < 5))) {
          p[0] = p[1] = p[2] = 255;
        }
      }
    }
    return px;
  }();
  return pixels.data();
}

VlPluginResources makeResources() {
  VlPluginResources r{};
  r.kind = VL_FOURCC('8', 'B', 'F', 'M');
  r.name = "Vemor Aculon...";
  r.category = "Vemor Labs";
  r.version = 262144;  // 4.0
#if UINTPTR_MAX == 0xFFFFFFFFu
  r.codeArchitecture = VL_FOURCC('w', 'x', '8', '6');
  r.maxWidth = 0;  // the 32-bit property list states no maximum size
  r.maxHeight = 0;
#else
  r.codeArchitecture = VL_FOURCC('8', '6', '6', '4');
  r.maxWidth = 1000000;
  r.maxHeight = 1000000;
#endif
  r.entryName = "PluginMain";
  r.supportedModes = 1u << vlModeRGB;
  r.termClassId = VL_FOURCC('k', 'v', '2', '0');
  r.termEventId = VL_FOURCC('k', 'v', '2', '0');
  r.termResourceId = 16000;
  r.uniqueString = "617a83a1-d53a-abb4-979d-d416a0a1d951";
  r.enableExpression = "in (PSHOP_ImageMode, RGBMode, RGB48Mode)";
  r.filterLayerSupport = 1;
  r.suiteName = "Vemor Labs";
  r.suiteDescription = "Vemor Aculon";
  r.suiteId = VL_FOURCC('k', 'v', '2', '0');
  r.eventName = "Vemor Aculon";
  r.eventDescription = "Vemor Aculon";
  r.directParamType = VL_FOURCC('#', 'I', 'm', 'R');
  r.directParamFlags = 0xB000;
  r.paramCount = static_cast<int32_t>(sizeof(kTermParams) / sizeof(kTermParams[0]));
  r.params = kTermParams;
  r.waitDialogName = "DISSOLVEDIALOG";
  r.waitDialogCaption = "Vemor Labs Plug-in";
  r.waitDialogText = "You are using a Vemor Labs plug-in.";
  r.waitDialogHint = "To return back to Photoshop, go to the plug-in and click \"O.K.\" or \"Cancel\"";
  r.waitOtherRunText = "Waiting for another run of the filter to end.";
  r.aboutText =
      "Vemor Aculon\n"
      "Version 1.0 Release 1 (10/15/2010)\n"
      "Copyright (c) Vemor Labs. All rights reserved.\n"
      "Vemor Aculon - sharpening blurred images";
  r.logoWidth = kLogoSize;
  r.logoHeight = kLogoSize;
  r.logoBgr = logoPixels();
  r.aboutDialogName = "16000";
  r.aboutWebCaption = "www.vemorlabs.example";
  return r;
}

}  // namespace

const VlPluginResources& pluginResources() {
  static const VlPluginResources resources = makeResources();
  return resources;
}

}  // namespace vlpi

extern "C" VLPI_EXPORT const VlPluginResources* vlPluginResources(void) { return &vlpi::pluginResources(); }
