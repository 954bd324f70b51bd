// The simulated SoC media kit (see SocSim.h).
#include "platform/soc/SocSim.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <tuple>

#include "platform/board/Board.h"
#include "platform/soc/PictureCoder.h"

namespace soc {
namespace {

using Clock = std::chrono::steady_clock;

// The worker counts a fifth frame for a channel in `dropped` and leaves it out of the queue, so an
// unread channel keeps its oldest four frames.
constexpr int kMaxWaitingFrames = 4;
constexpr int kVpssChannels = VPSS_MAX_CHN_NUM;
constexpr uint64_t kPage = 4096;
constexpr char kMipiPath[] = "/dev/hi_mipi";
constexpr uint64_t kRawPhys = 0x90000000;  // the video buffer holding the dump channel's frame

// The printf attribute has the compiler check the arguments against the format text; it needs this
// separate declaration because GCC does not take it there on a definition.
std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Text longer than 255 characters is cut; vsnprintf ends the buffer with a zero in either case.
std::string Format(const char* format, ...) {
  char text[256];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  return text;
}

HI_S32 Err(int module, int reason) { return SocErrorCode(module, reason); }

// One entry in an encoder channel's queue. The full-size and half-size channels fed by one
// sub-image share the same CodedPicture, and `half` picks which of its two JPEGs this entry means.
struct Frame {
  std::shared_ptr<const CodedPicture> picture;
  bool half = false;
  uint32_t seq = 0;
  // The reference points into the shared picture, so it stays good only while some Frame or other
  // owner still holds that picture.
  const std::vector<uint8_t>& Bytes() const { return half ? picture->half : picture->full; }
  // The number of packs cycles with the sequence number: frames 0, 1, 2, 3 come in 1, 2, 3, 1
  // packs. HI_MPI_VENC_GetStream sizes its local arrays for the largest value, 3.
  int Packs() const { return 1 + static_cast<int>(seq % 3); }
};

// State of one encoder channel. A frame passes from `ready` into `heldBytes` when the caller gets
// it, and `held` blocks the next get until the caller releases it.
struct VencChannel {
  bool created = false;
  VENC_CHN_ATTR_S attr{};
  // Stays as it is over start and stop; SendSubImage copies it into the picture key, so a change
  // acts on sub-images sent afterwards.
  HI_U32 quality = 90;
  // An eventfd in semaphore mode whose count follows the length of `ready`, so that poll on it
  // reports waiting frames.
  int fd = -1;
  bool receiving = false;
  int leftRecv = 0;  // pictures still to receive; -1 without a limit
  // Raised when receiving starts or stops. A Target remembers the value from the time its
  // sub-image was sent, which lets the worker leave out frames that belong to an earlier run of
  // the channel.
  uint32_t generation = 0;
  // Given out as a frame enters the queue, so a frame turned away from a full queue leaves no gap
  // in the numbers.
  uint32_t seq = 0;
  std::deque<Frame> ready;
  bool held = false;
  std::vector<uint8_t> heldBytes;
  int dropped = 0;
};

// `attrSet` is what enabling the channel requires. `width` and `height` count only once `modeSet`
// is true; without it the channel passes the full-size picture.
struct VpssChannel {
  bool attrSet = false, modeSet = false, enabled = false;
  HI_U32 width = 0, height = 0;
};

struct VpssGroup {
  bool created = false, started = false;
  VpssChannel chn[kVpssChannels];
};

// Where a frame is to go, fixed when the sub-image is sent. The channel may be stopped or
// destroyed before coding ends, so the worker compares `generation` before it delivers.
struct Target {
  VENC_CHN chn;
  bool half;
  uint32_t generation;
};

// One job for the worker. With `deliver` false it only puts the picture into the coder's cache;
// with `deliver` true the picture also goes to the targets' queues, not before `readyAt`.
struct Task {
  bool deliver = false;
  PictureKey key;
  std::vector<Target> targets;
  Clock::time_point readyAt;
  // The Soc's epoch when the job was queued; a job from an earlier epoch may still be coded but is
  // not delivered.
  uint64_t epoch = 0;
};

// The whole state of the simulated chip behind one mutex, `m`. SendSubImage turns a sub-image into
// tasks, the worker thread codes them and fills the encoder queues, and the HI_MPI calls change
// the state or take frames out. Methods that lock `m` themselves must not be called by a thread
// that already holds it, since the mutex is not recursive.
class Soc {
public:
  // Hooks this object into the board. The callbacks and the detached worker keep `this`, which
  // holds because S() allocates the object once and does not delete it.
  Soc() {
    board::Board& b = board::Board::Get();
    b.SetIoctlHandler(kMipiPath, [this](unsigned long request, void* arg) { return MipiIoctl(request, arg); });
    b.SetLinkReceiver([this](const board::LinkSubImage& image) {
      SendSubImage(SubImage{image.lens, image.shutterLines, image.lineLength, image.gain});
    });
    // Lets the board ask, for a set of poll descriptors, whether a frame is still being coded.
    b.SetPollProbe([this](const struct pollfd* fds, unsigned long count) { return CodingFor(fds, count); });
    // This callback locks `m`, so code that makes the board read memory through it has to release
    // `m` first, as HI_MPI_SYS_Mmap does.
    b.Registers().SetMemorySource([this](uint64_t phys, uint8_t* out, size_t length) {
      std::lock_guard<std::mutex> lock(m);
      CopyRaw(phys, out, length);
    });
    worker_ = std::thread([this] { Work(); });
    worker_.detach();
  }

  std::mutex m;
  // frameCv wakes HI_MPI_VENC_GetStream, ispCv cuts short the frame wait in HI_MPI_ISP_Run, workCv
  // wakes the worker when tasks arrive, and idleCv wakes WaitIdle. All four go with `m`.
  std::condition_variable frameCv, ispCv, workCv, idleCv;

  // ------------------------------------------------------------ log and failures

  // The SoC powers on with its board: first use, or a board started on
  // another folder.
  void EnsureStarted() {
    // The caller holds `m`. As long as the board's folder is unchanged this does nothing;
    // otherwise the reset wipes settings made so far, so setters that must last call this before
    // they store anything.
    if (started_ && board::Board::Get().Root() == root_) return;
    ResetLocked();
  }

  // Puts the chip back to its state at power-on; the caller holds `m`. The order matters at the
  // end: the maps are emptied and the new root stored before the log file is opened and the
  // folder's failures are read.
  void ResetLocked() {
    started_ = true;
    // Disowns work in flight: a task the worker has already taken no longer matches, and a running
    // HI_MPI_ISP_Run loop ends.
    ++epoch_;
    tasks_.clear();
    deliveriesCoding_ = 0;
    // The descriptors have to be closed before the next loop overwrites the channels, which would
    // lose their numbers.
    for (VencChannel& c : venc_)
      if (c.fd >= 0) ::close(c.fd);
    for (VencChannel& c : venc_) c = VencChannel();
    for (VpssGroup& g : vpss_) g = VpssGroup();
    binds_.clear();
    sysInit_ = vbInit_ = vbConfSet_ = sysConfSet_ = false;
    vbConf_ = VB_CONF_S();
    viDevAttrSet_ = viDevEnabled_ = viChnAttrSet_ = viChnEnabled_ = false;
    viChnAttr_ = VI_CHN_ATTR_S();
    bayerDump_ = false;
    frameDepth_ = 0;
    dumpForm_ = BayerDumpForm();
    rawFormed_ = false;
    mipiSet_ = false;
    // Together with the notification this ends a running ISP loop without waiting out its frame
    // period.
    ispExit_ = true;
    ispCv.notify_all();
    frameCv.notify_all();
    ispMemInit_ = ispInit_ = ispPubSet_ = false;
    ispWdr_ = WDR_MODE_NONE;
    isp_ = ISP_SENSOR_EXP_FUNC_S();
    ae_ = AE_SENSOR_EXP_FUNC_S();
    awb_ = AWB_SENSOR_EXP_FUNC_S();
    sensorReg_ = aeReg_ = awbReg_ = aeLib_ = awbLib_ = afLib_ = false;
    // Noise reduction and both sharpeners start enabled with their other values zero, and a get
    // call returns that until the first set.
    nr_ = ISP_NR_ATTR_S();
    nr_.bEnable = HI_TRUE;
    bayer_ = ISP_BAYER_SHARPEN_ATTR_S();
    bayer_.bEnable = HI_TRUE;
    yuv_ = ISP_YUV_SHARPEN_ATTR_S();
    yuv_.bEnable = HI_TRUE;
    ispFrames_ = 0;
    pqInit_ = false;
    tuningBytes_ = 0;
    prevKey_ = PictureKey();
    dropCount_ = 0;
    delayMs_ = 0;
    loads_ = 0;
    dropLoads_.clear();
    log_.clear();
    callbacks_.clear();
    counts_.clear();
    failures_.clear();
    // The coder has a lock of its own, so this is allowed while the worker codes a picture without
    // holding `m`.
    coder_.Clear();
    root_ = board::Board::Get().Root();
    if (file_) std::fclose(file_);
    // Opening with "w" empties the log of an earlier start in the same folder. If the open fails,
    // file_ is null and AddLine keeps the lines in memory only.
    file_ = std::fopen((root_ + "/soc.log").c_str(), "w");
    ReadBoardFailures();
  }

  // Reads the simulation's own keys from board.ini and skips other lines.
  // "soc_fail=HI_MPI_SYS_Init:2:ffffffff" makes the second HI_MPI_SYS_Init return that hexadecimal
  // code; without the last part the call returns HI_FAILURE. A missing file leaves no failures and
  // no delay.
  void ReadBoardFailures() {
    std::ifstream in(root_ + "/board.ini");
    std::string line;
    while (std::getline(in, line)) {
      std::string text;
      // Blanks are taken out first, so "soc_delay_ms = 50" reads the same as "soc_delay_ms=50".
      for (char c : line)
        if (c != ' ' && c != '\t' && c != '\r') text += c;
      if (text.compare(0, 13, "soc_delay_ms=") == 0) {
        // atoi gives 0 for text that is no number, and a negative delay becomes 0.
        delayMs_ = std::max(0, std::atoi(text.c_str() + 13));
        continue;
      }
      if (text.compare(0, 14, "soc_drop_load=") == 0) {
        // The key may appear on several lines, one number each; the first sub-image after the
        // reset is number 1.
        dropLoads_.insert(std::atoi(text.c_str() + 14));
        continue;
      }
      const std::string key = "soc_fail=";
      if (text.compare(0, key.size(), key) != 0) continue;
      text = text.substr(key.size());
      const size_t a = text.find(':');
      if (a == std::string::npos) continue;
      const size_t b = text.find(':', a + 1);
      const int n = std::atoi(text.substr(a + 1, b == std::string::npos ? std::string::npos : b - a - 1).c_str());
      HI_S32 code = HI_FAILURE;
      // Read as unsigned and then cast, because a code such as ffffffff has its top bit set and
      // must come out as a negative HI_S32.
      if (b != std::string::npos) code = static_cast<HI_S32>(std::strtoul(text.substr(b + 1).c_str(), nullptr, 16));
      // Inject counts from 1, so an occurrence of 0 or below could not match and is left out.
      if (n > 0) failures_[text.substr(0, a)][n] = code;
    }
  }

  // Counts the call; true with the code when this occurrence is to fail.
  bool Inject(const std::string& name, HI_S32* code) {
    // Has to come before the count: a reset empties counts_, and the call that triggers it is then
    // counted as the first one.
    EnsureStarted();
    // The call is counted whatever becomes of it, so occurrences include calls that are refused
    // for bad arguments or wrong order.
    const int n = ++counts_[name];
    const auto f = failures_.find(name);
    if (f == failures_.end()) return false;
    const auto o = f->second.find(n);
    if (o == f->second.end()) return false;
    *code = o->second;
    return true;
  }

  // Writes one line such as "HI_MPI_VPSS_StartGrp 0 = 0x0" and hands rc back unchanged, so callers
  // can log and return in one expression.
  HI_S32 Log(const std::string& name, const std::string& args, HI_S32 rc) {
    std::string line = name;
    if (!args.empty()) line += " " + args;
    line += Format(" = 0x%x", static_cast<unsigned>(rc));
    AddLine(line);
    return rc;
  }

  void AddLine(const std::string& line) {
    log_.push_back(line);
    if (file_) {
      // Flushed line by line, so the file is complete up to the last call even when the process
      // ends abruptly.
      std::fprintf(file_, "%s\n", line.c_str());
      std::fflush(file_);
    }
  }

  // Sensor callbacks go into their own list as they are, and into the common log indented by two
  // blanks, beneath the call that made them.
  void Callback(const std::string& line) {
    callbacks_.push_back(line);
    AddLine("  " + line);
  }

  // ------------------------------------------------------------ LVDS receiver

