#include "platform/httpkit/HttpConnectionLoop.h"

#include <pthread.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>

#include "platform/httpkit/HttpConnection.h"
#include "platform/httpkit/HttpWorkerPool.h"

namespace httpkit {

namespace {

// How often the deadlines of the loop's connections are looked at.
constexpr int kSweepMs = 20;
// After a failed accept (out of descriptors, say) the loop stops accepting
// for this long, the connections waiting left in the listen queue, rather
// than failing again at once.
constexpr int kAcceptRetryMs = 100;
constexpr int kEvents = 256;
// What the events of the listening socket and of the wake-up carry; those
// of a connection carry its id (from 1 on).
constexpr uint64_t kListeningTag = 0;
constexpr uint64_t kWakeTag = UINT64_MAX;
// A connection the census did not admit is answered 503 once its request
// head has come (closing on unread bytes would reset the connection, and
// the reset could take the answer with it): it waits at most this long for
// it. With this many waiting on a loop, the loop stops accepting for a
// while: the next connections wait in the listen queue, not in descriptors.
constexpr int kRefusalWaitMs = 1000;
constexpr size_t kMostRefusalsWaiting = 16;
// What is read of a refused request looking for the end of its head.
constexpr int kMostRefusedBytes = 64 * 1024;

}  // namespace

HttpConnectionLoop::HttpConnectionLoop(const HttpListenerSettings& settings, int listeningSocket, bool first,
                                       HttpRequestHandler* handler, HttpWorkerPool* pool,
                                       HttpConnectionCensus* census)
    : settings_(settings), listening_(listeningSocket), first_(first), handler_(handler), pool_(pool),
      census_(census), busy_(HttpConnection::refusal(503)) {}

HttpConnectionLoop::~HttpConnectionLoop() {
  stop();
  while (!connections_.empty()) connections_.back()->close();
  // Handed back after the loop stopped.
  for (HttpConnection* c : mail_) c->close();
  mail_.clear();
  // Handed over by another loop after this one stopped.
  for (const Incoming& in : incomingMail_) {
    ::close(in.fd);
    census_->left(HttpPeerKey::of(reinterpret_cast<const sockaddr*>(&in.peer)), false);
  }
  incomingMail_.clear();
  for (HttpConnection* c : ended_) delete c;
  for (const auto& r : refusals_) ::close(r.second.fd);
  if (epoll_ >= 0) ::close(epoll_);
  if (wake_ >= 0) ::close(wake_);
}

qint64 HttpConnectionLoop::clockMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

bool HttpConnectionLoop::start(QString* error) {
  epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
  wake_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  epoll_event listen{};
  listen.events = EPOLLIN | EPOLLEXCLUSIVE;
  listen.data.u64 = kListeningTag;
  epoll_event wake{};
  wake.events = EPOLLIN;
  wake.data.u64 = kWakeTag;
  if (epoll_ < 0 || wake_ < 0 || ::epoll_ctl(epoll_, EPOLL_CTL_ADD, listening_, &listen) != 0 ||
      ::epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &wake) != 0) {
    *error = QString::fromLatin1("connection loop: %1").arg(std::strerror(errno));
    return false;
  }
  now_ = clockMs();
  nextCleanup_ = now_ + settings_.cleanupInterval;
  thread_ = std::thread([this] { run(); });
  ::pthread_setname_np(thread_.native_handle(), "HttpLoop");
  return true;
}

void HttpConnectionLoop::stop() {
  if (!thread_.joinable()) return;
  stopping_ = true;
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(wake_, &one, sizeof one);
  thread_.join();
}

int HttpConnectionLoop::waitMs() const {
  qint64 wait = LLONG_MAX;
  if (!connections_.empty() || !refusals_.empty()) wait = nextSweep_ - now_;
  if (first_) wait = std::min(wait, nextCleanup_ - now_);
  if (resumeAccepting_) wait = std::min(wait, resumeAccepting_ - now_);
  if (wait == LLONG_MAX) return -1;
  return static_cast<int>(std::clamp<qint64>(wait, 0, INT_MAX));
}

