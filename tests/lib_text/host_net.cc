// The host C library's address texts, kept apart from the kernel's headers (the host's
// socket headers define macros with the kernel's names).
#include "host_net.h"

#include <arpa/inet.h>

std::string host_ntop(int family, const unsigned char* addr) {
  char buf[INET6_ADDRSTRLEN];
  if (!inet_ntop(family == 4 ? AF_INET : AF_INET6, addr, buf, sizeof(buf))) return "(error)";
  return buf;
}