  int MipiIoctl(unsigned long request, void* arg) {
    // This comes from the board's ioctl handler and not through a Call object, so it takes the
    // lock and counts the call itself.
    std::lock_guard<std::mutex> lock(m);
    HI_S32 injected = 0;
    // Counted before the request code is looked at, so any ioctl on this device uses up one
    // occurrence.
    const bool fail = Inject("HI_MIPI_SET_DEV_ATTR", &injected);
    if (request != HI_MIPI_SET_DEV_ATTR || !arg || fail) {
      Log("ioctl HI_MIPI_SET_DEV_ATTR", "", -1);
      // A null argument gives EFAULT before anything else, an unknown request ENOTTY, and what
      // remains, the injected failure, EINVAL.
      errno = !arg ? EFAULT : request != HI_MIPI_SET_DEV_ATTR ? ENOTTY : EINVAL;
      return -1;
    }
    std::memcpy(&mipi_, arg, sizeof mipi_);
    mipiSet_ = true;
    const lvds_dev_attr_t& l = mipi_.lvds_attr;
    Log("ioctl HI_MIPI_SET_DEV_ATTR",
        Format("dev %u mode %d %ux%u raw %d lanes %d %d %d %d", mipi_.devno, mipi_.input_mode, l.img_size.width,
               l.img_size.height, l.raw_data_type, l.lane_id[0], l.lane_id[1], l.lane_id[2], l.lane_id[3]),
        0);
    return 0;
  }

  // ------------------------------------------------------------ link and frames

  bool ChainUp(VPSS_GRP* group) const {
    // True when a sub-image can get through: system up, input device and channel enabled, and a
    // started VPSS group bound to the video input. The caller holds `m`.
    if (!sysInit_ || !viDevEnabled_ || !viChnEnabled_) return false;
    for (const auto& b : binds_) {
      const MPP_CHN_S& src = std::get<0>(b.second);
      if (src.enModId == HI_ID_VIU && b.first.first == HI_ID_VPSS) {
        // BindPair stores a VPSS destination as group x channels per group, so the division gives
        // the group back.
        const VPSS_GRP g = b.first.second / kVpssChannels;
        // A group that exists but is stopped is passed over and the search goes on; with several
        // started ones the lowest number wins, since the map is ordered by destination.
        if (vpss_[g].created && vpss_[g].started) {
          *group = g;
          return true;
        }
      }
    }
    return false;
  }

  // The encoder bound to VPSS (group, channel), or -1.
  VENC_CHN EncoderOf(VPSS_GRP group, VPSS_CHN chn) const {
    // Bindings are keyed by destination, so finding one by its source takes a scan. When several
    // encoders hang on the same VPSS channel, the one with the lowest number is returned.
    for (const auto& b : binds_) {
      const MPP_CHN_S& src = std::get<0>(b.second);
      if (b.first.first == HI_ID_VENC && src.enModId == HI_ID_VPSS && src.s32DevId == group && src.s32ChnId == chn)
        return b.first.second;
    }
    return -1;
  }

  // Takes one sub-image from the link. The frames it triggers carry the picture of the sub-image
  // before it, and its own picture is kept in prevKey_ for the next call. The coding is left to
  // the worker, so the caller does not wait for it.
  void SendSubImage(const SubImage& image) {
    std::lock_guard<std::mutex> lock(m);
    EnsureStarted();
    // Counted before the chain is checked, so the numbers in soc_drop_load include sub-images sent
    // while nothing was set up.
    ++loads_;
    AddLine(Format("LINK lens %d lines %u length %u gain %u", image.lens, image.shutterLines, image.lineLength,
                   image.gain));
    VPSS_GRP g = 0;
    // With the chain down the sub-image leaves only its log line; prevKey_ keeps the last one that
    // came through.
    if (!ChainUp(&g)) return;
    PictureKey key;
    key.lens = image.lens;
    // The cast comes first so that the product is formed as a double: 2000 lines x 5000 x gain
    // 1024 is 10,240,000,000, more than 32 bits hold.
    key.exposure = static_cast<double>(image.shutterLines) * image.lineLength * image.gain;
    // The picture arrives mirrored from the sensor side, so setting the channel's mirror flag
    // turns it the right way round.
    key.mirrored = !viChnAttr_.bMirror;
    key.width = static_cast<int>(viChnAttr_.stDestSize.u32Width);
    key.height = static_cast<int>(viChnAttr_.stDestSize.u32Height);
    std::vector<Target> targets;
    bool receiving = false;
    // Only the physical channels are looked at here.
    for (VPSS_CHN v = 0; v < VPSS_MAX_PHY_CHN_NUM; ++v) {
      const VpssChannel& vc = vpss_[g].chn[v];
      const VENC_CHN e = EncoderOf(g, v);
      if (e < 0) continue;
      VencChannel& c = venc_[e];
      // Whatever is narrower than the input picture counts as the half-size output: a mode 1632
      // wide against 3264 does, a channel without a mode gets the full size.
      const bool half = vc.modeSet && static_cast<int>(vc.width) < key.width;
      (half ? key.halfQuality : key.fullQuality) = static_cast<int>(c.quality);
      // Taken before the channel's enabled state and remaining count are checked, so a channel
      // that has used up its pictures still counts as receiving until it is stopped.
      receiving = receiving || (c.created && c.receiving);
      if (!vc.enabled || !c.created || !c.receiving || c.leftRecv == 0) continue;
      // The limit is used up when the sub-image is sent and not on delivery, so a frame dropped
      // below costs one too. The value -1, no limit, is left alone.
      if (c.leftRecv > 0) --c.leftRecv;
      targets.push_back(Target{e, half, c.generation});
    }
    const Clock::time_point readyAt = Clock::now() + std::chrono::milliseconds(delayMs_);
    // The sub-image is lost if DropFrames still has some to go or if its own number is listed.
    // Only the first of these is counted down.
    if (dropCount_ > 0 || dropLoads_.count(loads_)) {
      if (dropCount_ > 0) --dropCount_;
      AddLine("LINK frame dropped");
    } else if (!targets.empty()) {
      Task t;
      t.deliver = true;
      // The delivered frame shows the previous sub-image, with the size, mirroring and quality in
      // force when that one was sent. After a reset prevKey_ has lens -1, for which the coder
      // forms a flat grey.
      t.key = prevKey_;
      t.targets = targets;
      t.readyAt = readyAt;
      t.epoch = epoch_;
      tasks_.push_back(t);
      // Raised under the same lock that queues the task, so CodingFor sees the frame as pending as
      // soon as this call returns.
      ++deliveriesCoding_;
    }
    // The picture is coded ahead for the frame the next sub-image brings,
    // unless no encoder receives (the raw dump's loads): then a later frame
    // codes it when it needs it.
    if (receiving) {
      // Without targets and with `deliver` false, this task only fills the cache. It is queued
      // behind the delivery, so the frame due now is coded first.
      Task ahead;
      ahead.key = key;
      ahead.epoch = epoch_;
      tasks_.push_back(ahead);
    }
    // Done for dropped frames as well: the drop loses the output, but the sensor's picture is
    // still the one the next frame carries.
    prevKey_ = key;
    workCv.notify_all();
  }

  void Work() {
    // The body of the worker thread. It takes tasks one at a time in the order they were queued,
    // so frames reach a channel in the order of their sub-images, and it lets go of `m` while it
    // codes or sleeps.
    std::unique_lock<std::mutex> lock(m);
    for (;;) {
      workCv.wait(lock, [this] { return !tasks_.empty(); });
      Task t = tasks_.front();
      tasks_.pop_front();
      // While the last task is being coded the queue is already empty; WaitIdle needs this flag to
      // tell that from being idle.
      busy_ = true;
      // Copied under the lock, because a reset may replace root_ while the picture is being coded.
      const std::string root = root_;
      lock.unlock();
      // The slow step, run without `m` so that calls and new sub-images go on meanwhile. A null
      // result, when an encoder fails, means that no frame is queued.
      std::shared_ptr<const CodedPicture> picture = coder_.Code(t.key, root);
      // A frame held back by the delay switch is late on the board: it no
      // longer counts as being coded.
      bool counted = t.deliver;
      if (t.deliver && Clock::now() < t.readyAt) {
        {
          // Locked in a block of its own so that `m` is free again during the sleep below.
          std::lock_guard<std::mutex> coded(m);
          // A reset has already set the counter to zero for the new epoch, so a task from before
          // must not lower it.
          if (t.epoch == epoch_ && deliveriesCoding_ > 0) --deliveriesCoding_;
        }
        // Keeps the count from going down a second time after the sleep.
        counted = false;
        std::this_thread::sleep_until(t.readyAt);
      }
      lock.lock();
      if (counted && t.epoch == epoch_ && deliveriesCoding_ > 0) --deliveriesCoding_;
      // The epoch is compared again here because a reset or HI_MPI_SYS_Exit may have come while
      // the lock was open.
      if (t.deliver && picture && t.epoch == epoch_) {
        for (const Target& target : t.targets) {
          VencChannel& c = venc_[target.chn];
          // Leaves out a channel that was stopped, restarted or destroyed after the sub-image was
          // sent.
          if (!c.created || c.generation != target.generation) continue;
          if (static_cast<int>(c.ready.size()) >= kMaxWaitingFrames) {
            ++c.dropped;
            continue;
          }
          c.ready.push_back(Frame{picture, target.half, c.seq++});
          const uint64_t one = 1;
          // Adds one to the semaphore count, which makes the descriptor readable for poll;
          // HI_MPI_VENC_GetStream takes one off for each frame.
          if (::write(c.fd, &one, sizeof one) != sizeof one) ++c.dropped;
        }
        // One wake-up after all targets are served; each waiting call then checks its own channel.
        frameCv.notify_all();
      }
      busy_ = false;
      if (tasks_.empty()) idleCv.notify_all();
    }
  }

  // The raw frame buffer at kRawPhys as physical memory.
  void CopyRaw(uint64_t phys, uint8_t* out, size_t length) const {
    // Copies the part of [phys, phys + length) that lies in the raw frame and leaves the rest of
    // `out` as it was. A request for 0x200 bytes at 0x8FFFFF00 gets the frame's first 0x100 bytes,
    // placed 0x100 into `out`. The caller holds `m`.
    const uint64_t begin = kRawPhys, end = kRawPhys + raw_.size() * sizeof(uint16_t);
    const uint64_t from = std::max<uint64_t>(phys, begin), to = std::min<uint64_t>(phys + length, end);
    // Also the way out while no raw frame has been formed, since begin and end are then equal.
    if (from >= to) return;
    std::memcpy(out + (from - phys), reinterpret_cast<const uint8_t*>(raw_.data()) + (from - begin), to - from);
  }

  // True while a frame for one of these encoder descriptors is still being
  // coded (the frame delay switch not counted).
  bool CodingFor(const struct pollfd* fds, unsigned long count) {
    std::lock_guard<std::mutex> lock(m);
    // Answers the common case without going through the descriptors.
    if (deliveriesCoding_ == 0) return false;
    for (unsigned long i = 0; i < count; ++i)
      for (const VencChannel& c : venc_)
        if (c.created && c.fd >= 0 && c.fd == fds[i].fd) return true;
    return false;
  }

  void WaitIdle() {
    // Returns when the queue is empty and the worker has finished its last task, including any
    // sleep for the frame delay.
    std::unique_lock<std::mutex> lock(m);
    idleCv.wait(lock, [this] { return tasks_.empty() && !busy_; });
  }

  // In semaphore mode each read takes one off the count, and the non-blocking descriptor makes the
  // read fail at zero, which ends the loop.
  static void DrainFd(int fd) {
    uint64_t value;
    while (::read(fd, &value, sizeof value) == sizeof value) {
    }
  }

  // ------------------------------------------------------------ state (public to the calls below)

  bool started_ = false;
  // Raised by each reset and by HI_MPI_SYS_Exit; work that was begun under an older value gives up
  // its result.
  uint64_t epoch_ = 0;
  std::string root_;
  FILE* file_ = nullptr;
  std::vector<std::string> log_, callbacks_;
  std::map<std::string, int> counts_;
  // Call name, then occurrence counted from 1, then the code to return.
  std::map<std::string, std::map<int, HI_S32>> failures_;

  bool sysInit_ = false, vbInit_ = false, vbConfSet_ = false, sysConfSet_ = false;
  VB_CONF_S vbConf_{};
  // Bindings by destination (module, device x channels + channel) -> source.
  std::map<std::pair<int, int>, std::tuple<MPP_CHN_S>> binds_;

  // Holds what the driver was given only once mipiSet_ is true.
  combo_dev_attr_t mipi_{};
  bool mipiSet_ = false;
  bool viDevAttrSet_ = false, viDevEnabled_ = false, viChnAttrSet_ = false, viChnEnabled_ = false;
  VI_DEV_ATTR_S viDevAttr_{};
  VI_WDR_ATTR_S viWdr_{};
  VI_CHN_ATTR_S viChnAttr_{};
  VI_DCI_PARAM_S dci_{HI_TRUE, 0, 0, 0};
  VI_CSC_ATTR_S csc_{VI_CSC_TYPE_709, 50, 50, 50, 50};
  bool bayerDump_ = false;
  // The raw dump needs a depth above zero besides bayerDump_ before a frame can be fetched.
  HI_U32 frameDepth_ = 0;
  std::vector<uint16_t> raw_;  // the dump channel's frame, at kRawPhys
  std::vector<uint16_t> rawPicture_;  // the sensor's picture before the dump channel lays it out
  BayerDumpForm dumpForm_;
  bool rawFormed_ = false, rawSwap_ = false;  // what raw_ holds
  // Key, stride and swap flag together identify the frame in raw_; if one of them differs,
  // HI_MPI_VI_GetFrame forms the frame anew.
  PictureKey rawKey_;
  HI_U32 rawStride_ = 0;

