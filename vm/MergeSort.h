#pragma once

// The stable merge sort of the array builtins, as one call and as a sequence
// of comparisons a caller answers one at a time.

#include <cstdint>
#include <cstring>

// Length of the runs sorted by insertion before the merges.
constexpr int64_t kMergeSortRun = 16;

// Stable merge sort (binary insertion for short runs, then merges between
// two buffers). `greater(x, y)` says x must come after y; whatever it
// answers, every access stays inside the two buffers, so an inconsistent
// order cannot corrupt memory.
template <class T, class Greater>
void MergeSort(T* data, T* tmp, int64_t n, Greater& greater)
{
    constexpr int64_t kRun = kMergeSortRun;
    for (int64_t lo = 0; lo < n; lo += kRun) {
        const int64_t hi = lo + kRun < n ? lo + kRun : n;
        for (int64_t i = lo + 1; i < hi; ++i) {
            // Upper bound of data[i] in data[lo, i): equal elements keep
            // their order.
            int64_t a = lo;
            int64_t b = i;
            while (a < b) {
                const int64_t m = a + (b - a) / 2;
                if (greater(data[m], data[i]))
                    b = m;
                else
                    a = m + 1;
            }
            if (a < i) {
                T x = data[i];
                memmove(static_cast<void*>(data + a + 1), data + a, static_cast<size_t>(i - a) * sizeof(T));
                data[a] = x;
            }
        }
    }
    T* from = data;
    T* to = tmp;
    for (int64_t width = kRun; width < n; width *= 2) {
        for (int64_t lo = 0; lo < n; lo += 2 * width) {
            const int64_t mid = lo + width < n ? lo + width : n;
            const int64_t hi = lo + 2 * width < n ? lo + 2 * width : n;
            int64_t i = lo, j = mid, k = lo;
            if (mid < hi && !greater(from[mid - 1], from[mid])) {
                // Already in order.
                memcpy(static_cast<void*>(to + lo), from + lo, static_cast<size_t>(hi - lo) * sizeof(T));
                continue;
            }
            while (i < mid && j < hi)
                to[k++] = greater(from[i], from[j]) ? from[j++] : from[i++];
            while (i < mid)
                to[k++] = from[i++];
            while (j < hi)
                to[k++] = from[j++];
        }
        T* swap = from;
        from = to;
        to = swap;
    }
    if (from != data)
        memcpy(static_cast<void*>(data), from, static_cast<size_t>(n) * sizeof(T));
}

// MergeSort turned inside out: Next() names the pair the sort compares next
// (greater(x, y)?) and Answer() takes the answer, in the same order and with
// the same moves as MergeSort, so a caller that cannot be called back from
// inside the sort (the interpreter running a comparison function again and
// again) sorts exactly as MergeSort does.
template <class T>
class MergeSortSteps {
public:
    MergeSortSteps(T* data, T* tmp, int64_t n) : data_(data), from_(data), to_(tmp), n_(n) {}

