// The plug-in driven in-process through the host library: selector rules,
// handle failures, spaces, scripting reads, record fields and the layout of
// what reaches the (stand-in) editor.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "hostcore.h"
#include "rig.h"
#include "vlparams.h"

namespace vltest {
namespace {

// Runs each test against a freshly loaded plug-in, with the editor's dump file and cancel mode set
// in the environment before loading.
class InProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    // The editor writes what it received as key/value lines to this file in the sandbox; dump()
    // reads them back.
    box.set("VL_STANDIN_DUMP", box.path("dump.txt"));
    box.set("VL_STANDIN_MODE", "cancel");
    // Applied to this process before load(), so the plug-in sees the variables during the test.
    box.applyToSelf();
    // Lock failure and the failing descriptor key are set through free functions rather than the
    // Host, so each test resets them before and after.
    vlhost::setLockFails(false);
    vlhost::setFailingKey(0);
    host = std::make_unique<vlhost::Host>();
    // ASSERT in SetUp stops the test when the plug-in cannot be loaded, and error() gives the
    // reason.
    ASSERT_TRUE(host->load(pluginPath())) << host->error();
  }
  void TearDown() override {
    // The host is destroyed before child processes end, and only then is the sandbox checked for
    // leftover shared-memory segment files.
    host.reset();
    endChildProcesses();
    vlhost::setLockFails(false);
    vlhost::setFailingKey(0);
    EXPECT_TRUE(box.segmentFiles().empty());
  }
  // Builds the host image; rowPad adds bytes past each row's pixels, so rowBytes = 9*3+7 = 34 for
  // setImage(9, 6, false, 7) if pixels take three bytes.
  void setImage(int w, int h, bool sixteen, int rowPad = 0) {
    vlhost::HostImage& img = host->image();
    img.width = w;
    img.height = h;
    img.sixteenBit = sixteen;
    img.rowBytes = w * img.bytesPerPixel() + rowPad;
    img.pixels.resize(size_t(img.rowBytes) * h);
    // A non-uniform byte pattern (3, 10, 17, …, wrapping at 256), so a shifted or misplaced row
    // would show.
    for (size_t i = 0; i < img.pixels.size(); ++i) img.pixels[i] = uint8_t(i * 7 + 3);
  }
  // Copies the stored bytes into a local piParam, so later writes through the handle do not change
  // the returned value.
  piParam stored() const {
    piParam p;
    std::memcpy(&p, host->storedParameters(), sizeof p);
    return p;
  }
  std::map<std::string, std::string> dump() const { return readDump(box.path("dump.txt")); }

  Sandbox box;
  std::unique_ptr<vlhost::Host> host;
};

// %.17g prints each double with enough digits to round-trip, which is why 0.2 appears as
// 0.20000000000000001.
std::string paramsText(const piParam& p) {
  char buf[256];
  std::snprintf(buf, sizeof buf, "%d %.17g %.17g %.17g %.17g %.17g %.17g", p.DBT, p.DRD, p.DDR, p.DLM, p.PSP,
                p.PRD, p.PDT);
  return buf;
}

// Defaults as printed by paramsText: only DLM (0.2) and PRD (0.8) are nonzero.
const char* kDefaults = "0 0 0 0.20000000000000001 0 0.80000000000000004 0";

TEST_F(InProcess, ParametersResetsToDefaultsAndKeepsPadding) {
  setImage(4, 4, false);
  // The first call allocates the parameters handle; its bytes are then overwritten before the
  // second call.
  ASSERT_EQ(host->call(vlSelectorParameters), 0);
  uint8_t* raw = vlhost::handleInfo(host->record().parameters)->bytes.data();
  // 56 bytes covers an int, four padding bytes and six doubles, with DRD at offset 8.
  std::memset(raw, 0x5A, 56);
  ASSERT_EQ(host->call(vlSelectorParameters), 0);
  // The second Parameters call restores the defaults even though the handle already exists.
  EXPECT_EQ(paramsText(stored()), kDefaults);
  // Bytes 4 to 7 are the padding between DBT and DRD; they still hold 0x5A, so only the fields are
  // written.
  EXPECT_EQ(raw[4], 0x5A);
  EXPECT_EQ(raw[7], 0x5A);
  // Prepare with both handles keeps what is stored.
  stored();
  double drd = 3.5;
  std::memcpy(raw + 8, &drd, 8);
  ASSERT_EQ(host->call(vlSelectorPrepare), 0);
  EXPECT_EQ(stored().DRD, 3.5);
  EXPECT_FALSE(vlhost::handleInfo(host->record().parameters)->locked);  // unlocked on the way out
}

