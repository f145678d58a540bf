/*
 * vliaculon10.h - public C interface of the deblurring engine libvliaculon10.
 *
 * Plain C, includable from C and C++, no third-party header. All exports are
 * synchronous: they run on the caller's thread and write only into buffers the
 * caller owns. Callers make their calls from one thread.
 *
 * Threads: the processing exports run OpenMP (libgomp) teams that meet at
 * barriers many times per call. By default libgomp lets a waiting thread
 * spin for a long time before it sleeps, so on a machine where other
 * programs keep the cores busy the spinning threads hold the cores that
 * their team mates wait for: a 512 x 512 deblur measured 16 s to 2 minutes
 * there, against 1 s or less with short waiting. A program that calls the
 * engine should run with GOMP_SPINCOUNT=3000 (what the editor sets for
 * itself; the speed on an idle machine stays) or OMP_WAIT_POLICY=passive
 * in its environment, unless it chose a waiting policy of its own. libgomp
 * reads them once, when it is loaded: set them before the program starts
 * (or start the program again with them), not with setenv() afterwards.
 * OMP_NUM_THREADS limits the team size.
 */
#ifndef VLIACULON10_H
#define VLIACULON10_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define VL_API __attribute__((visibility("default")))
#else
#define VL_API
#endif

/* ---- Host pixel layouts (psType) --------------------------------------- */

/* Layouts 1 and 3 hold R, G, B from the lowest address. Each pixel of layouts
 * 5 and 6 starts with one sample that belongs to no channel, then R, G, B.
 * 16-bit samples are unsigned, machine byte order, host range 0..32768. */
enum {
  VL_PS_RGB8 = 1,   /* 3 bytes per pixel */
  VL_PS_RGB16 = 3,  /* 6 bytes per pixel */
  VL_PS_XRGB8 = 5,  /* 4 bytes per pixel */
  VL_PS_XRGB16 = 6, /* 8 bytes per pixel */
  VL_PS_GRAY8 = 7,  /* 1 byte per pixel */
  VL_PS_GRAY16 = 8  /* 2 bytes per pixel */
};

/* One host-layout buffer, owned by the caller. Callers may append fields; the
 * engine reads only these five. */
typedef struct PSImage {
  int32_t psType;   /* layout code */
  void* data;       /* first byte of row 0 */
  int32_t rowBytes; /* bytes between the starts of two rows */
  int32_t width;    /* pixels per row */
  int32_t height;   /* rows */
} PSImage;

/* Two ICC profiles held in memory by the caller for the duration of a call.
 * No transform is made when both pointers are null or both sizes are below 1;
 * otherwise a side whose pointer is null or whose size is below 1 is sRGB. */
typedef struct IccProfiles {
  void* srcProfile;       /* document profile bytes, or null */
  int32_t srcProfileSize; /* its size in bytes */
  void* dstProfile;       /* monitor profile bytes, or null */
  int32_t dstProfileSize; /* its size in bytes */
} IccProfiles;

/* ---- Call records of the processing exports ---------------------------- */

typedef int (*ProgressCallback)(int cur, int max, void* user);

/* Progress and stop record, owned by the caller for the whole call. Every
 * step stores min(new value, max) into cur (it may go down), then calls cb on
 * the caller's thread when both cb and user are non-null. A callback result
 * of 0 asks acDeblurSharpen to stop. A null record means no progress. */
typedef struct ProgressCtrl {
  int32_t span;        /* progress units one processing call may spend */
  int32_t max;         /* upper bound of cur */
  ProgressCallback cb; /* null: no callback */
  void* user;          /* handed back to cb; null disables cb as well */
  int32_t cur;         /* current value, read and written by the engine */
} ProgressCtrl;

/* A row-major float kernel in a buffer the caller owns. The record carries no
 * capacity: the caller sizes data for the largest kernel its arguments can
 * produce (at most VL_KERNEL_MAX_SAMPLES). */
