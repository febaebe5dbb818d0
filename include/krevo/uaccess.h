// Access to user memory: the processor's routines and their in-place wrappers.
#pragma once
#include "asm/uaccess.h"
