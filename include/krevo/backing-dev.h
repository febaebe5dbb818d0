// Backing devices (interim: the record's name; the writeback contexts come with the page
// cache's writeback).
#pragma once

namespace krevo {

struct backing_dev_info {
  const char* name;
};

// The device of instances that keep no data of their own to write back.
extern backing_dev_info noop_backing_dev_info;

}  // namespace krevo
