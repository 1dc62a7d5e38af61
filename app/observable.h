#pragma once

#include <atomic>
#include <functional>
#include <utility>
#include <vector>

namespace varnolde {

// A value bound to a control. The control shows it and a user edit writes it; every write, from
// the user or from code, runs the write handlers synchronously before it returns, even when the
// new value equals the old one. `show` pushes a code write into the control without the control
// reporting it back as a user edit.
template <typename T> class Observable {
public:
    explicit Observable(T initial)
        : value_(std::move(initial))
    {
    }

    const T& get() const { return value_; }

    // A write from code: the control follows, then the handlers run.
    void set(T value)
    {
        value_ = std::move(value);
        if (show)
            show(value_);
        notify();
    }

    // A write from the user through the control, which already shows the value.
    void set_from_control(T value)
    {
        value_ = std::move(value);
        notify();
    }

    void add_write_handler(std::function<void()> handler)
    {
        handlers_.push_back(std::move(handler));
    }

    // Pushes a code write into the control.
    std::function<void(const T&)> show;
    // Runs on every write before the handlers; keeps copies for other threads in step.
    std::function<void(const T&)> track;

private:
    void notify()
    {
        if (track)
            track(value_);
        for (const auto& handler : handlers_)
            handler();
    }

    T value_;
    std::vector<std::function<void()>> handlers_;
};

}
