/*
 * vlhost_api.h - the filter host interface between a host program and the
 * Vemor Aculon filter plug-in on Linux.
 *
 * A host loads the plug-in shared object with dlopen, resolves `PluginMain`
 * and calls it with the selectors below. Everything the plug-in needs of the
 * host travels in the records of this header: the filter record with the
 * image rectangles and buffers, the handle procedures, the advance-state
 * callback, the scripting descriptor procedures and the host "window"
 * (`VlPlatformProcs`) that shows message boxes, the About text and the modal
 * wait dialog.
 *
 * Plain C, fixed-width integers, no packing pragmas: every record has the
 * natural layout of its build (64-bit or 32-bit x86); host and plug-in are
 * always built for the same architecture.
 */
#ifndef VLHOST_API_H
#define VLHOST_API_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define VLPI_EXPORT __attribute__((visibility("default")))
#else
#define VLPI_EXPORT
#endif

/* Four-character codes, first character in the highest byte ('DBT_'). */
#define VL_FOURCC(a, b, c, d)                                                   \
  ((uint32_t)(((uint32_t)(uint8_t)(a) << 24) | ((uint32_t)(uint8_t)(b) << 16) | \
              ((uint32_t)(uint8_t)(c) << 8) | (uint32_t)(uint8_t)(d)))

/* ---- Selectors (first argument of PluginMain) ---- */
enum {
  vlSelectorAbout = 0,      /* record: VlAboutRecord */
  vlSelectorParameters = 1, /* record: VlFilterRecord (also for 2..5) */
  vlSelectorPrepare = 2,
  vlSelectorStart = 3,
  vlSelectorContinue = 4,
  vlSelectorFinish = 5
};

/* ---- Image modes (VlFilterRecord.imageMode) ---- */
enum {
  vlModeBitmap = 0, /* treated like RGB by the plug-in's depth test */
  vlModeRGB = 3,    /* 8-bit R, G, B */
  vlModeRGB48 = 11  /* 16-bit R, G, B, samples 0..32768 */
};

/* ---- Result codes (written through PluginMain's result pointer) ---- */
enum {
  vlNoErr = 0,
  vlErrUnknownKey = -19,        /* scripting: a key the plug-in does not know;
                                   stays inside the descriptor reader */
  vlErrHandle = -108,           /* a handle could not be created or locked */
  vlErrUserCanceled = -128,     /* cancelled or already reported: the host shows nothing */
  vlErrDescriptorWrite = -1715, /* the descriptor cannot be opened for writing */
  vlErrMissingHandle = -30100,  /* a parameters or data handle is missing */
  vlErrBadMode = -30101         /* image mode not supported */
};

/* ---- Scripting keys and value types ---- */
#define VL_KEY_DBT VL_FOURCC('D', 'B', 'T', '_') /* blur type, integer */
#define VL_KEY_DRD VL_FOURCC('D', 'R', 'D', '_') /* blur radius */
#define VL_KEY_DDR VL_FOURCC('D', 'D', 'R', '_') /* motion angle */
#define VL_KEY_DLM VL_FOURCC('D', 'L', 'M', '_') /* suppress artifacts */
#define VL_KEY_PSP VL_FOURCC('P', 'S', 'P', '_') /* sharpness */
#define VL_KEY_PRD VL_FOURCC('P', 'R', 'D', '_') /* sharpness radius */
#define VL_KEY_PDT VL_FOURCC('P', 'D', 'T', '_') /* micro contrast */
#define VL_TYPE_INTEGER VL_FOURCC('l', 'o', 'n', 'g')
#define VL_TYPE_FLOAT VL_FOURCC('d', 'o', 'u', 'b')

/* playInfo and recordInfo values */
enum {
  vlPlayDontDisplay = 0, /* replay silently with the descriptor's values */
  vlPlayDisplay = 1,     /* show the dialog */
  vlRecordDialogOptional = 0
};

/* 16.16 fixed point */
typedef int32_t VlFixed;
#define VL_FIXED_ONE ((VlFixed)0x00010000)

/* ---- Rectangles: width = right - left, height = bottom - top ---- */
typedef struct VlRect16 {
  int16_t top, left, bottom, right;
} VlRect16;

