// A stable sort that answers interrupts, Python-free.
//
// std::stable_sort of millions of rows takes seconds, and offers no place to poll but its
// comparator, where a poll costs as much as the comparison.  So the rows are cut into halves down
// to blocks of kSortBlock, each block is sorted by std::stable_sort, and the sorted halves are
// merged back by the merge below, which polls once per kPollBlock rows it places.  The merge takes
// the left run's row first on a tie, so the order is std::stable_sort's, and it works through a
// buffer of half the rows, the room std::stable_sort takes too.
#pragma once

#include "support/interrupt.hpp"

#include <algorithm>
#include <cstddef>
#include <utility>
#include <vector>

namespace velnor::interrupt {

// Rows sorted by std::stable_sort in one piece (about a millisecond of work).
inline constexpr std::size_t kSortBlock = std::size_t{1} << 14;

namespace detail {

// The sorted runs [first, mid) and [mid, last) merged in place, the left run (no longer than the
// right one) moved to `buffer` first.
template <class T, class Less>
void merge_runs(T* first, T* mid, T* last, T* buffer, Less& less, Poller& poll) {
    if (!less(*mid, *(mid - 1))) return;  // already in order
    T* const left_end = std::move(first, mid, buffer);
    T *left = buffer, *right = mid, *out = first;
    while (left != left_end && right != last) {
        // Neither run can run out within this many rows.
        const std::size_t safe = std::min({static_cast<std::size_t>(left_end - left),
                                           static_cast<std::size_t>(last - right), kPollBlock});
        poll(safe);
        for (std::size_t k = 0; k < safe; ++k) *out++ = less(*right, *left) ? std::move(*right++) : std::move(*left++);
    }
    std::move(left, left_end, out);  // the rest of the right run is in place already
}

template <class T, class Less>
void sort_range(T* first, T* last, T* buffer, Less& less, Poller& poll) {
    const std::size_t n = static_cast<std::size_t>(last - first);
    if (n <= kSortBlock) {
        poll(n);
        std::stable_sort(first, last, less);
        return;
    }
    T* const mid = first + n / 2;
    sort_range(first, mid, buffer, less, poll);
    sort_range(mid, last, buffer, less, poll);
    merge_runs(first, mid, last, buffer, less, poll);
}

}  // namespace detail

// std::stable_sort(rows, less), telling `poll` the rows it sorts and places.
template <class T, class Less>
void stable_sort(std::vector<T>& rows, Less less, Poller& poll) {
    if (rows.size() <= kSortBlock) {
        poll(rows.size());
        std::stable_sort(rows.begin(), rows.end(), less);
        return;
    }
    std::vector<T> buffer(rows.size() / 2);
    detail::sort_range(rows.data(), rows.data() + rows.size(), buffer.data(), less, poll);
}

}  // namespace velnor::interrupt
