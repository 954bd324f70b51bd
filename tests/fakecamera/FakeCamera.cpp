/*
 * Answers HTTP requests on loopback as a camera would, with file replies rebuilt from .ori
 * captures and faults injected by configuration. Start opens the listener, builds the full replies
 * and launches one thread, which takes connections in turn and sends back a text, a scripted
 * command's answer or a file body. Other threads share with it the stop flag, the byte counter
 * and, under lock_, the request log and the scripted commands. The accept loop, the body sender
 * and Linger test Stopping(), so Stop or the deadline ends them. The port is known once Start has
 * returned true.
 */
#include "tests/fakecamera/FakeCamera.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>

namespace {

using Clock = std::chrono::steady_clock;

// The steady clock does not jump when the system time is set, so the lifetime keeps its length.
int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
}

// Little-endian: the bytes D1 FF give 0xFFD1. The casts keep a signed char from spreading its sign
// into the high bits; the caller checks that at + 1 is in range.
uint16_t Read16(const std::string& b, size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(b[at]) | static_cast<uint8_t>(b[at + 1]) << 8);
}
int32_t Read32(const std::string& b, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; i--) v = v << 8 | static_cast<uint8_t>(b[at + i]);
  return static_cast<int32_t>(v);
}
// The inverse of Read32: 1024 is appended as 00 04 00 00.
void Append32(std::string* out, int32_t value) {
  const uint32_t v = static_cast<uint32_t>(value);
  for (int i = 0; i < 4; i++) out->push_back(static_cast<char>(v >> (8 * i) & 0xFF));
}

std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// One request line, byte by byte; CR LF and a lone CR end it.
bool ReadLine(int fd, std::string* line) {
  line->clear();
  for (;;) {
    char c;
    // A close, error or timeout still yields a line when some bytes came before it; false means
    // nothing was read.
    if (recv(fd, &c, 1, 0) != 1) return !line->empty();
    if (c == '\n') return true;
    if (c == '\r') {
      char next;
      // Peeked first, because after a lone CR this byte already belongs to the next line and has
      // to stay in the socket.
      if (recv(fd, &next, 1, MSG_PEEK) == 1 && next == '\n') recv(fd, &next, 1, 0);
      return true;
    }
    // Bytes past 8,192 are dropped but still consumed, so the next call starts at a real line
    // start.
    if (line->size() < 8192) line->push_back(c);
  }
}

// Makes the coming close reset the connection instead of ending it.
void ArmReset(int fd) {
  // Linger on with a time of 0: close() discards unsent data and sends a reset.
  linger hard{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
}

// The name comes from the query and is joined to captureFolder, so it has to be a single path
// component.
bool IsCaptureName(const std::string& name) {
  return !name.empty() && name != ".." && name.find('/') == std::string::npos &&
         name.find('\\') == std::string::npos;
}

}  // namespace

// Names match exactly, case included; an unknown one returns false and leaves *fault untouched.
bool ParseFakeCameraFault(const std::string& name, FakeCameraConfig::Fault* fault) {
  using F = FakeCameraConfig::Fault;
  static const std::pair<const char*, F> kNames[] = {
      {"none", F::kNone},           {"drip", F::kSlowDrip},         {"close", F::kCloseMidBody},
      {"reset", F::kResetMidBody},  {"silent-body", F::kSilentMidBody}, {"trickle", F::kTrickleMidBody}, {"length", F::kWrongLength},
      {"no-length", F::kMissingLength}, {"error", F::kErrorReply},  {"cut-header", F::kCutHeader},
      {"no-code", F::kNoStatusCode}, {"silent", F::kSilent},        {"reset-unread", F::kResetUnread},
      {"no-accept", F::kNeverAccept}, {"endless-header", F::kEndlessHeader}};
  for (const auto& entry : kNames) {
    if (name == entry.first) {
      *fault = entry.second;
      return true;
    }
  }
  return false;
}

FakeCamera::FakeCamera(FakeCameraConfig config) : config_(std::move(config)) {}

// The thread works on this object, and destroying a joinable std::thread ends the program, so it
// is joined first.
FakeCamera::~FakeCamera() { Stop(); }

