// Signed firmware images. An image is the program file followed by a
// trailer: the Ed25519 signature (64 bytes) of everything before the
// trailer, then the 8 bytes "TORVSIG1". The public key file holds the
// 32-byte key. The boot script installs an update only when
// "torvan --verify-firmware IMAGE KEYFILE" exits with 0.
#pragma once

#include <string>

constexpr const char kTorvSignatureMagic[] = "TORVSIG1";
constexpr size_t kTorvSignatureTrailer = 64 + 8;

// 0 when the image carries a valid signature by the key; else a negative
// step: -1 key file, -2 image, -3 no trailer, -4 bad signature.
int TorvVerifyFirmware(const std::string& imagePath, const std::string& keyPath);
