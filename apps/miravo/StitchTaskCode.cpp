/*
 * Turns a stitch task's result code into a fixed phrase for failure messages. FailureCause in the
 * runner also compares the stitcher's own line with this phrase: only a line that starts with it,
 * followed by ": ", has its detail added. A phrase changed here but not in the stitcher's output
 * would therefore lose that detail.
 */
#include "apps/miravo/StitchTaskCode.h"

const char* StitchTaskCodeText(int code) {
  switch (code) {
    case kTaskDone: return "done";
    case kLocalOpenFailed: return "the local capture file cannot be opened";
    case kLocalSizeOutOfRange: return "the local capture is smaller than 5 MiB or larger than 1000 MiB";
    case kLocalReadShort: return "the local capture could not be read whole";
    case kConnectTimedOut: return "the connection to the camera was not established in time";
    case kConnectFailed: return "the connection to the camera failed";
    case kSendFailed: return "sending the request to the camera failed";
    case kAnnouncedSizeBad: return "the camera announced no valid capture size (5 MiB to 1000 MiB)";
    case kCameraClosed: return "the camera closed the connection before the whole capture arrived";
    case kReceiveFailed: return "receiving from the camera failed or the camera went silent";
    case kStitchEndedEarly: return "the stitch ended before the download was complete";
    case kHeaderCut: return "the camera's reply header was cut short or malformed";
    case kStitchFailed: return "the stitching library reported a failure";
    case kConvertFailed: return "the panorama could not be converted to JPEG";
    case kKeepCaptureFailed: return "the capture could not be kept as .ori";
    case kOutOfMemory: return "there is no memory for the capture";
    // Codes outside the enum, such as -4, get a text too, so the result is never null and can go
    // straight into a std::string.
    default: return "unknown failure";
  }
}
