// vlhost's value ranges against the documented limits, written here as
// numbers: the blur type 0 to 3, the blur radius 0 to 6, the motion angle 0
// to 180, the sharpness radius 0.6 to 2, the other values 0 to 1. A limit
// constant changed in the code fails a row here, where tests that take the
// ranges from the code would move with it. Each row is one value alone, given
// with --set and in a descriptor file.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "rig.h"

namespace vltest {
namespace {

struct LimitCase {
  const char* name;
  const char* key;    // the short form
  const char* type;   // its descriptor type: "long" or "doub"
  const char* value;  // as typed
  bool accepted;
  const char* range;           // what a refusal says is accepted
  const char* with = nullptr;  // another --set the value needs
};

constexpr const char* kBlurType = "the blur type must be 0, 1, 2 or 3";
constexpr const char* kRadius = "the blur radius must be a number from 0 to 6";
constexpr const char* kAngle = "the motion angle must be a number from 0 to 180";
constexpr const char* kSuppress = "the suppress artifacts value must be a number from 0 to 1";
constexpr const char* kSharpness = "the sharpness must be a number from 0 to 1";
constexpr const char* kSharpRadius = "the sharpness radius must be a number from 0.6 to 2";
constexpr const char* kMicro = "the micro contrast must be a number from 0 to 1";

const LimitCase kLimitCases[] = {
    {"DBTbelow", "DBT", "long", "-1", false, kBlurType},
    {"DBTlow", "DBT", "long", "0", true, kBlurType},
    // Blur type 3 estimates its kernel from the blur radius, which must then be 0.6 or more.
    {"DBThigh", "DBT", "long", "3", true, kBlurType, "DRD=3"},
    {"DBTabove", "DBT", "long", "4", false, kBlurType},
    {"DRDbelow", "DRD", "doub", "-0.000001", false, kRadius},
    {"DRDlow", "DRD", "doub", "0", true, kRadius},
    {"DRDhigh", "DRD", "doub", "6", true, kRadius},
    {"DRDabove", "DRD", "doub", "6.000001", false, kRadius},
    {"DDRbelow", "DDR", "doub", "-0.01", false, kAngle},
    {"DDRlow", "DDR", "doub", "0", true, kAngle},
    {"DDRhigh", "DDR", "doub", "180", true, kAngle},
    {"DDRabove", "DDR", "doub", "180.01", false, kAngle},
    {"DLMbelow", "DLM", "doub", "-0.000001", false, kSuppress},
    {"DLMlow", "DLM", "doub", "0", true, kSuppress},
    {"DLMhigh", "DLM", "doub", "1", true, kSuppress},
    {"DLMabove", "DLM", "doub", "1.000001", false, kSuppress},
    {"PSPbelow", "PSP", "doub", "-0.000001", false, kSharpness},
    {"PSPlow", "PSP", "doub", "0", true, kSharpness},
    {"PSPhigh", "PSP", "doub", "1", true, kSharpness},
    {"PSPabove", "PSP", "doub", "1.000001", false, kSharpness},
    {"PRDbelow", "PRD", "doub", "0.59", false, kSharpRadius},
    {"PRDjustBelow", "PRD", "doub", "0.599999", false, kSharpRadius},
    {"PRDlow", "PRD", "doub", "0.6", true, kSharpRadius},
    {"PRDhigh", "PRD", "doub", "2", true, kSharpRadius},
    {"PRDjustAbove", "PRD", "doub", "2.000001", false, kSharpRadius},
    {"PRDabove", "PRD", "doub", "2.01", false, kSharpRadius},
    {"PDTbelow", "PDT", "doub", "-0.000001", false, kMicro},
    {"PDTlow", "PDT", "doub", "0", true, kMicro},
    {"PDThigh", "PDT", "doub", "1", true, kMicro},
    {"PDTabove", "PDT", "doub", "1.000001", false, kMicro},
};

void PrintTo(const LimitCase& c, std::ostream* os) { *os << c.name; }

// The editor's values in the order the stand-in writes them.
const char* const kKeyOrder[] = {"DBT", "DRD", "DDR", "DLM", "PSP", "PRD", "PDT"};

enum class Given { Set, Descriptor };

using LimitParam = std::tuple<LimitCase, Given>;

class DocumentedLimits : public ::testing::TestWithParam<LimitParam> {};

TEST_P(DocumentedLimits, RefusedOutsideAcceptedAtTheEnds) {
  const LimitCase& c = std::get<0>(GetParam());
  const bool inFile = std::get<1>(GetParam()) == Given::Descriptor;
  Sandbox box;
  box.set("VL_STANDIN_DUMP", box.path("dump.txt"));
  const std::string in = box.path(std::string("in") + imageExt()),
                    out = box.path(std::string("out") + imageExt());
  // Large enough for blur type 3 at DRD 3, which needs a region of at
  // least 46 x 46 pixels to estimate its kernel from.
  saveImage(in, makeImage(48, 48, false));
  std::vector<std::string> args = {"--no-dialog"};
  if (c.with) args.insert(args.end(), {"--set", c.with});
  const std::string item = std::string(c.key) + "_ " + c.type + " " + c.value;
  std::string said;  // what a refusal names
  if (inFile) {
    std::ofstream(box.path("values.txt")) << item << "\n";
    args.insert(args.end(), {"--descriptor", box.path("values.txt")});
    said = box.path("values.txt") + " line 1: " + item;
  } else {
    said = std::string(c.key) + "=" + c.value;
    args.insert(args.end(), {"--set", said});
  }
  args.insert(args.end(), {in, out});
  const ProcessResult r = runVlhost(box, args);
  ASSERT_FALSE(r.timedOut);
  if (c.accepted) {
    EXPECT_EQ(r.exitCode, 0) << r.err;
    std::istringstream initial(readDump(box.path("dump.txt"))["initial"]);
    for (const char* key : kKeyOrder) {
      double v = -1;
      initial >> v;
      if (std::string(key) == c.key) {
        EXPECT_EQ(v, std::stod(c.value)) << "the value the editor received";
      }
    }
  } else {
    EXPECT_EQ(r.exitCode, 2) << r.err;
    EXPECT_EQ(r.err, "vlhost: " + said + ": " + c.range + "\n");
    EXPECT_FALSE(editorRan(box));
  }
}

INSTANTIATE_TEST_SUITE_P(Vlhost, DocumentedLimits,
                         ::testing::Combine(::testing::ValuesIn(kLimitCases),
                                            ::testing::Values(Given::Set, Given::Descriptor)),
                         [](const ::testing::TestParamInfo<LimitParam>& info) {
                           return std::string(std::get<0>(info.param).name) +
                                  (std::get<1>(info.param) == Given::Set ? "Set" : "Descriptor");
                         });

}  // namespace
}  // namespace vltest
