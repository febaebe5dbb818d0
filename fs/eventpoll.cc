// epoll (interim: no epoll sets exist, so a file has no links to remove).
#include <krevo/fs.h>

namespace krevo {

void eventpoll_release(filp*) {}

}  // namespace krevo
