// What the raw dump takes from the recorder's status record of the capture
// (TagTorvVencStatus): the capture mode, each exposure's gain and time, the
// ISO and compensation settings and the capture file's path.
#pragma once

#include <cstdint>
#include <string>

struct TorvRawShot {
  int mode = 0;             // capture mode: below 2 three exposures, else six
  int32_t gain[6] = {};     // 16 = 1x
  float expsTime[6] = {};   // seconds
  int32_t isoMode = 0;      // 1 tripod
  int32_t evBiasMode = 0;   // thirds of a stop
  std::string oriPath;      // the capture file as the program opens it, NAME.ori (or NAME.tmp)

  int Exposures() const { return mode < 2 ? 3 : 6; }

  // From any status record with the fields of that name.
  template <class Status>
  static TorvRawShot Of(const Status& en) {
    TorvRawShot s;
    s.mode = en.mode;
    for (int i = 0; i < 6; ++i) {
      s.gain[i] = en.gain[i];
      s.expsTime[i] = en.expsTime[i];
    }
    s.isoMode = en.isoMode;
    s.evBiasMode = en.evBiasMode;
    s.oriPath = en.oriPath;
    return s;
  }
};

// The raw folder of a capture: its path without the 4-character extension,
// and "/" ("/mnt/udisk/DCIM/NAME.ori" gives "/mnt/udisk/DCIM/NAME/").
std::string TorvRawFolder(const std::string& oriPath);
// "YYYY:MM:DD hh:mm:ss" from the 19-character stamp YYYY-MM-DD_hh.mm.ss that
// ends the capture's name (a prefix before it is skipped); false when the
// name is shorter.
bool TorvRawDateTime(const std::string& oriPath, char out[20]);