  bool sensorReg_ = false, aeReg_ = false, awbReg_ = false, aeLib_ = false, awbLib_ = false, afLib_ = false;
  ISP_SENSOR_EXP_FUNC_S isp_{};
  AE_SENSOR_EXP_FUNC_S ae_{};
  AWB_SENSOR_EXP_FUNC_S awb_{};
  bool ispMemInit_ = false, ispInit_ = false, ispPubSet_ = false, ispExit_ = true;
  WDR_MODE_E ispWdr_ = WDR_MODE_NONE;
  ISP_PUB_ATTR_S pub_{};
  // The sensor driver's answer from HI_MPI_ISP_Init; the run loop takes its integration time from
  // here.
  AE_SENSOR_DEFAULT_S aeDefault_{};
  ISP_NR_ATTR_S nr_{};
  ISP_BAYER_SHARPEN_ATTR_S bayer_{};
  ISP_YUV_SHARPEN_ATTR_S yuv_{};
  int ispFrames_ = 0;
  bool pqInit_ = false;
  int tuningBytes_ = 0;

  VpssGroup vpss_[VPSS_MAX_GRP_NUM];
  VencChannel venc_[VENC_MAX_CHN_NUM];

  // The last sub-image that passed through the chain: the next coded frame shows it, and the raw
  // dump shows it at once.
  PictureKey prevKey_;
  int dropCount_ = 0, delayMs_ = 0;
  int loads_ = 0;                 // sub-images sent since the last reset
  std::set<int> dropLoads_;       // of those, the ones that yield no frames
  // Locks itself and does not call back into this class, so it can be used with `m` held, as for a
  // raw frame, or without it, as the worker does.
  PictureCoder coder_;

private:
  std::deque<Task> tasks_;
  int deliveriesCoding_ = 0;  // frames of sent sub-images still queued or being coded
  bool busy_ = false;
  std::thread worker_;
};

Soc& S() {
  static Soc* soc = new Soc();  // lives as long as the process; its worker never ends
  return *soc;
}

// Runs f on the SoC under its lock.
template <typename F>
auto Locked(F f) {
  Soc& s = S();
  std::lock_guard<std::mutex> lock(s.m);
  // The lambdas below return by value, so their callers get a copy made while the lock is held and
  // not a reference into the live state.
  return f(s);
}

// One call: counts it, applies an injected failure, logs the result.
class Call {
public:
  // `lock` is declared right after `s`, so the mutex is taken before the rest is set up and stays
  // held until the HI_MPI function returns, unless that function unlocks it. The arguments are
  // formatted by the caller before the lock is taken.
  Call(const char* name, std::string args) : s(S()), lock(s.m), name_(name), args_(std::move(args)) {
    failed = s.Inject(name_, &code_);
  }
  // Ends a call: writes its log line and gives the value to return. An injected failure overrides
  // the result passed in.
  HI_S32 operator()(HI_S32 rc) { return s.Log(name_, args_, failed ? code_ : rc); }
  // The early way out for an injected failure, taken before the call has changed anything.
  HI_S32 Failed() { return s.Log(name_, args_, code_); }
  Soc& s;
  // Public so that a call can open the lock around sensor callbacks and memory mapping, or wait on
  // a condition with it.
  std::unique_lock<std::mutex> lock;
  bool failed = false;

private:
  std::string name_, args_;
  HI_S32 code_ = 0;
};

// Module, device and channel joined by dots. It accepts null because the bind calls format their
// arguments before they check them.
std::string ChnText(const MPP_CHN_S* c) {
  return c ? Format("%d.%d.%d", c->enModId, c->s32DevId, c->s32ChnId) : std::string("null");
}

}  // namespace

// ================================================================ controls

void Reset() {
  Soc& s = S();
  std::lock_guard<std::mutex> lock(s.m);
  // Resets even when the board's folder is the same, unlike EnsureStarted.
  s.ResetLocked();
}

std::vector<std::string> CallLog() {
  return Locked([](Soc& s) { return s.log_; });
}

std::vector<std::string> CallbackLog() {
  return Locked([](Soc& s) { return s.callbacks_; });
}

// Has the given occurrence of a call return `code`. Calls already made since the last reset count
// too: after two of them, occurrence 3 is the next one.
void FailCall(const std::string& name, int occurrence, HI_S32 code) {
  Soc& s = S();
  std::lock_guard<std::mutex> lock(s.m);
  // Without this, the first HI_MPI call on a fresh board would reset the chip and wipe the failure
  // just entered.
  s.EnsureStarted();
  s.failures_[name][occurrence] = code;
}

void SendSubImage(const SubImage& image) { S().SendSubImage(image); }

// Sets the number of coming sub-images that yield no frames; it replaces what was left and does
// not add to it. A reset puts it back to 0.
void DropFrames(int count) {
  Soc& s = S();
  std::lock_guard<std::mutex> lock(s.m);
  s.dropCount_ = count;
}

// Replaces the delay from board.ini for sub-images sent from now on; tasks already queued keep the
// time they were given.
void SetFrameDelayMs(int ms) {
  Soc& s = S();
  std::lock_guard<std::mutex> lock(s.m);
  s.delayMs_ = ms;
}

void WaitIdle() { S().WaitIdle(); }

void SetBayerDumpForm(const BayerDumpForm& form) {
  Soc& s = S();
  std::lock_guard<std::mutex> lock(s.m);
  // A start that came later would put the form back to its default, so it has to happen now.
  s.EnsureStarted();
  s.dumpForm_ = form;
}

uint64_t BayerFramePhys() { return kRawPhys; }

// Tells whether the LVDS attributes have been set and copies them only then; a null pointer just
// asks.
bool MipiAttrSet(combo_dev_attr_t* attr) {
  Soc& s = S();
  std::lock_guard<std::mutex> lock(s.m);
  if (s.mipiSet_ && attr) *attr = s.mipi_;
  return s.mipiSet_;
}

ISP_NR_ATTR_S NrAttr() {
  return Locked([](Soc& s) { return s.nr_; });
}

ISP_BAYER_SHARPEN_ATTR_S BayerSharpenAttr() {
  return Locked([](Soc& s) { return s.bayer_; });
}

ISP_YUV_SHARPEN_ATTR_S YuvSharpenAttr() {
  return Locked([](Soc& s) { return s.yuv_; });
}

VB_CONF_S PoolConf() {
  return Locked([](Soc& s) { return s.vbConf_; });
}

int IspFrames() {
  return Locked([](Soc& s) { return s.ispFrames_; });
}

int TuningBytesParsed() {
  return Locked([](Soc& s) { return s.tuningBytes_; });
}

int FramesWaiting(VENC_CHN chn) {
  Soc& s = S();
  std::lock_guard<std::mutex> lock(s.m);
  // A channel number out of range gives 0, so a caller cannot tell it from an empty queue.
  return chn >= 0 && chn < VENC_MAX_CHN_NUM ? static_cast<int>(s.venc_[chn].ready.size()) : 0;
}

}  // namespace soc

// ================================================================ system and pools

using soc::Call;
using soc::Err;
using soc::Format;

// Stops the system and drops all channels, groups and bindings. The pool and system configurations
// stay, so HI_MPI_SYS_Init can follow directly.
HI_S32 HI_MPI_SYS_Exit() {
  Call c("HI_MPI_SYS_Exit", "");
  if (c.failed) return c.Failed();
  soc::Soc& s = c.s;
  // Everything the system held goes with it.
  for (soc::VencChannel& v : s.venc_) {
    if (v.fd >= 0) ::close(v.fd);
    v = soc::VencChannel();
  }
  for (soc::VpssGroup& g : s.vpss_) g = soc::VpssGroup();
  s.binds_.clear();
  s.viDevEnabled_ = s.viChnEnabled_ = s.viChnAttrSet_ = s.viDevAttrSet_ = false;
  s.sysInit_ = false;
  // The worker may still hold frames for the channels just cleared; the new epoch keeps it from
  // delivering them and also ends a running ISP loop.
  ++s.epoch_;
  // Wakes calls waiting for a stream, which then find their channel gone.
  s.frameCv.notify_all();
  return c(HI_SUCCESS);
}

HI_S32 HI_MPI_VB_Exit() {
  Call c("HI_MPI_VB_Exit", "");
  if (c.failed) return c.Failed();
  // The system uses the pools, so HI_MPI_SYS_Exit has to come first.
  if (c.s.sysInit_) return c(Err(HI_ID_VB, SOC_ERR_NOT_PERM));
  c.s.vbInit_ = false;
  return c(HI_SUCCESS);
}

HI_S32 HI_MPI_VB_SetConf(const VB_CONF_S* conf) {
  Call c("HI_MPI_VB_SetConf", conf ? Format("pools %u blk %u x %u", conf->u32MaxPoolCnt, conf->astCommPool[0].u32BlkSize,
                                            conf->astCommPool[0].u32BlkCnt)
                                   : "null");
  if (c.failed) return c.Failed();
  if (!conf) return c(Err(HI_ID_VB, SOC_ERR_NULL_PTR));
  // The layout is fixed while the pools are up; HI_MPI_VB_Exit opens it for change again.
  if (c.s.vbInit_) return c(Err(HI_ID_VB, SOC_ERR_NOT_PERM));
  if (conf->u32MaxPoolCnt == 0 || conf->u32MaxPoolCnt > 128) return c(Err(HI_ID_VB, SOC_ERR_ILLEGAL_PARAM));
  c.s.vbConf_ = *conf;
  c.s.vbConfSet_ = true;
  return c(HI_SUCCESS);
}

HI_S32 HI_MPI_VB_Init() {
  Call c("HI_MPI_VB_Init", "");
  if (c.failed) return c.Failed();
  // The order is SetConf before Init. The configuration outlives HI_MPI_VB_Exit, so a second Init
  // needs no new one.
  if (!c.s.vbConfSet_) return c(Err(HI_ID_VB, SOC_ERR_NOT_CONFIG));
  if (c.s.vbInit_) return c(Err(HI_ID_VB, SOC_ERR_NOT_PERM));
  c.s.vbInit_ = true;
  return c(HI_SUCCESS);
}

HI_S32 HI_MPI_SYS_SetConf(const MPP_SYS_CONF_S* conf) {
  Call c("HI_MPI_SYS_SetConf", conf ? Format("align %u", conf->u32AlignWidth) : "null");
  if (c.failed) return c.Failed();
  if (!conf) return c(Err(HI_ID_SYS, SOC_ERR_NULL_PTR));
  if (c.s.sysInit_) return c(Err(HI_ID_SYS, SOC_ERR_NOT_PERM));
  const HI_U32 a = conf->u32AlignWidth;
  // Checked only; of the configuration just the fact that it was set is kept, for HI_MPI_SYS_Init.
  if (a != 16 && a != 32 && a != 64) return c(Err(HI_ID_SYS, SOC_ERR_ILLEGAL_PARAM));
  c.s.sysConfSet_ = true;
  return c(HI_SUCCESS);
}

HI_S32 HI_MPI_SYS_Init() {
  Call c("HI_MPI_SYS_Init", "");
  if (c.failed) return c.Failed();
  // Needs both the running pools and the system configuration; the error does not tell which is
  // missing.
  if (!c.s.vbInit_ || !c.s.sysConfSet_) return c(Err(HI_ID_SYS, SOC_ERR_NOT_CONFIG));
  if (c.s.sysInit_) return c(Err(HI_ID_SYS, SOC_ERR_NOT_PERM));
  c.s.sysInit_ = true;
  return c(HI_SUCCESS);
}

namespace {

// The binding key of a destination; false when the pair is not one the chain
// supports or a unit does not exist. `reason` tells which.
bool BindPair(soc::Soc& s, const MPP_CHN_S& src, const MPP_CHN_S& dest, std::pair<int, int>* key, int* reason) {
  *reason = SOC_ERR_ILLEGAL_PARAM;
  // Video input to VPSS: only device 0, channel 0 exists as a source. A group has one input, so
  // the key uses its channel 0, and group g becomes g x kVpssChannels.
  if (src.enModId == HI_ID_VIU && dest.enModId == HI_ID_VPSS) {
    if (src.s32DevId != 0 || src.s32ChnId != 0 || dest.s32DevId < 0 || dest.s32DevId >= VPSS_MAX_GRP_NUM)
      return false;
    *reason = SOC_ERR_UNEXIST;
    // The numbers are in range by now, so what can still be wrong is that one end has not been set
    // up.
    if (!s.viChnAttrSet_ || !s.vpss_[dest.s32DevId].created) return false;
    *key = {HI_ID_VPSS, dest.s32DevId * soc::kVpssChannels};
    return true;
  }
  // VPSS to encoder: the encoder's channel number alone makes the key, and the destination's
  // device number is not looked at.
  if (src.enModId == HI_ID_VPSS && dest.enModId == HI_ID_VENC) {
    if (src.s32DevId < 0 || src.s32DevId >= VPSS_MAX_GRP_NUM || src.s32ChnId < 0 ||
        src.s32ChnId >= soc::kVpssChannels || dest.s32ChnId < 0 || dest.s32ChnId >= VENC_MAX_CHN_NUM)
      return false;
    *reason = SOC_ERR_UNEXIST;
    if (!s.vpss_[src.s32DevId].created || !s.venc_[dest.s32ChnId].created) return false;
    *key = {HI_ID_VENC, dest.s32ChnId};
    return true;
  }
  // Any other pair of modules ends here with the illegal-parameter reason set at the top.
  return false;
}

}  // namespace

