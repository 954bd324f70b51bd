// Pictures of the simulated chain: the sensor picture of one sub-image formed
// from a lens's compact rendering, the video input's mirror, the VPSS's
// half-size picture and the JPEG encoders' output, with a small cache of
// coded pictures by lens and exposure.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/soc/LensPictureFile.h"

namespace soc {

// What decides a coded picture.
struct PictureKey {
  int lens = -1;
  double exposure = 0;   // shutter lines x line length x gain
  bool mirrored = true;  // the picture leaves the video input mirrored
  int width = 3264, height = 2448;
  int fullQuality = 95, halfQuality = 85;
  bool operator==(const PictureKey& o) const {
    return lens == o.lens && exposure == o.exposure && mirrored == o.mirrored && width == o.width &&
           height == o.height && fullQuality == o.fullQuality && halfQuality == o.halfQuality;
  }
};

struct CodedPicture {
  std::vector<uint8_t> full;  // JPEG at width x height
  std::vector<uint8_t> half;  // JPEG at half width and height
};

// Planar YUV 4:2:0 picture.
struct YuvPicture {
  int width = 0, height = 0;
  std::vector<uint8_t> y, u, v;
  void Resize(int w, int h);
};

// The sensor picture of `picture` exposed by `scale` (its linear level of
// light 1.0), as the video input delivers it: mirrored left to right when
// `mirrored`. The compact picture is enlarged by whole factors (2, 4, 8);
// a null picture gives a flat grey.
void FormPicture(const LensPicture* picture, double scale, bool mirrored, YuvPicture* out);
// 2 x 2 averages of every plane.
void HalvePicture(const YuvPicture& in, YuvPicture* out);
// 4:2:0 JPEG at `quality`; false when the encoder fails.
bool EncodePicture(const YuvPicture& picture, int quality, std::vector<uint8_t>* jpeg);

class PictureCoder {
public:
  explicit PictureCoder(size_t capacity = 6) : capacity_(capacity) {}
  // The coded picture of `key`, from the cache or made now; the lens picture
  // is read from the board folder `root`. Null when the encoder fails.
  std::shared_ptr<const CodedPicture> Code(const PictureKey& key, const std::string& root);
  // The raw frame of `key`'s sub-image as the video input receives it before
  // the ISP: the sensor picture (mirrored, whatever key.mirrored says) as a
  // Bayer mosaic, blue-green/green-red rows when `bggr`, else red-green/
  // green-blue; each sample the 10-bit value 14 + 1006 x light plus about
  // one level of read noise (1020 where the light reaches 1.0), shifted up
  // by 6. The light of a site is interpolated between the lens picture's
  // samples around it, so that the mosaic carries the scene's detail at the
  // raw size rather than blocks of copies; a lens without a picture gives a
  // flat grey without noise.
  void FormRaw(const PictureKey& key, const std::string& root, bool bggr, std::vector<uint16_t>* out);
  void Clear();
  int Made() const;  // pictures coded since the last Clear

private:
  std::shared_ptr<const LensPicture> Lens(int lens, const std::string& root);

  size_t capacity_;
  mutable std::mutex mutex_;
  std::list<std::pair<PictureKey, std::shared_ptr<const CodedPicture>>> cache_;
  std::list<std::pair<int, std::shared_ptr<const LensPicture>>> lenses_;
  std::string lensRoot_;
  int made_ = 0;
};

}  // namespace soc
