/*
 * Exercises StdFile on real temporary files: opening, reading, writing, appending, seeking and
 * removing, and what each gives on a closed or missing file. Open(true) is used for reading and
 * Open(false) for writing, which empties the file. The tests follow the file position from call to
 * call, so the order of their steps matters.
 */
#include "stitch/core/StdFile.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <unistd.h>

namespace {

std::string TempPath(const char* name) {
  return std::string(::testing::TempDir()) + name + std::to_string(getpid());
}

std::string ReadAll(const std::string& path) {
  StdFile f(path.c_str());
  EXPECT_TRUE(f.Open(true));
  std::string s(static_cast<size_t>(f.GetFileSize()), '\0');
  f.Read(reinterpret_cast<unsigned char*>(&s[0]), static_cast<int>(s.size()));
  return s;
}

// Casts const away to fit the parameter type of Write and Append; never pass the result to Read,
// since writing to a string literal is undefined.
unsigned char* StdFileBytes(const char* s) { return reinterpret_cast<unsigned char*>(const_cast<char*>(s)); }

TEST(StdFile, ClosedFileRefusesEveryTransfer) {
  StdFile f(TempPath("closed").c_str());
  unsigned char buf[4] = {};
  EXPECT_FALSE(f.IsOpen());
  EXPECT_EQ(f.Read(buf, 4), -1);
  EXPECT_EQ(f.Write(buf, 4), -1);
  EXPECT_EQ(f.Append(buf, 4), -1);
  EXPECT_EQ(f.SetPos(0, IFile::FILE_BEGIN), -1);
  EXPECT_EQ(f.GetFileSize(), -1);
  f.Close();
  f.Close();  // a second Close does nothing
}

TEST(StdFile, OpeningMissingFileFailsCleanly) {
  StdFile f("/nonexistent-folder/missing.ori");
  EXPECT_FALSE(f.Open(true));
  EXPECT_FALSE(f.IsOpen());
  EXPECT_FALSE(f.Open(false));
}

TEST(StdFile, WriteTruncatesAppendGoesToEndAndSeeksAre64Bit) {
  const std::string path = TempPath("write");
  {
    StdFile f(path.c_str());
    ASSERT_TRUE(f.Open(false));
    EXPECT_EQ(f.Write(StdFileBytes("hello world"), 11), 11);
  }
  StdFile f(path.c_str());
  ASSERT_TRUE(f.Open(false));  // truncates
  EXPECT_EQ(f.GetFileSize(), 0);
  EXPECT_EQ(f.Write(StdFileBytes("abcdef"), 6), 6);
  EXPECT_EQ(f.SetPos(1, IFile::FILE_BEGIN), 0);
  EXPECT_EQ(f.Append(StdFileBytes("XY"), 2), 2);  // after the last byte, not at 1
  EXPECT_TRUE(f.Open(true));               // already open: keeps mode and position
  // Succeeds only because the second Open did not switch to reading. Append left the position at
  // 8, so Z becomes the ninth byte.
  EXPECT_EQ(f.Write(StdFileBytes("Z"), 1), 1);
  // A position past 4 GiB on a sparse file; the size follows it.
  const int64_t far = (int64_t{1} << 32) + 5;
  // The offset is 4294967301. Cut to 32 bits it would be 5, and the write would replace the f that
  // the check of the first nine bytes expects.
  ASSERT_EQ(f.SetPos(far, IFile::FILE_BEGIN), 0);
  EXPECT_EQ(f.Write(StdFileBytes("!"), 1), 1);
  EXPECT_EQ(f.GetFileSize(), far + 1);
  f.Close();
  StdFile r(path.c_str());
  ASSERT_TRUE(r.Open(true));
  unsigned char head[9] = {};
  EXPECT_EQ(r.Read(head, 9), 9);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(head), 9), "abcdefXYZ");
  EXPECT_EQ(r.Remove(), 0);
}

TEST(StdFile, SeekOriginsAndSizeKeepsPosition) {
  const std::string path = TempPath("seek");
  {
    StdFile f(path.c_str());
    ASSERT_TRUE(f.Open(false));
    f.Write(StdFileBytes("0123456789"), 10);
  }
  StdFile f(path.c_str());
  ASSERT_TRUE(f.Open(true));
  unsigned char c = 0;
  struct Case { int64_t offset; int origin; char expect; };
  // The rows share one open file and must run in this order: reading '3' leaves position 4, and 4
  // + 2 gives '6'. From the end, 10 - 1 gives '9'.
  const Case cases[] = {
      {3, IFile::FILE_BEGIN, '3'},
      {2, IFile::FILE_CURRENT, '6'},   // after reading '3' the position is 4
      {-1, IFile::FILE_END, '9'},
      {5, 5, '5'},                     // an unknown origin seeks from the start
  };
  for (const Case& k : cases) {
    ASSERT_GE(f.SetPos(k.offset, static_cast<IFile::FILE_SEEK_TOKEN>(k.origin)), 0);
    ASSERT_EQ(f.Read(&c, 1), 1);
    EXPECT_EQ(c, k.expect) << "origin " << k.origin;
  }
  f.SetPos(2, IFile::FILE_BEGIN);
  // Finding the size must not move the position, so the next read still gets the byte at 2.
  EXPECT_EQ(f.GetFileSize(), 10);
  ASSERT_EQ(f.Read(&c, 1), 1);
  EXPECT_EQ(c, '2');
  // A refused seek leaves the position at 3, where there is still a byte to read.
  EXPECT_LT(f.SetPos(-20, IFile::FILE_BEGIN), 0);
  EXPECT_EQ(f.Read(&c, 1), 1);  // a short read at the end returns the count
  unsigned char tail[8];
  f.SetPos(8, IFile::FILE_BEGIN);
  // Only bytes 8 and 9 are left, so 2 of the 8 requested arrive.
  EXPECT_EQ(f.Read(tail, 8), 2);
  f.Remove();
}

TEST(StdFile, SetPathClosesWithoutDeletingAndRemoveDeletes) {
  const std::string path = TempPath("setpath");
  StdFile f(path.c_str());
  ASSERT_TRUE(f.Open(false));
  f.Write(StdFileBytes("x"), 1);
  // Setting the same path again still closes the file.
  f.SetPath(path.c_str());
  EXPECT_FALSE(f.IsOpen());
  EXPECT_EQ(f.GetState(), 0);
  // Reads through a second StdFile, which shows that closing wrote the byte out and left the file
  // in place.
  EXPECT_EQ(ReadAll(path), "x");
  EXPECT_EQ(f.GetPath(), path);
  EXPECT_EQ(f.GetAuxName1(), "");
  EXPECT_EQ(f.Remove(), 0);
  EXPECT_NE(access(path.c_str(), F_OK), 0);
  StdFile empty;
  EXPECT_NE(empty.Remove(), 0);  // an empty path only closes
}

}  // namespace
