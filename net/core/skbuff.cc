// Socket buffers (interim): one allocation holds the record and its linear area.
#include <krevo/kernel.h>
#include <krevo/skbuff.h>
#include <krevo/slab.h>

namespace krevo {

sk_buff* alloc_skb(unsigned int size, gfp_t gfp) {
  if (size > 0x7FFFFFFFu - sizeof(sk_buff)) return nullptr;
  auto* skb = static_cast<sk_buff*>(__kmalloc(sizeof(sk_buff) + size, gfp));
  if (!skb) return nullptr;
  skb->len = 0;
  skb->data_len = 0;
  skb->head = reinterpret_cast<unsigned char*>(skb + 1);
  skb->data = skb->tail = skb->head;
  skb->end = skb->head + size;
  return skb;
}

void kfree_skb(sk_buff* skb) { kfree(skb); }

void skb_reserve(sk_buff* skb, int len) {
  BUG_ON(len < 0 || skb->len || skb->end - skb->tail < len);
  skb->data += len;
  skb->tail += len;
}

static void skb_over_panic(sk_buff* skb, unsigned int sz, void* here) {
  pr_emerg("skb_over_panic: text:%p len:%u put:%u head:%p data:%p tail:%p end:%p\n", here, skb->len, sz,
           static_cast<void*>(skb->head), static_cast<void*>(skb->data), static_cast<void*>(skb->tail),
           static_cast<void*>(skb->end));
  BUG();
}

void* skb_put(sk_buff* skb, unsigned int len) {
  unsigned char* tmp = skb->tail;
  BUG_ON(skb_is_nonlinear(skb));
  if (unlikely(len > static_cast<unsigned>(skb->end - skb->tail))) skb_over_panic(skb, len, __builtin_return_address(0));
  skb->tail += len;
  skb->len += len;
  return tmp;
}

}  // namespace krevo
