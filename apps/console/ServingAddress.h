// Where PanoServe says it serves: the address it listens on and the address
// a browser on this machine opens.
#pragma once

#include <string>

// "every address, port P: http://127.0.0.1:P/" for the addresses that stand
// for every address ("0.0.0.0", "::"); else "A, port P: http://A:P/", an
// IPv6 address in brackets in the URL.
inline std::string ServingAddressLine(const std::string& address, unsigned port) {
  const bool everyAddress = address == "0.0.0.0" || address == "::";
  const std::string where = everyAddress ? "every address" : address;
  const std::string host = everyAddress                                ? "127.0.0.1"
                           : address.find(':') != std::string::npos ? "[" + address + "]"
                                                                      : address;
  const std::string number = std::to_string(port);
  return where + ", port " + number + ": http://" + host + ":" + number + "/";
}