typedef struct VlRect32 {
  int32_t top, left, bottom, right;
} VlRect32;

/* ---- Handles: host-owned movable memory ---- */
typedef struct VlHandleRec* VlHandle; /* opaque to the plug-in */

typedef struct VlHandleProcs {
  /* A new handle of `size` bytes (zero-filled), or null. */
  VlHandle (*newProc)(int32_t size);
  /* Releases a handle (null is ignored). */
  void (*disposeProc)(VlHandle h);
  /* Locks a handle and gives its bytes, or null when it cannot. */
  void* (*lockProc)(VlHandle h, uint8_t moveHigh);
  /* Unlocks a handle locked by lockProc. */
  void (*unlockProc)(VlHandle h);
  /* Size of a handle in bytes (0 for null). */
  int32_t (*getSizeProc)(VlHandle h);
} VlHandleProcs;

/* ---- Scripting descriptors ---- */
typedef struct VlReadDescriptorRec* VlReadToken;
typedef struct VlWriteDescriptorRec* VlWriteToken;

typedef struct VlReadDescriptorProcs {
  /* Starts reading `descriptor`; `keys` is a 0-terminated list of keys the
     plug-in expects. Null when the descriptor cannot be read. */
  VlReadToken (*openReadDescriptorProc)(VlHandle descriptor, const uint32_t* keys);
  /* Ends reading; the result is the reader's error (0 when all went well). */
  int16_t (*closeReadDescriptorProc)(VlReadToken token);
  /* Next key: non-zero with key, type and flags filled; 0 at the end. */
  uint8_t (*getKeyProc)(VlReadToken token, uint32_t* key, uint32_t* type, int32_t* flags);
  /* Value of the current key; 0 or an error code (the value is then unset). */
  int16_t (*getIntegerProc)(VlReadToken token, int32_t* value);
  int16_t (*getFloatProc)(VlReadToken token, double* value);
} VlReadDescriptorProcs;

typedef struct VlWriteDescriptorProcs {
  /* A new, empty descriptor to write into, or null. */
  VlWriteToken (*openWriteDescriptorProc)(void);
  /* Ends writing and gives the new descriptor handle in *descriptor. */
  int16_t (*closeWriteDescriptorProc)(VlWriteToken token, VlHandle* descriptor);
  int16_t (*putIntegerProc)(VlWriteToken token, uint32_t key, int32_t value);
  int16_t (*putFloatProc)(VlWriteToken token, uint32_t key, const double* value);
} VlWriteDescriptorProcs;

typedef struct VlDescriptorParameters {
  int16_t playInfo;    /* vlPlayDisplay asks for the dialog */
  int16_t recordInfo;  /* written by the plug-in: vlRecordDialogOptional */
  VlHandle descriptor; /* in: the descriptor to replay (or null); out: the written one.
                          Disposed through VlHandleProcs.disposeProc. */
  const VlReadDescriptorProcs* readDescriptorProcs;
  const VlWriteDescriptorProcs* writeDescriptorProcs;
} VlDescriptorParameters;

/* ---- 32-bit document coordinates ---- */
typedef struct VlBigDocumentData {
  int32_t PluginUsing32BitCoordinates; /* set to 1 by the plug-in */
  VlRect32 filterRect32;               /* read instead of filterRect once set */
  VlRect32 inRect32;                   /* written together with the 16-bit rectangles */
  VlRect32 outRect32;
  VlRect32 maskRect32;
} VlBigDocumentData;

/* ---- The basic suite and the suites reached through it ---- */
typedef struct VlSPBasicSuite {
  /* Gives the host's suite `name` at `version` in *suite: 0 on success;
     non-zero (and *suite null) when the host has no such suite. */
  int32_t (*acquireSuite)(const char* name, int32_t version, const void** suite);
  /* Gives back a suite acquired before; 0 on success. */
  int32_t (*releaseSuite)(const char* name, int32_t version);
} VlSPBasicSuite;

/* The file-list suite; the plug-in uses only its browse function. */
#define VL_GET_FILE_LIST_SUITE "Photoshop GetFileList Suite for Plug-ins"
#define VL_GET_FILE_LIST_SUITE_VERSION 1

