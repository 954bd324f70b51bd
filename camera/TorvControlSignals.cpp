/*
 * Gives the shared record its start state: the whole record is zeroed first, then the fields whose
 * start value is not zero are set.
 */
#include "camera/TorvControlSignals.h"

#include <cstring>

void TorvInitControlSignals(TagControlSignals* ctrlSigs) {
  std::memset(ctrlSigs, 0, sizeof *ctrlSigs);
  ctrlSigs->rawLoadInfo = 255;
  ctrlSigs->reqConnect = 85;
  ctrlSigs->serialFd = -1;
  ctrlSigs->thumbCamIdx = 12;
  ctrlSigs->ledCtrl0B = ctrlSigs->ledCtrl0G = ctrlSigs->ledCtrl0R = 1;
  std::memset(ctrlSigs->batVoltageVal, 127, sizeof ctrlSigs->batVoltageVal);
  std::memset(ctrlSigs->camTemp, 127, sizeof ctrlSigs->camTemp);
  ctrlSigs->deviceId = 2;
}
