// The shared libraries as their callers see them: loaded by path, every
// function bound by name.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "stitch/job/LumiskApi.h"
#include "tests/support/BuildTreePaths.h"
#include "tests/support/CaptureFixtures.h"
#include "tests/support/DynamicSymbols.h"
#include "tests/support/OriWriter.h"

namespace {

// The standard edition must match this set exactly, so adding or removing an export means changing
// it here too.
const std::set<std::string> kStandardNames = {"MakePanorama",       "MakePanoramaBuf", "InitRawFileReader",
                                              "UpdateRawFileReader", "CleanRawFileReader", "GetProgress",
                                              "ConvertPNOtoJPG"};
// MakePanorama and ConvertPNOtoJPG have no twin with the Pro prefix, so the Pro edition has 7 + 5
// = 12 names.
const std::set<std::string> kProOnlyNames = {"ProMakePanoramaBuf", "ProInitRawFileReader", "ProUpdateRawFileReader",
                                             "ProCleanRawFileReader", "ProGetProgress"};

// "Lumisk" becomes libLumisk.so in the build tree. The slash in the path makes dlopen take that
// very file instead of searching the system's library folders.
std::string LibraryPath(const char* name) { return std::string(buildtree::kLibraryDir) + "/lib" + name + ".so"; }

std::set<std::string> AllProNames() {
  std::set<std::string> names = kStandardNames;
  names.insert(kProOnlyNames.begin(), kProOnlyNames.end());
  return names;
}

// Holds one dlopen reference for its lifetime. Pointers taken from it must not be called after it
// is destroyed, because dlclose may unmap the code.
class Library {
public:
  // RTLD_NOW makes an unresolved function fail here, not at its first call. RTLD_LOCAL keeps the
  // names out of the global scope, so both editions can be open together although they define the
  // same names.
  explicit Library(const char* name) : handle_(dlopen(LibraryPath(name).c_str(), RTLD_NOW | RTLD_LOCAL)) {}
  ~Library() {
    // The destructor also runs after a failed load has ended the test, when there is no handle to
    // close.
    if (handle_) dlclose(handle_);
  }
  bool Loaded() const { return handle_ != nullptr; }
  // Gives null for a name that is not found. On Linux a null handle would search the global scope
  // instead, so tests assert Loaded() before they look up names.
  void* Symbol(const std::string& name) const { return dlsym(handle_, name.c_str()); }
  template <typename F>
  F* Function(const char* name) const {
    // dlsym returns an object pointer, and POSIX allows turning it into a function pointer.
    // Nothing checks the type at run time: F has to match the real signature, which is why callers
    // take it from the header with decltype.
    return reinterpret_cast<F*>(Symbol(name));
  }

private:
  void* handle_;
};

// The reader and buffer-stitch calls of one loaded edition; pro is null in
// the standard edition.
struct BufferStitchCalls {
  // decltype only reads the header's declarations, so the test binds to the loaded library and not
  // to a linked copy. The pointers are good only as long as lib lives.
  explicit BufferStitchCalls(const Library& lib)
      : init(lib.Function<decltype(InitRawFileReader)>("InitRawFileReader")),
        update(lib.Function<decltype(UpdateRawFileReader)>("UpdateRawFileReader")),
        clean(lib.Function<decltype(CleanRawFileReader)>("CleanRawFileReader")),
        plain(lib.Function<decltype(MakePanoramaBuf)>("MakePanoramaBuf")),
        pro(lib.Function<decltype(ProMakePanoramaBuf)>("ProMakePanoramaBuf")) {}
  // Leaves out pro, whose absence is a normal result and not a failed binding.
  bool Complete() const { return init && update && clean && plain; }

