// Per-call state of the plug-in and the selector routines that share it.
// The host calls PluginMain on one thread, one call at a time, so plain
// file-scope state is enough; it is set again on every call.
#pragma once

#include <cstdint>

#include "vlhost_api.h"
#include "vlparams.h"

namespace vlpi {

struct CallState {
  VlFilterRecord* filter = nullptr;  // null for About
  intptr_t* dataWord = nullptr;      // the host's data word (holds the data handle)
  int16_t* result = nullptr;         // gResult
  VlSPBasicSuite* basic = nullptr;
  piParam* params = nullptr;  // the locked parameters handle
  uint32_t* data = nullptr;   // the locked data handle's word
};

extern CallState g;

// Result word helpers: the result pointer may be null for a careless host.
int16_t result();
void setResult(int16_t code);

// Handle helpers (see pluginmain.cpp for the rules of each).
void createParamsHandle();
void createDataHandle();
bool lockHandles();
void unlockHandles();
void setDefaultParameters();
void clearData();
// 0 for 8-bit modes (3, 0), 1 for RGB48, -1 for any other mode.
int is16Bit();

// The filter rectangle, read from the 32-bit fields when they are in use.
VlRect32 filterRect();
// Writes in/out/mask rectangles (and their 32-bit twins when in use).
void setRects(const VlRect32& in, const VlRect32& out, const VlRect32& mask);

// Host boxes: a warning box "Cannot Proceed" with the text.
void messageBox(const char* text);

// Selectors
void DoAbout(VlAboutRecord* about);
void DoParameters();
void DoPrepare();
void DoStart();
void DoContinue();
void DoFinish();

// Scripting
int16_t ReadScriptParameters(bool& showDialog);
int16_t WriteScriptParameters();

}  // namespace vlpi
