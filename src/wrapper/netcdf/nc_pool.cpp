// The process's pool of worker threads, its thread setting and the fork() generation.
#include "nc_pool.h"

#include <pthread.h>
#include <sched.h>

#include <deque>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace km::nc {

namespace {

// -1 until set: the default, the affinity's core count, is looked up on first use.
int32_t setting = -1;
unsigned generation = 0;

class Pool {
  public:
    explicit Pool(int threads) { start(threads); }
    ~Pool() { stop(); }
    Pool(const Pool &) = delete;
    Pool &operator=(const Pool &) = delete;

    // Runs the jobs still queued, joins the workers and starts threads new ones.
    void resize(int threads) {
        stop();
        start(threads);
    }

    void submit(std::function<void()> job, Ticket *ticket) {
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

    int threads() const { return static_cast<int>(workers_.size()); }

  private:
    // As many of threads workers as the system gives.
    void start(int threads) {
        stopping_ = false;
        try {
            workers_.reserve(static_cast<size_t>(threads > 0 ? threads : 0));
            for (int i = 0; i < threads; ++i) {
                workers_.emplace_back([this] { work(); });
            }
        } catch (const std::system_error &) {
            // no more threads: the ones there are do the work
        } catch (const std::bad_alloc &) {
        }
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
            item.second->markDone();
        }
    }

    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::pair<std::function<void()>, Ticket *>> queue_;
    bool stopping_ = false;
    std::vector<std::thread> workers_;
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
    if (pool != nullptr && pool->threads() != workersFor(n)) {
        pool->resize(workersFor(n));
    }
    return previous;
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