  decltype(InitRawFileReader)* init;
  decltype(UpdateRawFileReader)* update;
  decltype(CleanRawFileReader)* clean;
  decltype(MakePanoramaBuf)* plain;
  decltype(ProMakePanoramaBuf)* pro;
};

// Compares whole sets, so a helper symbol that leaks into the exports fails as surely as a missing
// function. The binding test below looks up only known names and would not notice one.
TEST(LumiskExports, EachEditionExportsExactlyItsNames) {
  EXPECT_EQ(testsupport::DefinedDynamicSymbols(LibraryPath("Lumisk")), kStandardNames);
  EXPECT_EQ(testsupport::DefinedDynamicSymbols(LibraryPath("LumiskPro")), AllProNames());
}

TEST(LumiskExports, EveryExportBindsByName) {
  Library standard("Lumisk");
  ASSERT_TRUE(standard.Loaded()) << dlerror();
  for (const std::string& name : kStandardNames) EXPECT_NE(standard.Symbol(name), nullptr) << name;
  for (const std::string& name : kProOnlyNames) EXPECT_EQ(standard.Symbol(name), nullptr) << name;

  // The standard edition is still open here, so this also covers both libraries being loaded in
  // one process.
  Library pro("LumiskPro");
  ASSERT_TRUE(pro.Loaded()) << dlerror();
  for (const std::string& name : AllProNames()) EXPECT_NE(pro.Symbol(name), nullptr) << name;
  // The Pro reader and progress names are the plain functions themselves.
  for (const char* name : {"InitRawFileReader", "UpdateRawFileReader", "CleanRawFileReader", "GetProgress"})
    EXPECT_EQ(pro.Symbol(std::string("Pro") + name), pro.Symbol(name)) << name;
  // These two cannot share an address as the others do: the Pro call takes one more argument, just
  // ahead of the 80.
  EXPECT_NE(pro.Symbol("ProMakePanoramaBuf"), pro.Symbol("MakePanoramaBuf"));
}

TEST(LumiskExports, ReaderAndProgressCallsThroughTheProNames) {
  Library pro("LumiskPro");
  ASSERT_TRUE(pro.Loaded()) << dlerror();
  auto* init = pro.Function<decltype(ProInitRawFileReader)>("ProInitRawFileReader");
  auto* update = pro.Function<decltype(ProUpdateRawFileReader)>("ProUpdateRawFileReader");
  auto* clean = pro.Function<decltype(ProCleanRawFileReader)>("ProCleanRawFileReader");
  auto* progress = pro.Function<decltype(ProGetProgress)>("ProGetProgress");
  ASSERT_TRUE(init && update && clean && progress);

  std::vector<unsigned char> buffer(1024);
  LumiskReader reader = init(buffer.data(), static_cast<int>(buffer.size()));
  ASSERT_NE(reader, nullptr);
  EXPECT_EQ(update(reader, 100), 0);
  // A count far beyond the 1024 bytes is capped to the buffer's length and still returns 0.
  EXPECT_EQ(update(reader, 1 << 30), 0);
  EXPECT_EQ(clean(reader), 0);
  // A null reader is accepted by both clean and update, which return 0.
  EXPECT_EQ(clean(nullptr), 0);
  EXPECT_EQ(update(nullptr, 5), 0);

  // Magic, stage 3, error 0 and 12 lenses fed. With no job running the lens count defaults to 25,
  // so the result is 12 * 0.28 / 25 = 0.1344.
  unsigned char block[16] = {0x73, 0xC1, 3, 0, 12};
  EXPECT_NEAR(progress(block, 0.0), 0.1344, 1e-12);
  unsigned char zero[16] = {};
  // Without the magic the caller's default comes back unchanged, hence the exact comparison.
  EXPECT_EQ(progress(zero, 0.42), 0.42);
}

// Output format 3: the Pro edition exports every lens and exposure as DNG
// files and stops (here no frame is a full-size picture, so the walk writes
// none); the standard edition writes format 3 as 2 and stitches, here up to
// the first preview, which the small test frames cannot give.
TEST(LumiskExports, OutputFormatThreeByEdition) {
  const testsupport::Bytes bytes = testsupport::WriteOri(testsupport::OriCapture::Make());
  const std::string folder = ::testing::TempDir();
  // The process id keeps parallel runs apart; the name must still end in a full date and time to
  // be accepted.
  const std::string name = "fmt" + std::to_string(getpid()) + "2024-05-17_10.20.30";
  for (const char* edition : {"Lumisk", "LumiskPro"}) {
    Library lib(edition);
    ASSERT_TRUE(lib.Loaded()) << dlerror();
    const BufferStitchCalls calls(lib);
    ASSERT_TRUE(calls.Complete());
    // Each edition gets its own copy, which has to outlive the reader because the reader works
    // directly on this memory.
    std::vector<unsigned char> buffer(bytes.begin(), bytes.end());
    LumiskReader reader = calls.init(buffer.data(), static_cast<int>(buffer.size()));
    // Reports the whole container before the stitch starts, so no read has to wait for more bytes.
    calls.update(reader, static_cast<int>(buffer.size()));
    unsigned char block[16] = {};
    if (calls.pro) {
      EXPECT_EQ(calls.pro(2, 0, reader, folder.c_str(), name.c_str(), 0, -1.0, 0.0, 1.25, 1, 1, 1, 1.0, 3, 0, 0, 0, 80,
                          0, 0, 0, "", 1, 0, block),
                0);
      // No frame of the capture is a full-size picture: every one is
      // skipped, the lens walk still ends.
      const unsigned char exported[16] = {0x73, 0xC1, 22, 0, 0, 0, 25};
      // Bytes 2 and 3 are stage 22 and error 0. Byte 4, the lenses fed, stays 0 because the engine
      // is not used, and byte 6 reaches 25 although no file was written.
      EXPECT_EQ(std::memcmp(block, exported, 16), 0);
      EXPECT_EQ(testsupport::ListFolder(folder + name), std::vector<std::string>());
      // rmdir removes only an empty folder, so unexpected output would be left in place.
      rmdir((folder + name).c_str());
    } else {
      EXPECT_EQ(calls.plain(2, 0, reader, folder.c_str(), name.c_str(), 0, -1.0, 0.0, 1.25, 1, 1, 1, 1.0, 3, 0, 0, 80,
                            0, 0, 0, "", 1, 0, block),
                -6);
      const unsigned char stitched[16] = {0x73, 0xC1, 3, 250};
      // The error byte is 250 while the call returns -6: here it is not simply the negated result,
      // as it is for -1 and -3. The rest of the block must be zero.
      EXPECT_EQ(std::memcmp(block, stitched, 16), 0);
    }
    calls.clean(reader);
  }
}

// The stitch calls of both editions with the status of a capture that is
// not there: -1, stage 1 and error 1, in the caller's block or in the status
// file.
class MissingCapture : public ::testing::TestWithParam<const char*> {
protected:
  void SetUp() override {
    folder_ = std::string(::testing::TempDir());
    // The edition is part of the name so that the two parameter runs never share a status file.
    name_ = "miss" + std::to_string(getpid()) + GetParam() + "2024-05-06_07.08.09";
  }
  std::string StatusFile() const { return folder_ + name_ + ".DBG"; }
  std::string folder_, name_;
};

TEST_P(MissingCapture, ReturnsMinusOneWithStageOneErrorOne) {
  Library lib(GetParam());
  ASSERT_TRUE(lib.Loaded()) << dlerror();
  auto* makePanorama = lib.Function<decltype(MakePanorama)>("MakePanorama");
  ASSERT_NE(makePanorama, nullptr);
  // Only the capture folder is missing. The output folder exists, so the second call below is able
  // to write its status file there.
  const std::string captureFolder = folder_ + "no-such-folder/";

  unsigned char block[16];
  // Filling with 0xAA proves that the call sets all 16 bytes, zeros included.
  std::memset(block, 0xAA, sizeof block);
  EXPECT_EQ(makePanorama(2, 0, captureFolder.c_str(), folder_.c_str(), name_.c_str(), 0, -1.0, 0.0, 1.25, 1, 1, 1,
                         1.0, 0, 0, 0, 80, 0, 0, 0, "", 1, 0, block),
            -1);
  const unsigned char expected[16] = {0x73, 0xC1, 1, 1};
  EXPECT_EQ(std::memcmp(block, expected, 16), 0);
  EXPECT_FALSE(std::ifstream(StatusFile()).good()) << "a caller block writes no status file";

  // A null block sends the status to the file instead. The string argument is null this time as
  // well, and the result is the same.
  EXPECT_EQ(makePanorama(2, 0, captureFolder.c_str(), folder_.c_str(), name_.c_str(), 0, -1.0, 0.0, 1.25, 1, 1, 1,
                         1.0, 0, 0, 0, 80, 0, 0, 0, nullptr, 1, 0, nullptr),
            -1);
  std::ifstream in(StatusFile(), std::ios::binary);
  const std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The file holds exactly the 16 bytes of the block, with nothing before or after.
  EXPECT_EQ(bytes, std::vector<unsigned char>(expected, expected + 16));
  std::remove(StatusFile().c_str());
}

TEST_P(MissingCapture, NameThatIsNotPlainIsRefusedBeforeAnyFileIsTouched) {
  Library lib(GetParam());
  ASSERT_TRUE(lib.Loaded()) << dlerror();
  auto* makePanorama = lib.Function<decltype(MakePanorama)>("MakePanorama");
  auto* makePanoramaBuf = lib.Function<decltype(MakePanoramaBuf)>("MakePanoramaBuf");
  ASSERT_TRUE(makePanorama && makePanoramaBuf);

  // The file that the status file of the escaping name would replace.
  const std::string victim = folder_ + "victim" + std::to_string(getpid()) + "2024-05-06_07.08.09.DBG";
  // The temporary stream closes at the end of this statement, so the text is on disk before any
  // library call.
  std::ofstream(victim) << "keep";
  // With a temp folder of /tmp/ this is "../tmp/victim...", which, appended to that folder, leads
  // back to the victim file.
  const std::string escaping = "../" + std::string(::testing::TempDir()).substr(1) + "victim" +
                               std::to_string(getpid()) + "2024-05-06_07.08.09";
  // In turn: a path that climbs out, a name with a separator, a date without a time, an empty name
  // and a null one.
  for (const char* bad : {escaping.c_str(), "a/b2024-05-06_07.08.09", "2024-05-06", "", static_cast<const char*>(nullptr)}) {
    unsigned char block[16] = {};
    EXPECT_EQ(makePanorama(1, 0, folder_.c_str(), folder_.c_str(), bad, 0, -1.0, 0.0, 1.25, 1, 1, 1, 1.0, 0, 0, 0, 80,
                           0, 0, 0, "", 1, 0, block),
              -1);
    EXPECT_EQ(block[2], 1);
    EXPECT_EQ(block[3], 1);
    // Without a block the status would go to a file named after the bad name, so this is the call
    // that could overwrite the victim.
    EXPECT_EQ(makePanorama(1, 0, folder_.c_str(), folder_.c_str(), bad, 0, -1.0, 0.0, 1.25, 1, 1, 1, 1.0, 0, 0, 0, 80,
                           0, 0, 0, "", 1, 0, nullptr),
              -1);
    std::vector<unsigned char> buffer(512);
    auto* init = lib.Function<decltype(InitRawFileReader)>("InitRawFileReader");
    auto* clean = lib.Function<decltype(CleanRawFileReader)>("CleanRawFileReader");
    // No bytes are ever reported to this reader. The stitch must refuse the name before it reads,
    // or it would wait for data.
    LumiskReader reader = init(buffer.data(), 512);
    EXPECT_EQ(makePanoramaBuf(1, 0, reader, folder_.c_str(), bad, 0, -1.0, 0.0, 1.25, 1, 1, 1, 1.0, 0, 0, 0, 80, 0,
                              0, 0, "", 1, 0, nullptr),
              -1);
    clean(reader);
  }
  std::ifstream in(victim);
  std::string content;
  in >> content;
  EXPECT_EQ(content, "keep");
  std::remove(victim.c_str());
}

// The buffer stitch of each edition (and the Pro twin) over a reader whose
// download was cancelled before any byte came: -3, the magic was unreadable.
TEST_P(MissingCapture, BufferStitchOfACancelledDownload) {
  Library lib(GetParam());
  ASSERT_TRUE(lib.Loaded()) << dlerror();
  const BufferStitchCalls calls(lib);
  ASSERT_TRUE(calls.Complete());
  // Ties the pointer to the edition, so that a missing Pro export cannot silently skip the Pro
  // half below.
  ASSERT_EQ(calls.pro != nullptr, std::string(GetParam()) == "LumiskPro");

  std::vector<unsigned char> buffer(4096);
  LumiskReader reader = calls.init(buffer.data(), static_cast<int>(buffer.size()));
  // A negative count means cancelled. Without it the stitch would keep waiting for the first
  // bytes.
  calls.update(reader, -1);
  unsigned char block[16] = {};
  EXPECT_EQ(calls.plain(2, 0, reader, folder_.c_str(), name_.c_str(), 0, -1.0, 0.0, 1.25, 1, 1, 1, 1.0, 0, 0, 0, 80, 0,
                        0, 0, "", 1, 0, block),
            -3);
  EXPECT_EQ(block[2], 1);
  EXPECT_EQ(block[3], 3);
  if (calls.pro) {
    // Clears the first call's result, so the error 3 checked next must come from the Pro call.
    std::memset(block, 0, sizeof block);
    // Uses the same reader again: the cancel outlasts the first job, so this call ends with -3
    // too.
    EXPECT_EQ(calls.pro(2, 0, reader, folder_.c_str(), name_.c_str(), 0, -1.0, 0.0, 1.25, 1, 1, 1, 1.0, 0, 0, 2, 0, 80,
                        0, 0, 0, "", 1, 0, block),
              -3);
    EXPECT_EQ(block[3], 3);
  }
  calls.clean(reader);
}

// Three tests for two editions make six runs, each loading its library by the parameter.
INSTANTIATE_TEST_SUITE_P(Editions, MissingCapture, ::testing::Values("Lumisk", "LumiskPro"));

}  // namespace
