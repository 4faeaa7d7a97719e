// A guard for the C stack of the running thread.
//
// Every method call that goes back into Python for the next level of a walk
// costs C stack, and the interpreter guards only its recursion limit: with
// that limit raised, or on a thread with a small stack, a deep graph would
// run off the end of the stack and kill the process.
#ifndef OSTREL_MODULE_STACK_GUARD_H
#define OSTREL_MODULE_STACK_GUARD_H

#include "module/handle.h"

namespace ostrel {

// 0 while the thread's stack has room for another level; -1 with
// RecursionError set once less than a safety margin is left.
int check_c_stack();

}  // namespace ostrel

#endif
