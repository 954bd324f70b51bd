// make_ori: writes a .ori capture container from records and JPEG files (or
// the test defaults), optionally in one of the broken forms readers reject.
#include "tests/support/OriWriter.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <string>

namespace fs = std::filesystem;
using namespace testsupport;

namespace {

const char kUsage[] =
    "usage: make_ori [options] OUTPUT\n"
    "  --device N        deviceId of the header (default 2; 10 and above: 3 lenses, 36 positions)\n"
    "  --hdr-mode N      hdrMode (default 2: 3 exposures; 4 and above: 6)\n"
    "  --multi-shoot N   multiShootMode (bit 0: nadir frame at position 30 of the 3-lens form)\n"
    "  --header FILE     256-byte shot header (--device, --hdr-mode, --multi-shoot override it)\n"
    "  --conf FILE       lens records, 32 bytes each\n"
    "  --vignet FILE     vignetting records, 3,080 bytes each\n"
    "  --frames DIR      JPEG frames named K_L_E.jpg: kind K (1 half size, 2 full size), lens L,\n"
    "                    exposure E; entries without a file keep the default frame\n"
    "  --empty-missing   entries without a file in --frames get no image (size 0)\n"
    "  --logo FILE       logo JPEG\n"
    "  --thumb FILE      thumbnail JPEG, or 'none' for no thumbnail chunk\n"
    "  --range           add a range chunk\n"
    "  --lidar FILE      add a LiDAR chunk carrying the file's bytes\n"
    "  --no-network      file type 0x73C2\n"
    "  --shuffle SEED    frames in the data in a shuffled order (default: index order)\n"
    "  --fault NAME      write one broken form (see --list-faults)\n"
    "  --truncate N      cut the file to N bytes\n"
    "  --list-faults     print the broken forms and the reader result each must give\n";

// Replaces whatever out held. An empty file counts as success and gives empty bytes, so a caller
// that needs content must test for that itself. When the file can't be opened, out is left as it
// was.
bool ReadWhole(const std::string& path, Bytes* out) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return false;
  out->assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  return !f.bad();
}

// T has to be a plain fixed-layout struct, because the file's bytes are copied straight over the
// vector's elements. With 32-byte records a 96-byte file gives 3 of them, while 100 bytes or an
// empty file is refused before out is touched.
template <class T>
bool ReadRecords(const std::string& path, std::vector<T>* out) {
  Bytes b;
  if (!ReadWhole(path, &b) || b.empty() || b.size() % sizeof(T) != 0) {
    std::cerr << "make_ori: " << path << ": not a whole number of " << sizeof(T) << "-byte records\n";
    return false;
  }
  out->resize(b.size() / sizeof(T));
  std::memcpy(out->data(), b.data(), b.size());
  return true;
}

// Base 0 lets the prefix choose the radix: "16", "0x10" and "020" all give 16. The text must be
// used up to its end, so "12x" fails, and so does an empty string, where end stays at text. *v is
// overwritten even on failure.
bool ParseInt(const char* text, long long* v) {
  char* end = nullptr;
  *v = std::strtoll(text, &end, 0);
  return end != text && *end == '\0';
}