HI_S32 HI_MPI_SYS_Bind(const MPP_CHN_S* src, const MPP_CHN_S* dest) {
  Call c("HI_MPI_SYS_Bind", soc::ChnText(src) + " " + soc::ChnText(dest));
  if (c.failed) return c.Failed();
  if (!src || !dest) return c(Err(HI_ID_SYS, SOC_ERR_NULL_PTR));
  if (!c.s.sysInit_) return c(Err(HI_ID_SYS, SOC_ERR_SYS_NOTREADY));
  std::pair<int, int> key;
  int reason;
  if (!BindPair(c.s, *src, *dest, &key, &reason)) return c(Err(HI_ID_SYS, reason));
  // A destination takes one source only, while one source may feed several destinations.
  if (c.s.binds_.count(key)) return c(Err(HI_ID_SYS, SOC_ERR_EXIST));
  c.s.binds_[key] = std::make_tuple(*src);
  return c(HI_SUCCESS);
}

HI_S32 HI_MPI_SYS_UnBind(const MPP_CHN_S* src, const MPP_CHN_S* dest) {
  Call c("HI_MPI_SYS_UnBind", soc::ChnText(src) + " " + soc::ChnText(dest));
  if (c.failed) return c.Failed();
  if (!src || !dest) return c(Err(HI_ID_SYS, SOC_ERR_NULL_PTR));
  if (!c.s.sysInit_) return c(Err(HI_ID_SYS, SOC_ERR_SYS_NOTREADY));
  // Builds the key as BindPair does but without asking whether the units still exist, so a binding
  // can be undone after its group is gone.
  const std::pair<int, int> key =
      dest->enModId == HI_ID_VPSS ? std::make_pair(static_cast<int>(HI_ID_VPSS), dest->s32DevId * soc::kVpssChannels)
                                  : std::make_pair(static_cast<int>(dest->enModId), dest->s32ChnId);
  const auto it = c.s.binds_.find(key);
  // The destination alone finds the entry; the source must match as well, or the binding stays.
  if (it == c.s.binds_.end() || std::get<0>(it->second).enModId != src->enModId ||
      std::get<0>(it->second).s32DevId != src->s32DevId || std::get<0>(it->second).s32ChnId != src->s32ChnId)
    return c(Err(HI_ID_SYS, SOC_ERR_UNEXIST));
  c.s.binds_.erase(it);
  return c(HI_SUCCESS);
}

HI_S32 HI_MPI_SYS_GetViVpssMode(VI_VPSS_MODE_E* mode) {
  Call c("HI_MPI_SYS_GetViVpssMode", "");
  if (c.failed) return c.Failed();
  if (!mode) return c(Err(HI_ID_SYS, SOC_ERR_NULL_PTR));
  *mode = VI_OFFLINE_VPSS_OFFLINE;
  return c(HI_SUCCESS);
}

void* HI_MPI_SYS_Mmap(HI_U32 physAddr, HI_U32 size) {
  Call c("HI_MPI_SYS_Mmap", Format("0x%x %u", physAddr, size));
  if (c.failed || size == 0) {
    c(HI_FAILURE);
    return nullptr;
  }
  // Mappings start on a page, so the address is rounded down and the rest added back: 0x90001234
  // maps from 0x90001000 and the result points 0x234 bytes in. The length grows by the same offset
  // so that the end is still covered.
  const uint64_t page = physAddr / soc::kPage * soc::kPage;
  const uint64_t offset = physAddr - page;
  c.lock.unlock();  // the board's memory may come from this SoC
  void* base = board::Board::Get().Registers().Map(page, static_cast<size_t>(offset + size));
  c.lock.lock();
  c(base ? HI_SUCCESS : HI_FAILURE);
  return base ? static_cast<uint8_t*>(base) + offset : nullptr;
}

HI_S32 HI_MPI_SYS_Munmap(void* virtAddr, HI_U32 size) {
  Call c("HI_MPI_SYS_Munmap", Format("%u", size));
  if (c.failed) return c.Failed();
  return c(virtAddr ? HI_SUCCESS : Err(HI_ID_SYS, SOC_ERR_NULL_PTR));
}

HI_S32 HI_MPI_SYS_GetReg(HI_U32 physAddr, HI_U32* value) {
  Call c("HI_MPI_SYS_GetReg", Format("0x%x", physAddr));
  if (c.failed) return c.Failed();
  if (!value) return c(Err(HI_ID_SYS, SOC_ERR_NULL_PTR));
  *value = board::Board::Get().Registers().Load(physAddr);
  return c(HI_SUCCESS);
}

HI_S32 HI_MPI_SYS_SetReg(HI_U32 physAddr, HI_U32 value) {
  Call c("HI_MPI_SYS_SetReg", Format("0x%x 0x%x", physAddr, value));
  if (c.failed) return c.Failed();
  board::Board::Get().Registers().Store(physAddr, value);
  return c(HI_SUCCESS);
}

// ================================================================ video input

namespace {

// The checks shared by the device calls. Success is zero, so callers can write `if (HI_S32 rc =
// ...)` and enter the branch only on an error; an uninitialized system is reported before a wrong
// device number.
HI_S32 ViReady(soc::Soc& s, VI_DEV dev) {
  if (!s.sysInit_) return Err(HI_ID_VIU, SOC_ERR_SYS_NOTREADY);
  if (dev != 0) return Err(HI_ID_VIU, SOC_ERR_INVALID_DEVID);
  return HI_SUCCESS;
}

HI_S32 ViChnReady(soc::Soc& s, VI_CHN chn) {
  if (!s.sysInit_) return Err(HI_ID_VIU, SOC_ERR_SYS_NOTREADY);
  if (chn != 0) return Err(HI_ID_VIU, SOC_ERR_INVALID_CHNID);
  return HI_SUCCESS;
}

}  // namespace

HI_S32 HI_MPI_VI_SetDevAttr(VI_DEV dev, const VI_DEV_ATTR_S* attr) {
  Call c("HI_MPI_VI_SetDevAttr", Format("%d", dev));
  if (c.failed) return c.Failed();
  if (HI_S32 rc = ViReady(c.s, dev)) return c(rc);
  if (!attr) return c(Err(HI_ID_VIU, SOC_ERR_NULL_PTR));
  // The attributes can change only while the device is disabled.
  if (c.s.viDevEnabled_) return c(Err(HI_ID_VIU, SOC_ERR_NOT_PERM));
  c.s.viDevAttr_ = *attr;
  c.s.viDevAttrSet_ = true;
  return c(HI_SUCCESS);
}

HI_S32 HI_MPI_VI_SetWDRAttr(VI_DEV dev, const VI_WDR_ATTR_S* attr) {
  Call c("HI_MPI_VI_SetWDRAttr", attr ? Format("%d wdr %d", dev, attr->enWDRMode) : "null");
  if (c.failed) return c.Failed();
  if (HI_S32 rc = ViReady(c.s, dev)) return c(rc);
  if (!attr) return c(Err(HI_ID_VIU, SOC_ERR_NULL_PTR));
  c.s.viWdr_ = *attr;
  return c(HI_SUCCESS);
}

HI_S32 HI_MPI_VI_EnableDev(VI_DEV dev) {
  Call c("HI_MPI_VI_EnableDev", Format("%d", dev));
  if (c.failed) return c.Failed();
  if (HI_S32 rc = ViReady(c.s, dev)) return c(rc);
  if (!c.s.viDevAttrSet_) return c(Err(HI_ID_VIU, SOC_ERR_NOT_CONFIG));
  c.s.viDevEnabled_ = true;
  return c(HI_SUCCESS);
}

HI_S32 HI_MPI_VI_DisableDev(VI_DEV dev) {
  Call c("HI_MPI_VI_DisableDev", Format("%d", dev));
  if (c.failed) return c.Failed();
  if (HI_S32 rc = ViReady(c.s, dev)) return c(rc);
  // The channel has to be disabled before its device.
  if (c.s.viChnEnabled_) return c(Err(HI_ID_VIU, SOC_ERR_NOT_PERM));
  c.s.viDevEnabled_ = false;
  return c(HI_SUCCESS);
}

HI_S32 HI_MPI_VI_SetChnAttr(VI_CHN chn, const VI_CHN_ATTR_S* attr) {
  Call c("HI_MPI_VI_SetChnAttr",
         attr ? Format("%d %ux%u mirror %d flip %d", chn, attr->stDestSize.u32Width, attr->stDestSize.u32Height,
                       attr->bMirror, attr->bFlip)
              : "null");
  if (c.failed) return c.Failed();
  if (HI_S32 rc = ViChnReady(c.s, chn)) return c(rc);
  if (!attr) return c(Err(HI_ID_VIU, SOC_ERR_NULL_PTR));
  // The reverse of the shutdown order: the device is enabled before its channel is described.
  if (!c.s.viDevEnabled_) return c(Err(HI_ID_VIU, SOC_ERR_NOT_PERM));
  const HI_U32 w = attr->stDestSize.u32Width, h = attr->stDestSize.u32Height;
  // Sides must be multiples of 16 up to 4096; 3264 x 2448 passes as 204 x 16 by 153 x 16. The
  // picture code depends on this, as it halves the picture and then halves the chroma again.
  if (w == 0 || h == 0 || w % 16 != 0 || h % 16 != 0 || w > 4096 || h > 4096)
    return c(Err(HI_ID_VIU, SOC_ERR_ILLEGAL_PARAM));
  c.s.viChnAttr_ = *attr;
  c.s.viChnAttrSet_ = true;
  return c(HI_SUCCESS);
}

HI_S32 HI_MPI_VI_GetChnAttr(VI_CHN chn, VI_CHN_ATTR_S* attr) {
  Call c("HI_MPI_VI_GetChnAttr", Format("%d", chn));
  if (c.failed) return c.Failed();
  if (HI_S32 rc = ViChnReady(c.s, chn)) return c(rc);
  if (!attr) return c(Err(HI_ID_VIU, SOC_ERR_NULL_PTR));
  if (!c.s.viChnAttrSet_) return c(Err(HI_ID_VIU, SOC_ERR_NOT_CONFIG));
  *attr = c.s.viChnAttr_;
  return c(HI_SUCCESS);
}

HI_S32 HI_MPI_VI_SetRotate(VI_CHN chn, ROTATE_E rotate) {
  Call c("HI_MPI_VI_SetRotate", Format("%d %d", chn, rotate));
  if (c.failed) return c.Failed();
  if (HI_S32 rc = ViChnReady(c.s, chn)) return c(rc);
  // The rotation goes into the log line only and does not turn the picture.
  if (!c.s.viChnAttrSet_) return c(Err(HI_ID_VIU, SOC_ERR_NOT_CONFIG));
  return c(HI_SUCCESS);
}

HI_S32 HI_MPI_VI_EnableChn(VI_CHN chn) {
  Call c("HI_MPI_VI_EnableChn", Format("%d", chn));
  if (c.failed) return c.Failed();
  if (HI_S32 rc = ViChnReady(c.s, chn)) return c(rc);
  if (!c.s.viChnAttrSet_) return c(Err(HI_ID_VIU, SOC_ERR_NOT_CONFIG));
  c.s.viChnEnabled_ = true;
  return c(HI_SUCCESS);
}

HI_S32 HI_MPI_VI_DisableChn(VI_CHN chn) {
  Call c("HI_MPI_VI_DisableChn", Format("%d", chn));
  if (c.failed) return c.Failed();
  if (HI_S32 rc = ViChnReady(c.s, chn)) return c(rc);
  // From here on ChainUp refuses sub-images, while the attributes stay for a later enable.
  c.s.viChnEnabled_ = false;
  return c(HI_SUCCESS);
}

HI_S32 HI_MPI_VI_GetDCIParam(VI_DEV dev, VI_DCI_PARAM_S* param) {
  Call c("HI_MPI_VI_GetDCIParam", Format("%d", dev));
  if (c.failed) return c.Failed();
  if (HI_S32 rc = ViReady(c.s, dev)) return c(rc);
  if (!param) return c(Err(HI_ID_VIU, SOC_ERR_NULL_PTR));
  *param = c.s.dci_;
  return c(HI_SUCCESS);
}

HI_S32 HI_MPI_VI_SetDCIParam(VI_DEV dev, const VI_DCI_PARAM_S* param) {
  Call c("HI_MPI_VI_SetDCIParam", param ? Format("%d enable %d", dev, param->bEnable) : "null");
  if (c.failed) return c.Failed();
  if (HI_S32 rc = ViReady(c.s, dev)) return c(rc);
  if (!param) return c(Err(HI_ID_VIU, SOC_ERR_NULL_PTR));
  c.s.dci_ = *param;
  return c(HI_SUCCESS);
}

