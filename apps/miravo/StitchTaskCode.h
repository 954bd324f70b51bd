// Result codes of one stitch task, printed on the console stitcher's
// progress channel (a negative line ends the task for its reader).
#pragma once

enum StitchTaskCode {
  kTaskDone = 0,
  kLocalOpenFailed = -1,      // the local capture file cannot be opened
  kLocalSizeOutOfRange = -2,  // the local capture is below 5 MiB or above 1000 MiB
  kLocalReadShort = -3,       // the local capture could not be read whole
  kConnectTimedOut = -12,     // the connection was not established in time
  kConnectFailed = -13,       // the connection to the camera failed
  kSendFailed = -14,          // sending the request failed
  kAnnouncedSizeBad = -15,    // the announced size is missing, no number, or out of range
  kCameraClosed = -16,        // the camera closed the connection before the end
  kReceiveFailed = -17,       // receiving failed, or the camera went silent
  kStitchEndedEarly = -18,    // the stitch ended before the download was complete
  kHeaderCut = -19,           // the connection ended inside the reply header, or it had no status code
  kStitchFailed = -20,        // the stitching library reported a failure
  kConvertFailed = -21,       // the .pno could not be converted to JPEG
  kKeepCaptureFailed = -22,   // the capture could not be kept as .ori
  kOutOfMemory = -23          // no buffer for the capture
};

// A short explanation of a code, for messages.
const char* StitchTaskCodeText(int code);
