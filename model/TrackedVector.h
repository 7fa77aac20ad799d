#pragma once
// A std::vector (or another sequence with its interface, such as
// TieredVector) that remembers which elements may have been written since the
// marks were last taken, so undo can copy what changed without comparing every
// record of a large session.
//
// Const access marks nothing. Non-const access to one element (operator[],
// at, front, back) marks that element. Access that can reach any element
// (non-const iteration, data(), the storage itself through Edit(), assignment,
// swap) marks everything. Inserting or erasing in the middle records a shift
// (where, how many went, how many came), so the elements after it keep their
// marks at their new places and undo can share them without comparing; past
// a few shifts in one step it marks everything from the place instead.
// Resizing and the other ways of adding and removing mark everything from the
// first place that moved. A mark only means "compare this one": marking
// too much costs time, never correctness; marking too little loses an edit,
// so keep no reference or pointer obtained through non-const access across an
// undo step (write through a fresh access instead).
//
// Marks may be set from several threads (a casting job under the results
// mutex, the UI thread): they are atomic. Taking them (TakeMarks) must not
// race with writers of the elements. Threads that only read (the audio
// thread, cache workers) read through View(): a non-const access from them
// would set marks while a capture takes them.
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <utility>
#include <vector>

// One insert or erase in the middle since the marks were last taken:
// `removed` elements at `at` gave way to `added` new ones, and the elements
// after them moved by the difference.
struct TrackedShift {
    size_t at;
    size_t removed;
    size_t added;
};

template <class T, class Storage = std::vector<T>>
class TrackedVector {
public:
    using Vec = Storage;
    using Shift = TrackedShift;
    using value_type = T;
    using size_type = size_t;
    using difference_type = ptrdiff_t;
    using reference = T&;
    using const_reference = const T&;
    using pointer = T*;
    using const_pointer = const T*;
    using iterator = typename Vec::iterator;
    using const_iterator = typename Vec::const_iterator;
    using reverse_iterator = typename Vec::reverse_iterator;
    using const_reverse_iterator = typename Vec::const_reverse_iterator;

    TrackedVector() = default;
    TrackedVector(const TrackedVector& o) : v_(o.v_) {}
    TrackedVector(const Vec& v) : v_(v) {}
    TrackedVector(Vec&& v) : v_(std::move(v)) {}
    TrackedVector(std::initializer_list<T> l) : v_(l) {}
    TrackedVector& operator=(const TrackedVector& o)
    {
        MarkFrom(0);
        v_ = o.v_;
        return *this;
    }
    TrackedVector& operator=(const Vec& v)
    {
        MarkFrom(0);
        v_ = v;
        return *this;
    }
    TrackedVector& operator=(Vec&& v)
    {
        MarkFrom(0);
        v_ = std::move(v);
        return *this;
    }
    TrackedVector& operator=(std::initializer_list<T> l)
    {
        MarkFrom(0);
        v_ = l;
        return *this;
    }

    // [SECTION] reading: marks nothing
    size_t size() const { return v_.size(); }
    bool empty() const { return v_.empty(); }
    size_t capacity() const { return v_.capacity(); }
    size_t max_size() const { return v_.max_size(); }
    const T& operator[](size_t i) const { return v_[i]; }
    const T& at(size_t i) const { return v_.at(i); }
    const T& front() const { return v_.front(); }
    const T& back() const { return v_.back(); }
    const T* data() const { return v_.data(); }
    const_iterator begin() const { return v_.begin(); }
    const_iterator end() const { return v_.end(); }
    const_iterator cbegin() const { return v_.cbegin(); }
    const_iterator cend() const { return v_.cend(); }
    const_reverse_iterator rbegin() const { return v_.rbegin(); }
    const_reverse_iterator rend() const { return v_.rend(); }
    const Vec& View() const { return v_; }
    operator const Vec&() const { return v_; }

    // [SECTION] writing one element: marks it
    T& operator[](size_t i)
    {
        Mark(i);
        return v_[i];
    }
    T& at(size_t i)
    {
        Mark(i);
        return v_.at(i);
    }
    T& front()
    {
        Mark(0);
        return v_.front();
    }
    T& back()
    {
        Mark(v_.size() - 1);
        return v_.back();
    }

