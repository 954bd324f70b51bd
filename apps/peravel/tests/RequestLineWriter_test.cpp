#include "apps/peravel/RequestLineWriter.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>

namespace {

// An output that takes nothing: the lines past the queue's room are dropped
// and counted, never waited for; once the output is read, every line kept
// comes out whole and in order, then one note with the count.
TEST(RequestLineWriter, LinesAnOutputDoesNotTakeAreDroppedCountedAndNoted) {
  int output[2];
  ASSERT_EQ(pipe2(output, O_CLOEXEC), 0);
  std::unique_ptr<RequestLineWriter> writer(new RequestLineWriter(output[1]));
  const std::string line = "/torvan_data/bbbbbbbbbbbbbb_0_0_0.jpg";
  // The pipe (64 KiB) and the queue (1 MiB) hold some 29,000 such lines.
  const int kLines = 40000;
  for (int i = 0; i < kLines; ++i) writer->Write(line + " " + std::to_string(i));
  const uint64_t dropped = writer->Dropped();
  EXPECT_GT(dropped, 5000u);
  EXPECT_LT(dropped, 17000u);  // the queue alone keeps 23,831 of them

  std::string read;
  std::thread reader([&] {
    char buffer[65536];
    for (ssize_t n; (n = ::read(output[0], buffer, sizeof buffer)) > 0;) read.append(buffer, static_cast<size_t>(n));
  });
  writer.reset();  // what is queued goes out first
  close(output[1]);
  reader.join();
  close(output[0]);

  size_t at = 0;
  int next = 0;
  for (size_t end; (end = read.find('\n', at)) != std::string::npos && read[at] == '/'; at = end + 1, ++next)
    ASSERT_EQ(read.substr(at, end - at), line + " " + std::to_string(next));
  EXPECT_EQ(static_cast<uint64_t>(next), kLines - dropped);
  EXPECT_EQ(read.substr(at),
            "(" + std::to_string(dropped) + " request lines not written: the output took none)\n");
}

}  // namespace