struct SpaceCase {
  int32_t width, height, hostMax, maxSpace, bufferSpace;
};

// Each case sets a filter rectangle and the host's limit, then checks the two sizes Prepare
// reports.
TEST_F(InProcess, PrepareSizesTheBuffers) {
  // In the 100x100 case, maxSpace is 2 x 10000 pixels, capped by the host's limit (100 in the
  // third case), and bufferSpace is 5 x 10000; for 30000x30000, 2 x 9e8 = 1.8e9 fits while 4.5e9
  // saturates.
  const SpaceCase cases[] = {
      {0, 0, 1000, 0, 0},
      {100, 100, 1000000000, 20000, 50000},
      {100, 100, 100, 100, 50000},
      {30000, 30000, INT32_MAX, 1800000000, INT32_MAX},  // 5 x pixels saturates
      {1000000, 1000000, INT32_MAX, INT32_MAX, INT32_MAX},
  };
  for (const SpaceCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    host->options().useFilterRect = true;
    // VlRect32 is laid out as top, left, bottom, right, so width and height go in the last two
    // places.
    host->options().filterRect = VlRect32{0, 0, c.height, c.width};
    host->options().maxSpace = c.hostMax;
    ASSERT_EQ(host->call(vlSelectorPrepare), 0);
    EXPECT_EQ(host->view().maxSpace, c.maxSpace);
    EXPECT_EQ(host->view().bufferSpace, c.bufferSpace);
  }
}

TEST_F(InProcess, HandleFailures) {
  setImage(4, 4, false);
  // The host cannot lock: -108, and nothing written through the handles.
  vlhost::setLockFails(true);
  EXPECT_EQ(host->call(vlSelectorPrepare), vlErrHandle);
  // The parameters handle is allocated even though it could not be locked; all seven fields read
  // as zero.
  ASSERT_NE(host->storedParameters(), nullptr);
  EXPECT_EQ(paramsText(stored()), "0 0 0 0 0 0 0");
  vlhost::setLockFails(false);
}

TEST_F(InProcess, FinishWithoutHandlesWritesNoDescriptor) {
  // With no Parameters call first, Finish has no handles and fails before any descriptor is
  // written.
  EXPECT_EQ(host->call(vlSelectorFinish), vlErrMissingHandle);
  EXPECT_FALSE(host->hasWrittenDescriptor());
}

TEST_F(InProcess, FinishWritesSevenValuesIntegerFirst) {
  setImage(4, 4, false);
  ASSERT_EQ(host->call(vlSelectorParameters), 0);
  ASSERT_EQ(host->call(vlSelectorFinish), 0);
  const vlhost::Descriptor d = host->writtenDescriptor();
  // Descriptor order is fixed: DBT first as the only integer, then the six floats.
  const uint32_t order[] = {VL_KEY_DBT, VL_KEY_DRD, VL_KEY_DDR, VL_KEY_DLM,
                            VL_KEY_PSP, VL_KEY_PRD, VL_KEY_PDT};
  ASSERT_EQ(d.size(), 7u);
  for (size_t i = 0; i < 7; ++i) {
    EXPECT_EQ(d[i].key, order[i]);
    EXPECT_EQ(d[i].type, uint32_t(i == 0 ? VL_TYPE_INTEGER : VL_TYPE_FLOAT));
  }
  EXPECT_EQ(host->view().recordInfo, 0);
}

