#include "module/stack_guard.h"

#include <cstdint>

#if defined(__linux__)
#include <pthread.h>
#endif

namespace ostrel {
namespace {

// This thread's stack: the lowest usable address (the stack grows down) and
// how close to it a call may still start. Until the thread's first check
// finds them, the margin is the whole address space (no real margin is), so
// that check takes the slow path; bounds that cannot be found leave both
// zero, and then nothing is refused.
struct stack_limit {
    uintptr_t low;
    uintptr_t margin;
};

constexpr uintptr_t not_found_yet = UINTPTR_MAX;

thread_local stack_limit limit = {0, not_found_yet};

// What runs below the last check (the pattern reads through TVM's FFI, the
// base call into the interpreter, raising and unwinding) took under 8 KiB
// when measured. 256 KiB, or a quarter of a smaller stack, leaves room for
// what else may run there: finalisers, signal handlers, the garbage collector.
uintptr_t margin_for(size_t size) {
    constexpr size_t most = 256 * 1024;
    return size / 4 < most ? size / 4 : most;
}

void find_limit(stack_limit &mine) {
    mine = {0, 0};
#if defined(__linux__)
    // For the main thread glibc derives the bounds from its stack rlimit
    // and the mapping the stack grows in.
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0)
        return;
    void *low = nullptr;
    size_t size = 0;
    if (pthread_attr_getstack(&attr, &low, &size) == 0 && size)
        mine = {reinterpret_cast<uintptr_t>(low), margin_for(size)};
    pthread_attr_destroy(&attr);
#endif
}

__attribute__((noinline, cold)) int near_the_end(stack_limit &mine, uintptr_t here) {
    if (mine.margin == not_found_yet) {
        find_limit(mine);
        if (here - mine.low >= mine.margin)
            return 0;
    }
    PyErr_SetString(PyExc_RecursionError,
                    "C stack nearly exhausted while calling a Python object");
    return -1;
}

}  // namespace

int check_c_stack() {
    // Unsigned: an address below the stack (one switched to by a coroutine
    // library) is as far from the end as one high up in it.
    uintptr_t here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
    stack_limit &mine = limit;
    if (here - mine.low >= mine.margin)
        return 0;
    return near_the_end(mine, here);
}

}  // namespace ostrel
