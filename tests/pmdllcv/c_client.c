/* A plain C client: compiles against the public header alone and links the
 * shared library. Exit code 0 when the calls behave as the header says. */
#include "vliaculon10.h"

int main(void) {
  static float samples[VL_KERNEL_MAX_SAMPLES];
  BlurKernel k;
  const unsigned char gray8[2] = {0, 255};
  unsigned short gray15[2];
  unsigned char back[2];
  k.width = k.height = k.centreX = k.centreY = 0;
  k.data = samples;
  if (acCreateKernel(0, 1.0f, 0.0f, &k) != VL_OK) return 1;
  if (k.width != 7 || k.height != 7 || k.centreX != 3 || k.centreY != 3) return 2;
  if (acCreateKernel(3, 1.0f, 0.0f, &k) != VL_EINVAL) return 3;
  if (getErrMsg() == 0 || getErrMsg()[0] != 0) return 4;
  if (vlSetupLib(0) != 0 || setDebugTrace(0) != 0) return 5;
  if (psC1U8toU15(gray8, 2, 2, 1, gray15, 4) != 1 || gray15[0] != 128 || gray15[1] != 32768) return 6;
  if (psC1U15toU8(gray15, 4, 2, 1, back, 2) != 1 || back[0] != 0 || back[1] != 255) return 7;
  k.width = 0;
  k.height = 5;
  if (acBlurEstimate(0, 0, &k, 0.0f) != VL_OK || k.height != 0) return 8;
  if (acBlurEstimate(0, 0, 0, 0.0f) != VL_EMESSAGE) return 9;
  return 0;
}
