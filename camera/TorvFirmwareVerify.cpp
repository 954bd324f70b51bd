/*
 * Checks a firmware image by comparing the magic in its trailer and then verifying the detached
 * signature over the bytes before the trailer.
 */
#include "camera/TorvFirmwareVerify.h"

#include <sodium.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

namespace {

bool ReadAll(const std::string& path, std::vector<unsigned char>* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

}  // namespace

int TorvVerifyFirmware(const std::string& imagePath, const std::string& keyPath) {
  // libsodium must be initialised before use; a failure here also gives -4.
  if (sodium_init() < 0) return -4;
  std::vector<unsigned char> key, image;
  if (!ReadAll(keyPath, &key) || key.size() != crypto_sign_PUBLICKEYBYTES) return -1;
  if (!ReadAll(imagePath, &image)) return -2;
  // The size test comes first: on a shorter image the unsigned subtractions here and below would
  // wrap.
  if (image.size() < kTorvSignatureTrailer ||
      std::memcmp(image.data() + image.size() - 8, kTorvSignatureMagic, 8) != 0)
    return -3;
  const size_t body = image.size() - kTorvSignatureTrailer;
  if (crypto_sign_verify_detached(image.data() + body, image.data(), body, key.data()) != 0) return -4;
  return 0;
}