bool FakeCamera::Start() {
  listener_ = socket(AF_INET, SOCK_STREAM, 0);
  if (listener_ < 0) return false;
  const int yes = 1;
  // Lets a fixed port be bound again while old connections on it are still in TIME_WAIT.
  setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(config_.port));
  const bool neverAccept = config_.fault == FakeCameraConfig::Fault::kNeverAccept;
  if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener_, neverAccept ? 0 : 5) != 0) {
    close(listener_);
    listener_ = -1;
    return false;
  }
  socklen_t size = sizeof address;
  // With port 0 the system chooses, so the real number has to be read back.
  getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size);
  port_ = ntohs(address.sin_port);
  if (neverAccept) {
    // One connection that is never accepted fills the backlog of 0: the
    // handshake of every further connect is left unanswered.
    backlogFiller_ = socket(AF_INET, SOCK_STREAM, 0);
    connect(backlogFiller_, reinterpret_cast<sockaddr*>(&address), sizeof address);
  }
  if (DIR* dir = opendir(config_.captureFolder.c_str())) {
    while (const dirent* entry = readdir(dir)) {
      const std::string name = entry->d_name;
      if (name.size() > 4 && name.compare(name.size() - 4, 4, ".ori") == 0) {
        const std::string* reply = nullptr;
        std::string error;
        // Only the full reply is prepared; the preview variant is built at its first request. A
        // capture that fails here is passed over, and a request for it tries again and reports the
        // error.
        FileReply(config_.captureFolder + "/" + name, false, &reply, &error);
      }
    }
    closedir(dir);
  }
  // Taken after the replies are built, so that work does not use up the lifetime, and before the
  // thread starts, because the thread reads it without a lock.
  deadlineMs_ = NowMs() + config_.lifetimeMs;
  thread_ = std::thread(&FakeCamera::Serve, this);
  return true;
}

void FakeCamera::Stop() {
  // Raised before the join; otherwise Wait would last until the deadline or the connection limit.
  stop_ = true;
  Wait();
}

void FakeCamera::Wait() {
  // The thread polls listener_, so it has to end before the sockets are closed. The -1 values make
  // a later call, such as the destructor's after an explicit Wait, find nothing to close.
  if (thread_.joinable()) thread_.join();
  if (backlogFiller_ >= 0) close(backlogFiller_);
  if (listener_ >= 0) close(listener_);
  backlogFiller_ = listener_ = -1;
}

std::vector<std::string> FakeCamera::Requests() const {
  std::lock_guard<std::mutex> guard(lock_);
  return requests_;
}

bool FakeCamera::Stopping() const { return stop_ || NowMs() >= deadlineMs_; }

