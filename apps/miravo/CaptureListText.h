// The capture list of the local API: the camera's "get_list" body read into
// its status numbers and capture names, and the list text the web page gets.
//
//   status line  "%d,%d,%d,%d\r\n": the camera's two status numbers, the
//                position flag (1 or 0) and the battery (-1 when unknown)
//   per capture  name, " Y " or " N " (preview folder or not), the stitch
//                state (progress 0..10000, 0 queued, -1 otherwise), "\r\n"
#pragma once

#include <string>
#include <vector>

struct CaptureListStatus {
  int first = 0, second = 0;
  int position = 0;
  int battery = -1;
};

// Walks the camera's body line by line (the text before each "\r\n"; text
// after the last one is ignored). A line with a ',' is the status line:
// first, second, then (when present) the battery and a fourth number that
// sets the position flag (1 when above 0). Any other non-empty line is a
// capture name, appended to names.
void ReadCameraList(const std::string& body, CaptureListStatus* status, std::vector<std::string>* names);

std::string CaptureListStatusLine(const CaptureListStatus& status);
std::string CaptureListLine(const std::string& name, bool preview, int stitchState);
