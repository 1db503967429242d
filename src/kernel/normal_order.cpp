#include "kernel/normal_order.hpp"

namespace brennic {

namespace {
thread_local WorkStack<kWorkStackEntries> t_work_stack;
}

WorkStack<kWorkStackEntries>& thread_work_stack() noexcept { return t_work_stack; }

void normal_order_accumulate(const LadderString& s, int n, OrderedAcc& acc, std::complex<double> c) {
    normal_order_accumulate(t_work_stack, s, n, acc, c);
}

}  // namespace brennic
