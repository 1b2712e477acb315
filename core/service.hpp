// The life cycle of every long-lived component: constructed stopped, run,
// stopped, destroyed, each step logged under the component's name.
//
// A component T derives from kel::service<T> and supplies two hooks, usually
// private with `friend class kel::service<T>;`:
//
//   boost::system::error_code on_start();  // 0 when the component started
//   void on_stop();  // undoes a complete or a partial start
//
// Only the framework calls the hooks, always with the service's mutex held,
// so run and stop are serialised. A hook may run or stop services its
// component owns (mutexes are taken from owner to owned only), never its own.
// The destructor of every component calls stop() as its first step, before
// any of its members goes away. The framework owns no thread.
#pragma once

#include "core/errors.hpp"
#include "core/log/log.hpp"
#include "core/sys/fault_handler.hpp"

#include <boost/system/error_code.hpp>

#include <exception>
#include <mutex>
#include <new>
#include <string>

namespace kel {

class service_base {
public:
    explicit service_base(std::string name) : name_(std::move(name)) {}
    service_base(const service_base&) = delete;
    service_base& operator=(const service_base&) = delete;

    const std::string& name() const noexcept { return name_; }

    bool is_running() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return running_;
    }

protected:
    ~service_base() = default;

    // A log message whose first placeholder is bound to the service name;
    // the caller binds the others.
    boost::format message(const char* text) const { return std::move(boost::format(text) % name_); }

    mutable std::mutex mutex_;  // guards running_; held while a hook runs
    bool running_ = false;

private:
    const std::string name_;
};

template <typename T>
class service : public service_base {
public:
    using service_base::service_base;

    // Starts the component. Returns operation_in_progress without calling a
    // hook when it runs already; the start hook's error (after the stop hook
    // has undone the partial start); not_enough_memory or interrupted when a
    // hook throws, the start hook's throw being undone by the stop hook too.
    boost::system::error_code run();

    // Stops a running component; does nothing but log when it is stopped.
    // A stop hook that throws is logged and leaves the component running.
    void stop();

protected:
    ~service() = default;

private:
    T& component() { return static_cast<T&>(*this); }

    // Runs the stop hook after a start hook threw; its own exception is only
    // logged, so the start's exception is what the caller sees.
    void undo_start() noexcept;
};

template <typename T>
boost::system::error_code service<T>::run() {
    using boost::system::errc::make_error_code;
    log::log(log::log_level::detailed, message("requested %s service run"));
    const sys::seh_translator_guard guard;
    try {
        std::lock_guard<std::mutex> lock(mutex_);
        if (running_) return make_error_code(boost::system::errc::operation_in_progress);
        log::log(log::log_level::debug, message("starting up %s service"));
        boost::system::error_code error;
        try {
            error = component().on_start();
        } catch (...) {
            // Threads the hook started before it threw must not be left running.
            undo_start();
            throw;
        }
        if (!error) {
            running_ = true;
            log::log(log::log_level::info, message("%s service started"));
            return error;
        }
        log::log(log::log_level::panic, message("could not start %s service: %s") % error.message());
        // What this stop hook throws is reported below in place of `error`.
        component().on_stop();
        return error;
    } catch (const std::bad_alloc&) {
        log::log(log::log_level::panic, message("cannot start %s service: not enough memory"));
        return out_of_memory_error();
    } catch (const std::exception& e) {
        log::log(log::log_level::panic, message("cannot start %s service, caught exception: %s") % e.what());
        return make_error_code(boost::system::errc::interrupted);
    }
}

template <typename T>
void service<T>::undo_start() noexcept {
    try {
        component().on_stop();
    } catch (const std::exception& e) {
        try {
            log::log(log::log_level::error,
                     message("cannot properly stop %s service, caught exception: %s") % e.what());
        } catch (...) {
        }
    } catch (...) {
    }
}

template <typename T>
void service<T>::stop() {
    log::log(log::log_level::detailed, message("requested %s service stop"));
    const sys::seh_translator_guard guard;
    try {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!running_) {
            log::log(log::log_level::detailed, message("%s service already stopped"));
            return;
        }
        log::log(log::log_level::debug, message("stopping %s service"));
        component().on_stop();
        running_ = false;
        log::log(log::log_level::info, message("%s service stopped"));
    } catch (const std::exception& e) {
        log::log(log::log_level::error, message("cannot properly stop %s service, caught exception: %s") % e.what());
    }
}

}  // namespace kel