void HttpConnectionLoop::run() {
  epoll_event events[kEvents];
  while (!stopping_.load(std::memory_order_relaxed)) {
    now_ = clockMs();
    const int n = ::epoll_wait(epoll_, events, kEvents, waitMs());
    now_ = clockMs();
    ++round_;
    for (int i = 0; i < n; ++i) {
      const uint64_t tag = events[i].data.u64;
      if (tag == kListeningTag) {
        accept();
      } else if (tag == kWakeTag) {
        uint64_t count = 0;
        [[maybe_unused]] const ssize_t r = ::read(wake_, &count, sizeof count);
      } else {
        // One that ended this round, or a copy of a closed socket.
        const auto found = watching_.find(tag);
        if (found != watching_.end())
          found->second->onEvents(events[i].events);
        else if (refusals_.count(tag))
          readRefused(tag);
      }
    }
    deliver();
    if (now_ >= nextSweep_) sweep();
    // Each when its time comes, not at the next sweep: the wait for events
    // is no longer than the earliest of them, and would not wait at all
    // until then.
    if (resumeAccepting_ && now_ >= resumeAccepting_) resumeAccepting();
    if (first_ && now_ >= nextCleanup_) {
      nextCleanup_ = now_ + settings_.cleanupInterval;
      pool_->cleanup();
    }
    for (HttpConnection* c : ended_) delete c;
    ended_.clear();
  }
  closeAll();
}

void HttpConnectionLoop::accept() {
  // One connection a wake-up, as nginx without multi_accept: the listening
  // socket is level-triggered, so one still waiting wakes another idle loop
  // or this one again at once, and loops accepting at once do not contend
  // for the listening socket's lock.
  sockaddr_storage address{};
  socklen_t size = sizeof address;
  const int fd = ::accept4(listening_, reinterpret_cast<sockaddr*>(&address), &size, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED || errno == EPROTO) return;
    // Out of descriptors or memory: said once until a connection is
    // accepted again.
    if (!acceptFailed_)
      qWarning("HttpListener: accepting a connection failed: %s; accepting again in %d ms", std::strerror(errno),
               kAcceptRetryMs);
    acceptFailed_ = true;
    pauseAccepting();
    return;
  }
  acceptFailed_ = false;
  if (!census_->admit(HttpPeerKey::of(reinterpret_cast<const sockaddr*>(&address)))) {
    refuse(fd);
    return;
  }
  // The connection is this loop's unless another holds two fewer: handing
  // it over would wake that loop, which costs more than serving it here.
  HttpConnectionLoop* to = census_->lightest(this, 1);
  if (to == this)
    open(fd, address);
  else
    to->adopt(fd, address);
  // The kernel wakes the first loop waiting in the listening socket's
  // order: one that holds two more than another goes to the back, so that
  // the next connection wakes another loop (a difference of one comes and
  // goes with every connection, and each move costs two calls).
  if (!resumeAccepting_ && census_->lightest(this, 1) != this) {
    ::epoll_ctl(epoll_, EPOLL_CTL_DEL, listening_, nullptr);
    resumeAccepting();
  }
}

void HttpConnectionLoop::open(int fd, const sockaddr_storage& peer) {
  HttpConnection* c = nullptr;
  {
    std::lock_guard<std::mutex> lock(tableMutex_);
    c = listed(fd, peer, census_->nextId());
  }
  startWatching(c);
}

HttpConnection* HttpConnectionLoop::listed(int fd, const sockaddr_storage& peer, quint64 id) {
  auto* c = new HttpConnection(this, id, fd, reinterpret_cast<const sockaddr*>(&peer));
  c->setSlot(connections_.size());
  connections_.push_back(c);
  watching_.emplace(id, c);
  return c;
}

void HttpConnectionLoop::startWatching(HttpConnection* c) {
  // A client usually sends its request with the connection (it is accepted
  // once its first bytes have come): read it now, and put the connection
  // into the epoll set only if it is still this loop's and waits for more.
  // A reply that closes the connection in this round needs no epoll call.
  const quint64 id = c->id();
  starting_ = c;
  c->onEvents(EPOLLIN);
  starting_ = nullptr;
  if (!watching_.count(id)) return;  // ended, or lent to a worker
  epoll_event event{};
  event.events = c->watched();
  event.data.u64 = id;
  if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, c->fd(), &event) != 0) c->close();
}

void HttpConnectionLoop::adopt(int fd, const sockaddr_storage& peer) {
  incoming_.fetch_add(1, std::memory_order_relaxed);
  handedOver_.fetch_add(1, std::memory_order_relaxed);
  bool first = false;
  {
    std::lock_guard<std::mutex> lock(mailMutex_);
    first = mail_.empty() && incomingMail_.empty();
    incomingMail_.push_back(Incoming{fd, peer, census_->nextId(), clockMs()});
  }
  if (first) {
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(wake_, &one, sizeof one);
  }
}

void HttpConnectionLoop::refuse(int fd) {
  const uint64_t tag = census_->nextId();
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.u64 = tag;
  if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event) != 0) {
    ::close(fd);
    return;
  }
  refusals_.emplace(tag, Refusal{fd, now_ + std::min(settings_.readTimeout, kRefusalWaitMs)});
  // Its request usually came with it.
  readRefused(tag);
  if (refusals_.size() >= kMostRefusalsWaiting && !resumeAccepting_) pauseAccepting();
}

