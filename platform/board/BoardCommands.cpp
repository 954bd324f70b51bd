// System commands and server sockets of the simulated board.
//
// No command is run on the host: each is appended to "commands.log" in the
// board folder (its arguments separated by spaces, one command a line) and
// simulated:
//   lsusb                  one line per dongle of the board setting usb_dongles
//   ./80211_start.sh       makes the access-point marker var/run/hostapd/wlan0
//                          when wifi_access_point is set
//   ./80211_shutdown.sh    removes that marker
//   mkdosfs ...            empties the USB disk (mnt/udisk)
//   sleep N                sleeps N seconds on the board clock
// every other command succeeds without an effect.
//
// Servers bind 127.0.0.1 on the ports of the board settings (0: a free port);
// the port bound is also written to "httpd<server>.port" in the board folder.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "common/ReplacingFile.h"
#include "platform/TorvSys.h"
#include "platform/board/Board.h"

namespace torvsys {
namespace {

namespace fs = std::filesystem;

std::string Usb(const char* id, const char* name) { return std::string("Bus 001 Device 002: ID ") + id + " " + name + "\n"; }

}  // namespace

int RunCommand(const std::vector<std::string>& argv, std::string* output) {
  if (argv.empty()) return -1;
  board::Board& b = board::Board::Get();
  std::string line;
  for (const std::string& a : argv) line += (line.empty() ? "" : " ") + a;
  {
    std::lock_guard<std::recursive_mutex> lock(b.Mutex());
    std::ofstream(b.Root() + "/commands.log", std::ios::app) << line << "\n";
    b.Event("CMD " + line);
  }
  if (output) output->clear();
  const board::BoardSettings& s = b.Settings();
  const std::string& program = argv[0];
  std::error_code ec;
  if (program == "lsusb") {
    if (!output) return 0;
    *output = Usb("1d6b:0002", "Linux Foundation 2.0 root hub");
    if (s.dongleWifi) *output += Usb("0bda:b720", "Realtek Semiconductor Corp. RTL8723BU 802.11n WLAN Adapter");
    if (s.dongleEthernet) *output += Usb("0bda:8152", "Realtek Semiconductor Corp. RTL8152 Fast Ethernet Adapter");
    if (s.dongleSerial) *output += Usb("10c4:ea60", "Silicon Labs CP210x UART Bridge");
  } else if (program == "./80211_start.sh") {
    if (s.wifiAccessPoint) std::ofstream(b.MapPath("/var/run/hostapd/wlan0")) << "";
  } else if (program == "./80211_shutdown.sh") {
    fs::remove(b.MapPath("/var/run/hostapd/wlan0"), ec);
  } else if (program == "mkdosfs") {
    const fs::path disk = b.MapPath("/mnt/udisk");
    for (const auto& entry : fs::directory_iterator(disk, ec)) fs::remove_all(entry.path(), ec);
  } else if (program == "sleep" && argv.size() > 1) {
    SleepUs(static_cast<uint64_t>(std::strtoul(argv[1].c_str(), nullptr, 10)) * 1000000);
  }
  return 0;
}

int ServerPort(int server) {
  board::Board& b = board::Board::Get();
  return server == 0 ? b.Settings().httpCommandPort : b.Settings().httpFilePort;
}

int BindServer(int fd, int server, const char* /*device*/) {
  board::Board& b = board::Board::Get();
  const int port = ServerPort(server);
  struct sockaddr_in addr;
  std::memset(&addr, 0, sizeof addr);
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (bind(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0) return -1;
  socklen_t length = sizeof addr;
  if (getsockname(fd, reinterpret_cast<struct sockaddr*>(&addr), &length) != 0) return -1;
  const int bound = ntohs(addr.sin_port);
  const std::string portFile = b.Root() + "/httpd" + std::to_string(server) + ".port";
  // Whole or not at all: a reader that finds the file finds the port.
  const std::string text = std::to_string(bound) + "\n";
  ReplacingFile file(portFile, portFile + ".tmp");
  if (!file.Create() || !file.Write(text.data(), text.size()) || !file.Commit())
    std::fprintf(stderr, "board: cannot write %s: %s\n", portFile.c_str(), std::strerror(file.Error()));
  return bound;
}

}  // namespace torvsys
