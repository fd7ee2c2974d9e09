#include "nc_pool.h"

#include <sched.h>

#include <utility>

namespace km::nc {

namespace {
// -1 until set: the default, the affinity's core count, is looked up on first use.
int32_t setting = -1;
}  // namespace

int32_t affinityCores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) {
        return 1;
    }
    const int n = CPU_COUNT(&set);
    return n > 0 ? n : 1;
}

int32_t threadSetting() {
    if (setting < 0) {
        setting = affinityCores();
    }
    return setting;
}

int32_t setThreadSetting(int32_t n) {
    if (n < 0) {
        return -1;
    }
    const int32_t previous = threadSetting();
    setting = n;
    return previous;
}

bool Ticket::done() const {
    std::lock_guard lock(mutex_);
    return done_;
}

void Ticket::wait() const {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return done_; });
}

// Notifies under the lock: the waiter may destroy the ticket as soon as it sees done_, so
// nothing of it may be touched after the lock is released.
void Ticket::markDone() {
    std::lock_guard lock(mutex_);
    done_ = true;
    cv_.notify_all();
}

Pool::Pool(int threads) {
    workers_.reserve(static_cast<size_t>(threads > 0 ? threads : 0));
    for (int i = 0; i < threads; ++i) {
        workers_.emplace_back([this] { work(); });
    }
}

Pool::~Pool() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    cv_.notify_all();
    for (auto &worker : workers_) {
        worker.join();
    }
}

void Pool::submit(std::function<void()> job, Ticket *ticket) {
    if (workers_.empty()) {
        job();
        ticket->markDone();
        return;
    }
    {
        std::lock_guard lock(mutex_);
        queue_.emplace_back(std::move(job), ticket);
    }
    cv_.notify_one();
}

void Pool::work() {
    for (;;) {
        std::pair<std::function<void()>, Ticket *> item;
        {
            std::unique_lock lock(mutex_);
            cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
            if (queue_.empty()) {
                return;  // stopping, nothing left
            }
            item = std::move(queue_.front());
            queue_.pop_front();
        }
        item.first();
        item.second->markDone();
    }
}

}  // namespace km::nc
