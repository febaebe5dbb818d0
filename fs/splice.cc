// Pipe slot operations (interim: releasing a slot drops its page reference).
#include <krevo/mm.h>
#include <krevo/pipe_fs_i.h>

namespace krevo {

namespace {
void pipe_buf_put_page(pipe_inode_info*, pipe_buffer* buf) { put_page(buf->page); }
}  // namespace

const pipe_buf_operations default_pipe_buf_ops = {pipe_buf_put_page};
const pipe_buf_operations page_cache_pipe_buf_ops = {pipe_buf_put_page};

}  // namespace krevo