void HttpConnectionLoop::readRefused(uint64_t tag) {
  const auto found = refusals_.find(tag);
  Refusal& r = found->second;
  char bytes[4096];
  for (;;) {
    const ssize_t n = ::recv(r.fd, bytes, sizeof bytes, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n <= 0) break;  // the client hung up, or the connection broke
    // The empty line that ends the head, also across two reads.
    r.tail.append(bytes, static_cast<int>(n));
    r.read += n;
    const bool headEnds = r.tail.contains("\r\n\r\n") || r.tail.contains("\n\n");
    r.tail = r.tail.right(3);
    if (headEnds || r.read >= kMostRefusedBytes) {
      [[maybe_unused]] const ssize_t sent =
          ::send(r.fd, busy_.constData(), static_cast<size_t>(busy_.size()), MSG_DONTWAIT | MSG_NOSIGNAL);
      break;
    }
  }
  ::close(r.fd);  // out of the epoll set with it
  refusals_.erase(found);
}

void HttpConnectionLoop::pauseAccepting() {
  ::epoll_ctl(epoll_, EPOLL_CTL_DEL, listening_, nullptr);
  resumeAccepting_ = now_ + kAcceptRetryMs;
}

void HttpConnectionLoop::post(HttpConnection* connection) {
  bool first = false;
  {
    std::lock_guard<std::mutex> lock(mailMutex_);
    first = mail_.empty() && incomingMail_.empty();
    mail_.push_back(connection);
  }
  if (first) {
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(wake_, &one, sizeof one);
  }
}

void HttpConnectionLoop::deliver() {
  bool adopt = false;
  {
    std::lock_guard<std::mutex> lock(mailMutex_);
    if (mail_.empty() && incomingMail_.empty()) return;
    reading_.swap(mail_);
    adopt = !incomingMail_.empty();
  }
  for (HttpConnection* c : reading_) c->resume();
  reading_.clear();
  if (!adopt) return;
  // Out of the mailbox and into the table in one step, under both locks
  // (the table's first, as the census takes them).
  std::vector<HttpConnection*> adopted;
  {
    std::lock_guard<std::mutex> table(tableMutex_);
    std::lock_guard<std::mutex> lock(mailMutex_);
    adopting_.swap(incomingMail_);
    for (const Incoming& in : adopting_) {
      adopted.push_back(listed(in.fd, in.peer, in.id));  // counted in live_ from here
      incoming_.fetch_sub(1, std::memory_order_relaxed);
    }
    adopting_.clear();
  }
  for (HttpConnection* c : adopted) startWatching(c);
}

void HttpConnectionLoop::sweep() {
  nextSweep_ = now_ + kSweepMs;
  // Refused connections whose head did not come in time.
  for (auto it = refusals_.begin(); it != refusals_.end();) {
    if (now_ < it->second.deadline) {
      ++it;
      continue;
    }
    ::close(it->second.fd);
    it = refusals_.erase(it);
  }
  // Backwards: a connection that ends takes the last one's place.
  for (size_t i = connections_.size(); i-- > 0;) {
    if (i < connections_.size()) connections_[i]->checkDeadline(now_);
  }
}

void HttpConnectionLoop::resumeAccepting() {
  epoll_event listen{};
  listen.events = EPOLLIN | EPOLLEXCLUSIVE;
  listen.data.u64 = kListeningTag;
  // Tried again a little later when the epoll set does not take it.
  resumeAccepting_ = ::epoll_ctl(epoll_, EPOLL_CTL_ADD, listening_, &listen) == 0 ? 0 : now_ + kAcceptRetryMs;
}

void HttpConnectionLoop::closeAll() {
  ::epoll_ctl(epoll_, EPOLL_CTL_DEL, listening_, nullptr);
  // Those a worker holds close once the pool has stopped and handed them
  // back.
  while (!connections_.empty()) connections_.back()->close();
  for (HttpConnection* c : ended_) delete c;
  ended_.clear();
  for (const auto& r : refusals_) ::close(r.second.fd);
  refusals_.clear();
}

void HttpConnectionLoop::watch(HttpConnection* connection, unsigned events) {
  if (connection == starting_) return;  // added with its events once read
  epoll_event event{};
  event.events = events;
  event.data.u64 = connection->id();
  ::epoll_ctl(epoll_, EPOLL_CTL_MOD, connection->fd(), &event);
}

