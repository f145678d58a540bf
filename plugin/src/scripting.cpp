// Scripting: the seven parameter values and the show-dialog choice read from
// the host's descriptor at Start, and written back after a run.
#include "exchange/trace.h"
#include "pluginstate.h"

namespace vlpi {

using vl::fileTraceInt;
using vl::fileTraceText;

// Returns 0 without reading, and without touching showDialog, when the host gives no descriptor
// parameters or no read procs; otherwise it returns the close proc's result, not a per-key read
// error.
int16_t ReadScriptParameters(bool& showDialog) {
  fileTraceText("VA-ReadScriptParameters()", "begin");
  VlDescriptorParameters* dp = g.filter->descriptorParameters;
  if (!dp) {
    fileTraceText("VA-ReadScriptParameters()", "return descParams == NULL");
    return 0;
  }
  const VlReadDescriptorProcs* procs = dp->readDescriptorProcs;
  if (!procs) {
    fileTraceText("VA-ReadScriptParameters()", "return readProcs == NULL");
    return 0;
  }
  int16_t err = 0;
  // Without a descriptor nothing changes, the show flag included: playInfo
  // only matters for a replay.
  if (dp->descriptor) {
    fileTraceText("VA:ReadScriptParameters()", "Reading param...");
    // The key list handed to the open proc ends with a 0 entry.
    static const uint32_t keys[] = {VL_KEY_DBT, 0};
    VlReadToken token = procs->openReadDescriptorProc(dp->descriptor, keys);
    if (token) {
      // Values go to a copy first so that a missing parameters lock cannot
      // make us write through a null pointer.
      piParam values{};
      if (g.params) values = *g.params;
      uint32_t key = 0, type = 0;
      int32_t flags = 0;
      int16_t readErr = 0;
      // The error is tested after getKeyProc, so after a failed or unknown key one more key is
      // fetched before the loop ends; values read before the failure stay in the copy.
      while (procs->getKeyProc(token, &key, &type, &flags) && readErr == 0) {
        // target stays null for the integer key and for unknown keys, so only the six float keys
        // reach getFloatProc below.
        double* target = nullptr;
        switch (key) {
          case VL_KEY_DBT: {
            int32_t v = 0;
            readErr = procs->getIntegerProc(token, &v);
            if (readErr == 0) values.DBT = v;
            break;
          }
          case VL_KEY_DRD:
            target = &values.DRD;
            break;
          case VL_KEY_DDR:
            target = &values.DDR;
            break;
          case VL_KEY_DLM:
            target = &values.DLM;
            break;
          case VL_KEY_PSP:
            target = &values.PSP;
            break;
          case VL_KEY_PRD:
            target = &values.PRD;
            break;
          case VL_KEY_PDT:
            target = &values.PDT;
            break;
          default:
            readErr = vlErrUnknownKey;
            break;
        }
        if (target) {
          double v = 0.0;
          readErr = procs->getFloatProc(token, &v);
          if (readErr == 0) *target = v;
        }
      }
      // A partly read set is stored too: keys the descriptor lacked keep the values copied from
      // the locked parameters.
      if (g.params) *g.params = values;
      err = procs->closeReadDescriptorProc(token);
      // The descriptor is disposed only when the host supplies a dispose proc, but the pointer is
      // cleared either way.
      if (g.filter->handleProcs && g.filter->handleProcs->disposeProc) {
        g.filter->handleProcs->disposeProc(dp->descriptor);
      }
      dp->descriptor = nullptr;
    }
    // Set whenever a descriptor was present, even if opening it gave no token: true only for
    // vlPlayDisplay.
    showDialog = dp->playInfo == vlPlayDisplay;
  }
  fileTraceInt("VA-ReadScriptParameters() - return", err);
  return err;
}

// Returns 0 without writing when there are no descriptor parameters, no write procs or no locked
// parameters; vlErrDescriptorWrite when no write token opens; results of the put procs are not
// checked.
int16_t WriteScriptParameters() {
  fileTraceText("VA:WriteScriptParameters()", "begin");
  VlDescriptorParameters* dp = g.filter->descriptorParameters;
  if (!dp || !dp->writeDescriptorProcs || !g.params) return 0;
  const VlWriteDescriptorProcs* procs = dp->writeDescriptorProcs;
  VlWriteToken token = procs->openWriteDescriptorProc();
  if (!token) return vlErrDescriptorWrite;
  const piParam& p = *g.params;
  procs->putIntegerProc(token, VL_KEY_DBT, p.DBT);
  procs->putFloatProc(token, VL_KEY_DRD, &p.DRD);
  procs->putFloatProc(token, VL_KEY_DDR, &p.DDR);
  procs->putFloatProc(token, VL_KEY_DLM, &p.DLM);
  procs->putFloatProc(token, VL_KEY_PSP, &p.PSP);
  procs->putFloatProc(token, VL_KEY_PRD, &p.PRD);
  procs->putFloatProc(token, VL_KEY_PDT, &p.PDT);
  // The old descriptor is released before the close proc stores the new one through
  // &dp->descriptor.
  if (dp->descriptor && g.filter->handleProcs && g.filter->handleProcs->disposeProc) {
    g.filter->handleProcs->disposeProc(dp->descriptor);
  }
  dp->descriptor = nullptr;
  procs->closeWriteDescriptorProc(token, &dp->descriptor);
  // Marks the recorded step so its dialog is optional on replay.
  dp->recordInfo = vlRecordDialogOptional;
  fileTraceText("VA:WriteScriptParameters()", "written");
  return 0;
}

}  // namespace vlpi
