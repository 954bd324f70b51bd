// File interface of the desktop code and its one implementation over stdio.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

class IFile {
public:
  // Origin of a seek; any other value is taken as FILE_BEGIN (the fixed
  // underlying type makes every int a value of the enumeration).
  enum FILE_SEEK_TOKEN : int { FILE_BEGIN = 0, FILE_CURRENT = 1, FILE_END = 2 };

  virtual ~IFile() = default;
  virtual void SetPath(const char* path) = 0;
  virtual bool Open(bool readOnly) = 0;
  virtual bool IsOpen() = 0;
  virtual void Close() = 0;
  virtual int Remove() = 0;
  virtual int Read(unsigned char* buffer, int count) = 0;
  virtual int Write(unsigned char* buffer, int count) = 0;
  virtual int Append(unsigned char* buffer, int count) = 0;
  virtual int64_t SetPos(int64_t offset, FILE_SEEK_TOKEN origin) = 0;
  virtual int64_t GetFileSize() = 0;
  virtual std::string GetPath() = 0;
  virtual std::string GetAuxName1() = 0;
  virtual std::string GetAuxName2() = 0;
  virtual std::string GetAuxName3() = 0;
  virtual int32_t GetState() = 0;
};

// A named file on disk, opened once for reading ("rb", a regular file only,
// never waited on) or created for writing ("wb"), read or written at 64-bit
// positions, closed by Close or the destructor. Not copyable; one thread at
// a time.
class StdFile : public IFile {
public:
  StdFile() = default;
  explicit StdFile(const char* path) : path_(path ? path : "") {}
  ~StdFile() override { Close(); }
  StdFile(const StdFile&) = delete;
  StdFile& operator=(const StdFile&) = delete;

  void SetPath(const char* path) override;
  bool Open(bool readOnly) override;
  bool IsOpen() override { return handle_ != nullptr; }
  void Close() override;
  int Remove() override;
  int Read(unsigned char* buffer, int count) override;
  int Write(unsigned char* buffer, int count) override;
  int Append(unsigned char* buffer, int count) override;
  int64_t SetPos(int64_t offset, FILE_SEEK_TOKEN origin) override;
  int64_t GetFileSize() override;
  std::string GetPath() override { return path_; }
  std::string GetAuxName1() override { return auxName1_; }
  std::string GetAuxName2() override { return auxName2_; }
  std::string GetAuxName3() override { return auxName3_; }
  int32_t GetState() override { return state_; }

  // The calibration tool's build opens files for writing as "w+b" (read and
  // write) instead of "wb"; it selects that here before Open.
  void SetReadableWhenWriting(bool on) { readableWhenWriting_ = on; }

private:
  FILE* handle_ = nullptr;
  std::string path_;
  std::string auxName1_, auxName2_, auxName3_;
  int32_t state_ = 0;
  bool readableWhenWriting_ = false;
};
