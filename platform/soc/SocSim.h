// The simulated SoC media kit behind platform/soc/MediaSdk.h, and its
// controls for tests.
//
// State: every call checks the order a real media kit insists on (pools
// before the system, the system before any unit, a unit created before it is
// bound or started, a stream fetched before it is released ...) and answers
// a wrong order with an error code. Every call is logged with its key
// arguments and result, in memory (CallLog) and in "soc.log" in the board
// folder, e.g. "HI_MPI_VPSS_EnableChn 0 1 = 0x0".
//
// Failures: FailCall makes the n-th call of a name (counted from the last
// Reset) return a code. A board may ask for the same in board.ini with lines
// "soc_fail=NAME:N" or "soc_fail=NAME:N:CODE" (hexadecimal code); they are
// read by Reset and on first use, with the switches "soc_delay_ms=N" (as
// SetFrameDelayMs) and "soc_drop_load=N" (the N-th sub-image sent yields no
// frames; one line per sub-image).
//
// Pictures: the FPGA sends one stored sub-image at a time over the LVDS link
// (board::Board::SendOverLink, which the SoC receives once it is first
// used; tests may call SendSubImage directly). When the video input is
// enabled and bound to a started VPSS group, each sent sub-image yields one
// frame on every encoder channel that is bound to an enabled VPSS channel and receiving; the frame carries
// the picture of the sub-image sent before it (the chain runs one picture
// behind). The picture is the lens's compact linear rendering in the board
// folder ("lenses/lensNN.pic", LensPictureFile.h) exposed at the sub-image's
// shutter lines, line length and gain and coded to sRGB bytes, as the sensor
// delivers it: mirrored left to right, so that the VI channel's mirror flag
// undoes it. VPSS halves the full picture for its half-size channel and the
// encoders code both as 4:2:0 JPEGs at their quality factors. A lens without
// a picture file shows a flat grey. Pictures are coded ahead on a worker
// thread as soon as their sub-image is sent and kept in a small cache by
// lens and exposure; each channel holds at most four frames waiting. Coding
// takes host time but no board time: a descriptor wait (torvsys::Poll) on an
// encoder channel does not time out while a frame for it is being coded. The
// video input's Bayer dump channel gives the sub-image on the link as a raw
// mosaic in the board's physical memory (PictureCoder::FormRaw).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/soc/MediaSdk.h"

namespace soc {

// Back to power-on: every unit off, call counts, log, failures and switches
// cleared; board.ini's soc_fail lines read again. The log file restarts.
// The SoC does this by itself on first use and when the board was started
// on another folder.
void Reset();

std::vector<std::string> CallLog();
// Free-form lines of the sensor callbacks the ISP made ("cmos_fps_set 30").
std::vector<std::string> CallbackLog();

void FailCall(const std::string& name, int occurrence, HI_S32 code);

// One sub-image on the link: lens 0..24, its exposure as programmed
// (shutter lines, line length in clocks, gain in sixteenths).
struct SubImage {
  int lens = 0;
  uint32_t shutterLines = 0;
  uint32_t lineLength = 0;
  uint32_t gain = 16;
};
void SendSubImage(const SubImage& image);
// The next `count` sub-images yield no frames.
void DropFrames(int count);
// Frames become ready this many milliseconds (host time) after their
// sub-image was sent, at the earliest.
void SetFrameDelayMs(int ms);
// Waits until every picture sent so far has been coded and its frames
// handed to the channels.
void WaitIdle();

// How the video input's Bayer dump channel lays out its frame: each row
// `strideExtra` samples wider than the picture (the padding holds 0xFFFF),
// the two column pairs of every group of four swapped (the sensor's other
// read-out phase) on every lens or on the lenses whose bit is set in
// `swapLenses`, a test pattern instead of the lens picture (sample at
// column x, row y: (14 + (x + 3 y) mod 1000) << 6), and a frame size other
// than the VI channel's (0: the channel's).
struct BayerDumpForm {
  int strideExtra = 0;
  bool swapPairs = false;
  uint32_t swapLenses = 0;
  bool testPattern = false;
  int width = 0, height = 0;
};
void SetBayerDumpForm(const BayerDumpForm& form);
// Physical address of the dump channel's frame.
uint64_t BayerFramePhys();

// Inspection.
bool MipiAttrSet(combo_dev_attr_t* attr);  // the receiver's attributes, false before any
ISP_NR_ATTR_S NrAttr();
ISP_BAYER_SHARPEN_ATTR_S BayerSharpenAttr();
ISP_YUV_SHARPEN_ATTR_S YuvSharpenAttr();
VB_CONF_S PoolConf();
int IspFrames();               // frames the ISP loop has run
int TuningBytesParsed();       // bytes handed to the tuning-file parser
int FramesWaiting(VENC_CHN chn);

}  // namespace soc