typedef struct BlurKernel {
  int32_t width;
  int32_t height;
  int32_t centreX;
  int32_t centreY;
  float* data; /* width floats per row, no gap between rows */
} BlurKernel;

#define VL_KERNEL_MAX_SAMPLES 65536

/* Source and destination of acDeblurSharpen, owned by the caller. The two
 * buffers must not overlap. Callers may append fields. */
typedef struct DeblurImage {
  int32_t psType; /* 1 (RGB 8-bit) or 3 (RGB 16-bit) */
  const void* src;
  int32_t srcRowBytes;
  void* dst;
  int32_t dstRowBytes;
  int32_t width;
  int32_t height;
} DeblurImage;

/* ---- Result codes ------------------------------------------------------- */

/* Processing exports (acCreateKernel, acDeblurSharpen, acBlurEstimate). */
enum {
  VL_OK = 1,             /* done; also a call refused because another runs */
  VL_STOPPED = 0,        /* acDeblurSharpen stopped by the progress callback */
  VL_EINVAL = -3,        /* invalid argument, nothing written */
  VL_EMESSAGE = -5,      /* failure; getErrMsg() holds the text */
  VL_EINTERNAL = -1000   /* internal failure; an internal code n gives n - 1000 */
};
/* Internal codes seen as n - 1000: -899 negative horizontal overlap, -898
 * allocation failure or empty block, -897 overwritten guard row, -880 the
 * smoother's buffers could not be allocated. */

/* Display conversions (PSImage2QImage, PSImageICC2QImage). */
enum {
  VL_DISPLAY_OK = 1,           /* converted */
  VL_DISPLAY_NOTRANSFORM = 0,  /* the colour transform could not be made */
  VL_DISPLAY_EINVAL = -3,      /* source is not a three-channel layout */
  VL_DISPLAY_EFAIL = -1001,    /* the conversion failed */
  VL_DISPLAY_ECOLOUR = -500    /* the colour step failed */
};

/* ---- Exports ------------------------------------------------------------ */

/* Kernel creation, message buffer and placeholders. */

/* Writes a normalised blur kernel (samples sum to 1) into k: type 0 a
 * Gaussian of standard deviation a, size 2 * trunc(3a + 0.5) + 1 square;
 * type 1 a disk of radius a, each sample the share of its pixel inside the
 * disc (b unused); type 2 a straight motion line of length a at b degrees
 * counter-clockwise from the horizontal (used modulo 180). A Gaussian or disk
 * with a <= 0 (or so small that it underflows) is the 1 x 1 kernel {1}. Sets width, height, centreX = width / 2,
 * centreY = height / 2 and writes width * height floats row by row into
 * k->data, which the caller owns and sizes for up to VL_KERNEL_MAX_SAMPLES
 * floats; k->data itself is never changed. Empties the message buffer.
 * Returns 1 when written, also (with nothing done) when another processing
 * call is running; -3 for a null k or k->data, a type other than 0, 1, 2, a
 * non-finite a or b, or a kernel of more than VL_KERNEL_MAX_SAMPLES samples,
 * the record left untouched; -5 with a text in getErrMsg() or n - 1000 for an
 * internal failure (-1000 when its cause is unknown). */
VL_API int acCreateKernel(int type, float a, float b, BlurKernel* k);

/* The message buffer (4096 bytes, owned by the library): the text of the last
 * processing call that returned -5, or an empty text. Valid until the next
 * processing call, which empties it first. Never null. */
VL_API const char* getErrMsg(void);

/* Trace set-up placeholders: they change nothing and return 0 (vlSetupLib
 * returns 0 at once for a negative value). Further arguments are ignored. */
VL_API int vlSetupLib(int value, ...);
VL_API int setDebugTrace(int value, ...);


/* Gray converters between 8-bit and the host's 15-bit scale. */

