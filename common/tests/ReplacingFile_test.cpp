#include "common/ReplacingFile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/Unprivileged.h"

namespace {

namespace fs = std::filesystem;

std::string Folder(const std::string& name) {
  const std::string folder = ::testing::TempDir() + "replacing_" + name + "/";
  fs::remove_all(folder);
  fs::create_directories(folder);
  return folder;
}

std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void Put(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

ino_t Inode(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

std::set<std::string> Entries(const std::string& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

bool Replace(ReplacingFile& file, const std::string& text) {
  return file.Create() && file.Write(text.data(), text.size()) && file.Commit();
}

// Every way of naming the temporary file, plain and durable: the target is
// a new file (a rename, not a rewrite of the old one) with the old one's
// permission bits, and nothing else is left in the folder.
TEST(ReplacingFile, CommitPutsANewFileOverTheTarget) {
  const struct {
    const char* name;
    int naming;  // 0 TemporaryPath, 1 a given name, 2 ThreadTemporaryPath
    ReplacingFile::Sync sync;
  } cases[] = {{"Default", 0, ReplacingFile::Sync::kNone},
               {"DefaultDurable", 0, ReplacingFile::Sync::kDurable},
               {"Given", 1, ReplacingFile::Sync::kNone},
               {"Thread", 2, ReplacingFile::Sync::kDurable}};
  for (const auto& c : cases) {
    const std::string folder = Folder(c.name);
    const std::string target = folder + "settings.ini";
    Put(target, "old content, longer than the new one\n");
    ASSERT_EQ(chmod(target.c_str(), 0604), 0);
    const ino_t before = Inode(target);
    // A second link to the old file: a rewrite in place would change it.
    ASSERT_EQ(link(target.c_str(), (folder + "old.lnk").c_str()), 0);
    const std::string temporary = c.naming == 1   ? target + ".writing"
                                  : c.naming == 2 ? ReplacingFile::ThreadTemporaryPath(target)
                                                  : ReplacingFile::TemporaryPath(target);
    std::unique_ptr<ReplacingFile> file = c.naming == 0 ? std::make_unique<ReplacingFile>(target, c.sync)
                                                        : std::make_unique<ReplacingFile>(target, temporary, c.sync);
    EXPECT_EQ(file->Temporary(), temporary) << c.name;
    ASSERT_TRUE(file->Create()) << c.name;
    EXPECT_TRUE(fs::exists(temporary)) << c.name;
    EXPECT_EQ(Read(target), "old content, longer than the new one\n") << c.name;
    EXPECT_TRUE(file->Write("new\n", 4));
    ASSERT_TRUE(file->Commit()) << c.name;
    EXPECT_EQ(file->Error(), 0);
    EXPECT_EQ(Read(target), "new\n") << c.name;
    EXPECT_NE(Inode(target), before) << c.name;
    struct stat info {};
    ASSERT_EQ(stat(target.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0604u) << c.name;
    EXPECT_EQ(Read(folder + "old.lnk"), "old content, longer than the new one\n") << c.name;
    EXPECT_EQ(Entries(folder), (std::set<std::string>{"settings.ini", "old.lnk"})) << c.name;
  }
}

// Each step that can fail keeps the old target whole, names the cause, and
// leaves no temporary file once the object is gone.
TEST(ReplacingFile, AFailedStepKeepsTheOldTargetWhole) {
  enum class Fault {
    kTemporaryTaken,
    kDiskFull,
    kDiskFullAtClose,
    kTargetIsAFolder,
    kTargetIsAPipe,
    kNoTemporaryName,
    kNeverCreated
  };
  const struct {
    const char* name;
    Fault fault;
    int error;
  } cases[] = {{"TemporaryTaken", Fault::kTemporaryTaken, EISDIR},
               {"DiskFull", Fault::kDiskFull, EFBIG},
               {"DiskFullAtClose", Fault::kDiskFullAtClose, EFBIG},
               {"TargetIsAFolder", Fault::kTargetIsAFolder, EISDIR},
               {"TargetIsAPipe", Fault::kTargetIsAPipe, EINVAL},
               {"NoTemporaryName", Fault::kNoTemporaryName, EINVAL},
               {"NeverCreated", Fault::kNeverCreated, EBADF}};
  const std::string big(256 * 1024, 'n');
  for (const auto& c : cases) {
    const std::string folder = Folder(c.name);
    std::string target = folder + "pano.pno";
    if (c.fault == Fault::kTargetIsAFolder) {
      // rename(2) puts no file over a folder.
      fs::create_directories(target);
      Put(target + "/kept", "old");
    } else if (c.fault == Fault::kTargetIsAPipe) {
      // A rename would put a plain file in the pipe's place.
      ASSERT_EQ(mkfifo(target.c_str(), 0600), 0);
    } else {
      Put(target, "old");
    }
    if (c.fault == Fault::kTemporaryTaken) fs::create_directories(folder + "pano.tmp");
    bool committed = true;
    int error = 0;
    {
      // A target of fewer than four characters has no temporary name.
      ASSERT_EQ(ReplacingFile::TemporaryPath("abc"), "");
      ReplacingFile file(target, c.fault == Fault::kNoTemporaryName ? std::string() : ReplacingFile::TemporaryPath(target),
                         ReplacingFile::Sync::kDurable);
      if (c.fault == Fault::kDiskFull) {
        // The file system takes 64 KiB of a file: a write fails part way.
        testsupport::FileSizeLimit full(65536);
        committed = Replace(file, big);
      } else if (c.fault == Fault::kDiskFullAtClose) {
        // A short text stays in the stream's buffer: the disk refuses it
        // only when it is flushed.
        testsupport::FileSizeLimit full(16);
        committed = Replace(file, std::string(100, 's'));
      } else if (c.fault == Fault::kNeverCreated) {
        committed = file.Write("x", 1) || file.Commit();
      } else {
        committed = Replace(file, big);
      }
      error = file.Error();
    }
    EXPECT_FALSE(committed) << c.name;
    EXPECT_EQ(error, c.error) << c.name << ": " << std::strerror(error);
    if (c.fault == Fault::kTargetIsAPipe) {
      struct stat info {};
      ASSERT_EQ(stat(target.c_str(), &info), 0);
      EXPECT_TRUE(S_ISFIFO(info.st_mode));
    } else {
      EXPECT_EQ(Read(c.fault == Fault::kTargetIsAFolder ? target + "/kept" : target), "old") << c.name;
    }
    std::set<std::string> left{"pano.pno"};
    if (c.fault == Fault::kTemporaryTaken) left.insert("pano.tmp");
    EXPECT_EQ(Entries(folder), left) << c.name;
  }
}

// A file that is never committed leaves the target as it was.
TEST(ReplacingFile, AnUncommittedFileIsRemoved) {
  const std::string folder = Folder("uncommitted");
  Put(folder + "view.jpg", "old");
  {
    ReplacingFile file(folder + "view.jpg");
    ASSERT_TRUE(file.Create());
    ASSERT_TRUE(file.Write("half", 4));
  }
  EXPECT_EQ(Read(folder + "view.jpg"), "old");
  EXPECT_EQ(Entries(folder), std::set<std::string>{"view.jpg"});
}

// Threads that replace one target at once, each under its own temporary
// name: a reader finds one whole version at every moment, never a mix or
// an empty file.
TEST(ReplacingFile, ConcurrentReplacementsLeaveOneWholeVersion) {
  const std::string folder = Folder("concurrent");
  const std::string target = folder + "settings.ini";
  std::vector<std::string> versions;
  for (int k = 0; k < 4; ++k) versions.push_back(std::string(100 + 700 * k, static_cast<char>('a' + k)) + "\n");
  Put(target, versions[0]);
  std::atomic<bool> done{false};
  std::atomic<int> torn{0}, failed{0};
  std::thread reader([&] {
    while (!done) {
      const std::string seen = Read(target);
      if (std::find(versions.begin(), versions.end(), seen) == versions.end()) ++torn;
    }
  });
  std::vector<std::thread> writers;
  for (int k = 0; k < 4; ++k)
    writers.emplace_back([&, k] {
      for (int round = 0; round < 50; ++round) {
        ReplacingFile file(target, ReplacingFile::ThreadTemporaryPath(target));
        if (!Replace(file, versions[k])) ++failed;
      }
    });
  for (std::thread& writer : writers) writer.join();
  done = true;
  reader.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(torn.load(), 0);
  EXPECT_NE(std::find(versions.begin(), versions.end(), Read(target)), versions.end());
  EXPECT_EQ(Entries(folder), std::set<std::string>{"settings.ini"});
}

// RenameOver moves a finished file over its target in one step; a missing
// source leaves the target and says so.
TEST(ReplacingFile, RenameOverReplacesTheTargetOrKeepsIt) {
  const std::string folder = Folder("rename");
  Put(folder + "d.tno", "panorama");
  Put(folder + "d.pno", "older");
  const ino_t source = Inode(folder + "d.tno");
  EXPECT_EQ(ReplacingFile::RenameOver((folder + "d.tno").c_str(), (folder + "d.pno").c_str(),
                                      ReplacingFile::Sync::kDurable),
            0);
  EXPECT_EQ(Read(folder + "d.pno"), "panorama");
  EXPECT_EQ(Inode(folder + "d.pno"), source);
  EXPECT_EQ(ReplacingFile::RenameOver((folder + "d.tno").c_str(), (folder + "d.pno").c_str()), ENOENT);
  EXPECT_EQ(Read(folder + "d.pno"), "panorama");
  EXPECT_EQ(Entries(folder), std::set<std::string>{"d.pno"});
}

}  // namespace