HI_S32 HI_MPI_VI_GetCSCAttr(VI_DEV dev, VI_CSC_ATTR_S* attr) {
  Call c("HI_MPI_VI_GetCSCAttr", Format("%d", dev));
  if (c.failed) return c.Failed();
  if (HI_S32 rc = ViReady(c.s, dev)) return c(rc);
  if (!attr) return c(Err(HI_ID_VIU, SOC_ERR_NULL_PTR));
  *attr = c.s.csc_;
  return c(HI_SUCCESS);
}

HI_S32 HI_MPI_VI_SetCSCAttr(VI_DEV dev, const VI_CSC_ATTR_S* attr) {
  Call c("HI_MPI_VI_SetCSCAttr", attr ? Format("%d type %d", dev, attr->enViCscType) : "null");
  if (c.failed) return c.Failed();
  if (HI_S32 rc = ViReady(c.s, dev)) return c(rc);
  if (!attr) return c(Err(HI_ID_VIU, SOC_ERR_NULL_PTR));
  c.s.csc_ = *attr;
  return c(HI_SUCCESS);
}

HI_S32 HI_MPI_VI_EnableBayerDump(VI_DEV dev) {
  Call c("HI_MPI_VI_EnableBayerDump", Format("%d", dev));
  if (c.failed) return c.Failed();
  if (HI_S32 rc = ViReady(c.s, dev)) return c(rc);
  if (!c.s.viDevEnabled_) return c(Err(HI_ID_VIU, SOC_ERR_NOT_PERM));
  c.s.bayerDump_ = true;
  return c(HI_SUCCESS);
}

HI_S32 HI_MPI_VI_DisableBayerDump(VI_DEV dev) {
  Call c("HI_MPI_VI_DisableBayerDump", Format("%d", dev));
  if (c.failed) return c.Failed();
  if (HI_S32 rc = ViReady(c.s, dev)) return c(rc);
  c.s.bayerDump_ = false;
  return c(HI_SUCCESS);
}

HI_S32 HI_MPI_VI_SetFrameDepth(VI_CHN chn, HI_U32 depth) {
  Call c("HI_MPI_VI_SetFrameDepth", Format("%d %u", chn, depth));
  if (c.failed) return c.Failed();
  if (!c.s.sysInit_) return c(Err(HI_ID_VIU, SOC_ERR_SYS_NOTREADY));
  // Channel 0 and the dump channel share one stored depth, so the last call counts for both.
  if (chn != 0 && chn != VI_DUMP_CHN_OF_DEV0) return c(Err(HI_ID_VIU, SOC_ERR_INVALID_CHNID));
  if (depth > 8) return c(Err(HI_ID_VIU, SOC_ERR_ILLEGAL_PARAM));
  c.s.frameDepth_ = depth;
  return c(HI_SUCCESS);
}

// Gives the caller the raw frame of the last sub-image. It is laid out in raw_, and the caller
// gets a physical address to map, not a pointer. The frame is formed during the call, so milliSec
// is logged but there is no wait.
HI_S32 HI_MPI_VI_GetFrame(VI_CHN chn, VIDEO_FRAME_INFO_S* frame, HI_S32 milliSec) {
  Call c("HI_MPI_VI_GetFrame", Format("%d %d", chn, milliSec));
  if (c.failed) return c.Failed();
  if (!c.s.sysInit_) return c(Err(HI_ID_VIU, SOC_ERR_SYS_NOTREADY));
  if (chn != VI_DUMP_CHN_OF_DEV0) return c(Err(HI_ID_VIU, SOC_ERR_INVALID_CHNID));
  if (!frame) return c(Err(HI_ID_VIU, SOC_ERR_NULL_PTR));
  if (!c.s.bayerDump_ || c.s.frameDepth_ == 0) return c(Err(HI_ID_VIU, SOC_ERR_NOT_PERM));
  // The frame on the link as the VI received it, in the video buffer area.
  const soc::BayerDumpForm& form = c.s.dumpForm_;
  // The test's form has the first say on the size, then the channel's attributes, then the default
  // of 3264 x 2448.
  const HI_U32 w = form.width > 0 ? static_cast<HI_U32>(form.width)
                                  : c.s.viChnAttrSet_ ? c.s.viChnAttr_.stDestSize.u32Width : 3264;
  const HI_U32 h = form.height > 0 ? static_cast<HI_U32>(form.height)
                                   : c.s.viChnAttrSet_ ? c.s.viChnAttr_.stDestSize.u32Height : 2448;
  // Unlike a coded frame, which lags by one, the raw frame shows the sub-image sent last.
  soc::PictureKey key = c.s.prevKey_;
  key.width = static_cast<int>(w);
  key.height = static_cast<int>(h);
  // -2 is neither a lens nor the -1 of an empty key, so a pattern in the buffer cannot be taken
  // for a lens's frame in the comparison below.
  if (form.testPattern) key.lens = -2;
  const HI_U32 stride = w + static_cast<HI_U32>(std::max(0, form.strideExtra));
  // Swapping applies to all lenses or to those whose bit is set: swapLenses 4 means lens 2 alone.
  // The range check comes first because shifting a 32-bit value by 32 or more, or by a negative
  // number, is undefined.
  const bool swapPairs = form.swapPairs || (key.lens >= 0 && key.lens < 32 && (form.swapLenses >> key.lens & 1u) != 0);
  // Forming a mosaic is costly, so repeated fetches of an unchanged sub-image and form reuse the
  // buffer.
  const bool same = c.s.rawFormed_ && c.s.rawKey_ == key && c.s.rawStride_ == stride && c.s.rawSwap_ == swapPairs;
  std::vector<uint16_t>& picture = c.s.rawPicture_;
  if (same) {
    // The frame in the buffer is still the one on the link.
  } else if (form.testPattern) {
    // A diagonal ramp with levels 14 to 1013, shifted up by 6 like the sensor's samples: at x 5, y
    // 2 the level is 14 + 11 = 25 and the sample 1600.
    picture.resize(static_cast<size_t>(w) * h);
    for (HI_U32 y = 0; y < h; ++y)
      for (HI_U32 x = 0; x < w; ++x) picture[static_cast<size_t>(y) * w + x] = static_cast<uint16_t>((14 + (x + 3 * y) % 1000) << 6);
  } else {
    // Every sensor reads out blue-green / green-red rows; the cameras
    // mounted upside down become red-green / green-blue once turned.
    c.s.coder_.FormRaw(key, c.s.root_, true, &picture);
  }
  if (!same) {
    // Rows at the stride, padding and swapped column pairs as the form says.
    c.s.raw_.assign(static_cast<size_t>(stride) * h, 0xFFFF);
    // XOR with 2 exchanges the column pairs in each group of four: 0, 1, 2, 3 go to 2, 3, 0, 1. A
    // width that is no multiple of 4 is left unswapped, since with width 6 column 4 would land on
    // 6, outside the picture.
    const HI_U32 swap = swapPairs && w % 4 == 0 ? 2 : 0;
    for (HI_U32 y = 0; y < h; ++y)
      for (HI_U32 x = 0; x < w; ++x)
        c.s.raw_[static_cast<size_t>(y) * stride + (x ^ swap)] = picture[static_cast<size_t>(y) * w + x];
    // Recorded once the buffer is filled, so the comparison above describes what raw_ really
    // holds.
    c.s.rawFormed_ = true;
    c.s.rawKey_ = key;
    c.s.rawStride_ = stride;
    c.s.rawSwap_ = swapPairs;
  }
  std::memset(frame, 0, sizeof *frame);
  frame->stVFrame.u32Width = w;
  frame->stVFrame.u32Height = h;
  frame->stVFrame.enPixelFormat = PIXEL_FORMAT_RGB_BAYER;
  frame->stVFrame.u32PhyAddr[0] = static_cast<HI_U32>(soc::kRawPhys);
  // The stride is given in bytes, two for each 16-bit sample, whereas rawStride_ counts samples.
  frame->stVFrame.u32Stride[0] = stride * 2;
  return c(HI_SUCCESS);
}

HI_S32 HI_MPI_VI_ReleaseFrame(VI_CHN chn, const VIDEO_FRAME_INFO_S* frame) {
  Call c("HI_MPI_VI_ReleaseFrame", Format("%d", chn));
  if (c.failed) return c.Failed();
  if (!frame) return c(Err(HI_ID_VIU, SOC_ERR_NULL_PTR));
  // There is one buffer and no count of frames handed out: releasing changes no state, and a later
  // fetch may rewrite the buffer either way.
  return c(chn == VI_DUMP_CHN_OF_DEV0 ? HI_SUCCESS : Err(HI_ID_VIU, SOC_ERR_INVALID_CHNID));
}

// ================================================================ ISP

namespace {

HI_S32 IspDev(ISP_DEV dev) { return dev == 0 ? HI_SUCCESS : Err(HI_ID_ISP, SOC_ERR_INVALID_DEVID); }

}  // namespace

HI_S32 HI_MPI_ISP_SensorRegCallBack(ISP_DEV dev, SENSOR_ID id, const ISP_SENSOR_REGISTER_S* reg) {
  Call c("HI_MPI_ISP_SensorRegCallBack", Format("%d %d", dev, id));
  if (c.failed) return c.Failed();
  if (HI_S32 rc = IspDev(dev)) return c(rc);
  if (!reg) return c(Err(HI_ID_ISP, SOC_ERR_NULL_PTR));
  // The table of function pointers is copied, so the caller's structure need not outlive the call;
  // MemInit, Init and Run call the driver through this copy.
  c.s.isp_ = reg->stSnsExp;
  c.s.sensorReg_ = true;
  return c(HI_SUCCESS);
}

HI_S32 HI_MPI_AE_SensorRegCallBack(ISP_DEV dev, const ALG_LIB_S* lib, SENSOR_ID id, const AE_SENSOR_REGISTER_S* reg) {
  Call c("HI_MPI_AE_SensorRegCallBack", lib ? Format("%d %s %d %d", dev, lib->acLibName, lib->s32Id, id) : "null");
  if (c.failed) return c.Failed();
  if (HI_S32 rc = IspDev(dev)) return c(rc);
  if (!lib || !reg) return c(Err(HI_ID_ISP, SOC_ERR_NULL_PTR));
  c.s.ae_ = reg->stSnsExp;
  c.s.aeReg_ = true;
  return c(HI_SUCCESS);
}

HI_S32 HI_MPI_AWB_SensorRegCallBack(ISP_DEV dev, const ALG_LIB_S* lib, SENSOR_ID id,
                                    const AWB_SENSOR_REGISTER_S* reg) {
  Call c("HI_MPI_AWB_SensorRegCallBack", lib ? Format("%d %s %d %d", dev, lib->acLibName, lib->s32Id, id) : "null");
  if (c.failed) return c.Failed();
  if (HI_S32 rc = IspDev(dev)) return c(rc);
  if (!lib || !reg) return c(Err(HI_ID_ISP, SOC_ERR_NULL_PTR));
  c.s.awb_ = reg->stSnsExp;
  c.s.awbReg_ = true;
  return c(HI_SUCCESS);
}

namespace {

// The three library registrations in one. `flag` points into the Soc and is written only once Call
// holds the lock; a refused or injected call leaves it as it was.
HI_S32 RegisterLib(const char* name, ISP_DEV dev, const ALG_LIB_S* lib, bool* flag) {
  Call c(name, lib ? Format("%d %s %d", dev, lib->acLibName, lib->s32Id) : "null");
  if (c.failed) return c.Failed();
  if (HI_S32 rc = IspDev(dev)) return c(rc);
  if (!lib) return c(Err(HI_ID_ISP, SOC_ERR_NULL_PTR));
  *flag = true;
  return c(HI_SUCCESS);
}

}  // namespace

HI_S32 HI_MPI_AE_Register(ISP_DEV dev, const ALG_LIB_S* lib) {
  return RegisterLib("HI_MPI_AE_Register", dev, lib, &soc::S().aeLib_);
}
HI_S32 HI_MPI_AWB_Register(ISP_DEV dev, const ALG_LIB_S* lib) {
  return RegisterLib("HI_MPI_AWB_Register", dev, lib, &soc::S().awbLib_);
}
HI_S32 HI_MPI_AF_Register(ISP_DEV dev, const ALG_LIB_S* lib) {
  return RegisterLib("HI_MPI_AF_Register", dev, lib, &soc::S().afLib_);
}

HI_S32 HI_MPI_ISP_MemInit(ISP_DEV dev) {
  Call c("HI_MPI_ISP_MemInit", Format("%d", dev));
  if (c.failed) return c.Failed();
  if (HI_S32 rc = IspDev(dev)) return c(rc);
  // The sensor driver must be registered first, since this call runs its global init.
  if (!c.s.sensorReg_) return c(Err(HI_ID_ISP, SOC_ERR_NOT_CONFIG));
  // Copied under the lock, as the table may be replaced while the lock is open for the callback.
  const ISP_SENSOR_EXP_FUNC_S isp = c.s.isp_;
  c.s.ispMemInit_ = true;
  c.s.Callback("sensor_global_init");
  // The driver may make HI_MPI calls of its own, and each of those locks `m`; holding it here
  // would block the thread on itself.
  c.lock.unlock();
  if (isp.pfn_cmos_sensor_global_init) isp.pfn_cmos_sensor_global_init();
  c.lock.lock();
  return c(HI_SUCCESS);
}

