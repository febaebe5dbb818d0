// Sockets (interim): only the count of sockets that may use the emergency reserves; no
// socket sets it yet.
#include <krevo/sock.h>

namespace krevo {

int memalloc_socks;

}  // namespace krevo
