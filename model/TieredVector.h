#pragma once
// A random-access sequence with the interface of std::vector (less data())
// whose insert and erase in the middle move O(S + n/S) elements instead of
// O(n): the elements live in segments of S = 2^k slots, each a circular
// buffer, every segment full but the last. Inserting at i shifts inside i's
// segment, then each later segment hands its back element to the next one's
// front by moving its head, one element per segment. S grows with the size
// (sqrt(n/2) to sqrt(2n)), so 500,000 elements shift with about a thousand
// moves.
//
// Indexing is two loads and a mask; iterators step like pointers inside a
// run of slots and look the next run up at its end. Elements are not
// contiguous: there is no data(), and a pointer to one element says nothing
// of where its neighbours are. Like std::vector, insert and erase invalidate
// references at and after the place; push_back never moves an element unless
// the segment size grows (reserve() sets it for the size reserved).
// Reading (const access, iteration, copying out) never allocates.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <new>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <vector>

template <class T>
class TieredVector {
    struct Seg {
        T* p;
        size_t head; // slot of the segment's first element
    };

public:
    // Walks by index, keeping a pointer to its element and how many follow
    // it in the same run of slots, so a loop steps like a pointer's.
    template <bool Const>
    class Iter {
    public:
        using Owner = std::conditional_t<Const, const TieredVector, TieredVector>;
        using iterator_category = std::random_access_iterator_tag;
        using iterator_concept = std::random_access_iterator_tag;
        using value_type = T;
        using difference_type = ptrdiff_t;
        using pointer = std::conditional_t<Const, const T*, T*>;
        using reference = std::conditional_t<Const, const T&, T&>;

        Iter() = default;
        Iter(Owner* o, size_t i) : o_(o), i_(i) { Seek(); }
        template <bool C = Const, class = std::enable_if_t<C>>
        Iter(const Iter<false>& it) : o_(it.o_), i_(it.i_), p_(it.p_), left_(it.left_)
        {
        }

        reference operator*() const { return *p_; }
        pointer operator->() const { return p_; }
        reference operator[](difference_type d) const { return (*o_)[i_ + (size_t)d]; }
        Iter& operator++()
        {
            i_++;
            if (left_ > 1) {
                p_++;
                left_--;
            } else
                Seek();
            return *this;
        }
        Iter operator++(int)
        {
            Iter t = *this;
            ++*this;
            return t;
        }
        Iter& operator--()
        {
            i_--;
            Seek();
            return *this;
        }
        Iter operator--(int)
        {
            Iter t = *this;
            --*this;
            return t;
        }
        Iter& operator+=(difference_type d)
        {
            i_ += (size_t)d;
            Seek();
            return *this;
        }
        Iter& operator-=(difference_type d)
        {
            i_ -= (size_t)d;
            Seek();
            return *this;
        }
        friend Iter operator+(Iter a, difference_type d) { return a += d; }
        friend Iter operator+(difference_type d, Iter a) { return a += d; }
        friend Iter operator-(Iter a, difference_type d) { return a -= d; }
        friend difference_type operator-(const Iter& a, const Iter& b) { return (difference_type)(a.i_ - b.i_); }
        friend bool operator==(const Iter& a, const Iter& b) { return a.i_ == b.i_; }
        friend auto operator<=>(const Iter& a, const Iter& b) { return a.i_ <=> b.i_; }
        size_t Index() const { return i_; }

    private:
        friend class TieredVector;
        template <bool>
        friend class Iter;

        // Points at element i_ (at its slot, past the size too, while the
        // segment exists) and counts the slots up to the run's end: the
        // segment's end or the wrap of its circle.
        void Seek()
        {
            if (!o_ || (i_ >> o_->k_) >= o_->segs_.size()) {
                p_ = nullptr;
                left_ = 0;
                return;
            }
            const Seg& g = o_->segs_[i_ >> o_->k_];
            const size_t slot = (g.head + i_) & o_->mask_;
            p_ = g.p + slot;
            left_ = std::min(o_->mask_ + 1 - slot, o_->mask_ + 1 - (i_ & o_->mask_));
        }