typedef struct VlGetFileListSuite {
  /* Opens the web address `url` (UTF-8, NUL-terminated) for the user;
     0 when the host took it. */
  int16_t (*browseUrl)(const char* url);
} VlGetFileListSuite;

/* ---- The host "window": boxes and the modal wait dialog ---- */
typedef struct VlDialogRec* VlDialog; /* opaque: one running modal dialog */

/* Messages delivered to a dialog procedure. */
enum {
  vlDialogInit = 1,    /* the dialog starts; wParam, lParam 0 */
  vlDialogTimer = 2,   /* a timer fired; wParam = timer id */
  vlDialogCommand = 3, /* a command; wParam = id: 1 OK (Enter), 2 Cancel (Esc, Ctrl-C),
                          or the id of the dialog's button that was pressed */
  vlDialogClick = 4    /* a left click on the dialog's background */
};

/* Items of the About dialog (VlPluginResources.aboutDialogName). */
enum {
  vlAboutTextItem = 3, /* static text: the About text */
  vlAboutWebItem = 4   /* button: its caption is the maker's web address;
                          pressing it sends command 4 */
};

/* Items of the wait dialog (VlPluginResources.waitDialogName). */
enum {
  vlWaitOtherRunItem = 5 /* static text (waitOtherRunText), set on initialisation
                            only while the dialog waits for another run of the
                            filter to end: no editor of this run is running */
};

typedef intptr_t (*VlDialogProc)(VlDialog dialog, uint32_t message, uintptr_t wParam, intptr_t lParam);

typedef struct VlPlatformProcs {
  void* hostWindow; /* passed back to the procedures below */
  /* A warning box with caption and text (both UTF-8, shown as given). */
  void (*messageBox)(void* hostWindow, const char* caption, const char* text);
  /* The plug-in's About text, modal over the host window; used only by a
     host that offers no runModalDialog or setItemText (the About dialog is
     run through those). */
  void (*aboutBox)(void* hostWindow, const char* text);
  /* Runs the named dialog modally with `proc` until it calls endDialog;
     gives endDialog's result. */
  intptr_t (*runModalDialog)(void* hostWindow, const char* dialogName, VlDialogProc proc);
  /* Starts (or restarts) timer `id` of the dialog every `milliseconds`. */
  void (*setTimer)(VlDialog dialog, uint32_t id, uint32_t milliseconds);
  void (*killTimer)(VlDialog dialog, uint32_t id);
  /* Ends the dialog once the procedure returns. */
  void (*endDialog)(VlDialog dialog, intptr_t result);
  /* Sets the text of item `item` of the dialog (a static text or a
     button's caption; UTF-8, shown as given). */
  void (*setItemText)(VlDialog dialog, int32_t item, const char* text);
} VlPlatformProcs;

/* ---- Selector 0 record ---- */
typedef struct VlAboutRecord {
  const VlPlatformProcs* platformData; /* the host window */
  VlSPBasicSuite* sSPBasic;
} VlAboutRecord;

/* ---- Selectors 1..5 record ---- */
typedef struct VlFilterRecord {
  VlHandle parameters; /* the plug-in's stored parameters; kept by the host between calls */
  VlRect16 filterRect; /* the area to filter (read from filterRect32 with 32-bit coordinates) */
  int32_t maxSpace;    /* bytes the plug-in may use; lowered by Prepare */
  int32_t bufferSpace; /* bytes the plug-in asks for in Prepare */
  int16_t imageMode;   /* vlModeRGB or vlModeRGB48 */
  const VlPlatformProcs* platformData; /* host window: owner of boxes and dialogs */
  uint8_t supportsPadding;             /* non-zero: inputPadding/outputPadding are honoured */
  uint8_t samplingSupport;             /* non-zero: inputRate is honoured */
  int16_t inputPadding;                /* -3: a request outside the image is an error */
  int16_t outputPadding;
  VlFixed inputRate;                                    /* 1.0: no sampling */
  VlRect16 inRect;                                      /* requested input area (empty: none) */
  VlRect16 outRect;                                     /* requested output area */
  VlRect16 maskRect;                                    /* requested mask area (always empty here) */
  int16_t inLoPlane, inHiPlane, outLoPlane, outHiPlane; /* 0..2: R, G, B */
  const void* inData; /* after advanceState: the input rectangle's first pixel */
  int32_t inRowBytes;
  void* outData; /* after advanceState: the output rectangle's first pixel */
  int32_t outRowBytes;
  /* Supplies the requested input and takes the requested output; 0 on
     success, non-zero when the host cannot. */
  int16_t (*advanceState)(void);
  const VlHandleProcs* handleProcs;
  VlDescriptorParameters* descriptorParameters; /* null: no scripting */
  VlHandle iCCprofileData;                      /* the document's ICC profile (lock to read), or null */
  int32_t iCCprofileSize;
  uint8_t canUseICCProfiles;
  VlSPBasicSuite* sSPBasic;
  VlBigDocumentData* bigDocumentData; /* null: 16-bit coordinates only */
  /* Non-zero when the user has asked to cancel the filter (Ctrl-C) and no
     dialog has taken that as its Cancel yet; null: the host cannot tell. */
  uint8_t (*abortProc)(void);
} VlFilterRecord;

