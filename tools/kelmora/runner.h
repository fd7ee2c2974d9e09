// Running granules in child processes: one child per granule, up to a number at a time, each
// reporting one line to the parent; outputs written under a temporary name beside their
// destination and renamed only when the child has verified them.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace kelmora_tool {

struct Job {
    std::string input;
    std::string output;   // final name; empty for a job that writes nothing
    int to = -1;          // the output's format
    std::string refused;  // a reason not to run the job at all
};

struct RunOptions {
    int jobs = 1;
    bool quiet = false;
    bool overwrite = false;
    bool skipExisting = false;  // existing outputs go to the child, which may skip them
    bool progress = true;       // progress bar or lines (the writing subcommands)
    std::string verb = "converted";
};

// What a child does for a job: writes the output (if any) to temporary, and anything it has
// to show to payload; returns true on success, false when it skipped the job (an existing
// output, existing true, that is complete already), and throws on failure (its text is the
// reason). Runs in the child, so that a crash in a format library touches nothing else; the
// child dies with the parent (PR_SET_PDEATHSIG).
using Work = std::function<bool(const Job &job, const std::string &temporary, bool existing,
                                std::string &payload)>;

struct Outcome {
    bool ok = false;
    std::string reason;
    std::string payload;
    bool skipped = false;  // ok, and nothing written
};

// Runs every job; done is called in the parent, in input order, with each outcome.
// Returns the exit status: 0 when every job succeeded, 1 when any failed, 128 + signal when
// interrupted (every running child then stopped and its temporary removed).
int runJobs(const std::vector<Job> &jobs, const RunOptions &options, const Work &work,
            const std::function<void(const Job &, const Outcome &)> &done);

}  // namespace kelmora_tool
