// A pool of worker threads for the compression of netCDF-4 chunks, and the process-wide
// thread setting that decides how many a new file gets.
//
// Workers run plain computations on memory they are handed (no netCDF or HDF5 call: those
// stay on the caller's thread).  A job's completion is seen through its Ticket.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace km::nc {

// The thread setting: 0 the direct path (no chunk engine), 1 compression on the caller's
// thread, n > 1 a pool of n workers.  Applies to files created afterwards.
int32_t threadSetting();
// Sets it and returns the previous one; a negative n changes nothing and returns -1.
int32_t setThreadSetting(int32_t n);
// The cores this process may run on (its CPU affinity), at least 1.
int32_t affinityCores();

// The completion of one job: done() once the job has run, wait() until then.
class Ticket {
  public:
    bool done() const;
    void wait() const;
    void markDone();

  private:
    mutable std::mutex mutex_;
    mutable std::condition_variable cv_;
    bool done_ = false;
};

class Pool {
  public:
    // A pool of threads workers; 0 runs every job at once on the submitting thread.
    explicit Pool(int threads);
    ~Pool();  // runs the jobs still queued, then joins the workers
    Pool(const Pool &) = delete;
    Pool &operator=(const Pool &) = delete;

    // Queues job; the ticket is marked done after it has run.
    void submit(std::function<void()> job, Ticket *ticket);
    int threads() const { return static_cast<int>(workers_.size()); }

  private:
    void work();

    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::pair<std::function<void()>, Ticket *>> queue_;
    bool stopping_ = false;
    std::vector<std::thread> workers_;
};

}  // namespace km::nc
