/* A small loadable module's code: calls, address loads split over HI16/LO16 (several
   HI16s before one LO16 among them), data pointers and a branch out of the section. */
extern int ext_data[];
extern int ext_far[];
extern void ext_fn(int);
extern void ext_branch(void);

static int local_counter;
int* table[] = {ext_data, &local_counter, ext_data + 3, (int*)ext_fn};

int entry(int x) {
  ext_fn(x);
  local_counter += ext_data[x] + ext_far[5];
  ext_data[0x2001] = 1;
  asm volatile(".set noreorder\n b ext_branch\n nop\n .set reorder");
  return local_counter;
}

int* pick(int which) { return which ? ext_far + 0x1ffc : &local_counter; }
