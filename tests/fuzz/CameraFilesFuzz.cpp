// The camera program's binary files on any bytes, on a simulated board. The
// first byte chooses the file, the rest is its content:
//   0 CameraConf_800: the camera kind becomes 4 only for a file of 25 records
//     or more whose first lens type is above 10;
//   1 CameraVignet_800 with a valid wb.ini: a file of at least one record
//     gets the three gains at their places and nothing else changes, any
//     other file stays as it was and wb.ini becomes wb_error.ini;
//   2 fixfile.bin: handed whole to the tuning-file parser;
//   3 a firmware image: verified only when it carries a signature by the
//     key over all bytes before its trailer, so that changing any byte of a
//     verified image fails it.
#include <sodium.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "camera/TorvControlSignals.h"
#include "camera/TorvFirmwareVerify.h"
#include "camera/TorvMediaPipeline.h"
#include "camera/TorvStartup.h"
#include "camera/sample_comm.h"
#include "platform/soc/MediaSdk.h"
#include "platform/soc/SocSim.h"
#include "stitch/core/OriRecords.h"
#include "tests/fuzz/FuzzBoard.h"

namespace {

void Require(bool condition) {
  if (!condition) std::abort();
}

// The gains of the wb.ini below, at offsets 512, 1536 and 2560 of the file.
const double kGains[3] = {0.9, 1.0, 1.2};

// The key pair of the firmware seeds (make_fuzz_seeds signs with the same).
struct SeedKey {
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  SeedKey() {
    unsigned char seed[crypto_sign_SEEDBYTES];
    for (size_t i = 0; i < sizeof seed; ++i) seed[i] = static_cast<unsigned char>(i * 37 + 11);
    Require(sodium_init() >= 0 && crypto_sign_seed_keypair(pk, sk, seed) == 0);
  }
};

void CalibrationRecords(const fuzzsupport::FuzzBoard& board, const uint8_t* data, size_t size) {
  board.Put("mnt/local/CameraConf_800", data, size);
  board.Remove("mnt/local/info.ini");
  std::unique_ptr<TagControlSignals> c(new TagControlSignals());
  TorvInitControlSignals(c.get());
  TorvLoadDeviceFiles(c.get());
  TagCameraConfInfo first;
  const bool larger = size >= 800 && (std::memcpy(&first, data, sizeof first), first.lensType > 10);
  Require(c->deviceId == (larger ? 4 : 2));
}

void Vignetting(const fuzzsupport::FuzzBoard& board, const uint8_t* data, size_t size) {
  board.Put("mnt/local/CameraVignet_800", data, size);
  board.Remove("mnt/udisk/wb_updated.ini");
  board.Remove("mnt/udisk/wb_error.ini");
  board.Put("mnt/udisk/wb.ini", std::string("blue=0.9\ngreen=1.0\nred=1.2\n"));
  TorvLoadWBFile();
  const std::string after = board.Read("mnt/local/CameraVignet_800");
  Require(after.size() == size);
  const bool whole = size >= sizeof(TagCameraVignetInfo);
  Require(board.Exists(whole ? "mnt/udisk/wb_updated.ini" : "mnt/udisk/wb_error.ini"));
  std::string expected(reinterpret_cast<const char*>(data), size);
  if (whole)
    for (int k = 0; k < 3; ++k) std::memcpy(&expected[512 + 1024 * static_cast<size_t>(k)], &kGains[k], sizeof(double));
  Require(after == expected);
}

void FirmwareImage(const fuzzsupport::FuzzBoard& board, const uint8_t* data, size_t size) {
  static const SeedKey key;
  board.Put("mnt/local/firmware.pub", key.pk, sizeof key.pk);
  board.Put("mnt/udisk/firmware", data, size);
  const std::string image = board.root + "/mnt/udisk/firmware", keyFile = board.root + "/mnt/local/firmware.pub";
  const int result = TorvVerifyFirmware(image, keyFile);
  Require(result == 0 || result == -3 || result == -4);
  const bool trailer = size >= kTorvSignatureTrailer && std::memcmp(data + size - 8, kTorvSignatureMagic, 8) == 0;
  Require((result == -3) == !trailer);
  if (result != 0) return;
  // The first and the last byte of the program, and one of the signature.
  const size_t body = size - kTorvSignatureTrailer;
  for (size_t at : {size_t{0}, body - 1, body + (size % 64)}) {
    std::string altered(reinterpret_cast<const char*>(data), size);
    altered[at] ^= 1;
    board.Put("mnt/udisk/firmware", altered);
    Require(TorvVerifyFirmware(image, keyFile) == -4);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const fuzzsupport::FuzzBoard board("files_board");
  if (size < 1) return 0;
  const uint8_t* content = data + 1;
  const size_t length = size - 1;
  switch (data[0] & 3) {
    case 0: CalibrationRecords(board, content, length); break;
    case 1: Vignetting(board, content, length); break;
    case 2: {
      board.Put("mnt/local/fixfile.bin", content, length);
      soc::Reset();
      ISP_REG_ATTR_S registers{};
      HI_PQ_BIN_Init(kTorvPqChipId, &registers);
      fun();
      Require(soc::TuningBytesParsed() == static_cast<int>(length));
      break;
    }
    default: FirmwareImage(board, content, length); break;
  }
  return 0;
}