        Owner* o_ = nullptr;
        size_t i_ = 0;
        pointer p_ = nullptr;
        size_t left_ = 0;
    };

    using value_type = T;
    using size_type = size_t;
    using difference_type = ptrdiff_t;
    using reference = T&;
    using const_reference = const T&;
    using pointer = T*;
    using const_pointer = const T*;
    using iterator = Iter<false>;
    using const_iterator = Iter<true>;
    using reverse_iterator = std::reverse_iterator<iterator>;
    using const_reverse_iterator = std::reverse_iterator<const_iterator>;

    TieredVector() = default;
    explicit TieredVector(size_t n) { resize(n); }
    TieredVector(size_t n, const T& x) { assign(n, x); }
    template <class It, class = typename std::iterator_traits<It>::iterator_category>
    TieredVector(It first, It last)
    {
        assign(first, last);
    }
    TieredVector(std::initializer_list<T> l) { assign(l.begin(), l.end()); }
    TieredVector(const std::vector<T>& v) { assign(v.begin(), v.end()); }
    TieredVector(const TieredVector& o) { assign(o.begin(), o.end()); }
    TieredVector(TieredVector&& o) noexcept { Steal(o); }
    ~TieredVector() { Free(); }

    TieredVector& operator=(const TieredVector& o)
    {
        if (this != &o)
            assign(o.begin(), o.end());
        return *this;
    }
    TieredVector& operator=(TieredVector&& o) noexcept
    {
        if (this != &o) {
            Free();
            Steal(o);
        }
        return *this;
    }
    TieredVector& operator=(std::initializer_list<T> l)
    {
        assign(l.begin(), l.end());
        return *this;
    }

    // [SECTION] reading
    size_t size() const { return n_; }
    bool empty() const { return n_ == 0; }
    size_t capacity() const { return segs_.size() << k_; }
    size_t max_size() const { return std::vector<T>().max_size(); }
    T& operator[](size_t i)
    {
        const Seg& g = segs_[i >> k_];
        return g.p[(g.head + i) & mask_];
    }
    const T& operator[](size_t i) const
    {
        const Seg& g = segs_[i >> k_];
        return g.p[(g.head + i) & mask_];
    }
    T& at(size_t i)
    {
        if (i >= n_)
            throw std::out_of_range("TieredVector::at");
        return (*this)[i];
    }
    const T& at(size_t i) const
    {
        if (i >= n_)
            throw std::out_of_range("TieredVector::at");
        return (*this)[i];
    }
    T& front() { return (*this)[0]; }
    const T& front() const { return (*this)[0]; }
    T& back() { return (*this)[n_ - 1]; }
    const T& back() const { return (*this)[n_ - 1]; }

    iterator begin() { return iterator(this, 0); }
    iterator end() { return iterator(this, n_); }
    const_iterator begin() const { return const_iterator(this, 0); }
    const_iterator end() const { return const_iterator(this, n_); }
    const_iterator cbegin() const { return begin(); }
    const_iterator cend() const { return end(); }
    reverse_iterator rbegin() { return reverse_iterator(end()); }
    reverse_iterator rend() { return reverse_iterator(begin()); }
    const_reverse_iterator rbegin() const { return const_reverse_iterator(end()); }
    const_reverse_iterator rend() const { return const_reverse_iterator(begin()); }

    friend bool operator==(const TieredVector& a, const TieredVector& b)
    {
        return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
    }
    friend bool operator==(const TieredVector& a, const std::vector<T>& b)
    {
        return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
    }