TEST_F(InProcess, UnknownSelectorAndAboutTouchNothing) {
  // Counts the host's live handles, so the test can show that neither About nor an unknown
  // selector allocates any.
  const int before = vlhost::liveHandles();
  EXPECT_EQ(host->about(), 0);
  EXPECT_EQ(vlhost::liveHandles(), before);
  // Selector 6 is not one the plug-in handles; it returns 0 and leaves no parameters stored.
  EXPECT_EQ(host->call(6), 0);
  EXPECT_EQ(vlhost::liveHandles(), before);
  EXPECT_EQ(host->storedParameters(), nullptr);
}

// The About dialog: text and button caption set on initialisation; the
// button's commands 4 and 5 browse to the maker's site over https through
// the basic suite, and only a close command ends the dialog.
TEST_F(InProcess, AboutBoxBrowsesThroughTheBasicSuite) {
  // Commands 4 and 5 each browse once, and 1 closes the dialog, so two addresses are expected.
  host->setDialogCommands({4, 5, 1});
  EXPECT_EQ(host->about(), 0);
  const std::vector<std::pair<int32_t, std::string>> items = host->dialogItems();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].first, vlAboutTextItem);
  EXPECT_EQ(items[0].second, host->resources()->aboutText);
  EXPECT_EQ(items[1].first, vlAboutWebItem);
  EXPECT_EQ(items[1].second, "www.vemorlabs.example");
  EXPECT_EQ(host->browsed(),
            (std::vector<std::string>{"https://www.vemorlabs.example", "https://www.vemorlabs.example"}));

  // A host without the basic suite: the button opens nothing, and nothing
  // breaks.
  auto bare = std::make_unique<vlhost::Host>();
  ASSERT_TRUE(bare->load(pluginPath()));
  bare->options().suites = false;
  // With suites off, command 4 opens nothing and 2 ends the dialog.
  bare->setDialogCommands({4, 2});
  EXPECT_EQ(bare->about(), 0);
  EXPECT_TRUE(bare->browsed().empty());
}