HI_S32 HI_MPI_ISP_SetWDRMode(ISP_DEV dev, const ISP_WDR_MODE_S* mode) {
  Call c("HI_MPI_ISP_SetWDRMode", mode ? Format("%d %d", dev, mode->enWDRMode) : "null");
  if (c.failed) return c.Failed();
  if (HI_S32 rc = IspDev(dev)) return c(rc);
  if (!mode) return c(Err(HI_ID_ISP, SOC_ERR_NULL_PTR));
  // The mode is stored for HI_MPI_ISP_Init, which passes it on to the sensor driver.
  if (!c.s.ispMemInit_) return c(Err(HI_ID_ISP, SOC_ERR_NOT_PERM));
  c.s.ispWdr_ = mode->enWDRMode;
  return c(HI_SUCCESS);
}

HI_S32 HI_MPI_ISP_GetWDRMode(ISP_DEV dev, ISP_WDR_MODE_S* mode) {
  Call c("HI_MPI_ISP_GetWDRMode", Format("%d", dev));
  if (c.failed) return c.Failed();
  if (HI_S32 rc = IspDev(dev)) return c(rc);
  if (!mode) return c(Err(HI_ID_ISP, SOC_ERR_NULL_PTR));
  mode->enWDRMode = c.s.ispWdr_;
  return c(HI_SUCCESS);
}

HI_S32 HI_MPI_ISP_SetPubAttr(ISP_DEV dev, const ISP_PUB_ATTR_S* attr) {
  Call c("HI_MPI_ISP_SetPubAttr",
         attr ? Format("%d %ux%u %.1f bayer %d", dev, attr->stWndRect.u32Width, attr->stWndRect.u32Height,
                       static_cast<double>(attr->f32FrameRate), attr->enBayer)
              : "null");
  if (c.failed) return c.Failed();
  if (HI_S32 rc = IspDev(dev)) return c(rc);
  if (!attr) return c(Err(HI_ID_ISP, SOC_ERR_NULL_PTR));
  if (!c.s.ispMemInit_) return c(Err(HI_ID_ISP, SOC_ERR_NOT_PERM));
  // Written as a negated comparison so that a rate that is not a number is refused along with zero
  // and negative ones.
  if (!(attr->f32FrameRate > 0)) return c(Err(HI_ID_ISP, SOC_ERR_ILLEGAL_PARAM));
  c.s.pub_ = *attr;
  c.s.ispPubSet_ = true;
  return c(HI_SUCCESS);
}

HI_S32 HI_MPI_ISP_Init(ISP_DEV dev) {
  Call c("HI_MPI_ISP_Init", Format("%d", dev));
  if (c.failed) return c.Failed();
  if (HI_S32 rc = IspDev(dev)) return c(rc);
  soc::Soc& s = c.s;
  // Memory, public attributes, both sensor registrations and the AE and AWB libraries are
  // required; the AF library is not.
  if (!s.ispMemInit_ || !s.ispPubSet_ || !s.aeReg_ || !s.awbReg_ || !s.aeLib_ || !s.awbLib_)
    return c(Err(HI_ID_ISP, SOC_ERR_NOT_CONFIG));
  if (s.ispInit_) return c(Err(HI_ID_ISP, SOC_ERR_NOT_PERM));
  // Everything the callbacks need is copied now, because the lock is open while they run.
  const ISP_SENSOR_EXP_FUNC_S isp = s.isp_;
  const AE_SENSOR_EXP_FUNC_S ae = s.ae_;
  const AWB_SENSOR_EXP_FUNC_S awb = s.awb_;
  const ISP_PUB_ATTR_S pub = s.pub_;
  const WDR_MODE_E wdr = s.ispWdr_;
  // The sensor's answers, asked as the ISP asks a sensor driver.
  c.lock.unlock();
  // Log lines are collected here first, since the shared log may be touched only under the lock.
  std::vector<std::string> lines;
  ISP_CMOS_SENSOR_IMAGE_MODE_S mode{static_cast<HI_U16>(pub.stWndRect.u32Width),
                                    static_cast<HI_U16>(pub.stWndRect.u32Height), pub.f32FrameRate};
  // A missing function counts as -1. For the image mode and the AE and AWB defaults that makes the
  // whole call fail further down; the other callbacks are optional.
  HI_S32 imageMode = isp.pfn_cmos_set_image_mode ? isp.pfn_cmos_set_image_mode(&mode) : -1;
  lines.push_back(Format("cmos_set_image_mode %u %u %.0f = %d", mode.u16Width, mode.u16Height,
                         static_cast<double>(mode.f32Fps), imageMode));
  if (isp.pfn_cmos_set_wdr_mode) isp.pfn_cmos_set_wdr_mode(static_cast<HI_U8>(wdr));
  lines.push_back(Format("cmos_set_wdr_mode %d", wdr));
  if (isp.pfn_cmos_sensor_init) isp.pfn_cmos_sensor_init();
  lines.push_back("sensor_init");
  static ISP_CMOS_DEFAULT_S def;  // 15 KB: kept off the thread's stack
  if (isp.pfn_cmos_get_isp_default) isp.pfn_cmos_get_isp_default(&def);
  lines.push_back("cmos_get_isp_default");
  ISP_CMOS_BLACK_LEVEL_S black{};
  if (isp.pfn_cmos_get_isp_black_level) isp.pfn_cmos_get_isp_black_level(&black);
  lines.push_back(Format("cmos_get_isp_black_level %u %u %u %u", black.au16BlackLevel[0], black.au16BlackLevel[1],
                         black.au16BlackLevel[2], black.au16BlackLevel[3]));
  AE_SENSOR_DEFAULT_S aeDefault{};
  const HI_S32 aeRc = ae.pfn_cmos_get_ae_default ? ae.pfn_cmos_get_ae_default(&aeDefault) : -1;
  lines.push_back(Format("cmos_get_ae_default %u %u = %d", aeDefault.u32FullLinesStd, aeDefault.u32MaxIntTime, aeRc));
  // Gets the same structure the driver has just filled, so the driver can adapt lines and
  // integration time to the frame rate before they are stored.
  if (ae.pfn_cmos_fps_set) ae.pfn_cmos_fps_set(pub.f32FrameRate, &aeDefault);
  lines.push_back(Format("cmos_fps_set %.0f %u %u", static_cast<double>(pub.f32FrameRate), aeDefault.u32FullLinesStd,
                         aeDefault.u32MaxIntTime));
  AWB_SENSOR_DEFAULT_S awbDefault{};
  const HI_S32 awbRc = awb.pfn_cmos_get_awb_default ? awb.pfn_cmos_get_awb_default(&awbDefault) : -1;
  lines.push_back(Format("cmos_get_awb_default %u = %d", awbDefault.u16WbRefTemp, awbRc));
  ISP_SNS_REGS_INFO_S regs{};
  if (isp.pfn_cmos_get_sns_reg_info) isp.pfn_cmos_get_sns_reg_info(&regs);
  lines.push_back(Format("cmos_get_sns_regs_info %u", regs.u32RegNum));
  c.lock.lock();
  // The lines enter the log together, in the order of the callbacks and ahead of this call's own
  // result line.
  for (const std::string& line : lines) s.Callback(line);
  s.aeDefault_ = aeDefault;
  // Judged only after all callbacks have run, so the log shows the full sequence even when the
  // sensor refuses; ispInit_ then stays false.
  if (imageMode != 0 || aeRc != 0 || awbRc != 0) return c(Err(HI_ID_ISP, SOC_ERR_NOT_SUPPORT));
  s.ispInit_ = true;
  // Lets the loop in HI_MPI_ISP_Run go on; HI_MPI_ISP_Exit sets it again.
  s.ispExit_ = false;
  return c(HI_SUCCESS);
}

// Blocks the calling thread and plays the ISP's frame loop: it asks the sensor driver for
// exposure, gains and registers once a frame until the ISP exits or the chip is reset. It needs a
// thread of its own.
HI_S32 HI_MPI_ISP_Run(ISP_DEV dev) {
  Call c("HI_MPI_ISP_Run", Format("%d", dev));
  if (c.failed) return c.Failed();
  if (HI_S32 rc = IspDev(dev)) return c(rc);
  soc::Soc& s = c.s;
  if (!s.ispInit_) return c(Err(HI_ID_ISP, SOC_ERR_NOT_CONFIG));
  c(HI_SUCCESS);  // logged as it starts: the loop runs until HI_MPI_ISP_Exit
  const ISP_SENSOR_EXP_FUNC_S isp = s.isp_;
  const AE_SENSOR_EXP_FUNC_S ae = s.ae_;
  const double fps = s.pub_.f32FrameRate > 0 ? s.pub_.f32FrameRate : 30.0;
  // A reset followed by a new Init would clear ispExit_ again; the epoch still tells this loop
  // that it belongs to the earlier run.
  const uint64_t epoch = s.epoch_;
  while (!s.ispExit_ && s.epoch_ == epoch) {
    const HI_U32 intTime = s.aeDefault_.u32MaxIntTime;
    // Open while the driver's functions run, for the same reason as in HI_MPI_ISP_MemInit.
    c.lock.unlock();
    // One frame: the AE library's exposure and gains for the sensor.
    HI_U32 again = 1024, againDb = 0, dgain = 1024, dgainDb = 0;
    if (ae.pfn_cmos_inttime_update) ae.pfn_cmos_inttime_update(intTime);
    if (ae.pfn_cmos_again_calc_table) ae.pfn_cmos_again_calc_table(&again, &againDb);
    if (ae.pfn_cmos_dgain_calc_table) ae.pfn_cmos_dgain_calc_table(&dgain, &dgainDb);
    if (ae.pfn_cmos_gains_update) ae.pfn_cmos_gains_update(againDb, dgainDb);
    ISP_SNS_REGS_INFO_S regs{};
    if (isp.pfn_cmos_get_sns_reg_info) isp.pfn_cmos_get_sns_reg_info(&regs);
    c.lock.lock();
    ++s.ispFrames_;
    // Waits one frame period, 33,333 microseconds at 30 frames a second, with the lock released.
    // Exit or a reset ends the wait early. The time spent in the callbacks comes on top.
    s.ispCv.wait_for(c.lock, std::chrono::microseconds(static_cast<int64_t>(1e6 / fps)),
                     [&s, epoch] { return s.ispExit_ || s.epoch_ != epoch; });
  }
  // Returned without logging, since the line for this call was written when the loop began.
  return HI_SUCCESS;
}

HI_S32 HI_MPI_ISP_Exit(ISP_DEV dev) {
  Call c("HI_MPI_ISP_Exit", Format("%d", dev));
  if (c.failed) return c.Failed();
  if (HI_S32 rc = IspDev(dev)) return c(rc);
  // Only asks the loop to end and does not wait for it, so the caller joins the thread that runs
  // HI_MPI_ISP_Run.
  c.s.ispExit_ = true;
  // The next start has to go through MemInit and SetPubAttr again, while the sensor and library
  // registrations remain.
  c.s.ispInit_ = c.s.ispMemInit_ = c.s.ispPubSet_ = false;
  c.s.ispCv.notify_all();
  return c(HI_SUCCESS);
}

HI_S32 HI_MPI_ISP_GetISPRegAttr(ISP_DEV dev, ISP_REG_ATTR_S* attr) {
  Call c("HI_MPI_ISP_GetISPRegAttr", Format("%d", dev));
  if (c.failed) return c.Failed();
  if (HI_S32 rc = IspDev(dev)) return c(rc);
  if (!attr) return c(Err(HI_ID_ISP, SOC_ERR_NULL_PTR));
  if (!c.s.ispMemInit_) return c(Err(HI_ID_ISP, SOC_ERR_NOT_PERM));
  *attr = ISP_REG_ATTR_S{0x205A0000u, 0x10000u, 0x205B0000u, 0x4000u, 0x205B4000u, 0x1000u, 0x205B5000u, 0x1000u};
  return c(HI_SUCCESS);
}

namespace {

// Shared body of the attribute getters. `kept` is a reference into the Soc, so its value is read
// only at the copy below, when Call already holds the lock.
template <typename Attr>
HI_S32 GetAttr(const char* name, ISP_DEV dev, Attr* out, const Attr& kept) {
  Call c(name, Format("%d", dev));
  if (c.failed) return c.Failed();
  if (HI_S32 rc = IspDev(dev)) return c(rc);
  if (!out) return c(Err(HI_ID_ISP, SOC_ERR_NULL_PTR));
  if (!c.s.ispMemInit_) return c(Err(HI_ID_ISP, SOC_ERR_NOT_PERM));
  *out = kept;
  return c(HI_SUCCESS);
}

// Shared body of the attribute setters, which replaces the kept structure as a whole. Callers
// therefore get the attributes, change some fields and set them back to keep the others.
template <typename Attr>
HI_S32 SetAttr(const char* name, ISP_DEV dev, const Attr* in, Attr* kept, const std::string& args) {
  Call c(name, in ? Format("%d ", dev) + args : std::string("null"));
  if (c.failed) return c.Failed();
  if (HI_S32 rc = IspDev(dev)) return c(rc);
  if (!in) return c(Err(HI_ID_ISP, SOC_ERR_NULL_PTR));
  if (!c.s.ispMemInit_) return c(Err(HI_ID_ISP, SOC_ERR_NOT_PERM));
  *kept = *in;
  return c(HI_SUCCESS);
}

}  // namespace

