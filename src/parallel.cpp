#include "parallel.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace sondrel {
namespace {

// Thrown by a worker's checkpoint after another worker has thrown: not an
// error of its own.
struct Stopped : std::exception {
    const char* what() const noexcept override { return "stopped"; }
};

class Shared {
   public:
    explicit Shared(std::size_t parts) : parts_(parts) {}

    // Each part, to one worker, until none is left or a worker has thrown.
    void work(std::size_t worker, const Checkpoint& checkpoint,
              const std::function<void(std::size_t, std::size_t, const Checkpoint&)>& work) {
        try {
            for (;;) {
                if (checkpoint) {
                    checkpoint();
                }
                const std::size_t part = next_.fetch_add(1);
                if (part >= parts_) {
                    return;
                }
                work(part, worker, checkpoint);
            }
        } catch (const Stopped&) {
            return;  // another worker's error is the one to report
        } catch (...) {
            const std::lock_guard<std::mutex> held(mutex_);
            if (!first_error_) {
                first_error_ = std::current_exception();
            }
            stopped_ = true;
        }
    }

    void throw_if_stopped() const {
        if (stopped_) {
            throw Stopped{};
        }
    }

    void rethrow() const {
        if (first_error_) {
            std::rethrow_exception(first_error_);
        }
    }

   private:
    const std::size_t parts_;
    std::atomic<std::size_t> next_{0};
    std::atomic<bool> stopped_{false};
    std::mutex mutex_;
    std::exception_ptr first_error_;
};

}  // namespace

void run_parts(std::size_t parts, std::size_t threads, const Checkpoint& checkpoint,
               const std::function<void(std::size_t, std::size_t, const Checkpoint&)>& work) {
    Shared shared(parts);
    const Checkpoint others = [&shared] { shared.throw_if_stopped(); };
    const Checkpoint calling = [&shared, &checkpoint] {
        shared.throw_if_stopped();
        if (checkpoint) {
            checkpoint();
        }
    };
    const std::size_t wanted = std::max<std::size_t>(std::min(threads, parts), 1);
    std::vector<std::thread> started;
    started.reserve(wanted - 1);
    for (std::size_t worker = 1; worker < wanted; ++worker) {
        try {
            started.emplace_back(
                [&shared, &others, &work, worker] { shared.work(worker, others, work); });
        } catch (const std::system_error&) {
            break;  // no more threads to be had: those started share the parts
        }
    }
    shared.work(0, calling, work);
    for (std::thread& thread : started) {
        thread.join();
    }
    shared.rethrow();
}

}  // namespace sondrel