// What vlhost's browse function hands to xdg-open.
TEST(HostBrowse, OnlyHttpsAddressesWithADisplayAreOpened) {
  // open is whether mayOpenUrl allows the address; why must hold a reason exactly when it refuses.
  struct Case {
    const char* url;
    bool display;
    bool open;
  };
  // Refused are: no display, schemes other than https, an https address with nothing after the
  // scheme, and addresses holding a space, a newline or non-ASCII bytes.
  const Case cases[] = {
      {"https://www.vemorlabs.example", true, true},
      {"https://www.vemorlabs.example/a?b=c#d", true, true},
      {"https://www.vemorlabs.example", false, false},
      {"http://www.vemorlabs.example", true, false},
      {"file:///etc/passwd", true, false},
      {"--help", true, false},
      {"https://", true, false},
      {"https://a b", true, false},
      {"https://a\nb", true, false},
      {"https://caf\xc3\xa9.example", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    std::string why;
    EXPECT_EQ(vlhost::mayOpenUrl(c.url, c.display, &why), c.open);
    EXPECT_EQ(why.empty(), c.open);
  }
}

// ---- scripting reads (what reaches the editor) ----
struct ReadCase {
  const char* name;
  // An empty item list with noDescriptor false still hands the plug-in a descriptor that has no
  // items.
  std::vector<vlhost::DescItem> items;  // empty + noDescriptor: none
  bool noDescriptor;
  // Copied into the host's options before Prepare; the expected runMode of each case follows it,
  // except that with no descriptor runMode is "1" even at 0.
  int16_t playInfo;
  // A nonzero key makes the host's read of that key fail; 0 fails no read.
  uint32_t failingKey;
  // Expected stored parameters in paramsText format, as the editor reports them.
  const char* stored;
  const char* runMode;
};

vlhost::DescItem F(uint32_t key, double v) {
  vlhost::DescItem it;
  it.key = key;
  it.type = VL_TYPE_FLOAT;
  it.number = v;
  return it;
}

vlhost::DescItem I(uint32_t key, int32_t v) {
  vlhost::DescItem it;
  it.key = key;
  it.type = VL_TYPE_INTEGER;
  it.integer = v;
  return it;
}

TEST_F(InProcess, ScriptingReadTable) {
  const uint32_t XXXX = VL_FOURCC('X', 'X', 'X', 'X');
  // Reading stops at the first unknown key or failed read, and items after it are ignored: an
  // unknown first key leaves the defaults, and in unknownInTheMiddle PSP 0.7 is never applied.
  const ReadCase cases[] = {
      {"onlyRadius",
       {F(VL_KEY_DRD, 2.5)},
       false,
       1,
       0,
       "0 2.5 0 0.20000000000000001 0 0.80000000000000004 0",
       "1"},
      {"firstKeyUnknown", {F(XXXX, 9), F(VL_KEY_DRD, 2.5)}, false, 1, 0, kDefaults, "1"},
      {"unknownInTheMiddle",
       {F(VL_KEY_DRD, 2.5), F(XXXX, 9), F(VL_KEY_PSP, 0.7)},
       false,
       1,
       0,
       "0 2.5 0 0.20000000000000001 0 0.80000000000000004 0",
       "1"},
      {"failedReadEndsTheLoop",
       {F(VL_KEY_DRD, 2.5), F(VL_KEY_DLM, 0.9), F(VL_KEY_PSP, 0.7)},
       false,
       1,
       VL_KEY_DLM,
       "0 2.5 0 0.20000000000000001 0 0.80000000000000004 0",
       "1"},
      {"allKeys",
       {I(VL_KEY_DBT, 3), F(VL_KEY_DRD, 1), F(VL_KEY_DDR, 2), F(VL_KEY_DLM, 3), F(VL_KEY_PSP, 4),
        F(VL_KEY_PRD, 5), F(VL_KEY_PDT, 6)},
       false,
       0,
       0,
       "3 1 2 3 4 5 6",
       "0"},
      {"noDescriptorKeepsTheDialog", {}, true, 0, 0, kDefaults, "1"},
      {"descriptorWithoutDialog",
       {F(VL_KEY_PDT, 0.25)},
       false,
       0,
       0,
       "0 0 0 0.20000000000000001 0 0.80000000000000004 0.25",
       "0"},
  };
  setImage(5, 3, false);
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Parameters is called first in every case, so each case starts from the defaults rather than
    // from the previous case's values.
    ASSERT_EQ(host->call(vlSelectorParameters), 0);
    host->options().playInfo = c.playInfo;
    vlhost::setFailingKey(c.failingKey);
    vlhost::Descriptor d(c.items.begin(), c.items.end());
    // A null descriptor means the host offers none, which differs from an empty one.
    host->setDescriptor(c.noDescriptor ? nullptr : &d);
    ASSERT_EQ(host->call(vlSelectorPrepare), 0);
    EXPECT_EQ(host->call(vlSelectorStart), vlErrUserCanceled);  // the stand-in cancels
    auto dump = this->dump();
    EXPECT_EQ(dump["stored"], c.stored);
    EXPECT_EQ(dump["runMode"], c.runMode);
    // Cancel records the unchanged values.
    EXPECT_EQ(host->writtenDescriptor().size(), 7u);
  }
}

// ---- what the editor receives ----
TEST_F(InProcess, ImageSegmentLayout) {
  struct Case {
    int width;
    bool sixteen;
    int rowBytes;
  };
  // The strides fit (width x bytes + 16) rounded down to a multiple of 16 at three bytes per pixel
  // for 8-bit and six for 16-bit: 15 pixels take 45 bytes and get 48, while 16 take exactly 48 and
  // get 64, so each row has at least one tail byte.
  const Case cases[] = {{15, false, 48}, {16, false, 64}, {17, false, 64},
                        {15, true, 96},  {16, true, 112}, {17, true, 112}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + (c.sixteen ? " 16-bit" : " 8-bit"));
    setImage(c.width, 3, c.sixteen);
    ASSERT_EQ(host->call(vlSelectorPrepare), 0);
    EXPECT_EQ(host->call(vlSelectorStart), vlErrUserCanceled);
    auto d = dump();
    EXPECT_EQ(d["rowBytes"], std::to_string(c.rowBytes));
    EXPECT_EQ(d["rowBytesExpected"], std::to_string(c.rowBytes));
    EXPECT_EQ(d["depthCode"], c.sixteen ? "2" : "1");
    EXPECT_EQ(d["tailsFF"], "1");
    EXPECT_EQ(d["last64Zero"], "1");
    // The payload is the three padded rows plus 64 trailing bytes, which last64Zero checks are
    // zero.
    EXPECT_EQ(d["payload"], std::to_string(c.rowBytes * 3 + 64));
  }
}

