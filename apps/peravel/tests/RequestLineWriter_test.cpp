#include "apps/peravel/RequestLineWriter.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

namespace {

// An output that takes nothing: the lines past the queue's room are dropped
// and counted, never waited for; once the output is read, every line kept
// comes out whole and in order, and a note with the count stands where
// lines are missing.
TEST(RequestLineWriter, LinesAnOutputDoesNotTakeAreDroppedCountedAndNoted) {
  int output[2];
  ASSERT_EQ(pipe2(output, O_CLOEXEC), 0);
  std::unique_ptr<RequestLineWriter> writer(new RequestLineWriter(output[1]));
  const std::string line = "/torvan_data/bbbbbbbbbbbbbb_0_0_0.jpg";
  // The pipe holds 64 KiB of them, the writer's batch and its queue 1 MiB
  // each at most: past those, lines are dropped (never waited for).
  int lines = 0;
  while (writer->Dropped() < 1000 && lines < 500000) writer->Write(line + " " + std::to_string(lines++));
  const uint64_t dropped = writer->Dropped();
  ASSERT_GE(dropped, 1000u);
  EXPECT_LT(lines, 100000);

  std::string read;
  std::thread reader([&] {
    char buffer[65536];
    for (ssize_t n; (n = ::read(output[0], buffer, sizeof buffer)) > 0;) read.append(buffer, static_cast<size_t>(n));
  });
  writer.reset();  // what is queued goes out first
  close(output[1]);
  reader.join();
  close(output[0]);

  // Each note stands where its lines are missing.
  uint64_t noted = 0;
  int next = 0;
  for (size_t at = 0, end; (end = read.find('\n', at)) != std::string::npos; at = end + 1) {
    const std::string got = read.substr(at, end - at);
    if (got[0] == '(') {
      const uint64_t missing = std::strtoull(got.c_str() + 1, nullptr, 10);
      ASSERT_EQ(got, "(" + std::to_string(missing) + " request lines not written: the output took none)");
      noted += missing;
      next += static_cast<int>(missing);
    } else {
      ASSERT_EQ(got, line + " " + std::to_string(next++));
    }
  }
  EXPECT_EQ(noted, dropped);
  EXPECT_EQ(next, lines);
  EXPECT_EQ(read.back(), '\n');
}

}  // namespace