HI_S32 HI_MPI_ISP_GetNRAttr(ISP_DEV dev, ISP_NR_ATTR_S* attr) {
  return GetAttr("HI_MPI_ISP_GetNRAttr", dev, attr, soc::S().nr_);
}
HI_S32 HI_MPI_ISP_SetNRAttr(ISP_DEV dev, const ISP_NR_ATTR_S* attr) {
  // Built before the null check in SetAttr, so a null pointer has to be sorted out here already;
  // SetAttr then logs "null" and ignores this text.
  const std::string args =
      attr ? Format("thresh %d long %d", attr->stManual.u8Thresh, attr->stManual.u8ThreshLong) : std::string();
  return SetAttr("HI_MPI_ISP_SetNRAttr", dev, attr, &soc::S().nr_, args);
}
HI_S32 HI_MPI_ISP_GetBayerSharpenAttr(ISP_DEV dev, ISP_BAYER_SHARPEN_ATTR_S* attr) {
  return GetAttr("HI_MPI_ISP_GetBayerSharpenAttr", dev, attr, soc::S().bayer_);
}
HI_S32 HI_MPI_ISP_SetBayerSharpenAttr(ISP_DEV dev, const ISP_BAYER_SHARPEN_ATTR_S* attr) {
  const std::string args =
      attr ? Format("d %d ud %d luma %d hf %d mf %d lf %d sad %d", attr->stManual.u8SharpenD, attr->stManual.u8SharpenUd,
                    attr->stManual.u16LumaThd, attr->stManualExtra.u8SharpenHF, attr->stManualExtra.u8SharpenMF,
                    attr->stManualExtra.u8SharpenLF, attr->stManualExtra.u8SadAmplifier)
           : std::string();
  return SetAttr("HI_MPI_ISP_SetBayerSharpenAttr", dev, attr, &soc::S().bayer_, args);
}
HI_S32 HI_MPI_ISP_GetYuvSharpenAttr(ISP_DEV dev, ISP_YUV_SHARPEN_ATTR_S* attr) {
  return GetAttr("HI_MPI_ISP_GetYuvSharpenAttr", dev, attr, soc::S().yuv_);
}
HI_S32 HI_MPI_ISP_SetYuvSharpenAttr(ISP_DEV dev, const ISP_YUV_SHARPEN_ATTR_S* attr) {
  const std::string args = attr ? Format("op %d texture %d edge %d detail %d", attr->enOpType, attr->stManual.u8TextureSt,
                                         attr->stManual.u8EdgeSt, attr->stManual.u8DetailCtrl)
                                : std::string();
  return SetAttr("HI_MPI_ISP_SetYuvSharpenAttr", dev, attr, &soc::S().yuv_, args);
}

HI_S32 HI_PQ_BIN_Init(HI_U32 chipId, const ISP_REG_ATTR_S* regs) {
  Call c("HI_PQ_BIN_Init", Format("0x%x", chipId));
  if (c.failed) return c.Failed();
  if (!regs) return c(Err(HI_ID_ISP, SOC_ERR_NULL_PTR));
  c.s.pqInit_ = true;
  return c(HI_SUCCESS);
}

HI_S32 HI_PQ_BIN_ParseBinData(const HI_U8* data, HI_U32 length) {
  Call c("HI_PQ_BIN_ParseBinData", Format("%u", length));
  if (c.failed) return c.Failed();
  if (!c.s.pqInit_) return c(Err(HI_ID_ISP, SOC_ERR_NOT_CONFIG));
  if (!data || length == 0) return c(Err(HI_ID_ISP, SOC_ERR_ILLEGAL_PARAM));
  // Only the length is used; it adds up over several calls and can be read back through
  // TuningBytesParsed.
  c.s.tuningBytes_ += static_cast<int>(length);
  return c(HI_SUCCESS);
}

// ================================================================ VPSS

namespace {

// The checks shared by the VPSS calls: system, range, then existence. Creating a group passes
// mustExist false, as the group is not there yet.
HI_S32 Group(soc::Soc& s, VPSS_GRP grp, bool mustExist) {
  if (!s.sysInit_) return Err(HI_ID_VPSS, SOC_ERR_SYS_NOTREADY);
  if (grp < 0 || grp >= VPSS_MAX_GRP_NUM) return Err(HI_ID_VPSS, SOC_ERR_INVALID_DEVID);
  if (mustExist && !s.vpss_[grp].created) return Err(HI_ID_VPSS, SOC_ERR_UNEXIST);
  return HI_SUCCESS;
}

// `first` and `last` are both included. Callers use them to separate the physical channels from
// the extension channels that follow them.
HI_S32 Channel(soc::Soc& s, VPSS_GRP grp, VPSS_CHN chn, int first, int last) {
  if (HI_S32 rc = Group(s, grp, true)) return rc;
  if (chn < first || chn > last) return Err(HI_ID_VPSS, SOC_ERR_INVALID_CHNID);
  return HI_SUCCESS;
}

}  // namespace

HI_S32 HI_MPI_VPSS_CreateGrp(VPSS_GRP grp, const VPSS_GRP_ATTR_S* attr) {
  Call c("HI_MPI_VPSS_CreateGrp", attr ? Format("%d %ux%u nr %d", grp, attr->u32MaxW, attr->u32MaxH, attr->bNrEn)
                                       : "null");
  if (c.failed) return c.Failed();
  if (HI_S32 rc = Group(c.s, grp, false)) return c(rc);
  if (!attr) return c(Err(HI_ID_VPSS, SOC_ERR_NULL_PTR));
  if (c.s.vpss_[grp].created) return c(Err(HI_ID_VPSS, SOC_ERR_EXIST));
  // Starts from a blank group, so no channel settings are carried over from an earlier one.
  c.s.vpss_[grp] = soc::VpssGroup();
  c.s.vpss_[grp].created = true;
  return c(HI_SUCCESS);
}

HI_S32 HI_MPI_VPSS_DestroyGrp(VPSS_GRP grp) {
  Call c("HI_MPI_VPSS_DestroyGrp", Format("%d", grp));
  if (c.failed) return c.Failed();
  if (HI_S32 rc = Group(c.s, grp, true)) return c(rc);
  // The group has to be stopped before it can be destroyed.
  if (c.s.vpss_[grp].started) return c(Err(HI_ID_VPSS, SOC_ERR_NOT_PERM));
  c.s.vpss_[grp] = soc::VpssGroup();
  return c(HI_SUCCESS);
}

HI_S32 HI_MPI_VPSS_StartGrp(VPSS_GRP grp) {
  Call c("HI_MPI_VPSS_StartGrp", Format("%d", grp));
  if (c.failed) return c.Failed();
  if (HI_S32 rc = Group(c.s, grp, true)) return c(rc);
  c.s.vpss_[grp].started = true;
  return c(HI_SUCCESS);
}

HI_S32 HI_MPI_VPSS_StopGrp(VPSS_GRP grp) {
  Call c("HI_MPI_VPSS_StopGrp", Format("%d", grp));
  if (c.failed) return c.Failed();
  if (HI_S32 rc = Group(c.s, grp, true)) return c(rc);
  c.s.vpss_[grp].started = false;
  return c(HI_SUCCESS);
}

HI_S32 HI_MPI_VPSS_SetChnAttr(VPSS_GRP grp, VPSS_CHN chn, const VPSS_CHN_ATTR_S* attr) {
  Call c("HI_MPI_VPSS_SetChnAttr", Format("%d %d", grp, chn));
  if (c.failed) return c.Failed();
  if (HI_S32 rc = Channel(c.s, grp, chn, 0, VPSS_MAX_PHY_CHN_NUM - 1)) return c(rc);
  if (!attr) return c(Err(HI_ID_VPSS, SOC_ERR_NULL_PTR));
  // The attributes themselves are not kept; the flag is what HI_MPI_VPSS_EnableChn asks for.
  c.s.vpss_[grp].chn[chn].attrSet = true;
  return c(HI_SUCCESS);
}

HI_S32 HI_MPI_VPSS_SetExtChnAttr(VPSS_GRP grp, VPSS_CHN chn, const VPSS_EXT_CHN_ATTR_S* attr) {
  Call c("HI_MPI_VPSS_SetExtChnAttr", Format("%d %d", grp, chn));
  if (c.failed) return c.Failed();
  if (HI_S32 rc = Channel(c.s, grp, chn, VPSS_MAX_PHY_CHN_NUM, soc::kVpssChannels - 1)) return c(rc);
  if (!attr) return c(Err(HI_ID_VPSS, SOC_ERR_NULL_PTR));
  soc::VpssChannel& v = c.s.vpss_[grp].chn[chn];
  // An extension channel gets its size with its attributes, so one call settles both.
  v.attrSet = v.modeSet = true;
  v.width = attr->u32Width;
  v.height = attr->u32Height;
  return c(HI_SUCCESS);
}

HI_S32 HI_MPI_VPSS_SetChnMode(VPSS_GRP grp, VPSS_CHN chn, const VPSS_CHN_MODE_S* mode) {
  Call c("HI_MPI_VPSS_SetChnMode", mode ? Format("%d %d %ux%u", grp, chn, mode->u32Width, mode->u32Height) : "null");
  if (c.failed) return c.Failed();
  if (HI_S32 rc = Channel(c.s, grp, chn, 0, VPSS_MAX_PHY_CHN_NUM - 1)) return c(rc);
  if (!mode) return c(Err(HI_ID_VPSS, SOC_ERR_NULL_PTR));
  // Odd sides are refused, as 4:2:0 chroma has half the width and height.
  if (mode->u32Width == 0 || mode->u32Height == 0 || mode->u32Width % 2 || mode->u32Height % 2)
    return c(Err(HI_ID_VPSS, SOC_ERR_ILLEGAL_PARAM));
  soc::VpssChannel& v = c.s.vpss_[grp].chn[chn];
  v.modeSet = true;
  // The width decides in SendSubImage whether the encoder behind this channel gets the full-size
  // or the half-size JPEG.
  v.width = mode->u32Width;
  v.height = mode->u32Height;
  return c(HI_SUCCESS);
}

HI_S32 HI_MPI_VPSS_EnableChn(VPSS_GRP grp, VPSS_CHN chn) {
  Call c("HI_MPI_VPSS_EnableChn", Format("%d %d", grp, chn));
  if (c.failed) return c.Failed();
  if (HI_S32 rc = Channel(c.s, grp, chn, 0, soc::kVpssChannels - 1)) return c(rc);
  // Attributes are a must here, while the mode is optional and its absence means full size.
  if (!c.s.vpss_[grp].chn[chn].attrSet) return c(Err(HI_ID_VPSS, SOC_ERR_NOT_CONFIG));
  c.s.vpss_[grp].chn[chn].enabled = true;
  return c(HI_SUCCESS);
}

HI_S32 HI_MPI_VPSS_DisableChn(VPSS_GRP grp, VPSS_CHN chn) {
  Call c("HI_MPI_VPSS_DisableChn", Format("%d %d", grp, chn));
  if (c.failed) return c.Failed();
  if (HI_S32 rc = Channel(c.s, grp, chn, 0, soc::kVpssChannels - 1)) return c(rc);
  c.s.vpss_[grp].chn[chn].enabled = false;
  return c(HI_SUCCESS);
}

// ================================================================ VENC

namespace {

// The same checks for encoder channels; only creation passes mustExist false.
HI_S32 Encoder(soc::Soc& s, VENC_CHN chn, bool mustExist) {
  if (!s.sysInit_) return Err(HI_ID_VENC, SOC_ERR_SYS_NOTREADY);
  if (chn < 0 || chn >= VENC_MAX_CHN_NUM) return Err(HI_ID_VENC, SOC_ERR_INVALID_CHNID);
  if (mustExist && !s.venc_[chn].created) return Err(HI_ID_VENC, SOC_ERR_UNEXIST);
  return HI_SUCCESS;
}

// Ends receiving and throws away the frames not yet fetched. The raised generation turns away
// frames still being coded and ends a waiting HI_MPI_VENC_GetStream. A stream the caller holds
// stays untouched until it is released.
void StopChannel(soc::Soc& s, soc::VencChannel& v) {
  v.receiving = false;
  v.leftRecv = 0;
  ++v.generation;
  v.ready.clear();
  // The queue is empty now, so the descriptor's count has to go to zero too, or poll would report
  // frames that are gone.
  if (v.fd >= 0) soc::Soc::DrainFd(v.fd);
  s.frameCv.notify_all();
}

}  // namespace