// Fills the entries named by the files of dir; false on an unreadable file or a bad name.
bool LoadFrames(const std::string& dir, bool emptyMissing, OriCapture& cap) {
  // With an error code the constructor reports a missing or unreadable folder here instead of
  // throwing.
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    std::cerr << "make_ori: cannot list " << dir << "\n";
    return false;
  }
  // Has to come before the loop: it blanks every entry, and the files found below then fill theirs
  // again. Without the flag, entries that no file names keep the image they already had.
  if (emptyMissing) cap.frames.assign(cap.EntryCount(), Bytes());
  for (const auto& entry : it) {
    const std::string file = entry.path().filename().string();
    int kind = 0, lens = -1, exposure = -1, used = 0;
    char ext[8] = {};
    // %n isn't counted in sscanf's result, so a full match returns 4, and used must equal the
    // name's length to rule out trailing characters. "1_12_0.jpg" gives kind 1, lens 12, exposure
    // 0, ext "jpg" and used 10. %7s leaves room for the terminator in ext. Names of another shape
    // are skipped silently; only a well-formed name with an impossible lens or exposure is an
    // error.
    if (!entry.is_regular_file() ||
        std::sscanf(file.c_str(), "%1d_%3d_%1d.%7s%n", &kind, &lens, &exposure, ext, &used) != 4 ||
        used != static_cast<int>(file.size()) || (kind != 1 && kind != 2) ||
        (std::string(ext) != "jpg" && std::string(ext) != "jpeg")) {
      continue;
    }
    // The limits come from cap, so its device and HDR mode must be settled before the frames are
    // loaded.
    if (lens < 0 || lens >= cap.Positions() || exposure < 0 || exposure >= cap.Exposures()) {
      std::cerr << "make_ori: " << file << ": lens or exposure out of range\n";
      return false;
    }
    if (!ReadWhole(entry.path().string(), &cap.Frame(kind, lens, exposure))) {
      std::cerr << "make_ori: cannot read " << entry.path() << "\n";
      return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // -1 means "not given". The parser refuses negative values, so it can't come from the command
  // line, and 0 remains a usable value for each option.
  long long device = -1, hdrMode = -1, multiShoot = -1, seed = -1, truncate = -1;
  std::string output, headerFile, confFile, vignetFile, framesDir, logoFile, thumbFile, lidarFile;
  bool emptyMissing = false, range = false, noNetwork = false;
  OriFault fault = OriFault::None;

  // Options that take a value, and flags.
  const std::map<std::string, long long*> numbers = {{"--device", &device},     {"--hdr-mode", &hdrMode},
                                                     {"--multi-shoot", &multiShoot}, {"--shuffle", &seed},
                                                     {"--truncate", &truncate}};
  const std::map<std::string, std::string*> texts = {
      {"--header", &headerFile}, {"--conf", &confFile}, {"--vignet", &vignetFile}, {"--frames", &framesDir},
      {"--logo", &logoFile},     {"--thumb", &thumbFile}, {"--lidar", &lidarFile}};
  const std::map<std::string, bool*> flags = {
      {"--empty-missing", &emptyMissing}, {"--range", &range}, {"--no-network", &noNetwork}};

  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Null when the option is the last argument; the branches that need a value test it first.
    const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
    bool ok = true;
    if (a == "--list-faults") {
      for (const auto& c : OriFaultCases()) std::printf("%-24s %d\n", c.name, c.readResult);
      return 0;
    } else if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (numbers.count(a)) {
      ok = v && ParseInt(v, numbers.at(a)) && *numbers.at(a) >= 0;
      ++i;
    } else if (texts.count(a)) {
      // An empty value is refused because an empty string later stands for "option not given".
      ok = v && *v;
      if (ok) *texts.at(a) = v;
      ++i;
    } else if (a == "--fault") {
      ok = v && OriFaultFromName(v, &fault);
      ++i;
    } else if (flags.count(a)) {
      *flags.at(a) = true;
    } else if (!a.empty() && a[0] != '-' && output.empty()) {
      // Only the first bare argument is taken as the output; a second one falls through to the
      // error below.
      output = a;
    } else {
      ok = false;
    }
    if (!ok) {
      std::cerr << "make_ori: bad argument " << a << "\n" << kUsage;
      return 2;
    }
  }
  // Exit code 2 marks a wrong command line, 1 a file that couldn't be read or written.
  if (output.empty()) {
    std::cerr << kUsage;
    return 2;
  }

  TagRawImageInfo header = OriCapture::DefaultHeader();
  if (!headerFile.empty()) {
    Bytes b;
    // The exact size check is what allows the copy below to fill the whole struct.
    if (!ReadWhole(headerFile, &b) || b.size() != sizeof header) {
      std::cerr << "make_ori: " << headerFile << ": not a 256-byte header\n";
      return 1;
    }
    std::memcpy(&header, b.data(), sizeof header);
  }
  // Applied after the header file is read, so the single options win over its fields.
  if (device >= 0) header.deviceId = static_cast<int32_t>(device);
  if (hdrMode >= 0) header.hdrMode = static_cast<int32_t>(hdrMode);
  if (multiShoot >= 0) header.multiShootMode = static_cast<int32_t>(multiShoot);

  // Built from the merged values, so that the entry counts fit the device and modes finally
  // chosen. A header file's remaining fields are put back on the next line.
  OriCapture cap = OriCapture::Make(header.deviceId, header.hdrMode, header.multiShootMode);
  if (!headerFile.empty()) cap.header = header;
  if (noNetwork) cap.fileType = kOriFileTypeNoNetwork;
  if (range) cap.range = OriCapture::DefaultRange();
  if (!confFile.empty() && !ReadRecords(confFile, &cap.lenses)) return 1;
  if (!vignetFile.empty() && !ReadRecords(vignetFile, &cap.vignets)) return 1;
  if (!framesDir.empty() && !LoadFrames(framesDir, emptyMissing, cap)) return 1;
  if (!logoFile.empty() && !ReadWhole(logoFile, &cap.logo)) {
    std::cerr << "make_ori: cannot read " << logoFile << "\n";
    return 1;
  }
  // "none" is a keyword here; a file of that name can be given as "./none".
  if (thumbFile == "none") {
    cap.thumbnail.clear();
  } else if (!thumbFile.empty() && !ReadWhole(thumbFile, &cap.thumbnail)) {
    std::cerr << "make_ori: cannot read " << thumbFile << "\n";
    return 1;
  }
  if (!lidarFile.empty()) {
    cap.lidar = OriLidar::Make(0);
    if (!ReadWhole(lidarFile, &cap.lidar->data)) {
      std::cerr << "make_ori: cannot read " << lidarFile << "\n";
      return 1;
    }
  }
  // Runs after all frames are loaded; seed 0 shuffles too, and only a missing option keeps index
  // order.
  if (seed >= 0) cap.ShuffleData(static_cast<uint32_t>(seed));

  OriLayout layout;
  // The fault and the cut are handed to the writer rather than applied to cap; truncate is still
  // -1 when no cut was asked for. layout brings back the size printed below.
  if (!WriteOriFile(output, cap, OriWriteOptions{fault, truncate}, &layout)) {
    std::cerr << "make_ori: cannot write " << output << "\n";
    return 1;
  }
  std::printf("%s: %lld bytes, %d exposures, %d positions, fault %s\n", output.c_str(),
              static_cast<long long>(layout.size), cap.Exposures(), cap.Positions(), OriFaultName(fault));
  return 0;
}
