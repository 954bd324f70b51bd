#include "apps/shared/ResourceFiles.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace {

// The host name this test program's lookups see: the system's unless a
// test scripts it (empty: the call fails).
struct ScriptedHostName {
  bool active = false;
  std::string name;
};
ScriptedHostName& HostName() {
  static ScriptedHostName scripted;
  return scripted;
}

}  // namespace

// Every call of gethostname in this program comes here first.
extern "C" int gethostname(char* name, size_t length) noexcept {
  const ScriptedHostName& scripted = HostName();
  if (!scripted.active) {
    using Real = int (*)(char*, size_t);
    static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "gethostname"));
    return real ? real(name, length) : -1;
  }
  if (scripted.name.empty() || scripted.name.size() >= length) {
    errno = ENAMETOOLONG;
    return -1;
  }
  std::memcpy(name, scripted.name.c_str(), scripted.name.size() + 1);
  return 0;
}

namespace {

// Without an address other than the loopback one (or without a host name)
// the local address reads "Unkown", spelt so.
TEST(NativeAddress, UnkownWithoutAnAddressOfItsOwn) {
  const struct {
    const char* what;
    std::string hostName;  // empty: the host name cannot be had
  } cases[] = {{"no host name", ""}, {"only 127.0.0.1", "localhost"}};
  for (const auto& c : cases) {
    HostName() = {true, c.hostName};
    EXPECT_EQ(api::GetNativeIP(), "Unkown") << c.what;
  }
  HostName() = {};
}

}  // namespace