/* ---- Plug-in description (the property list and terminology) ---- */
typedef struct VlTermParam {
  const char* name; /* "Blur Type" */
  uint32_t key;     /* 'DBT_' */
  uint32_t type;    /* 'long' or 'doub' */
  const char* description;
  uint16_t flags;
} VlTermParam;

typedef struct VlPluginResources {
  /* property list */
  uint32_t kind;             /* '8BFM': a filter */
  const char* name;          /* menu item */
  const char* category;      /* submenu */
  int32_t version;           /* major << 16 | minor */
  uint32_t codeArchitecture; /* '8664' (64-bit) or 'wx86' (32-bit) */
  const char* entryName;     /* "PluginMain" */
  uint16_t supportedModes;   /* bit (1 << mode) per supported image mode */
  uint32_t termClassId, termEventId;
  int16_t termResourceId;
  const char* uniqueString;
  const char* enableExpression;
  int32_t maxWidth, maxHeight; /* 0: no limit stated */
  uint8_t filterLayerSupport;
  /* terminology */
  const char* suiteName;
  const char* suiteDescription;
  uint32_t suiteId;
  const char* eventName;
  const char* eventDescription;
  uint32_t directParamType;  /* '#ImR' */
  uint16_t directParamFlags; /* 0xB000 */
  int32_t paramCount;
  const VlTermParam* params; /* in terminology order */
  /* dialogs and strings */
  const char* waitDialogName; /* "DISSOLVEDIALOG" */
  const char* waitDialogCaption;
  const char* waitDialogText;
  const char* waitDialogHint;
  const char* waitOtherRunText;  /* the wait dialog's text while another run holds the hand-off */
  const char* aboutText;         /* string 16000, lines separated by '\n' */
  int32_t logoWidth, logoHeight; /* 48 x 48 */
  const uint8_t* logoBgr;        /* logoWidth * logoHeight * 3 bytes, B, G, R, rows top down */
  const char* aboutDialogName;   /* "16000": the About dialog */
  const char* aboutWebCaption;   /* the About box's button: the maker's web address */
} VlPluginResources;

/* ---- Exports of the plug-in ---- */

/* The entry. `record` is a VlAboutRecord* for vlSelectorAbout, else a
   VlFilterRecord*. `data` is the plug-in's data word, kept by the host
   between calls (it holds a handle, hence pointer-sized). The result goes to
   *result; the host sets it to 0 before the call. Never throws. */
typedef void (*VlPluginMainProc)(int16_t selector, void* record, intptr_t* data, int16_t* result);
VLPI_EXPORT void PluginMain(int16_t selector, void* record, intptr_t* data, int16_t* result);

/* The wait dialog's procedure (run through VlPlatformProcs.runModalDialog). */
VLPI_EXPORT intptr_t DissolveProc(VlDialog dialog, uint32_t message, uintptr_t wParam, intptr_t lParam);

/* The plug-in's description; static data, never freed. */
typedef const VlPluginResources* (*VlPluginResourcesProc)(void);
VLPI_EXPORT const VlPluginResources* vlPluginResources(void);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* VLHOST_API_H */
