// Log dumpers: the log handed to registered dumpers when the kernel oopses or panics.
#pragma once

namespace krevo {

enum kmsg_dump_reason { KMSG_DUMP_UNDEF, KMSG_DUMP_PANIC, KMSG_DUMP_OOPS, KMSG_DUMP_EMERG,
                        KMSG_DUMP_RESTART, KMSG_DUMP_HALT, KMSG_DUMP_POWEROFF };

void kmsg_dump(kmsg_dump_reason reason);

}  // namespace krevo
