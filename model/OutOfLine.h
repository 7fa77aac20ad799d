#pragma once
// A part of a layer that few layers use, kept out of line behind one pointer.
// The session's layer list shifts on every insert and erase in the middle
// (an alloy switch, a delete, the undo of either) and each layer after the
// place moves; a part held here moves as a pointer instead of as its
// strings and values.
//
// Reads (Get) never allocate: a part never written reads as T's defaults.
// Edit() allocates it on first use, so a write needs the layer to itself,
// as writing any other member does. Copies are deep. Assignment keeps the
// storage it has (a part assigned from one never written is reset to the
// defaults in place), so a reference from Get stays valid across it. A
// moved-from part reads as the defaults.
template <class T>
class OutOfLine {
public:
    OutOfLine() = default;
    OutOfLine(const OutOfLine& o) : p_(o.p_ ? new T(*o.p_) : nullptr) {}
    OutOfLine(OutOfLine&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
    OutOfLine& operator=(const OutOfLine& o)
    {
        if (this == &o)
            return *this;
        if (o.p_) {
            if (p_)
                *p_ = *o.p_;
            else
                p_ = new T(*o.p_);
        } else if (p_) {
            *p_ = T();
        }
        return *this;
    }
    OutOfLine& operator=(OutOfLine&& o) noexcept
    {
        if (this != &o) {
            T* mine = p_;
            p_ = o.p_;
            o.p_ = nullptr;
            delete mine;
        }
        return *this;
    }
    ~OutOfLine() { delete p_; }

    const T& Get() const { return p_ ? *p_ : Defaults(); }
    T& Edit()
    {
        if (!p_)
            p_ = new T();
        return *p_;
    }
    // Whether the part holds storage of its own (heap bytes for the undo count).
    bool Stored() const { return p_ != nullptr; }

private:
    static const T& Defaults()
    {
        static const T s_defaults{};
        return s_defaults;
    }

    T* p_ = nullptr;
};
