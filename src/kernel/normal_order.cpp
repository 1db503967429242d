#include "kernel/normal_order.hpp"

#include <memory>

namespace brennic {

namespace {
thread_local std::unique_ptr<WorkStack<kWorkStackEntries>> t_work_stack;
}

WorkStack<kWorkStackEntries>& thread_work_stack() {
    auto& ws = t_work_stack;
    // Scratch storage: no entry is read before it is written, so the stack is left uninitialised.
    if (!ws) ws = std::make_unique_for_overwrite<WorkStack<kWorkStackEntries>>();
    return *ws;
}

void normal_order_accumulate(const LadderString& s, int n, OrderedAcc& acc, std::complex<double> c) {
    normal_order_accumulate(thread_work_stack(), s, n, acc, c);
}

}  // namespace brennic