void HttpConnectionLoop::unlist(HttpConnection* connection, bool open) {
  const size_t slot = connection->slot();
  if (slot == HttpConnection::kNoSlot) return;
  HttpConnection* last = connections_.back();
  connections_[slot] = last;
  last->setSlot(slot);
  connections_.pop_back();
  connection->setSlot(HttpConnection::kNoSlot);
  watching_.erase(connection->id());
  if (open && connection != starting_) ::epoll_ctl(epoll_, EPOLL_CTL_DEL, connection->fd(), nullptr);
}

void HttpConnectionLoop::lend(HttpConnection* connection) {
  std::lock_guard<std::mutex> lock(tableMutex_);
  unlist(connection, true);
}

bool HttpConnectionLoop::takeBack(HttpConnection* connection) {
  {
    std::lock_guard<std::mutex> lock(tableMutex_);
    connection->setSlot(connections_.size());
    connections_.push_back(connection);
  }
  watching_.emplace(connection->id(), connection);
  epoll_event event{};
  event.events = connection->watched();
  event.data.u64 = connection->id();
  if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, connection->fd(), &event) == 0) return true;
  qWarning("HttpListener: a connection could not be watched again (%s); it was closed", std::strerror(errno));
  return false;
}

void HttpConnectionLoop::ended(HttpConnection* connection, bool condemned) {
  {
    std::lock_guard<std::mutex> lock(tableMutex_);
    // Closing the socket takes it out of the epoll set. Under the lock: the
    // census never looks at a socket closed (or its number reused) under it.
    unlist(connection, false);
    ::close(connection->fd());
  }
  census_->left(connection->peerKey(), condemned);
  ended_.push_back(connection);
}

void HttpConnectionLoop::offer(const std::vector<HttpPeerKey>& overShare, const std::vector<quint64>& passed,
                               HttpConnectionCensus::Candidate* best) {
  std::lock_guard<std::mutex> lock(tableMutex_);
  for (HttpConnection* c : connections_) {
    if (!c->quiet()) continue;
    if (!passed.empty() && std::find(passed.begin(), passed.end(), c->id()) != passed.end()) continue;
    HttpConnectionCensus::Candidate offer;
    offer.loop = this;
    offer.id = c->id();
    offer.quietSince = c->quietSince();
    offer.overShare =
        !overShare.empty() && std::find(overShare.begin(), overShare.end(), c->peerKey()) != overShare.end();
    HttpConnectionCensus::consider(offer, best);
  }
  // Those handed over and not yet opened have sent nothing that was read.
  std::lock_guard<std::mutex> mail(mailMutex_);
  for (const Incoming& in : incomingMail_) {
    if (!passed.empty() && std::find(passed.begin(), passed.end(), in.id) != passed.end()) continue;
    HttpConnectionCensus::Candidate offer;
    offer.loop = this;
    offer.id = in.id;
    offer.quietSince = in.since;
    const HttpPeerKey key = HttpPeerKey::of(reinterpret_cast<const sockaddr*>(&in.peer));
    offer.overShare = !overShare.empty() && std::find(overShare.begin(), overShare.end(), key) != overShare.end();
    HttpConnectionCensus::consider(offer, best);
  }
}

bool HttpConnectionLoop::condemn(quint64 id) {
  std::unique_lock<std::mutex> lock(tableMutex_);
  const auto found =
      std::find_if(connections_.begin(), connections_.end(), [id](HttpConnection* c) { return c->id() == id; });
  if (found == connections_.end()) {
    // Still in the mailbox: closed here, before its loop opens it.
    std::unique_lock<std::mutex> mail(mailMutex_);
    const auto waiting =
        std::find_if(incomingMail_.begin(), incomingMail_.end(), [id](const Incoming& in) { return in.id == id; });
    if (waiting == incomingMail_.end()) return false;
    const int fd = waiting->fd;
    // As for one in the table: a request that has arrived keeps it.
    int sent = 0;
    if (::ioctl(fd, FIONREAD, &sent) != 0 || sent != 0) return false;
    const HttpPeerKey key = HttpPeerKey::of(reinterpret_cast<const sockaddr*>(&waiting->peer));
    incomingMail_.erase(waiting);
    incoming_.fetch_sub(1, std::memory_order_relaxed);
    mail.unlock();
    lock.unlock();
    ::close(fd);
    census_->left(key, true);
    return true;
  }
  HttpConnection* c = *found;
  if (!c->quiet()) return false;
  // A request that has arrived but not been read yet keeps it.
  if (c->unread() != 0) return false;
  if (!c->condemn()) return false;
  // Its loop sees the hang-up and closes it.
  ::shutdown(c->fd(), SHUT_RDWR);
  return true;
}

}  // namespace httpkit