    // [SECTION] access that can reach any element: marks all
    iterator begin()
    {
        MarkFrom(0);
        return v_.begin();
    }
    iterator end()
    {
        MarkFrom(0);
        return v_.end();
    }
    reverse_iterator rbegin()
    {
        MarkFrom(0);
        return v_.rbegin();
    }
    reverse_iterator rend()
    {
        MarkFrom(0);
        return v_.rend();
    }
    T* data()
    {
        MarkFrom(0);
        return v_.data();
    }
    // The storage itself, for code that takes it by reference.
    Vec& Edit()
    {
        MarkFrom(0);
        return v_;
    }
    void swap(TrackedVector& o)
    {
        MarkFrom(0);
        o.MarkFrom(0);
        v_.swap(o.v_);
    }
    void swap(Vec& v)
    {
        MarkFrom(0);
        v_.swap(v);
    }

    // [SECTION] adding and removing: marks from the first place that moved
    void reserve(size_t n) { v_.reserve(n); }
    void shrink_to_fit() { v_.shrink_to_fit(); }
    void clear()
    {
        MarkFrom(0);
        v_.clear();
    }
    void push_back(const T& x)
    {
        MarkFrom(v_.size());
        v_.push_back(x);
    }
    void push_back(T&& x)
    {
        MarkFrom(v_.size());
        v_.push_back(std::move(x));
    }
    template <class... A>
    T& emplace_back(A&&... a)
    {
        MarkFrom(v_.size());
        return v_.emplace_back(std::forward<A>(a)...);
    }
    void pop_back()
    {
        MarkFrom(v_.size() - 1);
        v_.pop_back();
    }
    void resize(size_t n)
    {
        MarkFrom(std::min(n, v_.size()));
        v_.resize(n);
    }
    void resize(size_t n, const T& x)
    {
        MarkFrom(std::min(n, v_.size()));
        v_.resize(n, x);
    }
    template <class It>
    void assign(It first, It last)
    {
        MarkFrom(0);
        v_.assign(first, last);
    }
    void assign(size_t n, const T& x)
    {
        MarkFrom(0);
        v_.assign(n, x);
    }
    iterator erase(const_iterator pos)
    {
        const size_t at = (size_t)(pos - v_.cbegin());
        const iterator it = v_.erase(pos);
        Shifted(at, 1, 0);
        return it;
    }
    iterator erase(const_iterator first, const_iterator last)
    {
        const size_t at = (size_t)(first - v_.cbegin());
        const size_t n = (size_t)(last - first);
        const iterator it = v_.erase(first, last);
        Shifted(at, n, 0);
        return it;
    }
    iterator insert(const_iterator pos, const T& x)
    {
        const size_t at = (size_t)(pos - v_.cbegin());
        const iterator it = v_.insert(pos, x);
        Shifted(at, 0, 1);
        return it;
    }
    iterator insert(const_iterator pos, T&& x)
    {
        const size_t at = (size_t)(pos - v_.cbegin());
        const iterator it = v_.insert(pos, std::move(x));
        Shifted(at, 0, 1);
        return it;
    }
    template <class It>
    iterator insert(const_iterator pos, It first, It last)
    {
        const size_t at = (size_t)(pos - v_.cbegin());
        const size_t before = v_.size();
        const iterator it = v_.insert(pos, first, last);
        Shifted(at, 0, v_.size() - before);
        return it;
    }
    template <class... A>
    iterator emplace(const_iterator pos, A&&... a)
    {
        const size_t at = (size_t)(pos - v_.cbegin());
        const iterator it = v_.emplace(pos, std::forward<A>(a)...);
        Shifted(at, 0, 1);
        return it;
    }

    bool operator==(const TrackedVector& o) const { return v_ == o.v_; }
    bool operator==(const Vec& o) const { return v_ == o; }