/* 8-bit gray to host 15-bit gray: each value v becomes (v + 1) * 128, so 0
 * gives 128 and 255 gives 32768. src holds height rows of width bytes,
 * srcStep bytes apart; dst height rows of width 16-bit samples, dstStep bytes
 * apart. Both buffers belong to the caller; no busy flag, no message buffer.
 * Returns 1 when converted (also for an empty size, which writes nothing);
 * -3 for a negative size, a null buffer or a step smaller than a row,
 * nothing written. */
VL_API int psC1U8toU15(const unsigned char* src, int srcStep, int width, int height, unsigned short* dst,
                       int dstStep);

/* Host 15-bit gray to 8-bit gray: each value v becomes max(0, v - 128) / 128
 * rounded to nearest with ties to even, at most 255 (192 -> 0, 193 -> 1,
 * 32768 and above -> 255). Layout, ownership and results as psC1U8toU15, with
 * 16-bit src rows and 8-bit dst rows. Needs no working memory. */
VL_API int psC1U15toU8(const unsigned short* src, int srcStep, int width, int height, unsigned char* dst,
                       int dstStep);


/* Deblur, de-ring, sharpen and contrast-enhance. */
/* acDeblurSharpen: processes img->src into img->dst (same size and layout)
 * in overlapping square blocks: deconvolution of the luminance with k and a
 * hyper-Laplacian prior (weight hlLambda, exponent hlAlpha) and of the colour
 * differences with a quadratic prior, ringing limited by limitLevel, when
 * useKernel is non-zero; edge sharpening (base blur sigma sharpRadius, gain
 * parts sharpAmount and sharpAmount2, threshold sharpThreshold) when either
 * gain part is above 1.01; a micro-contrast boost when contrastAmount or
 * contrastAmount2 is above 0.01.
 * p: progress and stop record (may be null); img: the two buffers, which
 * must not overlap; k: kernel record, required also when useKernel is 0 (its
 * size sets the block margin). All records and buffers stay the caller's;
 * src and the kernel samples are only read.
 * Results: 1 done (also when refused because another call runs: then
 * nothing is done); 0 stopped by the callback (dst holds the rows written so
 * far; stopped at the first in-block check, dst is untouched); -3 invalid
 * argument, nothing written: null img, k, src or dst, psType other than 1
 * or 3, negative width or height, a row bytes value below width x pixel size
 * or, for 16-bit samples, an odd one, a NaN or infinite float argument
 * (whether its stage is on or not), overlapping src and dst, a negative
 * kernel size or one whose margin leaves no inner block, and with useKernel
 * set a kernel below 1 x 1, without samples or whose sum is zero or not
 * finite; -5 failure with a text in
 * getErrMsg(); -898 empty image or no memory; -897 a work image was
 * overwritten; -880 the smoother's buffers could not be allocated; other
 * n - 1000 codes and -1000 internal failures. */
VL_API int acDeblurSharpen(ProgressCtrl* p, const DeblurImage* img, const BlurKernel* k,
                           int useKernel, float hlLambda, float hlAlpha, float limitLevel,
                           float sharpRadius, float sharpAmount, float sharpAmount2,
                           float sharpThreshold, float contrastAmount, float contrastAmount2);


