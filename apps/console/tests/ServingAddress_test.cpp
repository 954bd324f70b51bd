// PanoServe's line of where it serves, for each kind of address the
// listener may report.
#include "apps/console/ServingAddress.h"

#include <gtest/gtest.h>

namespace {

TEST(ServingAddress, EveryAddressIsOpenedOnTheLoopbackAndIpv6InBrackets) {
  const struct {
    const char* address;
    unsigned port;
    const char* line;
  } cases[] = {
      {"0.0.0.0", 8080, "every address, port 8080: http://127.0.0.1:8080/"},
      {"::", 8080, "every address, port 8080: http://127.0.0.1:8080/"},
      {"127.0.0.1", 80, "127.0.0.1, port 80: http://127.0.0.1:80/"},
      {"192.168.1.20", 65535, "192.168.1.20, port 65535: http://192.168.1.20:65535/"},
      {"::1", 1, "::1, port 1: http://[::1]:1/"},
      {"fe80::1", 8080, "fe80::1, port 8080: http://[fe80::1]:8080/"},
      {"::ffff:127.0.0.1", 8080, "::ffff:127.0.0.1, port 8080: http://[::ffff:127.0.0.1]:8080/"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ServingAddressLine(c.address, c.port), c.line) << c.address;
}

}  // namespace
