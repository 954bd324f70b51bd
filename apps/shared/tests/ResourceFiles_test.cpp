#include "apps/shared/ResourceFiles.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace {

// The host name this test program's lookups see: the system's unless a
// test scripts it (empty: the call fails). With `unresolved`, looking that
// name up fails without asking any name server.
struct ScriptedHostName {
  bool active = false;
  std::string name;
  bool unresolved = false;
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

// Every address lookup of this program comes here first.
extern "C" int getaddrinfo(const char* node, const char* service, const addrinfo* hints, addrinfo** result) {
  const ScriptedHostName& scripted = HostName();
  if (scripted.active && scripted.unresolved && node && scripted.name == node) return EAI_NONAME;
  using Real = int (*)(const char*, const char*, const addrinfo*, addrinfo**);
  static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "getaddrinfo"));
  return real ? real(node, service, hints, result) : EAI_FAIL;
}

namespace {

// Without an address other than the loopback one (or without a host name,
// or with one that does not resolve) the local address reads "Unkown",
// spelt so.
TEST(NativeAddress, UnkownWithoutAnAddressOfItsOwn) {
  const struct {
    const char* what;
    std::string hostName;  // empty: the host name cannot be had
    bool unresolved;
  } cases[] = {{"no host name", "", false},
               {"only 127.0.0.1", "localhost", false},
               {"a name that does not resolve", "torvan-desk", true}};
  for (const auto& c : cases) {
    HostName() = {true, c.hostName, c.unresolved};
    EXPECT_EQ(api::GetNativeIP(), "Unkown") << c.what;
  }
  HostName() = {};
}

}  // namespace
