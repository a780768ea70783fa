// How a discovered module's version, address and link are written, wherever they are shown.
#include <cstdio>

#include "tessaloom/common/aDiscovery.h"
#include "tessaloom/common/aTransport.h"
#include "updater/Updater.h"

std::string DeviceInfo::VersionText() const {
  char text[32];
  std::snprintf(text, sizeof text, "%d.%d.%u", major, minor, patch);
  return text;
}

std::string DeviceInfo::IPv4Text() const {
  char text[32];
  return aDiscovery_ConvertIPv4Interface(t.ip.ipAddress, text, sizeof text) != 0 ? text : "";
}

const char* ModuleLinkName(uint32_t type, const char* fallback) {
  return type == USB || type == TCPIP ? aTransport_Name(type) : fallback;
}
