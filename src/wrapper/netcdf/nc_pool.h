// The process's worker threads for the chunk engine, and the thread setting that sizes them.
//
// One pool serves every open file.  It is created on first use with the setting of that
// moment and resized when the setting changes; threads that cannot be created leave it
// smaller (with none at all, jobs run on the submitting thread).  Workers run plain
// computations on memory they are handed (no netCDF or HDF5 call: those stay on the caller's
// thread).  A job's completion is seen through its Ticket.
//
// After fork() the child has none of the parent's threads: its first use of the pool makes a
// new one, and the parent's work it inherited is never waited for (forkGeneration() tells the
// engine which state is the parent's).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

namespace km::nc {

// The thread setting: 0 the direct path (no chunk engine), 1 compression on the caller's
// thread, n > 1 a pool of n workers.  Files take part as the setting is when they are opened
// or created.
int32_t threadSetting();
// Sets it, resizing the pool (after its queued jobs have run), and returns the previous one;
// a negative n changes nothing and returns -1.
int32_t setThreadSetting(int32_t n);
// The cores this process may run on (its CPU affinity), at least 1.
int32_t affinityCores();

// Counts the fork() children this process is, from its start: state made under another
// generation belongs to an ancestor.
unsigned forkGeneration();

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

// Queues job on the process's pool (running it at once when the pool has no thread); the
// ticket is marked done after it has run.  Throws std::bad_alloc when the job cannot be
// queued (nothing then runs and the ticket is left as it was).
void submit(std::function<void()> job, Ticket *ticket);
// The pool's worker threads (0: jobs run on the submitting thread).
int poolThreads();

}  // namespace km::nc