void FakeCamera::Linger() {
  while (!Stopping()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

void FakeCamera::Serve() {
  ServeConnections();
  // Set once serving is over but just before the thread ends, so Wait is still needed to join it.
  finished_ = true;
}

void FakeCamera::ServeConnections() {
  if (config_.fault == FakeCameraConfig::Fault::kNeverAccept) {
    Linger();
    return;
  }
  int served = 0;
  while (!Stopping() && served < config_.maxConnections) {
    pollfd waiting{listener_, POLLIN, 0};
    // The 20 ms limit is how long an idle server can take to notice a stop.
    if (poll(&waiting, 1, 20) <= 0) continue;
    const int client = accept(listener_, nullptr, nullptr);
    if (client < 0) continue;
    // Counts accepted connections, even those that send no request.
    served++;
    // One thread serves everybody, so a recv or send on a stalled client gives up after two
    // seconds.
    timeval limit{2, 0};
    setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(client, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    ServeConnection(client);
  }
}

// Owns client and closes it on each way out; the helpers it calls leave it open. The refusing and
// stalling faults come first, then the method, the session, the scripted commands and finally the
// file.
void FakeCamera::ServeConnection(int client) {
  using F = FakeCameraConfig::Fault;
  if (config_.fault == F::kResetUnread) {
    // Reset once the request has begun to arrive: before that, a client slowed
    // down by a busy machine would see the reset while still connecting.
    pollfd arriving{client, POLLIN, 0};
    poll(&arriving, 1, 2000);
    ArmReset(client);
    close(client);
    return;
  }
  std::string requestLine, line;
  if (!ReadLine(client, &requestLine)) {
    close(client);
    return;
  }
  // The header lines are read and dropped: closing with unread input would send a reset, which can
  // cost the client the reply. A timeout ends the loop too, so a request without its blank line is
  // still answered.
  while (ReadLine(client, &line) && !line.empty()) {
  }
  {
    std::lock_guard<std::mutex> guard(lock_);
    // Logged before an answer is chosen, so refused and unanswered requests appear too; a
    // reset-unread connection returns earlier and does not.
    requests_.push_back(requestLine);
  }
  if (config_.fault == F::kSilent) {
    Linger();
    close(client);
    return;
  }
  if (config_.fault == F::kEndlessHeader) {
    const std::string& end = config_.lineEnd;
    std::string text = "HTTP/1.0 200 OK" + end;
    const std::string pad = "X-Pad: " + std::string(57, 'x') + end;
    // The status line goes out once, then the pad line repeats. A failed or short send ends the
    // loop, which is how a client's hanging up is noticed.
    while (!Stopping() && send(client, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size())) {
      text = pad;
      if (config_.dripDelayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(config_.dripDelayMs));
    }
    close(client);
    return;
  }
  if (config_.fault == F::kErrorReply) {
    SendText(client, config_.errorStatus, config_.errorReason, config_.errorBody);
    close(client);
    return;
  }

  // "GET /path?key=value&..." (method compared without case).
  std::istringstream words(requestLine);
  std::string method, url;
  words >> method >> url;
  if (Lower(method) != "get") {
    SendText(client, 501, "Method Not Implemented", "Only Allow GET Method");
    close(client);
    return;
  }
  const size_t mark = url.find('?');
  const std::string path = url.substr(0, mark);
  std::string session, filename;
  bool onlyPreview = false;
  std::istringstream query(mark == std::string::npos ? "" : url.substr(mark + 1));
  // "session=42&onlypreview=1" sets session to "42" and onlyPreview to true. Keys ignore case,
  // unknown ones are skipped, the last duplicate wins, and a pair without "=" has an empty value.
  // Values are not percent-decoded.
  for (std::string pair; std::getline(query, pair, '&');) {
    const size_t eq = pair.find('=');
    const std::string key = Lower(pair.substr(0, eq));
    const std::string value = eq == std::string::npos ? "" : pair.substr(eq + 1);
    if (key == "session") session = value;
    if (key == "filename") filename = value;
    if (key == "onlypreview") onlyPreview = Lower(value) == "true" || value == "1";
  }

  const std::string* reply = nullptr;
  // Stands for a refused capture name, where FileReply is not called.
  std::string error = "File not found";
  FakeCameraConfig::Command command;
  // "/get_session" passes without a session, but gets an answer of its own only when it is
  // scripted; otherwise it ends as "Invalid request".
  if (!config_.session.empty() && session != config_.session && path != "/get_session") {
    SendText(client, 404, "NOT FOUND", "Invalid session");
  } else if (ScriptedCommand(path, &command)) {
    SendCommand(client, command);
  } else if (path != "/get_file") {
    SendText(client, 404, "NOT FOUND", "Invalid request");
  } else if (!IsCaptureName(filename) ||
             !FileReply(config_.captureFolder + "/" + filename + ".ori", onlyPreview, &reply, &error)) {
    SendText(client, 404, "NOT FOUND", error);
  } else {
    SendFile(client, *reply);
  }
  close(client);
}

void FakeCamera::SendCommand(int client, const FakeCameraConfig::Command& command) {
  if (command.answerAfterMs > 0) {
    // As a camera whose control loop takes the command late: nothing, unless
    // the client closes meanwhile.
    pollfd p{client, POLLRDHUP, 0};
    // Only a timeout (0) goes on to the reply. Stopping() is tested after the wait, so Stop may
    // have to wait for up to answerAfterMs.
    if (poll(&p, 1, command.answerAfterMs) != 0 || Stopping()) return;
  }
  if (command.trickleMs <= 0) return SendText(client, command.status, command.reason, command.body, command.announced);
  // The header goes out with an empty body, so the size has to be passed along: with -1 SendText
  // would announce 0.
  SendText(client, command.status, command.reason, "", command.announced >= 0 ? command.announced
                                                                              : static_cast<int64_t>(command.body.size()));
  for (const char c : command.body) {
    if (send(client, &c, 1, MSG_NOSIGNAL) != 1) return;
    // The next byte, unless the client has closed meanwhile.
    pollfd p{client, POLLRDHUP, 0};
    if (poll(&p, 1, command.trickleMs) != 0 || Stopping()) return;
  }
}

// An announced value of 0 or more replaces the counted size; with -1, "Invalid session" is
// announced as 15 bytes.
void FakeCamera::SendText(int client, int status, const std::string& reason, const std::string& body,
                          int64_t announced) {
  const std::string& end = config_.lineEnd;
  const std::string header = "HTTP/1.0 " + std::to_string(status) + " " + reason + end +
                             "Server: vexhttpd/0.1.0" + end + "Content-Type: text/html" + end +
                             "Content-Length: " + std::to_string(announced >= 0 ? announced
                                                                                : static_cast<int64_t>(body.size())) +
                             end + end;
  const std::string whole = header + body;
  // Without MSG_NOSIGNAL, writing to a client that has hung up would raise SIGPIPE and end the
  // process.
  send(client, whole.data(), whole.size(), MSG_NOSIGNAL);
}

void FakeCamera::SendFile(int client, const std::string& bytes) {
  using F = FakeCameraConfig::Fault;
  const std::string& end = config_.lineEnd;
  std::string header = (config_.fault == F::kNoStatusCode ? "HTTP/1.0" : "HTTP/1.0 200 OK") + end;
  header += "Server: vexhttpd/0.1.0" + end + "Content-Type: application/octet-stream" + end;
  if (config_.fault == F::kWrongLength) {
    header += "Content-Length: " + config_.lengthText + end;
  } else if (config_.fault != F::kMissingLength) {
    header += "Content-Length: " + std::to_string(bytes.size()) + end;
  }
  header += end;
  // Half the header lacks the closing blank line, so the client cannot take it for a complete one.
  if (config_.fault == F::kCutHeader) header.resize(header.size() / 2);
  if (send(client, header.data(), header.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(header.size())) return;
  if (config_.fault == F::kCutHeader) return;

  const bool midBody = config_.fault == F::kCloseMidBody || config_.fault == F::kResetMidBody ||
                       config_.fault == F::kSilentMidBody || config_.fault == F::kTrickleMidBody;
  const int64_t total = static_cast<int64_t>(bytes.size());
  // Where the body is split. For 1,000 bytes, a mid-body fault after 300 gives 300, and a held
  // tail of 100 gives 900. The min() calls keep larger settings within the body.
  const int64_t first = midBody ? std::min(config_.faultAfterBytes, total) : total - std::min(config_.holdTailBytes, total);
  if (!SendBody(client, bytes.data(), first)) return;
  if (midBody) {
    if (config_.fault == F::kResetMidBody) {
      // A reset discards what is still queued, so the pause gives the bytes already sent time to
      // leave. The caller's close() then triggers it.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      ArmReset(client);
    }
    if (config_.fault == F::kSilentMidBody) Linger();
    // Runs for the trickle fault alone; the other mid-body faults fall through to the early
    // return, and the caller closes.
    for (int64_t at = first; config_.fault == F::kTrickleMidBody && at < total && !Stopping(); ++at) {
      if (!SendBody(client, bytes.data() + at, 1)) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(std::max(1, config_.dripDelayMs)));
    }
    return;
  }
  // Called even when no tail is held back; by then the whole body has been sent.
  if (config_.beforeTail) config_.beforeTail();
  SendBody(client, bytes.data() + first, total - first);
}

// Keyed by path and onlyPreview. Failures are not stored, so they are retried, while a stored
// reply ignores later changes to the file. Map entries stay in place and none is erased, so *reply
// remains valid as others are added.
bool FakeCamera::FileReply(const std::string& path, bool onlyPreview, const std::string** reply,
                           std::string* error) {
  const auto key = std::make_pair(path, onlyPreview);
  auto found = replies_.find(key);
  if (found == replies_.end()) {
    std::string built;
    if (!BuildFileReply(path, onlyPreview, &built, error)) return false;
    found = replies_.emplace(key, std::move(built)).first;
  }
  *reply = &found->second;
  return true;
}

bool FakeCamera::SendBody(int client, const char* data, int64_t count) {
  const bool drip = config_.fault == FakeCameraConfig::Fault::kSlowDrip;
  // With dripBytes 4096, 10,000 bytes go as 4,096, 4,096 and 1,808. At least 1, because an empty
  // piece would never advance the outer loop.
  const int64_t piece = std::max(1, drip ? config_.dripBytes : 4096);
  for (int64_t at = 0; at < count;) {
    // A piece goes out whole (in as many sends as the socket takes), then the pause.
    for (const int64_t end = std::min(count, at + piece); at < end;) {
      if (Stopping()) return false;
      const ssize_t sent = send(client, data + at, static_cast<size_t>(end - at), MSG_NOSIGNAL);
      if (sent <= 0) return false;
      at += sent;
      bodyBytesSent_ += sent;
    }
    if (drip && config_.dripDelayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(config_.dripDelayMs));
  }
  return true;
}

bool FakeCamera::BuildFileReply(const std::string& path, bool onlyPreview, std::string* reply, std::string* error) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  const std::streamoff fileSize = in ? static_cast<std::streamoff>(in.tellg()) : -1;
  if (fileSize < 0) {
    *error = "File not found";
    return false;
  }
  std::string file(static_cast<size_t>(fileSize), '\0');
  in.seekg(0);
  in.read(&file[0], static_cast<std::streamsize>(file.size()));
  const int64_t size = static_cast<int64_t>(file.size());
  *error = "File size error";
  // The 264 bytes cover both fields read below, at 8 and 120. Each failing return from here on
  // reports "File size error"; the text is also left there on success, so only the result counts.
  if (size < 8 + 256) return false;

  // Chunk positions as the camera finds them: fixed calibration chunks, an
  // optional range chunk, an optional logo chunk, then the index.
  const int32_t deviceId = Read32(file, 8);
  const int32_t hdrMode = Read32(file, 8 + 112);
  const int lenses = deviceId < 10 ? 25 : 3;
  const int positions = lenses == 25 ? 25 : 36;
  // Device 5 with mode 3 has 25 * 6 = 150 entries, device 10 with mode 4 has 36 * 12 = 432. The
  // first half are previews, the second half full-size images.
  const int entries = positions * (hdrMode <= 3 ? 6 : 12);
  int64_t at = static_cast<int64_t>(lenses) * 3112 + 276;
  if (at + 6 > size) return false;
  if (Read16(file, at) == 0xFFD1) at += 270;
  if (at + 6 > size) return false;
  int64_t indexStart = at + 6;
  // The optional chunk is a 2-byte tag, a 4-byte length and that many bytes; the last 6 are the
  // index's own head. From at = 78076 a length of 100 gives 78188, and no chunk gives 78082.
  // Unsigned, a huge length cannot turn negative and fails the size check below.
  if (Read16(file, at) == 0xFFD5) indexStart = at + 6 + static_cast<uint32_t>(Read32(file, at + 2)) + 6;
  const int64_t dataStart = indexStart + static_cast<int64_t>(entries) * 20 + 6;
  if (dataStart > size) return false;

  std::string index = file.substr(static_cast<size_t>(indexStart), static_cast<size_t>(entries) * 20);
  std::string images;
  int64_t newLength = 0;
  for (int k = 0; k < entries; k++) {
    const size_t entry = static_cast<size_t>(k) * 20;
    const int32_t offset = Read32(index, entry + 12);
    int32_t bytes = Read32(index, entry + 16);
    // Tested with the stored size, before a preview cuts it; dataStart makes the sum 64-bit, so it
    // cannot wrap.
    if (offset < 0 || bytes < 0 || dataStart + offset + bytes > size) return false;
    // With onlypreview every full-size image becomes its first 1,024 bytes
    // (read from its old place, whatever its own size).
    if (onlyPreview && k >= entries / 2) bytes = 1024;
    const int64_t from = dataStart + offset;
    // Copying stops at the end of the file and resize fills up with zeros, so the data matches the
    // index: 1,000 bytes left of 1,024 means 24 zeros.
    images.append(file, static_cast<size_t>(from), static_cast<size_t>(std::min<int64_t>(bytes, size - from)));
    images.resize(static_cast<size_t>(newLength + bytes));
    std::string fields;
    // Offsets become running totals: images of 500 and 700 bytes get 0 and 500.
    Append32(&fields, static_cast<int32_t>(newLength));
    Append32(&fields, bytes);
    index.replace(entry + 12, 8, fields);
    newLength += bytes;
  }
  reply->assign(file, 0, static_cast<size_t>(indexStart));
  reply->append(index);
  reply->append(file, static_cast<size_t>(dataStart - 6), 2);
  Append32(reply, static_cast<int32_t>(newLength));
  reply->append(images);
  // The old file's bytes from the same position on fill the rest, which keeps the reply as long as
  // the file even when the images shrink. Nothing is added if the images already reach that far.
  if (dataStart + newLength < size) reply->append(file, static_cast<size_t>(dataStart + newLength), std::string::npos);
  return true;
}

void FakeCamera::SetCommand(const std::string& path, FakeCameraConfig::Command command) {
  // The server thread looks commands up under the same lock; an answer already under way keeps its
  // own copy.
  std::lock_guard<std::mutex> guard(lock_);
  config_.commands[path] = std::move(command);
}

// Copies the command out, so the lock is not held during a slow send.
bool FakeCamera::ScriptedCommand(const std::string& path, FakeCameraConfig::Command* command) const {
  std::lock_guard<std::mutex> guard(lock_);
  const auto it = config_.commands.find(path);
  if (it == config_.commands.end()) return false;
  *command = it->second;
  return true;
}