    // [SECTION] adding and removing
    void reserve(size_t n)
    {
        if (n <= capacity())
            return;
        Regrade(n);
        while (capacity() < n)
            segs_.push_back(Seg{NewSeg(), 0});
    }
    void shrink_to_fit()
    {
        const size_t used = (n_ + mask_) >> k_;
        for (size_t s = used; s < segs_.size(); s++)
            std::allocator<T>().deallocate(segs_[s].p, mask_ + 1);
        segs_.resize(used);
        segs_.shrink_to_fit();
    }
    void clear()
    {
        for (size_t i = 0; i < n_; i++)
            std::destroy_at(&(*this)[i]);
        n_ = 0;
        for (Seg& g : segs_)
            g.head = 0;
    }
    void push_back(const T& x) { emplace_back(x); }
    void push_back(T&& x) { emplace_back(std::move(x)); }
    template <class... A>
    T& emplace_back(A&&... a)
    {
        Room(n_ + 1);
        T* p = ::new ((void*)Slot(n_)) T(std::forward<A>(a)...);
        n_++;
        return *p;
    }
    void pop_back()
    {
        std::destroy_at(&(*this)[n_ - 1]);
        n_--;
    }
    void resize(size_t n)
    {
        if (n < n_)
            Truncate(n);
        else {
            reserve(n);
            while (n_ < n)
                emplace_back();
        }
    }
    void resize(size_t n, const T& x)
    {
        if (n < n_)
            Truncate(n);
        else {
            reserve(n);
            while (n_ < n)
                emplace_back(x);
        }
    }
    template <class It, class = typename std::iterator_traits<It>::iterator_category>
    void assign(It first, It last)
    {
        // Built aside first: the range may be this list's own.
        TieredVector t;
        if constexpr (std::is_base_of_v<std::forward_iterator_tag,
                                        typename std::iterator_traits<It>::iterator_category>)
            t.reserve((size_t)std::distance(first, last));
        for (; first != last; ++first)
            t.emplace_back(*first);
        *this = std::move(t);
    }
    void assign(size_t n, const T& x)
    {
        TieredVector t;
        t.reserve(n);
        for (size_t i = 0; i < n; i++)
            t.emplace_back(x);
        *this = std::move(t);
    }
    void swap(TieredVector& o) noexcept
    {
        segs_.swap(o.segs_);
        std::swap(n_, o.n_);
        std::swap(k_, o.k_);
        std::swap(mask_, o.mask_);
    }

    template <class... A>
    iterator emplace(const_iterator pos, A&&... a)
    {
        const size_t at = pos.i_;
        if (at == n_) {
            emplace_back(std::forward<A>(a)...);
            return iterator(this, at);
        }
        T x(std::forward<A>(a)...); // the arguments may point into the list
        InsertOne(at, std::move(x));
        return iterator(this, at);
    }
    iterator insert(const_iterator pos, const T& x) { return emplace(pos, x); }
    iterator insert(const_iterator pos, T&& x) { return emplace(pos, std::move(x)); }
    iterator insert(const_iterator pos, size_t count, const T& x)
    {
        std::vector<T> v(count, x);
        return insert(pos, std::make_move_iterator(v.begin()), std::make_move_iterator(v.end()));
    }
    iterator insert(const_iterator pos, std::initializer_list<T> l) { return insert(pos, l.begin(), l.end()); }
    template <class It, class = typename std::iterator_traits<It>::iterator_category>
    iterator insert(const_iterator pos, It first, It last)
    {
        const size_t at = pos.i_;
        std::vector<T> v(first, last); // the range may be this list's own
        const size_t m = v.size();
        if (!m)
            return iterator(this, at);
        if (at == n_ || m * ((n_ - at) >> k_) > n_ - at) {
            // At the end, or so many that handing them down segment by
            // segment costs more than moving the tail once.
            std::vector<T> tail;
            tail.reserve(n_ - at);
            for (size_t i = at; i < n_; i++)
                tail.push_back(std::move((*this)[i]));
            Truncate(at);
            reserve(n_ + m + tail.size());
            for (T& x : v)
                emplace_back(std::move(x));
            for (T& x : tail)
                emplace_back(std::move(x));
        } else {
            for (size_t d = 0; d < m; d++)
                InsertOne(at + d, std::move(v[d]));
        }
        return iterator(this, at);
    }
    iterator erase(const_iterator pos) { return erase(pos, pos + 1); }
    iterator erase(const_iterator first, const_iterator last)
    {
        const size_t at = first.i_, m = last.i_ - first.i_;
        if (!m)
            return iterator(this, at);
        if (at + m == n_) {
            Truncate(at);
        } else if (m * ((n_ - at) >> k_) > n_ - at - m) {
            for (size_t i = at; i + m < n_; i++)
                (*this)[i] = std::move((*this)[i + m]);
            Truncate(n_ - m);
        } else {
            for (size_t d = 0; d < m; d++)
                EraseOne(at);
        }
        return iterator(this, at);
    }

private:
    static constexpr unsigned kMinShift = 4;