    // The next pair to compare; false once the data is sorted.
    bool Next(T* x, T* y)
    {
        for (;;) {
            switch (state_) {
            case kRunStart:
                if (lo_ >= n_) {
                    width_ = kRun;
                    state_ = kWidthStart;
                    break;
                }
                hi_ = lo_ + kRun < n_ ? lo_ + kRun : n_;
                i_ = lo_ + 1;
                state_ = kInsertStart;
                break;
            case kInsertStart:
                if (i_ >= hi_) {
                    lo_ += kRun;
                    state_ = kRunStart;
                    break;
                }
                a_ = lo_;
                b_ = i_;
                state_ = kInsertSearch;
                break;
            case kInsertSearch:
                if (a_ < b_) {
                    m_ = a_ + (b_ - a_) / 2;
                    *x = data_[m_];
                    *y = data_[i_];
                    state_ = kInsertAnswer;
                    return true;
                }
                if (a_ < i_) {
                    T v = data_[i_];
                    memmove(static_cast<void*>(data_ + a_ + 1), data_ + a_, static_cast<size_t>(i_ - a_) * sizeof(T));
                    data_[a_] = v;
                }
                ++i_;
                state_ = kInsertStart;
                break;
            case kWidthStart:
                if (width_ >= n_) {
                    if (from_ != data_)
                        memcpy(static_cast<void*>(data_), from_, static_cast<size_t>(n_) * sizeof(T));
                    state_ = kDone;
                    return false;
                }
                lo_ = 0;
                state_ = kPairStart;
                break;
            case kPairStart:
                if (lo_ >= n_) {
                    T* swap = from_;
                    from_ = to_;
                    to_ = swap;
                    width_ *= 2;
                    state_ = kWidthStart;
                    break;
                }
                mid_ = lo_ + width_ < n_ ? lo_ + width_ : n_;
                hi_ = lo_ + 2 * width_ < n_ ? lo_ + 2 * width_ : n_;
                i_ = lo_;
                j_ = mid_;
                k_ = lo_;
                if (mid_ < hi_) {
                    *x = from_[mid_ - 1];
                    *y = from_[mid_];
                    state_ = kOrderAnswer;
                    return true;
                }
                state_ = kMerge;
                break;
            case kMerge:
                if (i_ < mid_ && j_ < hi_) {
                    *x = from_[i_];
                    *y = from_[j_];
                    state_ = kMergeAnswer;
                    return true;
                }
                while (i_ < mid_)
                    to_[k_++] = from_[i_++];
                while (j_ < hi_)
                    to_[k_++] = from_[j_++];
                lo_ += 2 * width_;
                state_ = kPairStart;
                break;
            default:
                return false;
            }
        }
    }

    // The answer to the pair Next() named.
    void Answer(bool greater)
    {
        switch (state_) {
        case kInsertAnswer:
            if (greater)
                b_ = m_;
            else
                a_ = m_ + 1;
            state_ = kInsertSearch;
            break;
        case kOrderAnswer:
            if (!greater) {
                // Already in order.
                memcpy(static_cast<void*>(to_ + lo_), from_ + lo_, static_cast<size_t>(hi_ - lo_) * sizeof(T));
                lo_ += 2 * width_;
                state_ = kPairStart;
            } else {
                state_ = kMerge;
            }
            break;
        case kMergeAnswer:
            to_[k_++] = greater ? from_[j_++] : from_[i_++];
            state_ = kMerge;
            break;
        default:
            break;
        }
    }

    // Answer(), then Next(): a merge's or a search's next pair is found in
    // place.
    __attribute__((always_inline)) bool AnswerNext(bool greater, T* x, T* y)
    {
        const int found = AnswerInPlace(greater, x, y);
        if (found > 0)
            return true;
        if (found < 0)
            Answer(greater);
        return Next(x, y);
    }

    // The part of AnswerNext that calls nothing, for a caller whose common
    // path is to stay a leaf: a merge's or a search's answer. 1: answered,
    // the next pair named; 0: answered, Next() names the next pair; -1:
    // nothing done, the answer is Answer()'s.
    __attribute__((always_inline)) int AnswerInPlace(bool greater, T* x, T* y)
    {
        if (state_ == kMergeAnswer) {
            to_[k_++] = greater ? from_[j_++] : from_[i_++];
            if (i_ < mid_ && j_ < hi_) {
                *x = from_[i_];
                *y = from_[j_];
                return 1;
            }
            state_ = kMerge;
            return 0;
        }
        if (state_ == kInsertAnswer) {
            if (greater)
                b_ = m_;
            else
                a_ = m_ + 1;
            if (a_ < b_) {
                m_ = a_ + (b_ - a_) / 2;
                *x = data_[m_];
                *y = data_[i_];
                return 1;
            }
            state_ = kInsertSearch;
            return 0;
        }
        return -1;
    }

private:
    static constexpr int64_t kRun = kMergeSortRun;
    enum State : uint8_t {
        kRunStart,
        kInsertStart,
        kInsertSearch,
        kInsertAnswer,
        kWidthStart,
        kPairStart,
        kOrderAnswer,
        kMerge,
        kMergeAnswer,
        kDone,
    };
    T* data_;
    T* from_;
    T* to_;
    int64_t n_;
    int64_t lo_ = 0, hi_ = 0, i_ = 0, a_ = 0, b_ = 0, m_ = 0, width_ = 0, mid_ = 0, j_ = 0, k_ = 0;
    State state_ = kRunStart;
};