    // [SECTION] marks
    // Marks one element as possibly written.
    void Mark(size_t i)
    {
        const size_t w = i >> 6;
        if (w >= words_.size()) // beyond what was taken: compared anyway (see TakeMarks)
            return;
        const uint64_t bit = uint64_t(1) << (i & 63);
        std::atomic_ref<uint64_t> word(words_[w]);
        if (!(word.load(std::memory_order_relaxed) & bit))
            word.fetch_or(bit, std::memory_order_relaxed);
    }
    // Marks every element from i on.
    void MarkFrom(size_t i)
    {
        size_t cur = from_.load(std::memory_order_relaxed);
        while (i < cur && !from_.compare_exchange_weak(cur, i, std::memory_order_relaxed)) {
        }
    }
    void MarkAll() { MarkFrom(0); }
    // Whether element i is marked (from: the value TakeMarks returned; words:
    // the bits it filled).
    static bool Marked(const std::vector<uint64_t>& words, size_t from, size_t i)
    {
        return i >= from || (i >> 6) >= words.size() || (words[i >> 6] >> (i & 63)) & 1;
    }
    // Hands over the marks and starts new ones: `words` gets the bits of
    // single elements (at their present places), `shifts` the shifts in the
    // order they were made, and the return value is the first index from
    // which every element is marked. Every element beyond the size at the
    // last call (moved by the shifts) counts as marked. Call it with no
    // writer running.
    size_t TakeMarks(std::vector<uint64_t>& words, std::vector<Shift>& shifts)
    {
        shifts.swap(shifts_);
        shifts_.clear();
        words.swap(words_);
        words_.assign((v_.size() + 63) / 64, 0);
        const size_t taken = takenSize_;
        takenSize_ = v_.size();
        const size_t from = from_.exchange(kNone, std::memory_order_relaxed);
        return std::min(from, taken);
    }
    // The same for a caller that does not follow shifts: everything from the
    // first shift on counts as marked.
    size_t TakeMarks(std::vector<uint64_t>& words)
    {
        std::vector<Shift> shifts;
        size_t from = TakeMarks(words, shifts);
        for (const Shift& s : shifts)
            from = std::min(from, s.at);
        return from;
    }
    // Drops the marks: the caller knows every element is as last recorded.
    void ClearMarks()
    {
        shifts_.clear();
        words_.assign((v_.size() + 63) / 64, 0);
        takenSize_ = v_.size();
        from_.store(kNone, std::memory_order_relaxed);
    }

private:
    static constexpr size_t kNone = ~size_t(0);
    // Past this many shifts in one step, a shift marks everything after it.
    static constexpr size_t kMaxShifts = 16;

    // Called after an insert or erase at `at`. Only the marks are touched:
    // like any change of the vector's shape, it must not race with writers.
    void Shifted(size_t at, size_t removed, size_t added)
    {
        if (removed == 0 && added == 0)
            return;
        const size_t from = from_.load(std::memory_order_relaxed);
        // A shift reaching into the marked end or past what was taken, or one
        // too many: mark from the place, as a resize does.
        if (at + removed > std::min(from, takenSize_) || shifts_.size() >= kMaxShifts) {
            MarkFrom(at);
            return;
        }
        shifts_.push_back({at, removed, added});
        // Move the bits after the shift with their elements; the new elements
        // are known as new from the shift itself.
        const size_t size = takenSize_ - removed + added;
        std::vector<uint64_t> w((size + 63) / 64, 0);
        for (size_t k = 0; k < (at >> 6); k++)
            w[k] = words_[k];
        if (at & 63)
            w[at >> 6] = words_[at >> 6] & ((uint64_t(1) << (at & 63)) - 1);
        const size_t src = at + removed;
        for (size_t k = src >> 6; k < words_.size(); k++) {
            uint64_t bits = words_[k];
            if (k == (src >> 6) && (src & 63))
                bits &= ~((uint64_t(1) << (src & 63)) - 1);
            while (bits) {
                const size_t b = k * 64 + (size_t)__builtin_ctzll(bits);
                bits &= bits - 1;
                const size_t d = b - removed + added;
                if (b < takenSize_ && d < size)
                    w[d >> 6] |= uint64_t(1) << (d & 63);
            }
        }
        words_.swap(w);
        takenSize_ = size;
        if (from != kNone)
            from_.store(from - removed + added, std::memory_order_relaxed);
    }

    Vec v_;
    std::vector<uint64_t> words_; // one bit per element up to the size at the last TakeMarks
    size_t takenSize_ = 0; // the size at the last TakeMarks or ClearMarks, moved by the shifts since
    std::vector<Shift> shifts_; // since the last TakeMarks or ClearMarks
    std::atomic<size_t> from_{0}; // everything from here on is marked
};