    // The segment size for n elements: the smallest power of two at least
    // sqrt(n/2), so the moves inside a segment and the hand-downs across
    // segments cost about the same (16 at the least).
    static unsigned ShiftFor(size_t n)
    {
        unsigned k = kMinShift;
        while (k < 40 && n > (size_t(2) << (2 * k)))
            k++;
        return k;
    }

    T* NewSeg() const { return std::allocator<T>().allocate(mask_ + 1); }
    T* Slot(size_t i) const
    {
        const Seg& g = segs_[i >> k_];
        return g.p + ((g.head + i) & mask_);
    }

    // Room for n elements, the segment size regraded first.
    void Room(size_t n)
    {
        if (n > capacity()) {
            Regrade(n);
            if (n > capacity())
                segs_.push_back(Seg{NewSeg(), 0});
        }
    }

    // Moves every element to segments of the size n calls for, if larger.
    void Regrade(size_t n)
    {
        const unsigned k = ShiftFor(n);
        if (k <= k_ && !segs_.empty())
            return;
        if (segs_.empty()) {
            k_ = std::max(k, k_);
            mask_ = (size_t(1) << k_) - 1;
            return;
        }
        TieredVector t;
        t.k_ = k;
        t.mask_ = (size_t(1) << k) - 1;
        while (t.capacity() < n_)
            t.segs_.push_back(Seg{t.NewSeg(), 0});
        for (size_t i = 0; i < n_; i++) {
            ::new ((void*)t.Slot(i)) T(std::move((*this)[i]));
            t.n_++;
        }
        *this = std::move(t);
    }

    void Truncate(size_t n)
    {
        for (size_t i = n; i < n_; i++)
            std::destroy_at(&(*this)[i]);
        n_ = n;
    }

