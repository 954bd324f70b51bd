#include "apps/shared/ResourceFiles.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "apps/shared/ApiReply.h"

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

// The start page as the handler sends it (left in its file, read a few
// bytes at a time) and as a caller without a handler gets it: the
// template's text up to its first zero byte with the first placeholder
// filled, or the template as it is when its text holds none.
TEST(StartPage, TheTemplateWithItsPlaceholderFilledAlikeFromTheFileAndInMemory) {
  const std::string folder = ::testing::TempDir() + "start_page/";
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  const std::string p = "torvan_mode=\"\"", filled = "torvan_mode=\"5\" lang=\"en\"";
  const std::string far(70000, 'a');  // past the pieces the template is searched in
  const std::string nul(1, '\0');
  struct Case {
    std::string what;
    std::string page, expected;
  };
  std::vector<Case> cases = {
      {"placeholder first", p + "<div>", filled + "<div>"},
      {"placeholder last", "<div " + p, "<div " + filled},
      {"placeholder far in", far + p + far, far + filled + far},
      {"only the first placeholder", p + p, filled + p},
      {"text after a zero byte dropped", "<" + p + ">" + nul + "rest", "<" + filled + ">"},
      {"no placeholder: as it is", "<div>" + nul + "rest", "<div>" + nul + "rest"},
      {"a placeholder after the zero byte is none", "<div>" + nul + p, "<div>" + nul + p},
      {"shorter than a placeholder", "ab", "ab"},
      {"empty", "", ""},
  };
  // A placeholder that ends at the first piece's end, or crosses into the
  // second piece, by each of its lengths.
  for (size_t before = 1; before <= p.size(); ++before) {
    const std::string head = far.substr(0, 65536 - before);
    cases.push_back({"placeholder " + std::to_string(before) + " bytes before the end of the first piece",
                     head + p + "b", head + filled + "b"});
  }
  for (const auto& c : cases) {
    std::ofstream(folder + "template.html", std::ios::binary | std::ios::trunc) << c.page;
    int length = 0, status = 200;
    char type[api::kContentTypeBytes] = {};
    unsigned char* body = api::GetResFile(&length, &status, type, folder, "", api::kStartPage, filled);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(body), static_cast<size_t>(length)), c.expected) << c.what;
    EXPECT_EQ(status, 200) << c.what;
    EXPECT_STREQ(type, "text/html; charset=UTF-8") << c.what;
    api::ReleaseResponse(body);

    api::FileReply reply;
    body = api::GetResFile(&length, &status, type, folder, "", api::kStartPage, filled, &reply);
    EXPECT_EQ(length, 0) << c.what;
    api::ReleaseResponse(body);
    ASSERT_EQ(reply.Size(), static_cast<long long>(c.expected.size())) << c.what;
    std::string sent;
    char piece[7];
    for (long long n; (n = reply.Read(piece, sizeof piece)) > 0;) sent.append(piece, static_cast<size_t>(n));
    EXPECT_EQ(sent, c.expected) << c.what;
  }
}

}  // namespace