/* Blind blur estimation. */
/* acBlurEstimate: estimates the blur kernel of the host RGB image *img
 * (layouts 1, 3, 5, 6, read only) from its 8-bit luminance, coarse to fine,
 * and writes it into k. On entry k->width x k->height is the wanted size and
 * k->data a caller-owned buffer of at least that many floats; the estimate
 * has (height | 1) rows and (width | 1) columns, non-negative samples summing
 * to 1, oriented as acDeblurSharpen applies kernels (a convolution), and its
 * top-left k->height x k->width samples are written row by row (for an even
 * size they sum to less than 1). k->centreX and k->centreY are not written.
 * edge: sigma of a final smoothing of the predicted edges; below 0.2 none,
 * above 2 taken as 2. p: progress record (may be null); its callback's
 * results are ignored, the estimation cannot be stopped.
 * Results: 1 done (also when refused because another call runs: then k is
 * untouched); 1 with k->width, k->height, k->centreX, k->centreY set to 0
 * and nothing else read when the wanted width or height is below 1; -5 for
 * a null k, with the text "acBlurEstimate - kernel_p ==NULL", and for other
 * failures with a text in getErrMsg() (a layout that is not RGB, a kernel
 * too large to solve); -3 for a null img, img->data or k->data, an image
 * without pixels or a row bytes value below width x pixel size, nothing
 * written; -3 also for a region too small for the kernel: one whose
 * width or height is at most 2 x max(8, the kernel's larger side made odd)
 * (the estimation clears a frame of that width around its edge mask, and
 * no pixel would be left); -1000 and other n - 1000 codes for internal
 * failures (no memory). A kernel of a single non-zero sample means that no
 * blur was found: the region has too few edges for a kernel of this size
 * (see the README for the region sides on which most areas of a photograph
 * give one).
 * On any failure k's samples are left as they were. */
VL_API int acBlurEstimate(ProgressCtrl* p, const PSImage* img, BlurKernel* k, float edge);

/* Display conversions into four-byte B, G, R, 255 pixels. */

/* Converts the host-layout RGB image *src into display pixels: four bytes B,
 * G, R, 255 each (a 32-bit ARGB word on a little-endian machine), written to
 * dstBits, a caller-owned buffer of at least dstHeight rows of dstRowBytes
 * bytes, each row holding at least dstWidth pixels. src must point to a
 * valid record; src->data is only read. 8-bit samples are taken as they are,
 * a 16-bit sample v becomes min(255, v >> 7). Layouts 5 and 6 are read with
 * their own pixel size (the leading sample of each pixel is skipped).
 *
 * scale, compared in double precision: inside [0.99, 1.01], or NaN, there is
 * no resize: the top-left min(dstWidth, width) x min(dstHeight, height)
 * pixels are converted and every other destination pixel is left as it was.
 * Otherwise the source, reduced to 8 bits, is resized by that one factor on
 * both axes with linear interpolation and every destination pixel is
 * written; a destination larger than the scaled source repeats its last
 * column and row. The call keeps no state and uses no busy flag.
 *
 * Results: VL_DISPLAY_OK (1) converted; VL_DISPLAY_EINVAL (-3) the layout
 * does not have three channels, nothing written; VL_DISPLAY_EFAIL (-1001)
 * the conversion failed (null src or buffer, no memory for a working plane,
 * a damaged guard row, a scale of 0 or below, a dstRowBytes below 4 x
 * dstWidth or a source row bytes below width x the layout's pixel size, any
 * other error), the
 * destination may be partly written. */
VL_API int PSImage2QImage(const PSImage* src, unsigned char* dstBits, int dstRowBytes, int dstWidth, int dstHeight,
                          float scale);

/* PSImage2QImage, then, when icc is not null and at least one of its profile
 * pointers is set, the ICC transform of the dstWidth x dstHeight display
 * pixels in place from icc->srcProfile (the document's) to icc->dstProfile
 * (the monitor's); byte 3 is left alone. A side whose pointer is null or
 * whose size is below 1 is sRGB; when both sizes are below 1 nothing is
 * transformed. The profiles belong to the caller for the call's duration.
 *
 * Results: those of PSImage2QImage, and: VL_DISPLAY_OK (1) also when no
 * transform is needed; VL_DISPLAY_NOTRANSFORM (0) converted, but a profile
 * cannot be opened or the transform cannot be made, pixels left converted
 * and untransformed; VL_DISPLAY_ECOLOUR (-500) the colour step failed by an
 * unexpected error, pixels left converted and untransformed. */
VL_API int PSImageICC2QImage(const IccProfiles* icc, const PSImage* src, unsigned char* dstBits, int dstRowBytes,
                             int dstWidth, int dstHeight, float scale);



#ifdef __cplusplus
}
#endif

#endif /* VLIACULON10_H */