    // Inserts x at at < n_.
    void InsertOne(size_t at, T&& x)
    {
        Room(n_ + 1);
        const size_t S = mask_ + 1;
        const size_t s = at >> k_, last = n_ >> k_;
        const size_t j = at & mask_;
        if (s == last) {
            // Inside the last segment, which holds c elements: shift the
            // shorter side.
            Seg& g = segs_[s];
            const size_t c = n_ - (s << k_);
            if (j == 0) {
                g.head = (g.head - 1) & mask_;
                ::new ((void*)(g.p + g.head)) T(std::move(x));
            } else if (j < c - j) {
                g.head = (g.head - 1) & mask_;
                ::new ((void*)(g.p + g.head)) T(std::move(g.p[(g.head + 1) & mask_]));
                for (size_t l = 1; l < j; l++)
                    g.p[(g.head + l) & mask_] = std::move(g.p[(g.head + l + 1) & mask_]);
                g.p[(g.head + j) & mask_] = std::move(x);
            } else {
                ::new ((void*)(g.p + ((g.head + c) & mask_))) T(std::move(g.p[(g.head + c - 1) & mask_]));
                for (size_t l = c - 1; l > j; l--)
                    g.p[(g.head + l) & mask_] = std::move(g.p[(g.head + l - 1) & mask_]);
                g.p[(g.head + j) & mask_] = std::move(x);
            }
            n_++;
            return;
        }
        // The last segment opens a slot at its front from the one before's
        // back; every full segment down to s's next does the same.
        {
            Seg& g = segs_[last];
            Seg& prev = segs_[last - 1];
            g.head = (g.head - 1) & mask_;
            ::new ((void*)(g.p + g.head)) T(std::move(prev.p[(prev.head + S - 1) & mask_]));
        }
        for (size_t t = last - 1; t > s; t--) {
            Seg& g = segs_[t];
            g.head = (g.head - 1) & mask_; // its old back is now its front, moved from
            Seg& prev = segs_[t - 1];
            g.p[g.head] = std::move(prev.p[(prev.head + S - 1) & mask_]);
        }
        // Segment s gave its back away: shift the shorter side into the gap.
        Seg& g = segs_[s];
        if (j < S - j) {
            g.head = (g.head - 1) & mask_; // the gap is now its front
            for (size_t l = 0; l < j; l++)
                g.p[(g.head + l) & mask_] = std::move(g.p[(g.head + l + 1) & mask_]);
        } else {
            for (size_t l = S - 1; l > j; l--)
                g.p[(g.head + l) & mask_] = std::move(g.p[(g.head + l - 1) & mask_]);
        }
        g.p[(g.head + j) & mask_] = std::move(x);
        n_++;
    }

    // Erases the element at at < n_.
    void EraseOne(size_t at)
    {
        const size_t S = mask_ + 1;
        const size_t s = at >> k_, last = (n_ - 1) >> k_;
        const size_t j = at & mask_;
        Seg& g = segs_[s];
        const size_t c = s == last ? n_ - (s << k_) : S;
        // Close the gap from the shorter side; the hole ends at the back.
        if (j < c - 1 - j && s == last) {
            for (size_t l = j; l > 0; l--)
                g.p[(g.head + l) & mask_] = std::move(g.p[(g.head + l - 1) & mask_]);
            std::destroy_at(g.p + g.head);
            g.head = (g.head + 1) & mask_;
            n_--;
            return;
        }
        if (j < c - 1 - j) {
            for (size_t l = j; l > 0; l--)
                g.p[(g.head + l) & mask_] = std::move(g.p[(g.head + l - 1) & mask_]);
            g.head = (g.head + 1) & mask_; // the moved-from front is now the back
        } else {
            for (size_t l = j; l + 1 < c; l++)
                g.p[(g.head + l) & mask_] = std::move(g.p[(g.head + l + 1) & mask_]);
        }
        if (s == last) {
            std::destroy_at(g.p + ((g.head + c - 1) & mask_));
            n_--;
            return;
        }
        // Each later segment hands its front to the back of the one before.
        for (size_t t = s + 1; t <= last; t++) {
            Seg& prev = segs_[t - 1];
            Seg& cur = segs_[t];
            prev.p[(prev.head + S - 1) & mask_] = std::move(cur.p[cur.head]);
            if (t == last) {
                std::destroy_at(cur.p + cur.head);
                cur.head = (cur.head + 1) & mask_;
            } else {
                cur.head = (cur.head + 1) & mask_;
            }
        }
        n_--;
    }

    void Free()
    {
        clear();
        for (Seg& g : segs_)
            std::allocator<T>().deallocate(g.p, mask_ + 1);
        segs_.clear();
    }
    void Steal(TieredVector& o)
    {
        segs_ = std::move(o.segs_);
        o.segs_.clear();
        n_ = o.n_;
        k_ = o.k_;
        mask_ = o.mask_;
        o.n_ = 0;
    }

    std::vector<Seg> segs_; // allocated; those past the size are empty
    size_t n_ = 0;
    unsigned k_ = kMinShift;
    size_t mask_ = (size_t(1) << kMinShift) - 1;
};