HI_S32 HI_MPI_VENC_CreateChn(VENC_CHN chn, const VENC_CHN_ATTR_S* attr) {
  Call c("HI_MPI_VENC_CreateChn",
         attr ? Format("%d type %d %ux%u max %ux%u buf %u", chn, attr->stVeAttr.enType,
                       attr->stVeAttr.stAttrJpege.u32PicWidth, attr->stVeAttr.stAttrJpege.u32PicHeight,
                       attr->stVeAttr.stAttrJpege.u32MaxPicWidth, attr->stVeAttr.stAttrJpege.u32MaxPicHeight,
                       attr->stVeAttr.stAttrJpege.u32BufSize)
              : "null");
  if (c.failed) return c.Failed();
  if (HI_S32 rc = Encoder(c.s, chn, false)) return c(rc);
  if (!attr) return c(Err(HI_ID_VENC, SOC_ERR_NULL_PTR));
  if (c.s.venc_[chn].created) return c(Err(HI_ID_VENC, SOC_ERR_EXIST));
  const VENC_ATTR_JPEG_S& j = attr->stVeAttr.stAttrJpege;
  if (attr->stVeAttr.enType != PT_JPEG) return c(Err(HI_ID_VENC, SOC_ERR_NOT_SUPPORT));
  // The stream buffer must hold at least one byte a pixel: 7,990,272 bytes for 3264 x 2448.
  if (j.u32PicWidth == 0 || j.u32PicHeight == 0 || j.u32PicWidth > j.u32MaxPicWidth ||
      j.u32PicHeight > j.u32MaxPicHeight || j.u32BufSize < j.u32PicWidth * j.u32PicHeight)
    return c(Err(HI_ID_VENC, SOC_ERR_ILLEGAL_PARAM));
  // Semaphore mode makes each read take one frame off the count, and non-blocking mode lets
  // DrainFd stop at zero.
  const int fd = eventfd(0, EFD_NONBLOCK | EFD_SEMAPHORE | EFD_CLOEXEC);
  if (fd < 0) return c(Err(HI_ID_VENC, SOC_ERR_NOMEM));
  soc::VencChannel& v = c.s.venc_[chn];
  v = soc::VencChannel();
  v.created = true;
  v.attr = *attr;
  v.fd = fd;
  return c(HI_SUCCESS);
}

HI_S32 HI_MPI_VENC_DestroyChn(VENC_CHN chn) {
  Call c("HI_MPI_VENC_DestroyChn", Format("%d", chn));
  if (c.failed) return c.Failed();
  if (HI_S32 rc = Encoder(c.s, chn, true)) return c(rc);
  soc::VencChannel& v = c.s.venc_[chn];
  // A receiving channel has to be stopped first.
  if (v.receiving) return c(Err(HI_ID_VENC, SOC_ERR_NOT_PERM));
  // Takes out the binding that leads to this encoder. erase returns the next entry, which keeps
  // the iterator good while the map shrinks.
  for (auto it = c.s.binds_.begin(); it != c.s.binds_.end();)
    it = it->first == std::make_pair(static_cast<int>(HI_ID_VENC), static_cast<int>(chn)) ? c.s.binds_.erase(it)
                                                                                          : std::next(it);
  ::close(v.fd);
  const uint32_t generation = v.generation + 1;
  v = soc::VencChannel();
  v.generation = generation;
  c.s.frameCv.notify_all();
  return c(HI_SUCCESS);
}

HI_S32 HI_MPI_VENC_GetJpegParam(VENC_CHN chn, VENC_PARAM_JPEG_S* param) {
  Call c("HI_MPI_VENC_GetJpegParam", Format("%d", chn));
  if (c.failed) return c.Failed();
  if (HI_S32 rc = Encoder(c.s, chn, true)) return c(rc);
  if (!param) return c(Err(HI_ID_VENC, SOC_ERR_NULL_PTR));
  std::memset(param, 0, sizeof *param);
  param->u32Qfactor = c.s.venc_[chn].quality;
  return c(HI_SUCCESS);
}

HI_S32 HI_MPI_VENC_SetJpegParam(VENC_CHN chn, const VENC_PARAM_JPEG_S* param) {
  Call c("HI_MPI_VENC_SetJpegParam", param ? Format("%d q %u", chn, param->u32Qfactor) : "null");
  if (c.failed) return c.Failed();
  if (HI_S32 rc = Encoder(c.s, chn, true)) return c(rc);
  if (!param) return c(Err(HI_ID_VENC, SOC_ERR_NULL_PTR));
  // The range is 1 to 99; 0 and 100 are refused.
  if (param->u32Qfactor < 1 || param->u32Qfactor > 99) return c(Err(HI_ID_VENC, SOC_ERR_ILLEGAL_PARAM));
  c.s.venc_[chn].quality = param->u32Qfactor;
  return c(HI_SUCCESS);
}

HI_S32 HI_MPI_VENC_StartRecvPicEx(VENC_CHN chn, const VENC_RECV_PIC_PARAM_S* param) {
  Call c("HI_MPI_VENC_StartRecvPicEx", param ? Format("%d %d", chn, param->s32RecvPicNum) : "null");
  if (c.failed) return c.Failed();
  if (HI_S32 rc = Encoder(c.s, chn, true)) return c(rc);
  if (!param) return c(Err(HI_ID_VENC, SOC_ERR_NULL_PTR));
  // A positive number limits the pictures, -1 means no limit, and 0 or anything lower than -1 is
  // refused.
  if (param->s32RecvPicNum == 0 || param->s32RecvPicNum < -1) return c(Err(HI_ID_VENC, SOC_ERR_ILLEGAL_PARAM));
  soc::VencChannel& v = c.s.venc_[chn];
  // Receiving lasts until HI_MPI_VENC_StopRecvPic even when the count is used up, so a stop has to
  // come between two starts.
  if (v.receiving) return c(Err(HI_ID_VENC, SOC_ERR_BUSY));
  v.receiving = true;
  v.leftRecv = param->s32RecvPicNum;
  // Keeps out frames whose sub-image was sent before this start.
  ++v.generation;
  return c(HI_SUCCESS);
}

HI_S32 HI_MPI_VENC_StopRecvPic(VENC_CHN chn) {
  Call c("HI_MPI_VENC_StopRecvPic", Format("%d", chn));
  if (c.failed) return c.Failed();
  if (HI_S32 rc = Encoder(c.s, chn, true)) return c(rc);
  // Stopping a channel that is not receiving is allowed and succeeds as well.
  StopChannel(c.s, c.s.venc_[chn]);
  return c(HI_SUCCESS);
}

HI_S32 HI_MPI_VENC_GetFd(VENC_CHN chn) {
  Call c("HI_MPI_VENC_GetFd", Format("%d", chn));
  if (c.failed) return c.Failed();
  if (HI_S32 rc = Encoder(c.s, chn, true)) return c(rc);
  // The descriptor itself is the result, also in the log line. It stays the channel's own, which
  // closes it on destruction, so the caller only polls it.
  return c(c.s.venc_[chn].fd);
}

HI_S32 HI_MPI_VENC_Query(VENC_CHN chn, VENC_CHN_STAT_S* stat) {
  Call c("HI_MPI_VENC_Query", Format("%d", chn));
  if (c.failed) return c.Failed();
  if (HI_S32 rc = Encoder(c.s, chn, true)) return c(rc);
  if (!stat) return c(Err(HI_ID_VENC, SOC_ERR_NULL_PTR));
  const soc::VencChannel& v = c.s.venc_[chn];
  std::memset(stat, 0, sizeof *stat);
  stat->u32LeftStreamFrames = static_cast<HI_U32>(v.ready.size());
  // Packs and bytes describe the oldest waiting frame, the one the next HI_MPI_VENC_GetStream
  // returns; callers size their pack array from this.
  stat->u32CurPacks = v.ready.empty() ? 0 : static_cast<HI_U32>(v.ready.front().Packs());
  stat->u32LeftStreamBytes = v.ready.empty() ? 0 : static_cast<HI_U32>(v.ready.front().Bytes().size());
  // No limit is reported as the largest unsigned value.
  stat->u32LeftRecvPics = v.leftRecv < 0 ? 0xFFFFFFFFu : static_cast<HI_U32>(v.leftRecv);
  return c(HI_SUCCESS);
}

// Hands out the oldest frame as one or more packs that point into the channel's own buffer. The
// caller supplies the pack array with its size in u32PackCount and has to release the stream
// before it can get another.
HI_S32 HI_MPI_VENC_GetStream(VENC_CHN chn, VENC_STREAM_S* stream, HI_S32 milliSec) {
  Call c("HI_MPI_VENC_GetStream", Format("%d %d", chn, milliSec));
  if (c.failed) return c.Failed();
  if (HI_S32 rc = Encoder(c.s, chn, true)) return c(rc);
  if (!stream || !stream->pstPack) return c(Err(HI_ID_VENC, SOC_ERR_NULL_PTR));
  soc::Soc& s = c.s;
  // One stream at a time: a second get would overwrite the buffer the first one's packs point
  // into.
  if (s.venc_[chn].held) return c(Err(HI_ID_VENC, SOC_ERR_NOT_PERM));
  // Remembered so that a stop or restart during the wait is noticed, and this call does not take a
  // frame from the next run.
  const uint32_t generation = s.venc_[chn].generation;
  auto waiting = [&s, chn, generation] {
    return !s.venc_[chn].ready.empty() || s.venc_[chn].generation != generation || !s.venc_[chn].created;
  };
  // A negative time waits without limit, 0 does not wait at all, and a positive one is in
  // milliseconds. The lock is released during the wait, so the worker can deliver.
  if (milliSec < 0)
    s.frameCv.wait(c.lock, waiting);
  else if (milliSec > 0)
    s.frameCv.wait_for(c.lock, std::chrono::milliseconds(milliSec), waiting);
  soc::VencChannel& v = s.venc_[chn];
  // Looked at again because the wait also ends on a timeout, a stop or the channel's destruction.
  if (!v.created || v.generation != generation || v.ready.empty()) return c(Err(HI_ID_VENC, SOC_ERR_BUF_EMPTY));
  // A copy, whose shared pointer keeps the picture alive after the entry leaves the queue.
  const soc::Frame frame = v.ready.front();
  const int packs = frame.Packs();
  // Checked before the frame is taken, so the caller can try again with a larger array and still
  // get it.
  if (stream->u32PackCount < static_cast<HI_U32>(packs)) return c(Err(HI_ID_VENC, SOC_ERR_ILLEGAL_PARAM));
  v.ready.pop_front();
  uint64_t one;
  if (::read(v.fd, &one, sizeof one) != sizeof one) {
    // the descriptor count and the queue go together; nothing to do
  }
  // Each pack after the first starts with an 8-byte header the pack's offset skips.
  const std::vector<uint8_t>& bytes = frame.Bytes();
  const size_t total = bytes.size();
  constexpr size_t kHeader = 8;
  // One header for each pack but the first: 100 bytes in 3 packs take 116. The size is settled
  // before any address is taken, so the packs' pointers stay good.
  v.heldBytes.assign(total + kHeader * (packs - 1), 0);
  size_t starts[3], sizes[3], at = 0;
  for (int i = 0; i < packs; ++i) {
    // Multiplying before dividing spreads the remainder and leaves no byte out: 100 bytes in 3
    // packs split at 33 and 66 into 33, 33 and 34, and the packs start at 0, 33 and 74.
    const size_t from = total * i / packs, to = total * (i + 1) / packs;
    const size_t header = i == 0 ? 0 : kHeader;
    starts[i] = at;
    sizes[i] = to - from;
    std::memcpy(&v.heldBytes[at + header], &bytes[from], to - from);
    at += header + (to - from);
  }
  for (int i = 0; i < packs; ++i) {
    VENC_PACK_S& p = stream->pstPack[i];
    std::memset(&p, 0, sizeof p);
    const size_t header = i == 0 ? 0 : kHeader;
    p.pu8Addr = &v.heldBytes[starts[i]];
    p.u32Offset = static_cast<HI_U32>(header);
    // The length includes the header, so the JPEG bytes of a pack start at pu8Addr + u32Offset and
    // number u32Len - u32Offset. Joined in order they give the whole picture.
    p.u32Len = static_cast<HI_U32>(header + sizes[i]);
    p.bFrameEnd = i == packs - 1 ? HI_TRUE : HI_FALSE;
    // The time stamp is the frame's sequence number and not a clock time.
    p.u64PTS = frame.seq;
  }
  stream->u32PackCount = static_cast<HI_U32>(packs);
  stream->u32Seq = frame.seq;
  v.held = true;
  return c(HI_SUCCESS);
}

HI_S32 HI_MPI_VENC_ReleaseStream(VENC_CHN chn, const VENC_STREAM_S* stream) {
  Call c("HI_MPI_VENC_ReleaseStream", Format("%d", chn));
  if (c.failed) return c.Failed();
  if (HI_S32 rc = Encoder(c.s, chn, true)) return c(rc);
  if (!stream) return c(Err(HI_ID_VENC, SOC_ERR_NULL_PTR));
  soc::VencChannel& v = c.s.venc_[chn];
  // Releasing without a stream in hand is refused, so each successful get is matched by one
  // release.
  if (!v.held) return c(Err(HI_ID_VENC, SOC_ERR_NOT_PERM));
  v.held = false;
  // Swapping with an empty vector gives the memory back, which clear() would not have to do. The
  // pack pointers of the released stream are invalid from here on.
  std::vector<uint8_t>().swap(v.heldBytes);
  return c(HI_SUCCESS);
}
