// Signed firmware images: the verify mode the boot script runs before it
// installs an update.
#include <sodium.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "camera/TorvFirmwareVerify.h"
#include "camera/TorvStartup.h"
#include "tests/support/BuildTreePaths.h"
#include "tests/support/CaptureFixtures.h"

namespace {

// An Ed25519 key pair made fresh for each object, so two objects stand for two unrelated signers.
// sodium_init() has to succeed before one is built.
struct KeyPair {
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  KeyPair() { crypto_sign_keypair(pk, sk); }
};

// Builds a signed image as the program's bytes, then the 64-byte signature, then the magic text as
// a trailer. The signature covers the program alone, and its length is fixed, so the length output
// is passed as null.
std::string Signed(const std::string& image, const KeyPair& key) {
  unsigned char signature[crypto_sign_BYTES];
  crypto_sign_detached(signature, nullptr, reinterpret_cast<const unsigned char*>(image.data()), image.size(), key.sk);
  return image + std::string(reinterpret_cast<const char*>(signature), sizeof signature) + kTorvSignatureMagic;
}

// Replaces the whole file. The temporary stream closes at the end of the statement, so the bytes
// are on disk before the next call or shell command reads them.
void Write(const std::string& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

TEST(FirmwareVerify, TakesOnlyImagesSignedByTheInstalledKey) {
  // A result of 1 means the library was already initialised, for instance by another test in this
  // process; only a negative result is a failure.
  ASSERT_GE(sodium_init(), 0);
  testsupport::TempFolder folder;
  const KeyPair ours, foreign;
  const std::string keyFile = folder.Sub("firmware.pub");
  Write(keyFile, std::string(reinterpret_cast<const char*>(ours.pk), sizeof ours.pk));
  std::string program(200000, '\0');
  for (size_t i = 0; i < program.size(); ++i) program[i] = static_cast<char>(i * 7919 >> 3);
  std::string altered = Signed(program, ours);
  // One bit changes inside the program while signature and trailer stay intact, so the image still
  // counts as signed and must fail with -4, not -3.
  altered[1000] ^= 1;

  struct Case {
    const char* name;
    std::string image;
    std::string key;
    int result;
  } const cases[] = {
      {"signed", Signed(program, ours), keyFile, 0},
      {"unsigned", program, keyFile, -3},
      {"altered", altered, keyFile, -4},
      {"foreign key", Signed(program, foreign), keyFile, -4},
      {"no key", Signed(program, ours), folder.Sub("missing.pub"), -1},
      {"empty", "", keyFile, -3},
  };
  for (const Case& c : cases) {
    const std::string image = folder.Sub("firmware");
    Write(image, c.image);
    EXPECT_EQ(TorvVerifyFirmware(image, c.key), c.result) << c.name;
  }

  // The program's verify mode, as the boot script runs it.
  const std::string image = folder.Sub("firmware");
  // The exit status is all the shell sees: 0 for a good image, 1 for the altered one. The loop
  // above left an empty image at this path, so each run needs a Write first.
  auto run = [&] {
    const std::string command =
        "'" + std::string(buildtree::kTorvan) + "' --verify-firmware '" + image + "' '" + keyFile + "' 2>/dev/null";
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  Write(image, Signed(program, ours));
  EXPECT_EQ(run(), 0);
  Write(image, altered);
  EXPECT_EQ(run(), 1);
}

}  // namespace

namespace {

// The boot script's update block, run by the shell on a folder that stands
// for the camera's root.
TEST(FirmwareVerify, BootBlockInstallsOnlyAVerifiedImage) {
  ASSERT_GE(sodium_init(), 0);
  testsupport::TempFolder folder;
  const std::string root = folder.Path();
  std::filesystem::create_directories(root + "/mnt/local");
  std::filesystem::create_directories(root + "/mnt/udisk");
  const std::string installed = root + "/mnt/local/torvan";
  std::string block = kTorvFirmwareBootBlock;
  // Puts the test root in front of each /mnt/ path. The search resumes behind the shifted match:
  // with a 10-character root and a match at 20, the old text now starts at 30 and the search goes
  // on at 35. Resuming earlier would find the same text again without end.
  for (size_t at = block.find("/mnt/"); at != std::string::npos; at = block.find("/mnt/", at + root.size() + 5))
    block.insert(at, root);
  Write(root + "/block.sh", block);
  const KeyPair ours, foreign;
  // Sets up one boot from a known state, with the real program installed and the key present only
  // on request, then returns what is installed after the block has run. The block must exit with 0
  // even when it refuses the update.
  auto boot = [&](const std::string& update, bool key) {
    std::filesystem::copy_file(buildtree::kTorvan, installed, std::filesystem::copy_options::overwrite_existing);
    std::filesystem::remove(root + "/mnt/local/firmware.pub");
    if (key) Write(root + "/mnt/local/firmware.pub", std::string(reinterpret_cast<const char*>(ours.pk), sizeof ours.pk));
    Write(root + "/mnt/udisk/firmware", update);
    EXPECT_EQ(std::system(("/bin/sh '" + root + "/block.sh' 2>/dev/null").c_str()), 0);
    return testsupport::ReadWholeFile(installed);
  };
  const std::string program = "#!/bin/sh\necho new program\n";
  EXPECT_NE(boot(program, true), program);                  // unsigned: stays where it is
  EXPECT_NE(boot(Signed(program, foreign), true), program);  // foreign key
  EXPECT_NE(boot(Signed(program, ours), false), program);    // no key, no install
  // The installed file keeps its signature and trailer; nothing is stripped.
  EXPECT_EQ(boot(Signed(program, ours), true), Signed(program, ours));
  EXPECT_NE(access((root + "/mnt/udisk/firmware").c_str(), F_OK), 0);

  // The disk's image replaced while the signature is checked (as an upload
  // on the file port may do): the verified bytes are the ones installed.
  const std::string verifier = root + "/verifier";
  std::filesystem::copy_file(buildtree::kTorvan, verifier, std::filesystem::copy_options::overwrite_existing);
  const std::string swapping = "#!/bin/sh\n'" + verifier + "' \"$@\"\nrc=$?\necho swapped > '" + root +
                               "/mnt/udisk/firmware'\nexit $rc\n";
  Write(root + "/mnt/udisk/firmware", Signed(program, ours));
  Write(installed, swapping);
  std::filesystem::permissions(installed, std::filesystem::perms::owner_all);
  EXPECT_EQ(std::system(("/bin/sh '" + root + "/block.sh' 2>/dev/null").c_str()), 0);
  EXPECT_EQ(testsupport::ReadWholeFile(installed), Signed(program, ours));
}

}  // namespace