TEST_F(InProcess, ProfileSegment) {
  setImage(4, 2, false);
  ASSERT_EQ(host->call(vlSelectorPrepare), 0);
  EXPECT_EQ(host->call(vlSelectorStart), vlErrUserCanceled);
  // With no profile bytes the size is 0, but the segment still has a payload of 16.
  EXPECT_EQ(dump()["iccSize"], "0");
  EXPECT_EQ(dump()["iccPayload"], "16");

  // Five profile bytes are added after Prepare; Start is called again without a new Prepare.
  for (int i = 0; i < 5; ++i) host->image().icc.push_back(uint8_t(0xA0 + i));
  EXPECT_EQ(host->call(vlSelectorStart), vlErrUserCanceled);
  EXPECT_EQ(dump()["iccSize"], "5");
  EXPECT_EQ(dump()["iccPayload"], "105");
  EXPECT_EQ(dump()["icc"], "a0 a1 a2 a3 a4");

  // When the host says it cannot use profiles, no profile is handed over even though the image
  // still has one.
  host->options().canUseICC = false;
  EXPECT_EQ(host->call(vlSelectorStart), vlErrUserCanceled);
  EXPECT_EQ(dump()["iccSize"], "0");
}

// The host's profile handle is locked only while the profile is copied: a
// profile segment that cannot be made must not leave it locked.
TEST_F(InProcess, ProfileHandleUnlockedWhenItsSegmentFails) {
  setImage(4, 2, false);
  for (int i = 0; i < 5; ++i) host->image().icc.push_back(uint8_t(0xA0 + i));
  ASSERT_EQ(host->call(vlSelectorPrepare), 0);
  // A folder where the profile segment's data file belongs: it cannot be
  // removed as a stale file, so making the segment fails.
  const std::string base = box.path("tmp") + "/boost_interprocess_vltester";
  // Placing a folder at the profile segment's path makes creating that segment fail.
  const std::string blocker = box.segmentFolder() + "/" VL_SEG_ICC;
  // The parent folders are made first, since mkdir does not create intermediate folders.
  ASSERT_EQ(mkdir(base.c_str(), 0700), 0);
  ASSERT_EQ(mkdir(box.segmentFolder().c_str(), 0700), 0);
  ASSERT_EQ(mkdir(blocker.c_str(), 0700), 0);
  // The failure surfaces as a cancel together with one message box.
  EXPECT_EQ(host->call(vlSelectorStart), vlErrUserCanceled);
  const std::vector<std::string> expected = {"Cannot Proceed: Error: please report this error to Vemor Labs."};
  EXPECT_EQ(host->boxes(), expected);
  ASSERT_NE(host->record().iCCprofileData, nullptr);
  EXPECT_FALSE(vlhost::handleInfo(host->record().iCCprofileData)->locked);
  // Removing the blocker lets TearDown's check for leftover segment files pass.
  ASSERT_EQ(rmdir(blocker.c_str()), 0);
}

