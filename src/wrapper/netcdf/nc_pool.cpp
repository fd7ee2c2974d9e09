// The process's pool of worker threads and the fork() generation.
#include "nc_pool.h"

#include <pthread.h>

#include <deque>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "settings.h"

namespace km::nc {

namespace {

unsigned generation = 0;

// Its threads are started when work first comes after the pool is made or resized, not
// before: a setting changed (or a pool made) and then a fork() meet no thread being born.
class Pool {
  public:
    explicit Pool(int threads) : target_(threads) {}
    ~Pool() { stop(); }
    Pool(const Pool &) = delete;
    Pool &operator=(const Pool &) = delete;

    // Runs the jobs still queued, joins the workers; threads new ones start with the next job.
    void resize(int threads) {
        stop();
        target_ = threads;
    }

    void submit(std::function<void()> job, Ticket *ticket) {
        if (static_cast<int>(workers_.size()) < target_) {
            start();
        }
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

    int threads() const { return target_; }

  private:
    // As many of the target's workers as the system gives; the target becomes what it gave.
    void start() {
        stopping_ = false;
        try {
            workers_.reserve(static_cast<size_t>(target_ > 0 ? target_ : 0));
            while (static_cast<int>(workers_.size()) < target_) {
                workers_.emplace_back([this] { work(); });
            }
        } catch (const std::system_error &) {
            // no more threads: the ones there are do the work
        } catch (const std::bad_alloc &) {
        }
        target_ = static_cast<int>(workers_.size());
    }

    void stop() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        cv_.notify_all();
        for (auto &worker : workers_) {
            worker.join();
        }
        workers_.clear();
    }

    void work() {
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
            // What the job holds is let go before its completion is seen: a worker whose jobs
            // are all done holds nothing of the allocator's (a fork() then finds it idle).
            item.first = nullptr;
            item.second->markDone();
        }
    }

    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::pair<std::function<void()>, Ticket *>> queue_;
    bool stopping_ = false;
    std::vector<std::thread> workers_;
    int target_ = 0;
};

int workersFor(int32_t n) { return n > 1 ? static_cast<int>(n) : 0; }

Pool *pool = nullptr;
// Pools made before a fork(): their threads are the parent's, their locks may be held for
// ever.  Kept (never destroyed, never used) so that nothing of them is touched.
std::vector<Pool *> *inherited = nullptr;

// In the child of a fork(): forget the parent's pool.  Only plain stores (the child may be
// in the middle of nothing but this).
void inChild() noexcept {
    ++generation;
    if (pool != nullptr) {
        try {
            if (inherited == nullptr) {
                inherited = new std::vector<Pool *>;
            }
            inherited->push_back(pool);
        } catch (...) {
            // unreachable then, and still never touched
        }
        pool = nullptr;
    }
}

void watchForks() {
    static const bool registered = pthread_atfork(nullptr, nullptr, inChild) == 0;
    (void)registered;
}

Pool &thePool() {
    watchForks();
    if (pool == nullptr) {
        pool = new Pool(workersFor(threadSetting()));
    }
    return *pool;
}

}  // namespace

void followThreadSetting() {
    if (pool != nullptr && pool->threads() != workersFor(threadSetting())) {
        pool->resize(workersFor(threadSetting()));
    }
}

unsigned forkGeneration() {
    watchForks();
    return generation;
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

void submit(std::function<void()> job, Ticket *ticket) { thePool().submit(std::move(job), ticket); }

int poolThreads() { return thePool().threads(); }

}  // namespace km::nc
