// Socket buffers (interim: the linear data area and the append operations that the
// netlink attribute writers use).
#pragma once
#include <krevo/gfp.h>
#include <krevo/types.h>

namespace krevo {

struct sk_buff {
  unsigned int len;       // bytes of data, linear and not
  unsigned int data_len;  // bytes outside the linear area
  unsigned char* head;    // start of the buffer
  unsigned char* data;    // start of the data
  unsigned char* tail;    // end of the linear data
  unsigned char* end;     // end of the buffer
};

// A buffer with size bytes of linear room, or null.
sk_buff* alloc_skb(unsigned int size, gfp_t gfp);
void kfree_skb(sk_buff* skb);

inline bool skb_is_nonlinear(const sk_buff* skb) { return skb->data_len != 0; }
inline unsigned char* skb_tail_pointer(const sk_buff* skb) { return skb->tail; }
// Room after the tail; none when part of the data is outside the linear area.
inline int skb_tailroom(const sk_buff* skb) {
  return skb_is_nonlinear(skb) ? 0 : static_cast<int>(skb->end - skb->tail);
}
// Moves data and tail on by len bytes of an empty buffer (head room).
void skb_reserve(sk_buff* skb, int len);
// Extends the data at the tail by len bytes and returns their start; stops the kernel
// when the buffer would overrun.
void* skb_put(sk_buff* skb, unsigned int len);

}  // namespace krevo