TEST_F(InProcess, RecordFieldsAndBothRectangleSets) {
  // Accept mode makes Start return 0 and run to the end, so the advance log is filled.
  box.set("VL_STANDIN_MODE", "accept");
  box.applyToSelf();
  struct Case {
    bool padding, sampling, big;
  };
  // Covers padding and sampling on and off with a big document, and on without one.
  for (const Case c : {Case{true, true, true}, Case{false, false, true}, Case{true, true, false}}) {
    SCOPED_TRACE(std::to_string(c.padding) + std::to_string(c.sampling) + std::to_string(c.big));
    setImage(9, 6, false, 7);
    host->options().supportsPadding = c.padding;
    host->options().samplingSupport = c.sampling;
    host->options().bigDocument = c.big;
    host->options().useFilterRect = true;
    host->options().filterRect = VlRect32{1, 2, 5, 8};
    ASSERT_EQ(host->call(vlSelectorPrepare), 0);
    ASSERT_EQ(host->call(vlSelectorStart), 0);
    const vlhost::HostRecordView& v = host->view();
    // Padding support gives -3 in both directions, and no support gives 0.
    EXPECT_EQ(v.inputPadding, c.padding ? -3 : 0);
    EXPECT_EQ(v.outputPadding, c.padding ? -3 : 0);
    // Sampling support gives a rate of 0x10000; without it the expected rate is 0x20000.
    EXPECT_EQ(v.inputRate, c.sampling ? 0x10000 : 0x20000);
    ASSERT_EQ(host->advanceLog().size(), 6u);  // input, output, end: in and out each
    for (const auto& a : host->advanceLog()) {
      // Only with a big document must the two rectangle sets in each advance entry agree.
      if (c.big) {
        EXPECT_EQ(a.first.left, a.second.left);
        EXPECT_EQ(a.first.top, a.second.top);
        EXPECT_EQ(a.first.right, a.second.right);
        EXPECT_EQ(a.first.bottom, a.second.bottom);
      }
    }
    // Entry 0 holds the input rectangle and entry 3 the output's; the filter rectangle {1, 2, 5,
    // 8} comes back as left 2, top 1, right 8, bottom 5.
    const VlRect16 in = host->advanceLog()[0].first, out = host->advanceLog()[3].first;
    EXPECT_EQ(in.left, 2);
    EXPECT_EQ(in.top, 1);
    EXPECT_EQ(in.right, 8);
    EXPECT_EQ(in.bottom, 5);
    EXPECT_EQ(out.right, 8);
    // After the last advance the record's rectangles are left empty.
    EXPECT_EQ(host->record().inRect.right, 0);  // Continue's empty rectangles
  }
}

// An image payload beyond 2^31 bytes is refused before any segment is made
// (the sizes are computed in 64 bits, nothing wraps).
TEST_F(InProcess, HugeRectangleCannotBeHandedOver) {
  host->options().useFilterRect = true;
  // A million by a million pixels is accepted by Prepare, but Start cannot create the image
  // segment.
  host->options().filterRect = VlRect32{0, 0, 1000000, 1000000};
  ASSERT_EQ(host->call(vlSelectorPrepare), 0);
  EXPECT_EQ(host->call(vlSelectorStart), vlErrUserCanceled);
  // The image segment error comes first, followed by the general message box.
  const std::vector<std::string> expected = {
      "Cannot Proceed: Error: cannot create rgbShMem.",
      "Cannot Proceed: Error: please report this error to Vemor Labs."};
  EXPECT_EQ(host->boxes(), expected);
}

TEST_F(InProcess, TraceSessionHeaderOnFirstCall) {
  host->call(6);
  const std::string t = box.trace();
  // rfind with position 0 checks that the trace begins with the session header.
  EXPECT_EQ(t.rfind("VA-Entry Vemor Aculon new session\n", 0), 0u) << t;
  // The selector number is logged on its own line after the header.
  EXPECT_NE(t.find("\nVA-Selector - 6\n"), std::string::npos);
}

}  // namespace
}  // namespace vltest

