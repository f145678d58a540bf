#include "exchange/registry.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "testenv.h"

namespace {

using vlxtest::ExchangeEnv;
using namespace std::string_literals;

const char* const kAppPaths = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\vlaculon_x64.exe";

class RegistryTest : public ExchangeEnv {
 protected:
  // The folder of a key under HKEY_LOCAL_MACHINE, made with the store's
  // exact folder names.
  std::string keyDir(const std::string& subKey) {
    std::string dir = registry() + "/HKEY_LOCAL_MACHINE";
    vlxtest::makeDirs(dir);
    size_t start = 0;
    while (start <= subKey.size()) {
      size_t end = subKey.find('\\', start);
      if (end == std::string::npos) end = subKey.size();
      dir += "/" + subKey.substr(start, end - start);
      vlxtest::makeDirs(dir);
      chmod(dir.c_str(), 0755);
      start = end + 1;
    }
    return dir;
  }
  std::string appPaths() { return keyDir(kAppPaths); }
};

// Values as the install step or an outside tool writes them, read back
// through a first Open with flags 0.
TEST_F(RegistryTest, FirstOpenLoadsEveryValueThatFits) {
  const std::string dir = appPaths();
  vlxtest::writeFile(dir + "/Path.sz", "/opt/vemor/bin");  // no trailing NUL, as printf '%s' writes it
  vlxtest::writeFile(dir + "/@.sz", "default\0"s);
  vlxtest::writeFile(dir + "/Count.dword", "\xff\xff\xff\xff"s);
  vlxtest::writeFile(dir + "/Small.dword", "\x2a\x00\x00\x00"s);
  vlxtest::writeFile(dir + "/Blob.bin", "\x01\x00\x02"s);
  vlxtest::writeFile(dir + "/List.multi_sz", "a\0b\0\0"s);
  vlxtest::writeFile(dir + "/Big2048.bin", std::string(2048, 'b'));
  vlxtest::writeFile(dir + "/Big2049.bin", std::string(2049, 'c'));
  vlxtest::writeFile(dir + "/Odd.dword", "\x01\x02"s);  // not 4 bytes: not a number
  vlxtest::writeFile(dir + "/notes.txt", "unknown type");
  vlxtest::writeFile(dir + "/Slash%2FName.sz", "decoded");

  CRegistry reg(0);
  ASSERT_TRUE(reg.Open(kAppPaths, vl::RegRoot::LocalMachine, vl::kRegQueryValue));
  EXPECT_EQ(reg.entryCount(), 8u);

  struct Case {
    const char* name;
    uint32_t type;
    std::string text;
  } cases[] = {
      {"path", vl::kRegSz, "/opt/vemor/bin"},  // found ignoring case
      {"", vl::kRegSz, "default"},
      {"COUNT", vl::kRegDword, "4294967295"},  // unsigned, not sign-extended
      {"Small", vl::kRegDword, "42"},
      {"Blob", vl::kRegBinary, "\x01\x00\x02"s},
      {"List", vl::kRegMultiSz, "a\0b\0\0"s},
      {"Slash/Name", vl::kRegSz, "decoded"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CRegEntry& e = reg[c.name];
    EXPECT_EQ(e.type(), c.type);
    EXPECT_TRUE(e.stored());
    const char* t = e.ToString();
    EXPECT_EQ(e.text(), c.text);
    EXPECT_EQ(t, e.text().c_str());
  }
  EXPECT_EQ(reg["Big2048"].bytes().size(), 2048u);
  const size_t before = reg.entryCount();
  for (const char* missing : {"Big2049", "Odd", "notes", "Nope"}) {
    SCOPED_TRACE(missing);
    CRegEntry& e = reg[missing];
    EXPECT_EQ(e.type(), vl::kRegNone);
    EXPECT_STREQ(e.ToString(), "");  // a missing value reads as ""
  }
  EXPECT_EQ(reg.entryCount(), before + 4);  // each miss appended one empty entry
}

// 2048 bytes passed the size limit; the text copy must hold them all and its
// terminator (run under AddressSanitizer with -DVL_SANITIZE=ON).
TEST_F(RegistryTest, LargestValuesConvertWithoutOverflow) {
  const std::string dir = keyDir("K");
  std::string bytes(2048, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>('A' + i % 26);
  vlxtest::writeFile(dir + "/Bin.bin", bytes);
  vlxtest::writeFile(dir + "/Str.sz", bytes);  // 2048 characters, no terminator
  std::string multi;
  while (multi.size() < 2040) multi += "abcdefg" + "\0"s;
  multi += "\0"s;
  vlxtest::writeFile(dir + "/Multi.multi_sz", multi);

  CRegistry reg(0);
  ASSERT_TRUE(reg.Open("K"));
  const char* bin = reg["Bin"].ToString();
  EXPECT_EQ(std::string(bin, 2048), bytes);
  EXPECT_EQ(bin[2048], '\0');
  EXPECT_EQ(reg["Str"].ToString(), bytes.substr(0, 2047));  // strings cache at most 2047 characters
  reg["Multi"].ToString();
  EXPECT_EQ(reg["Multi"].text(), multi);
}

TEST_F(RegistryTest, MultiStringCapacityCountsEveryTerminator) {
  CRegistry reg(0);
  vlxtest::writeFile(keyDir("K") + "/L.multi_sz", "ab\0cd\0\0"s);
  ASSERT_TRUE(reg.Open("K"));
  CRegEntry& e = reg["L"];
  struct Case {
    size_t capacity;
    std::string expect;  // the bytes written, the rest of the buffer untouched
  } cases[] = {
      {1, "\0"s},     {2, "\0"s},        {3, "a\0\0"s},      {4, "ab\0\0"s},
      {5, "ab\0\0"s}, {6, "ab\0c\0\0"s}, {7, "ab\0cd\0\0"s}, {20, "ab\0cd\0\0"s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.capacity);
    char buf[32];
    std::memset(buf, 0x7f, sizeof buf);
    EXPECT_EQ(e.GetMultiString(buf, c.capacity), buf);
    EXPECT_EQ(std::string(buf, c.expect.size()), c.expect);
    for (size_t i = c.expect.size(); i < sizeof buf; ++i) ASSERT_EQ(buf[i], 0x7f) << "written past at " << i;
  }
  char one = 0x7f;
  e.GetMultiString(&one, 0);
  EXPECT_EQ(one, 0x7f);
  // Other types give the empty text.
  char buf[4] = {1, 1, 1, 1};
  reg["Missing"].GetMultiString(buf, sizeof buf);
  EXPECT_EQ(buf[0], 0);
}

TEST_F(RegistryTest, SetMultiStringSplits) {
  CRegistry reg(0);
  keyDir("K");
  ASSERT_TRUE(reg.Open("K"));
  struct Case {
    std::string data;
    std::vector<std::string> list;
  } cases[] = {
      {"a\0b\0\0"s, {"a", "b"}},
      {"a\0b"s, {"a", "b"}},  // the end closes the last string
      {"x\0"s, {}},           // 2 bytes or less: empty list
      {"ab\0\0c\0\0"s, {"ab"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data);
    CRegEntry& e = reg["L"];
    e.SetMultiString(c.data.data(), c.data.size(), false);
    EXPECT_EQ(e.type(), vl::kRegMultiSz);
    EXPECT_EQ(e.list(), c.list);
  }
  // Already split: neither the type nor the list changes.
  CRegEntry& d = reg["D"];
  d.SetDword(7);
  d.SetMultiString("q\0r\0\0", 5, true);
  EXPECT_EQ(d.type(), vl::kRegDword);
  EXPECT_TRUE(d.list().empty());
}

// Stores go to the file only when the key is open with set-value access; a
// read-only open changes the cache alone.
TEST_F(RegistryTest, StoresRoundTripPerType) {
  keyDir("Store");
  {
    CRegistry reg(0);
    ASSERT_TRUE(reg.Open("Store", vl::RegRoot::LocalMachine, vl::kRegQueryValue | vl::kRegSetValue));
    reg["Text"].SetString("C:/Program Files/Vemor");
    reg["Num"].SetDword(0x80000001u);
    reg["Bytes"].SetBinary("\x00\xff\x10", 3);
    reg["Empty"].SetBinary("zz", 0);  // count 0: nothing at all
    reg["List"].SetMultiString("one\0two\0\0", 9, false);
    reg[""].SetString("the default value is never written");
    EXPECT_EQ(reg["Empty"].type(), vl::kRegNone);
    EXPECT_FALSE(reg["Empty"].stored());
    EXPECT_TRUE(reg["Text"].stored());
  }
  const std::string dir = registry() + "/HKEY_LOCAL_MACHINE/Store";
  EXPECT_EQ(vlxtest::listDir(dir),
            (std::vector<std::string>{"Bytes.bin", "List.multi_sz", "Num.dword", "Text.sz"}));
  EXPECT_EQ(vlxtest::readFile(dir + "/Text.sz"), "C:/Program Files/Vemor\0"s);
  EXPECT_EQ(vlxtest::readFile(dir + "/Num.dword"), "\x01\x00\x00\x80"s);

  CRegistry back(0);
  ASSERT_TRUE(back.Open("store"));
  EXPECT_STREQ(back["text"].ToString(), "C:/Program Files/Vemor");
  EXPECT_STREQ(back["NUM"].ToString(), "2147483649");
  EXPECT_EQ(back["Bytes"].bytes(), (std::vector<uint8_t>{0x00, 0xff, 0x10}));
  EXPECT_EQ(back["List"].list(), (std::vector<std::string>{"one", "two"}));

  // A new type replaces the value stored under another type or case.
  back.Open("Store", vl::RegRoot::LocalMachine, vl::kRegSetValue);
  back["num"].SetString("now text");
  EXPECT_FALSE(vlxtest::exists(dir + "/Num.dword"));
  EXPECT_EQ(vlxtest::readFile(dir + "/Num.sz"), "now text\0"s);  // the cached entry's name

  CRegistry readOnly(0);
  ASSERT_TRUE(readOnly.Open("Store", vl::RegRoot::LocalMachine, vl::kRegQueryValue));
  readOnly["Text"].SetString("cached only");
  EXPECT_STREQ(readOnly["Text"].ToString(), "cached only");
  EXPECT_EQ(vlxtest::readFile(dir + "/Text.sz"), "C:/Program Files/Vemor\0"s);
}

TEST_F(RegistryTest, ReopenKeepsEntriesOnlyForTheSameSubKey) {
  vlxtest::writeFile(keyDir("A\\B") + "/V.sz", "first");
  vlxtest::writeFile(keyDir("C") + "/W.sz", "other");
  CRegistry reg(0);
  ASSERT_TRUE(reg.Open("A\\B"));
  reg["Extra"];  // a cached entry that only the cache knows
  ASSERT_EQ(reg.entryCount(), 2u);
  ASSERT_TRUE(reg.Open("a\\b"));  // same key in other case: entries kept
  EXPECT_EQ(reg.entryCount(), 2u);
  ASSERT_TRUE(reg.Open("C"));  // another key: entries discarded
  EXPECT_EQ(reg.entryCount(), 1u);
  EXPECT_STREQ(reg["W"].ToString(), "other");
  EXPECT_FALSE(reg.Open("A\\Missing"));
  EXPECT_EQ(reg.entryCount(), 0u);
  EXPECT_FALSE(reg.isOpen());
  EXPECT_FALSE(reg.Refresh());  // no open key
  EXPECT_FALSE(reg.Open("A\\..\\C"));
}

TEST_F(RegistryTest, MissingKeysAndRoots) {
  CRegistry reg(0);
  EXPECT_FALSE(reg.Open(kAppPaths));  // empty store
  setEnv("VL_REGISTRY_ROOT", (root_ + "/nowhere").c_str());
  EXPECT_FALSE(reg.Open(kAppPaths));
  EXPECT_FALSE(vlxtest::exists(root_ + "/nowhere"));  // reading never creates
  // The create flag makes the key (and the root).
  CRegistry create(vl::kRegCreate);
  ASSERT_TRUE(create.Open("X\\Y", vl::RegRoot::CurrentUser, vl::kRegSetValue));
  EXPECT_TRUE(vlxtest::exists(root_ + "/nowhere/HKEY_CURRENT_USER/X/Y"));
  // Default root when VL_REGISTRY_ROOT is unset or empty.
  setEnv("VL_REGISTRY_ROOT", "");
  setEnv("XDG_CONFIG_HOME", nullptr);
  EXPECT_EQ(vl::registryRoot(), home() + "/.config/vemoraculon/registry");
  setEnv("XDG_CONFIG_HOME", (root_ + "/xdg").c_str());
  EXPECT_EQ(vl::registryRoot(), root_ + "/xdg/vemoraculon/registry");
}

// The value "Path" chooses the program the plug-in starts: a store that
// someone else can write is not trusted.
TEST_F(RegistryTest, UntrustedFoldersAndFilesAreUnreadable) {
  const std::string dir = appPaths();
  vlxtest::writeFile(dir + "/Path.sz", "/opt/vemor/bin");
  vlxtest::writeFile(dir + "/Other.sz", "fine");
  {
    CRegistry reg(0);
    ASSERT_TRUE(reg.Open(kAppPaths));
    EXPECT_STREQ(reg["Path"].ToString(), "/opt/vemor/bin");
  }
  struct Case {
    const char* what;
    std::string path;
    unsigned mode;
    bool keyOpens;
  } cases[] = {
      {"world-writable value file", dir + "/Path.sz", 0666, true},
      {"group-writable value file", dir + "/Path.sz", 0664, true},
      {"world-writable key folder", dir, 0777, false},
      {"group-writable parent key", registry() + "/HKEY_LOCAL_MACHINE/SOFTWARE", 0775, false},
      {"world-writable root", registry(), 0777, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    struct stat st;
    ASSERT_EQ(stat(c.path.c_str(), &st), 0);
    chmod(c.path.c_str(), c.mode);
    CRegistry reg(0);
    EXPECT_EQ(reg.Open(kAppPaths), c.keyOpens);
    EXPECT_STREQ(reg["Path"].ToString(), "");
    if (c.keyOpens) {
      EXPECT_STREQ(reg["Other"].ToString(), "fine");
    }
    chmod(c.path.c_str(), st.st_mode & 07777);
  }
  // Owned by another user (testable as root only).
  if (geteuid() == 0) {
    ASSERT_EQ(chown((dir + "/Path.sz").c_str(), 65534, 65534), 0);
    CRegistry reg(0);
    ASSERT_TRUE(reg.Open(kAppPaths));
    EXPECT_STREQ(reg["Path"].ToString(), "");
    ASSERT_EQ(chown(dir.c_str(), 65534, 65534), 0);
    EXPECT_FALSE(reg.Open(kAppPaths));
  }
  // A symbolic link inside the store is never followed.
  const std::string outside = root_ + "/outside";
  vlxtest::makeDirs(outside);
  chmod(outside.c_str(), 0755);
  vlxtest::writeFile(outside + "/Path.sz", "/tmp/evil");
  ASSERT_EQ(symlink(outside.c_str(), (registry() + "/HKEY_LOCAL_MACHINE/Linked").c_str()), 0);
  CRegistry linked(0);
  EXPECT_FALSE(linked.Open("Linked"));
  ASSERT_EQ(symlink((outside + "/Path.sz").c_str(), (keyDir("L") + "/Path.sz").c_str()), 0);
  EXPECT_TRUE(linked.Open("L"));
  EXPECT_STREQ(linked["Path"].ToString(), "");
}

TEST_F(RegistryTest, OnDemandAndRefreshBeforeRead) {
  const std::string dir = keyDir("K");
  vlxtest::writeFile(dir + "/V.sz", "one");
  CRegistry reg(vl::kRegOnDemand | vl::kRegRefreshBeforeRead);
  ASSERT_TRUE(reg.Open("K", vl::RegRoot::LocalMachine, vl::kRegQueryValue));
  EXPECT_FALSE(reg.isOpen());  // closed after the refresh
  EXPECT_EQ(reg.flags(), vl::kRegOnDemand | vl::kRegRefreshBeforeRead);
  vlxtest::writeFile(dir + "/V.sz", "two");
  EXPECT_STREQ(reg["V"].ToString(), "two");  // reloaded before the read
  reg["W"].SetDword(5);                      // reopened for set-value, written, closed
  EXPECT_FALSE(reg.isOpen());
  EXPECT_EQ(vlxtest::readFile(dir + "/W.dword"), "\x05\x00\x00\x00"s);

  CRegistry plain(0);
  ASSERT_TRUE(plain.Open("K"));
  vlxtest::writeFile(dir + "/V.sz", "three");
  EXPECT_STREQ(plain["V"].ToString(), "two");  // no refresh without the flag
  EXPECT_TRUE(plain.Refresh());
  EXPECT_STREQ(plain["V"].ToString(), "three");
}

TEST_F(RegistryTest, WideBuildReadsTheSameStore) {
  const std::string dir = appPaths();
  vlxtest::writeFile(dir + "/Path.sz", "/home/j\xc3\xbcrgen/\xe6\x97\xa5\xf0\x9f\x93\xb7\0"s);
  vlxtest::writeFile(dir + "/Bad.sz",
                     "a\xff"
                     "b");
  vlxtest::writeFile(dir + "/N.dword", "\xff\xff\xff\xff"s);
  vlxtest::writeFile(dir + "/L.multi_sz", "\xc3\xa4\0b\0\0"s);
  vlxtest::writeFile(dir + "/Tiny.multi_sz", "x\0"s);  // two UTF-16 units, 4 bytes: not "2 bytes or less"
  CRegistryW reg(0);
  ASSERT_TRUE(reg.Open(L"software\\microsoft\\windows\\currentversion\\app paths\\VLACULON_X64.EXE"));
  EXPECT_EQ(std::wstring(reg[L"PATH"].ToString()), L"/home/j\u00fcrgen/\u65e5\U0001F4F7");
  EXPECT_EQ(std::wstring(reg[L"Bad"].ToString()), L"a\uFFFDb");
  EXPECT_EQ(std::wstring(reg[L"N"].ToString()), L"4294967295");
  reg[L"L"].ToString();
  EXPECT_EQ(reg[L"L"].text(), L"\u00e4\0b\0\0"s);
  EXPECT_EQ(reg[L"Tiny"].list(), std::vector<std::wstring>{L"x"});
  wchar_t buf[4] = {1, 1, 1, 1};
  reg[L"L"].GetMultiString(buf, 4);
  EXPECT_EQ(std::wstring(buf, 4), L"\u00e4\0\0\1"s);

  // A wide store writes UTF-8 that the narrow build reads.
  CRegistryW writer(vl::kRegCreate);
  ASSERT_TRUE(writer.Open(L"W", vl::RegRoot::LocalMachine, vl::kRegSetValue));
  writer[L"Name"].SetString(L"\u00e9t\u00e9");
  CRegistry narrow(0);
  ASSERT_TRUE(narrow.Open("W"));
  EXPECT_STREQ(narrow["Name"].ToString(), "\xc3\xa9t\xc3\xa9");
}

}  // namespace