namespace vltest {
namespace {

// The description the host reads: the property list, terminology and texts
// with their exact values.
TEST(PluginResources, PropertyListTerminologyAndTexts) {
  vlhost::Host host;
  ASSERT_TRUE(host.load(pluginPath())) << host.error();
  const VlPluginResources* r = host.resources();
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->kind, VL_FOURCC('8', 'B', 'F', 'M'));
  EXPECT_STREQ(r->name, "Vemor Aculon...");
  EXPECT_STREQ(r->category, "Vemor Labs");
  EXPECT_EQ(r->version, 262144);
  EXPECT_STREQ(r->entryName, "PluginMain");
  EXPECT_EQ(r->supportedModes, 1u << vlModeRGB);
  EXPECT_EQ(r->termClassId, VL_FOURCC('k', 'v', '2', '0'));
  EXPECT_EQ(r->termEventId, VL_FOURCC('k', 'v', '2', '0'));
  EXPECT_EQ(r->termResourceId, 16000);
  EXPECT_STREQ(r->uniqueString, "617a83a1-d53a-abb4-979d-d416a0a1d951");
  EXPECT_STREQ(r->enableExpression, "in (PSHOP_ImageMode, RGBMode, RGB48Mode)");
  EXPECT_EQ(r->filterLayerSupport, 1);
  // The expected architecture and size limits depend on pointer width: 64-bit builds expect a
  // million pixels each way, and 32-bit builds expect a maxWidth of 0.
  if (sizeof(void*) == 8) {
    EXPECT_EQ(r->codeArchitecture, VL_FOURCC('8', '6', '6', '4'));
    EXPECT_EQ(r->maxWidth, 1000000);
    EXPECT_EQ(r->maxHeight, 1000000);
  } else {
    EXPECT_EQ(r->codeArchitecture, VL_FOURCC('w', 'x', '8', '6'));
    EXPECT_EQ(r->maxWidth, 0);
  }
  EXPECT_STREQ(r->suiteName, "Vemor Labs");
  EXPECT_STREQ(r->suiteDescription, "Vemor Aculon");
  EXPECT_EQ(r->suiteId, VL_FOURCC('k', 'v', '2', '0'));
  EXPECT_STREQ(r->eventName, "Vemor Aculon");
  EXPECT_EQ(r->directParamType, VL_FOURCC('#', 'I', 'm', 'R'));
  EXPECT_EQ(r->directParamFlags, 0xB000);
  struct Term {
    const char* name;
    uint32_t key, type;
  };
  // Terminology lists Micro Contrast (PDT) before Sharpness (PSP), unlike the descriptor order
  // Finish writes.
  const Term terms[] = {
      {"Blur Type", VL_KEY_DBT, VL_TYPE_INTEGER},      {"Blur Radius", VL_KEY_DRD, VL_TYPE_FLOAT},
      {"Motion Angle", VL_KEY_DDR, VL_TYPE_FLOAT},     {"Suppress Artifacts", VL_KEY_DLM, VL_TYPE_FLOAT},
      {"Micro Contrast", VL_KEY_PDT, VL_TYPE_FLOAT},   {"Sharpness", VL_KEY_PSP, VL_TYPE_FLOAT},
      {"Sharpness Radius", VL_KEY_PRD, VL_TYPE_FLOAT},
  };
  ASSERT_EQ(r->paramCount, 7);
  for (int i = 0; i < 7; ++i) {
    SCOPED_TRACE(terms[i].name);
    EXPECT_STREQ(r->params[i].name, terms[i].name);
    EXPECT_EQ(r->params[i].key, terms[i].key);
    EXPECT_EQ(r->params[i].type, terms[i].type);
    // Each description is a single space, not an empty string.
    EXPECT_STREQ(r->params[i].description, " ");
    EXPECT_EQ(r->params[i].flags, 0);
  }
  EXPECT_STREQ(r->waitDialogName, "DISSOLVEDIALOG");
  EXPECT_STREQ(r->waitDialogCaption, "Vemor Labs Plug-in");
  EXPECT_STREQ(r->waitDialogText, "You are using a Vemor Labs plug-in.");
  EXPECT_STREQ(r->waitDialogHint,
               "To return back to Photoshop, go to the plug-in and click \"O.K.\" or \"Cancel\"");
  const std::string about = r->aboutText;
  // The about text is checked only for two lines it contains, not compared as a whole.
  EXPECT_NE(about.find("\nVersion 1.0 Release 1 (10/15/2010)\n"), std::string::npos);
  EXPECT_NE(about.find("\nVemor Aculon - sharpening blurred images"), std::string::npos);
  EXPECT_EQ(r->logoWidth, 48);
  EXPECT_EQ(r->logoHeight, 48);
  // Only the logo's size and the presence of its pixel data are checked, not its bytes.
  ASSERT_NE(r->logoBgr, nullptr);
}

}  // namespace
}  // namespace vltest
